// A buffer that collects tasks removed in a batch before they are destroyed.

#ifndef BASE_TASK_SEQUENCE_MANAGER_INLINE_TASK_BUFFER_H_
#define BASE_TASK_SEQUENCE_MANAGER_INLINE_TASK_BUFFER_H_

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "base/task/sequence_manager/queued_task.h"

namespace base::sequence_manager {

// Room for `N` tasks inside the object (on the caller's stack), then a heap
// array that doubles (and holds at least one more than needed). Destroying a
// task can run arbitrary code, so the scheduling structures move their
// cancelled tasks here first and destroy them once they are consistent again;
// the destructor destroys the tasks last-in first.
template <size_t N>
class InlineTaskBuffer {
 public:
  InlineTaskBuffer() = default;
  InlineTaskBuffer(const InlineTaskBuffer&) = delete;
  InlineTaskBuffer& operator=(const InlineTaskBuffer&) = delete;
  ~InlineTaskBuffer() { Clear(); }

  void Append(QueuedTask&& task) {
    if (size_ == capacity_) Grow();
    new (&data_[size_]) QueuedTask(std::move(task));
    ++size_;
  }

  // Destroys the tasks, the last appended first.
  void Clear() {
    while (size_ > 0) {
      --size_;
      std::destroy_at(&data_[size_]);
    }
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the tasks have left the inline room.
  bool spilled() const { return heap_ != nullptr; }

 private:
  void Grow() {
    const size_t new_capacity = capacity_ * 2 > size_ + 1 ? capacity_ * 2 : size_ + 1;
    auto* storage = static_cast<QueuedTask*>(::operator new(new_capacity * sizeof(QueuedTask)));
    for (size_t i = 0; i < size_; ++i) {
      new (&storage[i]) QueuedTask(std::move(data_[i]));
      std::destroy_at(&data_[i]);
    }
    heap_.reset(storage);
    data_ = storage;
    capacity_ = new_capacity;
  }

  struct OperatorDelete {
    void operator()(QueuedTask* storage) const { ::operator delete(storage); }
  };

  alignas(QueuedTask) unsigned char inline_storage_[N * sizeof(QueuedTask)];
  QueuedTask* data_ = reinterpret_cast<QueuedTask*>(inline_storage_);
  size_t size_ = 0;
  size_t capacity_ = N;
  // Declared after nothing that uses it in destruction: Clear() runs first.
  std::unique_ptr<QueuedTask, OperatorDelete> heap_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_INLINE_TASK_BUFFER_H_
