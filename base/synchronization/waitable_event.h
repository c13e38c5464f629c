// A Windows event object with manual or automatic reset.
//
// Waits are reported to the scheduler as blocking calls (unless the event was
// marked as waited on only while idle) and traced as the end of a wake-up
// flow that `Signal` starts.

#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

#include <windows.h>

#include <cstdint>

#include "base/time/time.h"
#include "base/win/owned_handle.h"

namespace base {

class WaitableEvent {
 public:
  enum class ResetPolicy : int32_t {
    // Stays signalled until `Reset`.
    kManual = 0,
    // A successful wait resets it, so each signal releases one waiter.
    kAutomatic = 1,
  };
  enum class InitialState : int32_t {
    kSignaled = 0,
    kNotSignaled = 1,
  };

  // Creating the event object failing is fatal.
  explicit WaitableEvent(ResetPolicy reset_policy = ResetPolicy::kManual,
                         InitialState initial_state = InitialState::kNotSignaled);
  ~WaitableEvent();

  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;

  void Signal();
  void Reset();
  // Polls; an automatic-reset event found signalled is reset by the poll.
  bool IsSignaled();

  // Returns once the event is signalled.
  void Wait();
  // True when the event was signalled within `wait_delta`; zero or less
  // polls. Never gives up before `wait_delta` has passed.
  bool TimedWait(Duration wait_delta);

  // Waits on this event no longer count as blocking: the waiter is idle, not
  // blocked (a worker waiting for work).
  void MarkIdleOnlyWait() { waiting_is_blocking_ = false; }

  HANDLE handle() const { return handle_.get(); }

 private:
  bool WaitUntilDeadline(Duration wait_delta);
  uint64_t FlowId() const;

  OwnedHandle handle_;
  bool waiting_is_blocking_ = true;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
