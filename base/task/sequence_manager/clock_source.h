// A clock that replaces a sequence manager's own, with the power to jump
// ahead to the next delayed task when the thread goes idle.
//
// Nothing in this system installs one; tests of code that waits can.

#ifndef BASE_TASK_SEQUENCE_MANAGER_CLOCK_SOURCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_CLOCK_SOURCE_H_

#include <optional>

#include "base/task/sequence_manager/ticks_source.h"
#include "base/task/sequence_manager/wake_up.h"

namespace base::sequence_manager {

namespace internal {
class SequenceManagerImpl;
}  // namespace internal

class ClockSource : public TicksSource {
 public:
  // Called when the source is installed; the manager outlives the
  // installation.
  virtual void OnAssignedToSequenceManager(internal::SequenceManagerImpl* manager) {
    manager_ = manager;
  }

  // The thread is idle and `next_wake_up` (or none) is its next delayed
  // wake-up: moves the clock there when it wants to. Returns whether it did,
  // so that the manager runs the work that became due.
  virtual bool MaybeFastForwardToWakeUp(std::optional<WakeUp> next_wake_up,
                                        bool quit_when_idle_requested) = 0;

  // The name in the manager's description.
  virtual const char* GetName() const = 0;

 protected:
  internal::SequenceManagerImpl* sequence_manager() const { return manager_; }

 private:
  internal::SequenceManagerImpl* manager_ = nullptr;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_CLOCK_SOURCE_H_
