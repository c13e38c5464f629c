// Process-wide objects created on first use by exactly one thread.
//
// Each global has one pointer-sized state word: 0 while not created, 1 while
// a thread creates it, and then the object's address. The first
// caller of LazyGlobalBeginCreate() gets true and must create the object and
// publish it with LazyGlobalCompleteCreate(); every other caller gets false
// once the address is there, waiting for it when creation is under way.
//
//   std::atomic<uintptr_t> g_registry_state{0};
//
//   Registry* GetRegistry() {
//     return LazyGlobalGetOrCreate<Registry>(&g_registry_state,
//                                            [] { return new Registry; });
//   }
//
// A global created with a destructor is destroyed by the exit registry, in
// the reverse order of creation, and its state goes back to 0, so that a use
// after that (a shutdown followed by a new start) creates it again; most
// globals have none and live until the process ends.

#ifndef BASE_MEMORY_LAZY_GLOBAL_H_
#define BASE_MEMORY_LAZY_GLOBAL_H_

#include <atomic>
#include <cstdint>

#include "base/functional/bound_pointer_call.h"

namespace base {

// The state word of one lazily created global.
using LazyGlobalState = std::atomic<uintptr_t>;

// True to exactly one caller, which must then create the object and call
// LazyGlobalCompleteCreate(). False when the object exists; a caller that
// finds creation under way yields, and after a millisecond sleeps in 1 ms
// steps, until the address is published.
bool LazyGlobalBeginCreate(LazyGlobalState* state);

// Publishes `object`, which must not be null, and registers
// destructor(parameter) as an exit callback when a destructor is given; that
// callback also returns the state to "not created".
void LazyGlobalCompleteCreate(LazyGlobalState* state, void* object, PointerFunction destructor,
                              void* parameter);

// The published object of a state word that is past creation.
template <typename T>
T* LazyGlobalObject(const LazyGlobalState* state) {
  return reinterpret_cast<T*>(state->load(std::memory_order_acquire));
}

// The object of `state`, made by `create()` (which returns a new T*) on
// first use; never destroyed.
template <typename T, typename Create>
T* LazyGlobalGetOrCreate(LazyGlobalState* state, Create create) {
  if (state->load(std::memory_order_acquire) > 1) return LazyGlobalObject<T>(state);
  if (LazyGlobalBeginCreate(state)) {
    T* const object = create();
    LazyGlobalCompleteCreate(state, object, nullptr, nullptr);
    return object;
  }
  return LazyGlobalObject<T>(state);
}

}  // namespace base

#endif  // BASE_MEMORY_LAZY_GLOBAL_H_
