// Callbacks that run, newest first, when the process's exit registry goes.
//
// Start-up creates one `ExitCallbackRegistry` and shutdown destroys it; its
// destruction runs every callback registered meanwhile, in the reverse order
// of registration, so that lazily created globals die in the reverse order
// of their creation. A registry made while another exists shadows it until
// it is destroyed (tests use this to run callbacks early); registries must
// be destroyed in the reverse order of their creation.
//
// Registries are created and destroyed only while no other thread
// registers callbacks. Callbacks run without the registry's lock held, so a
// callback may register another; that one does not run in the same pass.

#ifndef BASE_MEMORY_EXIT_CALLBACK_REGISTRY_H_
#define BASE_MEMORY_EXIT_CALLBACK_REGISTRY_H_

#include "base/containers/ring_deque.h"
#include "base/functional/bound_pointer_call.h"
#include "base/functional/callback.h"
#include "base/memory/guarded_ptr.h"
#include "base/synchronization/lock.h"

namespace base {

class ExitCallbackRegistry {
 public:
  // Becomes the current registry.
  ExitCallbackRegistry();
  ExitCallbackRegistry(const ExitCallbackRegistry&) = delete;
  ExitCallbackRegistry& operator=(const ExitCallbackRegistry&) = delete;
  // Runs the pending callbacks, makes the previous registry current again,
  // and destroys unrun whatever was registered while they ran. Traps when
  // this registry is not the current one.
  ~ExitCallbackRegistry();

  // Registers function(parameter) with the current registry. Without a
  // current registry the call is dropped.
  static void RegisterCallback(PointerFunction function, void* parameter);
  // Registers a closure with the current registry. Without a current
  // registry the closure is destroyed unrun.
  static void RegisterTask(OnceClosure task);

  // Runs and removes every callback of the current registry, newest first.
  static void RunCallbacksNow();

 private:
  Lock lock_;
  // Oldest first.
  RingDeque<OnceClosure> callbacks_;
  GuardedPtr<ExitCallbackRegistry> previous_;
};

}  // namespace base

#endif  // BASE_MEMORY_EXIT_CALLBACK_REGISTRY_H_
