// Runs a wait that may hang on a thread of its own, so that a test of a
// hang fails by assertion after a bounded time instead of running into its
// suite's limit with nothing said.

#ifndef BASE_TEST_BOUNDED_WAIT_H_
#define BASE_TEST_BOUNDED_WAIT_H_

#include <windows.h>

#include <functional>

#include "base/time/time.h"
#include "base/win/owned_handle.h"

namespace base::test {

// A wait running on a thread of its own. It is given an event that the
// test sets to end it: its condition must then hold, or `end` make it hold.
class BoundedWait {
 public:
  // Starts `wait` (given the event) at once.
  explicit BoundedWait(std::function<bool(HANDLE stop)> wait, std::function<void()> end = nullptr);
  // Ends the wait if it still runs.
  ~BoundedWait();
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;

  // Sets the event the wait was given, and calls `end`.
  void End();

  // Waits up to `bound` (counted from the start) for the wait to return;
  // false when it has not, after which it is ended and what it returned
  // stands for nothing.
  bool ReturnedWithin(Duration bound);

  // What the wait returned, and how long it took.
  bool held() const { return held_; }
  Duration took() const { return took_; }

  // The thread the wait runs on; null when it could not be started.
  HANDLE thread() const { return thread_.get(); }

 private:
  static DWORD WINAPI Run(void* self);

  const std::function<bool(HANDLE stop)> wait_;
  const std::function<void()> end_;
  const OwnedHandle stop_;
  const Duration started_;
  bool held_ = false;
  Duration took_;
  OwnedHandle thread_;
};

}  // namespace base::test

#endif  // BASE_TEST_BOUNDED_WAIT_H_
