// The double-ended queue of tasks behind task queues and work queues.
//
// Tasks live in a chain of rings. Growing appends a ring instead of moving
// tasks, so a push never copies the queue; memory goes back lazily, through
// ShrinkIfIdle(), when a popped ring empties, and on destruction.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_

#include <cstddef>
#include <iterator>
#include <memory>

#include "base/task/sequence_manager/queued_task.h"
#include "base/time/time.h"

namespace base::sequence_manager {

namespace internal {

// One ring. A slot always stays empty: the ring holds at most capacity - 1
// tasks, in the slots after `front_index` up to and including `back_index`.
class TaskDequeBuffer {
 public:
  explicit TaskDequeBuffer(size_t capacity);
  TaskDequeBuffer(const TaskDequeBuffer&) = delete;
  TaskDequeBuffer& operator=(const TaskDequeBuffer&) = delete;
  // Destroys the tasks still in the ring; not the rings after it.
  ~TaskDequeBuffer();

  size_t capacity() const { return capacity_; }
  bool empty() const { return front_index_ == back_index_; }
  bool full() const { return (back_index_ + 1) % capacity_ == front_index_; }
  size_t size() const { return (back_index_ + capacity_ - front_index_) % capacity_; }

  void PushBack(QueuedTask&& task);
  void PushFront(QueuedTask&& task);
  QueuedTask& Front() { return slots_[(front_index_ + 1) % capacity_]; }
  const QueuedTask& Front() const { return slots_[(front_index_ + 1) % capacity_]; }
  // The task `offset` places after the front one.
  const QueuedTask& At(size_t offset) const {
    return slots_[(front_index_ + 1 + offset) % capacity_];
  }
  // Destroys the front task.
  void PopFront();

  TaskDequeBuffer* next() const { return next_; }
  void set_next(TaskDequeBuffer* next) { next_ = next; }

 private:
  struct OperatorDelete {
    void operator()(QueuedTask* slots) const { ::operator delete(slots); }
  };

  const size_t capacity_;
  size_t front_index_ = 0;
  size_t back_index_ = 0;
  // Raw storage: only the occupied slots hold constructed tasks.
  std::unique_ptr<QueuedTask, OperatorDelete> storage_;
  QueuedTask* const slots_;
  // Owned by the deque, which frees the chain without recursion.
  TaskDequeBuffer* next_ = nullptr;
};

}  // namespace internal

// A FIFO of `QueuedTask`s that also takes tasks back at the front.
class TaskDeque {
 public:
  // Front-to-back iteration over the tasks.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = QueuedTask;
    using difference_type = std::ptrdiff_t;
    using pointer = const QueuedTask*;
    using reference = const QueuedTask&;

    const_iterator() = default;
    reference operator*() const { return ring_->At(offset_); }
    pointer operator->() const { return &ring_->At(offset_); }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class TaskDeque;
    explicit const_iterator(const internal::TaskDequeBuffer* ring);

    const internal::TaskDequeBuffer* ring_ = nullptr;
    size_t offset_ = 0;
  };

  // Capacity of the first ring, and of every ring that PushFront() adds.
  static constexpr size_t kInitialCapacity = 4;
  // ShrinkIfIdle() gives storage back only when it exceeds the needed
  // capacity by more than this many slots.
  static constexpr size_t kShrinkSlack = 16;
  // ShrinkIfIdle() shrinks at most once in this interval.
  static constexpr Duration kShrinkInterval = Duration::FromMicroseconds(5'000'000);

  TaskDeque();
  TaskDeque(const TaskDeque&) = delete;
  TaskDeque& operator=(const TaskDeque&) = delete;
  // Destroys every task, then every ring.
  ~TaskDeque();

  void PushBack(QueuedTask task);
  void PushFront(QueuedTask task);
  // The deque must not be empty.
  QueuedTask& Front();
  const QueuedTask& Front() const;
  // Destroys the front task; the deque must not be empty.
  void PopFront();

  size_t Size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The sum of the capacities of the rings.
  size_t Capacity() const;
  // Number of rings in the chain.
  size_t RingCount() const;

  // Gives back storage that recent use did not need, at most once per
  // kShrinkInterval. Reads MonotonicTime::Now().
  void ShrinkIfIdle();
  // The same at the time `now`.
  void ShrinkIfIdle(MonotonicTime now);
  // Moves all tasks into one ring of capacity `capacity`, which must exceed
  // the size.
  void SetCapacity(size_t capacity);

  // Exchanges the whole state (rings, size, maximum and resize time).
  void Swap(TaskDeque& other) noexcept;

  const_iterator begin() const;
  const_iterator end() const { return const_iterator(); }

  // The largest size since the last shrink check.
  size_t max_size() const { return max_size_; }
  // Before this time ShrinkIfIdle() does nothing.
  MonotonicTime next_resize_time() const { return next_resize_time_; }

 private:
  void NoteGrowth() {
    ++size_;
    if (size_ > max_size_) max_size_ = size_;
  }
  void FreeAllRings();

  internal::TaskDequeBuffer* head_ = nullptr;
  internal::TaskDequeBuffer* tail_ = nullptr;
  size_t size_ = 0;
  size_t max_size_ = 0;
  MonotonicTime next_resize_time_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
