// The machinery behind BindOnce and BindRepeating; include
// base/functional/bind.h instead.
//
// Each binding makes one `BindState`: a `CallbackState` followed by the
// functor and a tuple of the bound arguments. Object pointers are stored as
// `GuardedPtr`s, everything else by value. The invoke function unpacks the
// tuple and calls the functor: a single-use callback moves the bound
// arguments into the call, a repeating one passes them as lvalues.

#ifndef BASE_FUNCTIONAL_BIND_INTERNAL_H_
#define BASE_FUNCTIONAL_BIND_INTERNAL_H_

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/functional/callback_state.h"
#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_handle.h"

namespace base::internal {

template <typename... Types>
struct TypeList {};

// The signature a functor is called with, receiver first for methods.
template <typename Functor, typename = void>
struct FunctorTraits;

template <typename R, typename... Args>
struct FunctorTraits<R (*)(Args...)> {
  using RunType = R(Args...);
  static constexpr bool kIsMethod = false;
};
template <typename R, typename... Args>
struct FunctorTraits<R (*)(Args...) noexcept> : FunctorTraits<R (*)(Args...)> {};

template <typename R, typename Receiver, typename... Args>
struct FunctorTraits<R (Receiver::*)(Args...)> {
  using RunType = R(Receiver*, Args...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename Receiver, typename... Args>
struct FunctorTraits<R (Receiver::*)(Args...) const> {
  using RunType = R(const Receiver*, Args...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename Receiver, typename... Args>
struct FunctorTraits<R (Receiver::*)(Args...) noexcept> : FunctorTraits<R (Receiver::*)(Args...)> {
};
template <typename R, typename Receiver, typename... Args>
struct FunctorTraits<R (Receiver::*)(Args...) const noexcept>
    : FunctorTraits<R (Receiver::*)(Args...) const> {};

// The call operator of a lambda or other function object without overloads.
template <typename Method>
struct CallOperatorTraits;
template <typename R, typename Class, typename... Args>
struct CallOperatorTraits<R (Class::*)(Args...)> {
  using RunType = R(Args...);
};
template <typename R, typename Class, typename... Args>
struct CallOperatorTraits<R (Class::*)(Args...) const> {
  using RunType = R(Args...);
};
template <typename R, typename Class, typename... Args>
struct CallOperatorTraits<R (Class::*)(Args...) noexcept> {
  using RunType = R(Args...);
};
template <typename R, typename Class, typename... Args>
struct CallOperatorTraits<R (Class::*)(Args...) const noexcept> {
  using RunType = R(Args...);
};
template <typename Functor>
struct FunctorTraits<Functor, std::void_t<decltype(&Functor::operator())>> {
  using RunType = typename CallOperatorTraits<decltype(&Functor::operator())>::RunType;
  static constexpr bool kIsMethod = false;
};

// The signature left after the first `count` parameters are bound.
template <size_t count, typename RunType>
struct UnboundRunType;
template <typename R, typename... Args>
struct UnboundRunType<0, R(Args...)> {
  using Type = R(Args...);
};
template <size_t count, typename R, typename First, typename... Rest>
requires(count > 0) struct UnboundRunType<count, R(First, Rest...)> {
  using Type = typename UnboundRunType<count - 1, R(Rest...)>::Type;
};

template <typename T>
struct IsWeakHandle : std::false_type {};
template <typename T>
struct IsWeakHandle<WeakHandle<T>> : std::true_type {};

// How a bound argument is kept: object pointers as GuardedPtr, the rest by
// value.
template <typename Arg, typename Decayed = std::decay_t<Arg>>
struct BoundStorage {
  using Type = Decayed;
};
template <typename Arg, typename Pointee>
requires(!std::is_function_v<Pointee>) struct BoundStorage<Arg, Pointee*> {
  using Type = GuardedPtr<Pointee>;
};

// A stored argument as the functor receives it.
template <bool kMoveOut, typename Stored>
decltype(auto) UnwrapBound(Stored& stored) {
  if constexpr (kMoveOut) {
    return std::move(stored);
  } else {
    return (stored);
  }
}
template <bool kMoveOut, typename Pointee>
Pointee* UnwrapBound(GuardedPtr<Pointee>& stored) {
  CheckUnretainedPointee(stored.get());
  return stored.get();
}

// A method's receiver as the pointer the method is called on.
template <typename Stored>
decltype(auto) UnwrapReceiver(Stored& stored) {
  return (stored);
}
template <typename Pointee>
Pointee* UnwrapReceiver(GuardedPtr<Pointee>& stored) {
  CheckUnretainedPointee(stored.get());
  return stored.get();
}
template <typename Pointee>
Pointee* UnwrapReceiver(RefPtr<Pointee>& stored) {
  return stored.get();
}
template <typename Pointee>
Pointee* UnwrapReceiver(WeakHandle<Pointee>& stored) {
  return stored.get();
}

// One bound call: the state, then the functor and the bound arguments.
template <typename Functor, typename... Bound>
class BindState final : public CallbackState {
 public:
  template <typename ForwardFunctor, typename... ForwardBound>
  BindState(InvokeFunction invoke, QueryFunction query, ForwardFunctor&& functor,
            ForwardBound&&... bound)
      : CallbackState(invoke, &Destroy, query),
        functor_(std::forward<ForwardFunctor>(functor)),
        bound_(std::forward<ForwardBound>(bound)...) {}

  Functor& functor() { return functor_; }
  std::tuple<Bound...>& bound() { return bound_; }
  const std::tuple<Bound...>& bound() const { return bound_; }

 private:
  static void Destroy(CallbackState* state) { delete static_cast<BindState*>(state); }
  ~BindState() = default;

  Functor functor_;
  std::tuple<Bound...> bound_;
};

// Whether a state's first bound argument is a weak receiver.
template <bool kIsMethod, typename... Bound>
struct HasWeakReceiver : std::false_type {};
template <typename First, typename... Rest>
struct HasWeakReceiver<true, First, Rest...> : IsWeakHandle<First> {};

// The query of callbacks bound to a weak receiver.
template <typename State>
bool QueryWeakBoundCancellation(const CallbackState* base, CancelQueryKind kind) {
  const auto& receiver = std::get<0>(static_cast<const State*>(base)->bound());
  if (kind == CancelQueryKind::kAskIsCancelled) return receiver.get() == nullptr;
  return receiver.MaybeValid();
}

template <bool kIsOnce, bool kIsMethod, typename State, typename UnboundRun>
struct Invoker;

template <bool kIsOnce, bool kIsMethod, typename Functor, typename... Bound, typename R,
          typename... Unbound>
struct Invoker<kIsOnce, kIsMethod, BindState<Functor, Bound...>, R(Unbound...)> {
  using State = BindState<Functor, Bound...>;
  static constexpr bool kWeak = HasWeakReceiver<kIsMethod, Bound...>::value;

  static R Run(CallbackState* base, Unbound&&... unbound) {
    return RunWithIndices(static_cast<State*>(base), std::index_sequence_for<Bound...>(),
                          std::forward<Unbound>(unbound)...);
  }

 private:
  template <size_t... indices>
  static R RunWithIndices(State* state, std::index_sequence<indices...>, Unbound&&... unbound) {
    auto& bound = state->bound();
    if constexpr (kWeak) {
      // A receiver that is gone turns the call into nothing.
      if (std::get<0>(bound).get() == nullptr) {
        if constexpr (std::is_void_v<R>) {
          return;
        } else {
          return R();
        }
      }
    }
    if constexpr (kIsMethod) {
      return RunMethod(state, std::index_sequence<indices...>(), std::forward<Unbound>(unbound)...);
    } else {
      return std::invoke(state->functor(), UnwrapBound<kIsOnce>(std::get<indices>(bound))...,
                         std::forward<Unbound>(unbound)...);
    }
  }

  template <size_t... indices>
  static R RunMethod(State* state, std::index_sequence<0, indices...>, Unbound&&... unbound) {
    auto& bound = state->bound();
    return std::invoke(state->functor(), UnwrapReceiver(std::get<0>(bound)),
                       UnwrapBound<kIsOnce>(std::get<indices>(bound))...,
                       std::forward<Unbound>(unbound)...);
  }
};

// Makes the state of a binding and returns it with its one reference.
template <template <typename> class CallbackType, bool kIsOnce, typename Functor, typename... Args>
auto MakeBoundCallback(Functor&& functor, Args&&... args) {
  using FunctorType = std::decay_t<Functor>;
  using Traits = FunctorTraits<FunctorType>;
  using RunType = typename Traits::RunType;
  using Unbound = typename UnboundRunType<sizeof...(Args), RunType>::Type;
  using State = BindState<FunctorType, typename BoundStorage<Args>::Type...>;
  static_assert(!Traits::kIsMethod || sizeof...(Args) > 0, "a method needs a bound receiver");
  using WeakReceiver = HasWeakReceiver<Traits::kIsMethod, typename BoundStorage<Args>::Type...>;

  CallbackState::QueryFunction query = &CallbackNeverCancelled;
  if constexpr (WeakReceiver::value) query = &QueryWeakBoundCancellation<State>;
  const auto invoke = &Invoker<kIsOnce, Traits::kIsMethod, State, Unbound>::Run;
  CallbackState* const state =
      new State(reinterpret_cast<CallbackState::InvokeFunction>(invoke), query,
                std::forward<Functor>(functor), std::forward<Args>(args)...);
  return CallbackType<Unbound>(state);
}

}  // namespace base::internal

#endif  // BASE_FUNCTIONAL_BIND_INTERNAL_H_
