/*
 * Implements the chain of rings. Each TaskDequeBuffer is a fixed ring over raw storage in which
 * tasks are constructed and destroyed one at a time. TaskDeque links the rings from head to tail.
 * When the end ring is full it adds a larger ring at the back or a small one at the front, so no
 * task moves. Popping frees a head ring once it empties, but only when another ring follows it.
 * ShrinkIfIdle() and SetCapacity() move every task into a single ring.
 */
#include "base/task/sequence_manager/task_deque.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/check.h"

namespace base::sequence_manager {

namespace internal {

TaskDequeBuffer::TaskDequeBuffer(size_t capacity)
    : capacity_(capacity),
      storage_(static_cast<QueuedTask*>(::operator new(capacity * sizeof(QueuedTask)))),
      slots_(storage_.get()) {}

TaskDequeBuffer::~TaskDequeBuffer() {
  while (!empty()) PopFront();
}

void TaskDequeBuffer::PushBack(QueuedTask&& task) {
  // There is no full check here; TaskDeque calls full() first, so the slot after back_index_ is
  // never front_index_.
  const size_t slot = (back_index_ + 1) % capacity_;
  new (&slots_[slot]) QueuedTask(std::move(task));
  back_index_ = slot;
}

void TaskDequeBuffer::PushFront(QueuedTask&& task) {
  // front_index_ is always the empty slot before the front task, so the new task goes there and
  // the empty slot moves back one, wrapping from 0 to capacity - 1; in a fresh ring of 4, two
  // front pushes fill slots 0 and then 3.
  new (&slots_[front_index_]) QueuedTask(std::move(task));
  front_index_ = front_index_ == 0 ? capacity_ - 1 : front_index_ - 1;
}

void TaskDequeBuffer::PopFront() {
  const size_t slot = (front_index_ + 1) % capacity_;
  // The index moves first so that a task whose destruction reaches back into
  // the ring finds it consistent.
  front_index_ = slot;
  std::destroy_at(&slots_[slot]);
}

}  // namespace internal

using internal::TaskDequeBuffer;

// Skips empty rings so dereferencing never lands in one; a chain made only of empty rings gives
// end().
TaskDeque::const_iterator::const_iterator(const TaskDequeBuffer* ring) : ring_(ring) {
  while (ring_ != nullptr && ring_->empty()) ring_ = ring_->next();
}

TaskDeque::const_iterator& TaskDeque::const_iterator::operator++() {
  ++offset_;
  // Past this ring's last task, moves on to the next non-empty ring; after the last ring, ring_ is
  // null and offset_ is 0, which compares equal to end().
  if (offset_ < ring_->size()) return *this;
  offset_ = 0;
  ring_ = ring_->next();
  while (ring_ != nullptr && ring_->empty()) ring_ = ring_->next();
  return *this;
}

TaskDeque::TaskDeque() = default;

TaskDeque::~TaskDeque() { FreeAllRings(); }

void TaskDeque::FreeAllRings() {
  // Every task goes before any ring, so that a task's destructor never sees
  // a half-freed chain.
  for (TaskDequeBuffer* ring = head_; ring != nullptr; ring = ring->next()) {
    while (!ring->empty()) ring->PopFront();
  }
  while (head_ != nullptr) delete std::exchange(head_, head_->next());
  tail_ = nullptr;
  size_ = 0;
}

void TaskDeque::PushBack(QueuedTask task) {
  if (head_ == nullptr) {
    // An empty deque always starts with a ring of kInitialCapacity.
    head_ = tail_ = new TaskDequeBuffer(kInitialCapacity);
  } else if (tail_->full()) {
    const size_t capacity = tail_->capacity();
    // Each new tail ring is the last one times 1.5, plus 2: 4, 8, 14, 23, 36, and so on. Earlier
    // rings keep their tasks where they are.
    auto* ring = new TaskDequeBuffer(capacity + capacity / 2 + 2);
    tail_->set_next(ring);
    tail_ = ring;
  }
  tail_->PushBack(std::move(task));
  NoteGrowth();
}

void TaskDeque::PushFront(QueuedTask task) {
  if (head_ == nullptr) {
    head_ = tail_ = new TaskDequeBuffer(kInitialCapacity);
  } else if (head_->full()) {
    // A full head gets a small ring in front of it instead of a grown one.
    auto* ring = new TaskDequeBuffer(kInitialCapacity);
    ring->set_next(head_);
    head_ = ring;
  }
  head_->PushFront(std::move(task));
  NoteGrowth();
}

QueuedTask& TaskDeque::Front() {
  CHECK(size_ > 0);
  return head_->Front();
}

const QueuedTask& TaskDeque::Front() const {
  CHECK(size_ > 0);
  return head_->Front();
}

void TaskDeque::PopFront() {
  CHECK(size_ > 0);
  head_->PopFront();
  --size_;
  // An emptied head ring is freed only when another ring follows it, so the last ring stays for
  // the next push.
  if (head_->empty() && head_->next() != nullptr) delete std::exchange(head_, head_->next());
}

size_t TaskDeque::Capacity() const {
  size_t capacity = 0;
  for (const TaskDequeBuffer* ring = head_; ring != nullptr; ring = ring->next()) {
    capacity += ring->capacity();
  }
  return capacity;
}

size_t TaskDeque::RingCount() const {
  size_t count = 0;
  for (const TaskDequeBuffer* ring = head_; ring != nullptr; ring = ring->next()) ++count;
  return count;
}

void TaskDeque::ShrinkIfIdle() {
  if (head_ == nullptr) return;
  ShrinkIfIdle(MonotonicTime::Now());
}

void TaskDeque::ShrinkIfIdle(MonotonicTime now) {
  if (head_ == nullptr) return;
  // Returning here skips the reset of the maximum, so within the interval the recent peak keeps
  // counting.
  if (now < next_resize_time_) return;
  // The need comes from the maximum before it is reset, plus the ring's one empty slot; a maximum
  // of 10 gives 11, so a capacity of 40 (above 11 + 16) shrinks and one of 27 does not.
  const size_t new_capacity = std::max(max_size_ + 1, kInitialCapacity);
  max_size_ = size_;
  if (new_capacity + kShrinkSlack >= Capacity()) return;
  SetCapacity(new_capacity);
  // Only a real shrink starts the interval; a check that gives nothing back lets the next call
  // shrink at once.
  next_resize_time_ = now + kShrinkInterval;
}

void TaskDeque::SetCapacity(size_t capacity) {
  // A ring of capacity c holds c - 1 tasks. ShrinkIfIdle() always passes, because max_size_ never
  // falls below size_.
  CHECK(capacity > size_);
  auto* ring = new TaskDequeBuffer(capacity);
  while (head_ != nullptr) {
    while (!head_->empty()) {
      ring->PushBack(std::move(head_->Front()));
      head_->PopFront();
    }
    // Each old ring is deleted as soon as it is drained, head first, so the tasks keep their
    // front-to-back order.
    delete std::exchange(head_, head_->next());
  }
  head_ = tail_ = ring;
}

void TaskDeque::Swap(TaskDeque& other) noexcept {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(size_, other.size_);
  std::swap(max_size_, other.max_size_);
  std::swap(next_resize_time_, other.next_resize_time_);
}

TaskDeque::const_iterator TaskDeque::begin() const { return const_iterator(head_); }

}  // namespace base::sequence_manager
