/*
 * Holds a sequence's tasks in two stores: immediate tasks in a ring buffer (`slots_`, `begin_`,
 * `end_`, `slot_count_`) and delayed tasks in a binary heap led by the earliest latest run time.
 * The push methods report whether the sequence was empty and unqueued, meaning the caller must
 * queue it. `TakeTask` picks between the ring front and the heap top, and `ready_time_` follows
 * whichever comes first for the sort key. While it holds tasks the sequence keeps one reference on
 * its task runner, released in `DidProcessTask` once empty or in `Clear`. Methods given a null
 * transaction take the lock themselves.
 */
#include "base/task/thread_pool/sequence.h"

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/task/task_runner.h"

namespace base {

namespace internal {

// Compares latest run times first and breaks ties by task number, so of two tasks due at the same
// time the earlier-posted one comes first. For example, with equal times and numbers 3 and 5, task
// 5 sorts after. The heap keeps at its top the task that sorts after none.
bool DelayedTaskSortsAfter(const PendingTask& a, const PendingTask& b) {
  const MonotonicTime a_latest = a.LatestRunTime();
  const MonotonicTime b_latest = b.LatestRunTime();
  if (a_latest != b_latest) return a_latest > b_latest;
  return a.sequence_num > b.sequence_num;
}

}  // namespace internal

namespace {

// Takes the source's lock for one operation when the caller holds none.
class MaybeLocked {
 public:
  // With a null transaction it opens its own transaction for the enclosing scope; otherwise the
  // caller's one already holds the lock.
  MaybeLocked(WorkSource* source, WorkSource::Transaction* transaction) {
    if (transaction == nullptr) own_.emplace(source);
  }

 private:
  std::optional<WorkSource::Transaction> own_;
};

// Tasks a `Sequence::Clear` removed; they die with this object.
struct ClearedTasks {
  // Immediate tasks die first, in order, then the heap.
  ~ClearedTasks() {
    // Explicit, because member destruction alone would run in reverse declaration order,
    // destroying the delayed tasks first.
    immediate.clear();
    delayed.clear();
  }

  std::vector<PendingTask> immediate;
  std::vector<PendingTask> delayed;
};

// A ring smaller than this never shrinks.
constexpr size_t kMinShrinkSlotCount = 5;
// A first ring of 4 slots holds 3 tasks, since one slot stays free.
constexpr size_t kInitialSlotCount = 4;

}  // namespace

Sequence::Sequence(const TaskOptions& options, TaskRunner* task_runner, WorkSourceMode mode)
    : WorkSource(options, task_runner, mode), stamp_(SequenceStamp::Create()) {}

// Drops the runner reference if the sequence still holds one.
Sequence::~Sequence() { ReleaseRunner(); }

size_t Sequence::immediate_size() const {
  // Counts across the wrap. For example, with 8 slots, begin 6 and end 2: 2 + 8 − 6 = 4 tasks.
  return end_ >= begin_ ? end_ - begin_ : end_ + slot_count_ - begin_;
}

void Sequence::HoldRunner() {
  // At most one reference is held at a time, and a sequence with no runner takes none.
  if (holds_runner_ || task_runner() == nullptr) return;
  task_runner()->AddRef();
  holds_runner_ = true;
}

void Sequence::ReleaseRunner() {
  if (!holds_runner_) return;
  holds_runner_ = false;
  task_runner()->Release();
}

bool Sequence::PushImmediateTask(PendingTask task, Transaction* transaction) {
  MaybeLocked locked(this, transaction);
  // Checked before the push, since afterwards the sequence is no longer empty.
  const bool needs_queueing = IsEmpty() && placement_ == Placement::kNotQueued;
  const size_t size = immediate_size();
  // One slot always stays free.
  if (slot_count_ == 0 || size + 1 >= slot_count_) {
    ReallocateRing(slot_count_ == 0 ? kInitialSlotCount : slot_count_ * 2);
  }
  slots_[end_] = std::move(task);
  end_ = end_ + 1 == slot_count_ ? 0 : end_ + 1;
  HoldRunner();
  UpdateReadyTime();
  return needs_queueing;
}

// Sifts the new task up from a fresh last slot, moving down every parent that sorts after it.
bool Sequence::PushDelayedTask(PendingTask task, Transaction* transaction) {
  MaybeLocked locked(this, transaction);
  const bool needs_queueing = IsEmpty() && placement_ == Placement::kNotQueued;
  size_t hole = delayed_.size();
  delayed_.emplace_back();
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!internal::DelayedTaskSortsAfter(delayed_[parent], task)) break;
    delayed_[hole] = std::move(delayed_[parent]);
    hole = parent;
  }
  delayed_[hole] = std::move(task);
  HoldRunner();
  UpdateReadyTime();
  return needs_queueing;
}

WorkSource::RunEnvironment Sequence::GetRunEnvironment() { return {stamp_, &values_}; }

// A sequence always reports zero workers in its key, so it is ordered by priority and then ready
// time.
TaskSourceSortKey Sequence::SortKeyOf() const { return {priority(), 0, ready_time_}; }

// Marks the sequence running, which stops `Clear` from releasing the runner reference that
// `DidProcessTask` will release.
RunStatus Sequence::BeforeRunTask() {
  placement_ = Placement::kRunning;
  return RunStatus::kAllowedSaturated;
}

// Requires at least one task, because an empty ring with an empty heap reaches the CHECK in
// `PopDelayedTop`. The delayed top wins only when the ring front was queued after the top's latest
// run time; a tie goes to the ring. For example, a front queued at 10 ms loses to a delayed top
// due by 8 ms.
PendingTask Sequence::TakeTask(Transaction* transaction) {
  MaybeLocked locked(this, transaction);
  PendingTask task;
  if (begin_ == end_) {
    task = PopDelayedTop();
  } else if (delayed_.empty()) {
    task = PopFront();
  } else if (slots_[begin_].queue_time > delayed_.front().LatestRunTime()) {
    task = PopDelayedTop();
  } else {
    task = PopFront();
  }
  UpdateReadyTime();
  return task;
}

// Advances `begin_` with wraparound, then may shrink the ring.
PendingTask Sequence::PopFront() {
  PendingTask task = std::move(slots_[begin_]);
  begin_ = begin_ + 1 == slot_count_ ? 0 : begin_ + 1;
  ShrinkRingIfSparse();
  return task;
}

// Same removal as the priority queue's: the root hole sinks along the children that sort first,
// then the last task is sifted up from that leaf.
PendingTask Sequence::PopDelayedTop() {
  CHECK(!delayed_.empty());
  PendingTask top = std::move(delayed_.front());
  PendingTask last = std::move(delayed_.back());
  delayed_.pop_back();
  const size_t size = delayed_.size();
  if (size == 0) return top;
  // Sink the hole to a leaf along the children that sort first, then lift
  // the last element back up to its place.
  size_t hole = 0;
  while (2 * hole + 1 < size) {
    size_t child = 2 * hole + 1;
    if (child + 1 < size && internal::DelayedTaskSortsAfter(delayed_[child], delayed_[child + 1])) {
      ++child;
    }
    delayed_[hole] = std::move(delayed_[child]);
    hole = child;
  }
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!internal::DelayedTaskSortsAfter(delayed_[parent], last)) break;
    delayed_[hole] = std::move(delayed_[parent]);
    hole = parent;
  }
  delayed_[hole] = std::move(last);
  return top;
}

// Shrinks only rings of 5 or more slots that are at least half free, to size plus a quarter (at
// least 3 usable slots), and only if that is smaller. For example, 16 slots holding 5 tasks: 10
// free, capacity 6, so the ring becomes 7 slots.
void Sequence::ShrinkRingIfSparse() {
  if (slot_count_ < kMinShrinkSlotCount) return;
  const size_t size = immediate_size();
  const size_t free_slots = slot_count_ - 1 - size;
  if (free_slots < size) return;
  size_t capacity = size + size / 4;
  if (capacity < 4) capacity = 3;
  if (capacity >= slot_count_ - 1) return;
  ReallocateRing(capacity + 1);
}

// Copies the tasks in order to the front of the new array and resets `begin_` to 0 and `end_` to
// the size; `slot_count` must exceed the size.
void Sequence::ReallocateRing(size_t slot_count) {
  const size_t size = immediate_size();
  auto slots = std::make_unique<PendingTask[]>(slot_count);
  for (size_t i = 0; i < size; ++i) {
    size_t from = begin_ + i;
    if (from >= slot_count_) from -= slot_count_;
    slots[i] = std::move(slots_[from]);
  }
  slots_ = std::move(slots);
  slot_count_ = slot_count;
  begin_ = 0;
  end_ = size;
}

// The earlier of the front's queue time and the delayed top's latest run time; with both stores
// empty, the old value is kept.
void Sequence::UpdateReadyTime() {
  if (begin_ == end_) {
    if (!delayed_.empty()) ready_time_ = delayed_.front().LatestRunTime();
    return;
  }
  ready_time_ = slots_[begin_].queue_time;
  if (!delayed_.empty() && delayed_.front().LatestRunTime() < ready_time_) {
    ready_time_ = delayed_.front().LatestRunTime();
  }
}

// True means tasks remain, so the caller puts the sequence back. When empty, the runner reference
// is dropped and the sequence is marked unqueued, so the next push asks to be queued again.
bool Sequence::DidProcessTask(Transaction* transaction) {
  MaybeLocked locked(this, transaction);
  if (!IsEmpty()) return true;
  ReleaseRunner();
  placement_ = Placement::kNotQueued;
  return false;
}

// Goes to the immediate queue when the delayed top can already run (its earliest run time has
// passed) or its callback is no longer valid, or else when the ring has tasks. Otherwise it goes
// to the delayed queue and returns false.
bool Sequence::BeforeRequeue(MonotonicTime now, Transaction* transaction) {
  MaybeLocked locked(this, transaction);
  if (!delayed_.empty()) {
    const PendingTask& top = delayed_.front();
    if (!top.task.MightBeValid() || top.EarliestRunTime() <= now) {
      placement_ = Placement::kImmediateQueue;
      return true;
    }
  }
  if (begin_ == end_) {
    placement_ = Placement::kDelayedQueue;
    return false;
  }
  placement_ = Placement::kImmediateQueue;
  return true;
}

// Moves every task into a `ClearedTasks` owned by the returned task's callback, so the tasks are
// destroyed when the caller runs or drops that task, not here.
PendingTask Sequence::Clear(Transaction* transaction) {
  MaybeLocked locked(this, transaction);
  // A running sequence gives its reference back in DidProcessTask.
  if (!IsEmpty() && placement_ != Placement::kRunning) ReleaseRunner();
  auto cleared = std::make_unique<ClearedTasks>();
  const size_t size = immediate_size();
  cleared->immediate.reserve(size);
  while (begin_ != end_) {
    cleared->immediate.push_back(std::move(slots_[begin_]));
    begin_ = begin_ + 1 == slot_count_ ? 0 : begin_ + 1;
  }
  // Frees the ring; the next push starts again from the initial size.
  slots_.reset();
  slot_count_ = begin_ = end_ = 0;
  cleared->delayed = std::move(delayed_);
  // Puts the moved-from vector into a known empty state.
  delayed_.clear();
  // Fixed, made-up values for the returned task's origin.
  return PendingTask(CodeLocation("Clear", "sequence", 308, nullptr),
                     BindOnce([](std::unique_ptr<ClearedTasks>) {}, std::move(cleared)));
}

}  // namespace base
