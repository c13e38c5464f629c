// Identities of sequences and of task runs, and the scope that publishes
// them on the thread running a task.
//
// Thread checkers compare the stamps they saw when they were bound with the
// current ones, so that code bound inside one sequence of the thread pool is
// recognised on whichever worker runs that sequence next.

#ifndef BASE_TASK_SEQUENCE_STAMP_H_
#define BASE_TASK_SEQUENCE_STAMP_H_

#include <cstdint>

namespace base {

// The identity of one sequence.
class SequenceStamp {
 public:
  static constexpr int32_t kNone = -1;

  constexpr SequenceStamp() = default;
  constexpr explicit SequenceStamp(int32_t value) : value_(value) {}

  // A stamp no other sequence of the process has.
  static SequenceStamp Create();
  // The stamp of the sequence whose task runs on the calling thread; none
  // outside a `TaskScope`.
  static SequenceStamp GetForCurrentThread();

  bool IsValid() const { return value_ != kNone; }
  // This stamp is valid and equals `other`.
  bool IsValidAndEquals(SequenceStamp other) const { return IsValid() && value_ == other.value_; }
  int32_t value() const { return value_; }

  friend bool operator==(SequenceStamp a, SequenceStamp b) = default;

 private:
  int32_t value_ = kNone;
};

// The identity of one task run.
class TaskStamp {
 public:
  static constexpr int32_t kNone = -1;

  constexpr TaskStamp() = default;
  constexpr explicit TaskStamp(int32_t value) : value_(value) {}

  static TaskStamp Create();
  // The stamp of the task that runs on the calling thread inside a
  // `TaskScope`; none otherwise.
  static TaskStamp GetForCurrentThread();

  bool IsValid() const { return value_ != kNone; }
  bool IsValidAndEquals(TaskStamp other) const { return IsValid() && value_ == other.value_; }
  int32_t value() const { return value_; }

  friend bool operator==(TaskStamp a, TaskStamp b) = default;

 private:
  int32_t value_ = kNone;
};

// Publishes a sequence's stamp and a fresh task stamp while one task runs.
// Exit clears the stamps instead of restoring outer ones: scopes of this kind
// never nest on a thread.
class TaskScope {
 public:
  explicit TaskScope(SequenceStamp sequence);
  ~TaskScope();

  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  const SequenceStamp sequence_;
  const TaskStamp task_;
};

// A thread id that no thread has.
inline constexpr uint32_t kNoThreadId = 0xFFFFFFFF;

// Whether a thread checker bound to `bound_thread_id` sees another thread in
// `current_thread_id`; a bound id of `kNoThreadId` never matches.
bool BoundThreadDiffers(uint32_t bound_thread_id, uint32_t current_thread_id);

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_STAMP_H_
