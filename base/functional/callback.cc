/*
 * Counts references to a shared CallbackState through copy, move, reset and destruction. The two
 * cancellation queries forward to the query function stored in the state.
 */
#include "base/functional/callback.h"

namespace base {

Callback::Callback(const Callback& other) : state_(other.state_) {
  if (state_ != nullptr) state_->AddRef();
}

Callback& Callback::operator=(const Callback& other) {
  // The new reference first, so that assigning a callback to itself or to a
  // copy of itself never drops the last one.
  CallbackState* const old_state = state_;
  if (other.state_ != nullptr) other.state_->AddRef();
  state_ = other.state_;
  if (old_state != nullptr) old_state->Release();
  return *this;
}

Callback& Callback::operator=(Callback&& other) noexcept {
  if (this == &other) return *this;
  // Takes other's reference and leaves other null, then drops the reference this callback held
  // before.
  CallbackState* const old_state = std::exchange(state_, std::exchange(other.state_, nullptr));
  if (old_state != nullptr) old_state->Release();
  return *this;
}

Callback::~Callback() { Reset(); }

void Callback::Reset() {
  // The callback is null before Release, so it is already null if releasing destroys the state and
  // its bound arguments.
  if (CallbackState* const old_state = std::exchange(state_, nullptr)) old_state->Release();
}

bool Callback::IsCancelled() const {
  CHECK(state_ != nullptr);
  const CallbackState::QueryFunction query = state_->query_cancellation();
  // States that are never cancelled skip the indirect call and answer false.
  if (query == &CallbackNeverCancelled) return false;
  return query(state_, CancelQueryKind::kAskIsCancelled);
}

bool Callback::MightBeValid() const {
  CHECK(state_ != nullptr);
  // No shortcut here: CallbackNeverCancelled itself answers kAskMightBeValid.
  return state_->query_cancellation()(state_, CancelQueryKind::kAskMightBeValid);
}

}  // namespace base
