/*
 * Runs function(pointer) calls through one state class shared by every pointee type. The closure
 * takes the new state's only reference, and CallbackState reaches the run and delete steps through
 * the two free functions.
 */
#include "base/functional/bound_pointer_call.h"

#include "base/memory/guarded_ptr.h"

namespace base {
namespace {

class BoundPointerCallState final : public CallbackState {
 public:
  BoundPointerCallState(PointerFunction function, void* pointer)
      : CallbackState(reinterpret_cast<InvokeFunction>(&InvokeBoundPointerCall),
                      &DestroyBoundPointerCall),
        function_(function),
        pointer_(pointer) {}
  ~BoundPointerCallState() = default;

  void Run() {
    // The stored pointer goes through the same GuardedPtr check that the general binding applies
    // to raw bound pointers.
    CheckUnretainedPointee(pointer_.get());
    function_(pointer_.get());
  }

 private:
  PointerFunction function_;
  GuardedPtr<void> pointer_;
};

}  // namespace

OnceClosure MakeBoundPointerCall(PointerFunction function, void* pointer) {
  // The closure takes over the single reference of the new state.
  return OnceClosure(new BoundPointerCallState(function, pointer));
}

void InvokeBoundPointerCall(CallbackState* state) {
  static_cast<BoundPointerCallState*>(state)->Run();
}

void DestroyBoundPointerCall(CallbackState* state) {
  // Deletes through the concrete type, which destroys the GuardedPtr but not its pointee.
  delete static_cast<BoundPointerCallState*>(state);
}

}  // namespace base
