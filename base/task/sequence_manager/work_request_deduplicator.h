// Turns requests for work from any thread into at most one pump wake-up per
// work cycle.
//
// One atomic word: bit 1 = inside DoWork, bit 2 = work requested, bit 4 =
// bound. Only the state "bound, idle, nothing pending" (4 alone) lets a
// request wake the pump; a request that arrives while DoWork runs makes
// DoWork ask to be called again instead.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_REQUEST_DEDUPLICATOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_REQUEST_DEDUPLICATOR_H_

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/bound_thread_record.h"

namespace base::sequence_manager::internal {

class WorkRequestDeduplicator {
 public:
  static constexpr int32_t kInDoWork = 1;
  static constexpr int32_t kWorkRequested = 2;
  static constexpr int32_t kBound = 4;

  explicit WorkRequestDeduplicator(RefPtr<BoundThreadRecord> associated_thread)
      : associated_thread_(std::move(associated_thread)) {}
  WorkRequestDeduplicator(const WorkRequestDeduplicator&) = delete;
  WorkRequestDeduplicator& operator=(const WorkRequestDeduplicator&) = delete;

  // True when a request arrived before binding; the caller signals the pump.
  bool Bind() { return (state_.fetch_or(kBound) & kWorkRequested) != 0; }
  // Any thread. True only when the caller must signal the pump.
  bool RequestWork() { return state_.fetch_or(kWorkRequested) == kBound; }
  // Whether nothing runs or is pending, so a delayed wake-up must reach the
  // pump.
  bool CanSignalDelayedWork() const { return state_.load() == kBound; }
  void BeginWork() { state_.exchange(kBound | kInDoWork); }
  // False when DoWork must be called again at once: the next task is
  // immediate or a request arrived meanwhile.
  bool EndWork(bool next_task_is_immediate) {
    if (next_task_is_immediate) {
      state_.exchange(kBound | kWorkRequested);
      return false;
    }
    return (state_.fetch_and(~kInDoWork) & kWorkRequested) == 0;
  }

  int32_t state() const { return state_.load(); }
  void ReleaseThread() { associated_thread_ = nullptr; }

 private:
  std::atomic<int32_t> state_{0};
  RefPtr<BoundThreadRecord> associated_thread_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_REQUEST_DEDUPLICATOR_H_
