// The lightest callback: a plain function bound to one pointer.
//
// Deletion tasks and exit callbacks are all of this shape, so they share
// one state layout and one invoke/destroy pair instead of instantiating the
// general binding for each pointee type.

#ifndef BASE_FUNCTIONAL_BOUND_POINTER_CALL_H_
#define BASE_FUNCTIONAL_BOUND_POINTER_CALL_H_

#include "base/functional/callback.h"
#include "base/functional/callback_state.h"

namespace base {

using PointerFunction = void (*)(void*);

// A closure that calls function(pointer) when run. The pointer is not owned:
// destroying the closure unrun leaves the pointee alone.
OnceClosure MakeBoundPointerCall(PointerFunction function, void* pointer);

// The invoke and destroy steps of such closures.
void InvokeBoundPointerCall(CallbackState* state);
void DestroyBoundPointerCall(CallbackState* state);

}  // namespace base

#endif  // BASE_FUNCTIONAL_BOUND_POINTER_CALL_H_
