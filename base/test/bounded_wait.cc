/*
 * Runs a caller's wait on its own thread, started by the constructor, and hands it a manual-reset
 * event that ending sets. Run records what the wait returned and how long it took from
 * construction. ReturnedWithin waits on that thread for whatever remains of the bound; on overrun
 * it sets the event, calls `end`, joins the thread and clears the result. The destructor ends any
 * wait still running and joins it.
 */
#include "base/test/bounded_wait.h"

#include <algorithm>
#include <utility>

#include "base/test/wait_while_progressing.h"

namespace base::test {

BoundedWait::BoundedWait(std::function<bool(HANDLE stop)> wait, std::function<void()> end)
    : wait_(std::move(wait)),
      end_(std::move(end)),
      stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      started_(internal::Now()) {
  if (stop_.IsValid()) thread_.Set(::CreateThread(nullptr, 0, &BoundedWait::Run, this, 0, nullptr));
}

BoundedWait::~BoundedWait() {
  if (!thread_.IsValid()) return;
  if (::WaitForSingleObject(thread_.get(), 0) != WAIT_OBJECT_0) End();
  ::WaitForSingleObject(thread_.get(), INFINITE);
}

void BoundedWait::End() {
  ::SetEvent(stop_.get());
  if (end_) end_();
}

bool BoundedWait::ReturnedWithin(Duration bound) {
  if (!thread_.IsValid()) return false;
  // The bound counts from construction, not from this call. For example, with a bound of 5 s and 2
  // s already gone, the thread gets 3 s; once the bound has passed, the time left is zero and the
  // thread is only polled.
  const Duration left = std::max(bound - (internal::Now() - started_), Duration());
  if (::WaitForSingleObject(thread_.get(), static_cast<DWORD>(left.InMillisecondsRoundedUp())) ==
      WAIT_OBJECT_0) {
    return true;
  }
  End();
  ::WaitForSingleObject(thread_.get(), INFINITE);
  // This is cleared after the join, so a late result cannot pass for success.
  held_ = false;
  return false;
}

DWORD WINAPI BoundedWait::Run(void* self) {
  auto* bounded = static_cast<BoundedWait*>(self);
  bounded->held_ = bounded->wait_(bounded->stop_.get());
  bounded->took_ = internal::Now() - bounded->started_;
  return 0;
}

}  // namespace base::test
