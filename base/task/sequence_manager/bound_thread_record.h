// The thread a sequence manager and its task queues belong to.
//
// One reference-counted record is shared by a sequence manager, its thread
// controller, its wake-up queues, its reload flags and its queues' task
// runners. It is created unbound, so that queues can be made and posted to
// before the thread runs, and bound once on the thread that will run the
// tasks.

#ifndef BASE_TASK_SEQUENCE_MANAGER_BOUND_THREAD_RECORD_H_
#define BASE_TASK_SEQUENCE_MANAGER_BOUND_THREAD_RECORD_H_

#include <atomic>
#include <cstdint>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/threading/platform_thread.h"

namespace base::sequence_manager {

class BoundThreadRecord : public AtomicRefCounted<BoundThreadRecord> {
 public:
  // An unbound record.
  BoundThreadRecord() = default;
  BoundThreadRecord(const BoundThreadRecord&) = delete;
  BoundThreadRecord& operator=(const BoundThreadRecord&) = delete;

  // A record bound to the calling thread.
  static RefPtr<BoundThreadRecord> CreateBound() {
    RefPtr<BoundThreadRecord> record = MakeRefCounted<BoundThreadRecord>();
    record->BindToCurrentThread();
    return record;
  }

  void BindToCurrentThread() {
    thread_id_.store(PlatformThread::CurrentId(), std::memory_order_release);
  }

  // The bound thread's id; 0 while unbound. Any thread.
  uint32_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }
  bool IsBound() const { return thread_id() != 0; }
  // Whether the calling thread is the bound one; any thread.
  bool IsBoundToCurrentThread() const { return thread_id() == PlatformThread::CurrentId(); }

 private:
  friend class AtomicRefCounted<BoundThreadRecord>;
  ~BoundThreadRecord() = default;

  std::atomic<uint32_t> thread_id_{0};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_BOUND_THREAD_RECORD_H_
