// The delayed wake-ups that a sequence manager's task queues ask for.
//
// A heap of {wake-up, queue} entries ordered by the wake-up's latest time;
// each task queue keeps its entry's index, so that its entry is found, moved
// and removed in logarithmic time. The default queue drives the thread's
// delayed wake-ups through its sequence manager; the non-waking one never
// wakes the thread, and its queues' tasks run when something else does.
// Used on the manager's thread only.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/bound_thread_record.h"
#include "base/task/sequence_manager/cached_now.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/values/dynamic_value.h"

namespace base::sequence_manager {

class TaskQueueImpl;

namespace internal {
class SequenceManagerImpl;
}  // namespace internal

class WakeUpQueue {
 public:
  // Marks a task queue without an entry.
  static constexpr size_t kInvalidIndex = static_cast<size_t>(-1);

  WakeUpQueue(const WakeUpQueue&) = delete;
  WakeUpQueue& operator=(const WakeUpQueue&) = delete;
  // Queues still in the heap get the invalid index.
  virtual ~WakeUpQueue();

  // Forgets `queue`'s wake-up.
  virtual void UnregisterQueue(TaskQueueImpl* queue) = 0;
  // The earliest wake-up changed to `wake_up` (or none). `cached_now` may be
  // null when the caller has no reading.
  virtual void WakeUpChanged(CachedNow* cached_now, std::optional<WakeUp> wake_up) = 0;
  virtual const char* GetName() const = 0;

  // Sets, moves or (with none) removes `queue`'s entry and reports a change
  // of the earliest wake-up.
  void SetQueueWakeUp(TaskQueueImpl* queue, CachedNow* cached_now, std::optional<WakeUp> wake_up);

  // Lets every queue whose wake-up is due move its ready delayed tasks into
  // its delayed work queue, stamped with `enqueue_order`.
  void MoveReadyDelayedTasksToWorkQueues(CachedNow& cached_now, uint64_t enqueue_order);

  // The earliest wake-up, reported at low resolution, or none.
  std::optional<WakeUp> EarliestWakeUp() const;
  bool has_pending_high_resolution_tasks() const { return pending_high_res_count_ > 0; }
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }

  // {"name", "registered_delay_count", "next_delay_ms" when not empty}.
  ValueDict AsValue(MonotonicTime now) const;

 protected:
  explicit WakeUpQueue(RefPtr<BoundThreadRecord> associated_thread);

 private:
  struct Entry {
    WakeUp wake_up;
    TaskQueueImpl* queue;
  };

  static bool Before(const Entry& a, const Entry& b);
  void Place(size_t index, Entry entry);
  void SiftUp(size_t index);
  void SiftDown(size_t index);
  void EraseAt(size_t index);

  std::vector<Entry> heap_;
  int32_t pending_high_res_count_ = 0;
  const RefPtr<BoundThreadRecord> associated_thread_;
};

// The wake-up queue of waking task queues.
class DefaultWakeUpQueue final : public WakeUpQueue {
 public:
  DefaultWakeUpQueue(RefPtr<BoundThreadRecord> associated_thread,
                     internal::SequenceManagerImpl* sequence_manager);
  ~DefaultWakeUpQueue() override;

  void UnregisterQueue(TaskQueueImpl* queue) override;
  void WakeUpChanged(CachedNow* cached_now, std::optional<WakeUp> wake_up) override;
  const char* GetName() const override;

 private:
  internal::SequenceManagerImpl* const sequence_manager_;
};

// The wake-up queue of queues whose delayed tasks never wake the thread.
class NonWakingWakeUpQueue final : public WakeUpQueue {
 public:
  explicit NonWakingWakeUpQueue(RefPtr<BoundThreadRecord> associated_thread);
  ~NonWakingWakeUpQueue() override;

  void UnregisterQueue(TaskQueueImpl* queue) override;
  void WakeUpChanged(CachedNow* cached_now, std::optional<WakeUp> wake_up) override;
  const char* GetName() const override;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
