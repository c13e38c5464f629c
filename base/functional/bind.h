// Binding functions, methods and function objects to arguments.
//
// BindOnce makes a `OnceCallback` and BindRepeating a `RepeatingCallback`
// from a functor and its leading arguments; the remaining parameters become
// the callback's signature. A method takes its receiver as the first bound
// argument: a raw pointer (not owned; the caller keeps it alive), a `RefPtr`
// (owned) or a `WeakHandle` (the call does nothing once the receiver is
// gone, and the callback reports itself cancelled).
//
//   OnceCallback<void(int)> done = BindOnce(&Reader::OnRead, weak_reader, buffer);
//   RepeatingCallback<int()> next = BindRepeating([](int* n) { return ++*n; }, &count);
//
// Bound arguments are copied or moved into the callback and destroyed with
// it; a single-use callback moves them into the call, so move-only values
// such as std::unique_ptr can be bound with BindOnce.

#ifndef BASE_FUNCTIONAL_BIND_H_
#define BASE_FUNCTIONAL_BIND_H_

#include <utility>

#include "base/functional/bind_internal.h"
#include "base/functional/callback.h"

namespace base {

template <typename Functor, typename... Args>
auto BindOnce(Functor&& functor, Args&&... args) {
  return internal::MakeBoundCallback<OnceCallback, true>(std::forward<Functor>(functor),
                                                         std::forward<Args>(args)...);
}

template <typename Functor, typename... Args>
auto BindRepeating(Functor&& functor, Args&&... args) {
  return internal::MakeBoundCallback<RepeatingCallback, false>(std::forward<Functor>(functor),
                                                               std::forward<Args>(args)...);
}

}  // namespace base

#endif  // BASE_FUNCTIONAL_BIND_H_
