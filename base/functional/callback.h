// Callbacks: type-erased bound calls that can be handed to another thread.
//
// A callback is one pointer to a reference-counted `CallbackState`; binding
// (base/functional/bind.h) makes the state with the bound arguments, and the
// arguments die with the state. A `OnceCallback` runs at most once and is
// moved, never copied: running it consumes it and moves the bound arguments
// into the call. A `RepeatingCallback` can run many times and be copied;
// copies share one state.
//
//   OnceClosure task = BindOnce(&Job::Finish, std::move(job), status);
//   std::move(task).Run();
//
//   RepeatingCallback<int(int)> add = BindRepeating(&Add, 2);
//   add.Run(3);  // 5

#ifndef BASE_FUNCTIONAL_CALLBACK_H_
#define BASE_FUNCTIONAL_CALLBACK_H_

#include <cstddef>
#include <utility>

#include "base/check.h"
#include "base/functional/callback_state.h"

namespace base {

// What every callback kind shares: the owning pointer to its state.
class Callback {
 public:
  // Traps on a null callback.
  bool IsCancelled() const;
  bool MightBeValid() const;

  bool is_null() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }

  // Drops the reference and leaves the callback null.
  void Reset();

 protected:
  constexpr Callback() = default;
  // Takes over the one reference of a freshly made state.
  explicit Callback(CallbackState* state) : state_(state) {}
  Callback(const Callback& other);
  Callback& operator=(const Callback& other);
  Callback(Callback&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Callback& operator=(Callback&& other) noexcept;
  ~Callback();

  CallbackState* state() const { return state_; }
  // Leaves the callback null and hands its reference to the caller.
  CallbackState* TakeState() { return std::exchange(state_, nullptr); }

 private:
  CallbackState* state_ = nullptr;
};

template <typename Signature>
class OnceCallback;
template <typename Signature>
class RepeatingCallback;

namespace internal {

// Drops a state's reference when the call that used it returns, also for
// calls that return a value.
class ScopedStateRelease {
 public:
  explicit ScopedStateRelease(CallbackState* state) : state_(state) {}
  ScopedStateRelease(const ScopedStateRelease&) = delete;
  ScopedStateRelease& operator=(const ScopedStateRelease&) = delete;
  ~ScopedStateRelease() { state_->Release(); }

 private:
  CallbackState* state_;
};

}  // namespace internal

// A call that runs at most once.
template <typename R, typename... Args>
class OnceCallback<R(Args...)> : public Callback {
 public:
  using ResultType = R;
  using InvokeType = R (*)(CallbackState*, Args&&...);

  constexpr OnceCallback() = default;
  constexpr OnceCallback(std::nullptr_t) {}  // NOLINT: null converts.
  // Takes over the one reference of a state whose invoke function has type
  // InvokeType.
  explicit OnceCallback(CallbackState* state) : Callback(state) {}
  // A repeating callback may be run once.
  OnceCallback(RepeatingCallback<R(Args...)> other)  // NOLINT: conversion is the point.
      : Callback(std::move(other)) {}

  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  // Runs the call and releases the state; the callback is null afterwards,
  // also while the call runs.
  R Run(Args... args) && {
    CallbackState* state = TakeState();
    CHECK(state != nullptr);
    internal::ScopedStateRelease release(state);
    return reinterpret_cast<InvokeType>(state->invoke())(state, std::forward<Args>(args)...);
  }
};

// A call that can run any number of times.
template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> : public Callback {
 public:
  using ResultType = R;
  using InvokeType = R (*)(CallbackState*, Args&&...);

  constexpr RepeatingCallback() = default;
  constexpr RepeatingCallback(std::nullptr_t) {}  // NOLINT: null converts.
  explicit RepeatingCallback(CallbackState* state) : Callback(state) {}

  RepeatingCallback(const RepeatingCallback&) = default;
  RepeatingCallback& operator=(const RepeatingCallback&) = default;
  RepeatingCallback(RepeatingCallback&&) noexcept = default;
  RepeatingCallback& operator=(RepeatingCallback&&) noexcept = default;

  // Runs the call; the callback keeps its reference.
  R Run(Args... args) const {
    CallbackState* const current = state();
    CHECK(current != nullptr);
    return reinterpret_cast<InvokeType>(current->invoke())(current, std::forward<Args>(args)...);
  }
};

using OnceClosure = OnceCallback<void()>;
using RepeatingClosure = RepeatingCallback<void()>;

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_H_
