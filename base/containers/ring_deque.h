// A double-ended queue over one circular buffer.
//
// Elements live in one contiguous allocation between a begin and an end
// index that wrap around; one slot always stays free, so begin == end means
// empty and the capacity is the slot count minus one. A new deque owns no
// buffer. The buffer grows by a quarter when full (to at least 3 elements)
// and shrinks when a pop leaves it at most half full, so a queue that hovers
// around one size does not reallocate on every push and pop.
//
// Elements may be move-only. Pushing and popping invalidate references when
// the buffer is reallocated. Indices out of range trap.
//
//   RingDeque<Task> queue;
//   queue.PushBack(std::move(task));
//   Task next = std::move(queue.front());
//   queue.PopFront();

#ifndef BASE_CONTAINERS_RING_DEQUE_H_
#define BASE_CONTAINERS_RING_DEQUE_H_

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/check.h"

namespace base {

template <typename T>
class RingDeque {
 public:
  using value_type = T;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;

  // The smallest capacity a buffer is given.
  static constexpr size_t kMinimumCapacity = 3;

  // Visits the elements front to back by position, so it stays meaningful
  // across a wrap of the underlying slots.
  template <typename Deque, typename Value>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<Value>;
    using difference_type = ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    Iterator(Deque* deque, size_t position) : deque_(deque), position_(position) {}

    reference operator*() const { return (*deque_)[position_]; }
    pointer operator->() const { return &(*deque_)[position_]; }
    Iterator& operator++() {
      ++position_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator previous = *this;
      ++position_;
      return previous;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.deque_ == b.deque_ && a.position_ == b.position_;
    }

   private:
    Deque* deque_ = nullptr;
    size_t position_ = 0;
  };
  using iterator = Iterator<RingDeque, T>;
  using const_iterator = Iterator<const RingDeque, const T>;

  RingDeque() = default;
  RingDeque(RingDeque&& other) noexcept { swap(other); }
  RingDeque& operator=(RingDeque&& other) noexcept {
    if (this != &other) {
      RingDeque taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  RingDeque(const RingDeque&) = delete;
  RingDeque& operator=(const RingDeque&) = delete;
  ~RingDeque() { ReleaseBuffer(); }

  size_t size() const {
    CheckIndices();
    return end_ >= begin_ ? end_ - begin_ : slot_count_ - begin_ + end_;
  }
  bool empty() const { return begin_ == end_; }
  // The number of elements the buffer holds without growing.
  size_t capacity() const { return slot_count_ == 0 ? 0 : slot_count_ - 1; }

  // Element `position` counted from the front; traps past the back.
  T& operator[](size_t position) { return buffer_[SlotOf(position)]; }
  const T& operator[](size_t position) const { return buffer_[SlotOf(position)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size() - 1]; }
  const T& back() const { return (*this)[size() - 1]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  void PushBack(const T& value) { EmplaceBack(value); }
  void PushBack(T&& value) { EmplaceBack(std::move(value)); }
  template <typename... Args>
  T& EmplaceBack(Args&&... args) {
    if (size() == capacity()) {
      // Built in the new buffer before the old elements move, so arguments
      // that refer to an element stay valid.
      const size_t count = size();
      Reallocate(GrownCapacity(), count, std::forward<Args>(args)...);
      end_ = Wrap(count + 1);
      return buffer_[count];
    }
    T* slot = std::construct_at(buffer_ + end_, std::forward<Args>(args)...);
    end_ = Wrap(end_ + 1);
    return *slot;
  }

  void PushFront(const T& value) { EmplaceFront(value); }
  void PushFront(T&& value) { EmplaceFront(std::move(value)); }
  template <typename... Args>
  T& EmplaceFront(Args&&... args) {
    if (size() == capacity()) {
      const size_t count = size();
      const size_t new_capacity = GrownCapacity();
      // The last slot of the new buffer is free whatever the count, and the
      // front wraps to it.
      Reallocate(new_capacity, new_capacity, std::forward<Args>(args)...);
      begin_ = new_capacity;
      end_ = count;
      return buffer_[begin_];
    }
    const size_t slot = begin_ == 0 ? slot_count_ - 1 : begin_ - 1;
    std::construct_at(buffer_ + slot, std::forward<Args>(args)...);
    begin_ = slot;
    return buffer_[slot];
  }

  // Destroy the last or first element; traps when empty. May shrink the
  // buffer.
  void PopBack() {
    CHECK(!empty());
    end_ = end_ == 0 ? slot_count_ - 1 : end_ - 1;
    std::destroy_at(buffer_ + end_);
    ShrinkIfMostlyEmpty();
  }
  void PopFront() {
    CHECK(!empty());
    std::destroy_at(buffer_ + begin_);
    begin_ = Wrap(begin_ + 1);
    ShrinkIfMostlyEmpty();
  }

  // Destroys every element and frees the buffer.
  void clear() { ReleaseBuffer(); }

  void swap(RingDeque& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(slot_count_, other.slot_count_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

 private:
  // Traps on indices that no sequence of operations can produce.
  void CheckIndices() const {
    if (slot_count_ == 0) {
      CHECK(begin_ == 0 && end_ == 0);
      return;
    }
    CHECK_LT(begin_, slot_count_);
    CHECK_LT(end_, slot_count_);
  }

  size_t Wrap(size_t slot) const { return slot == slot_count_ ? 0 : slot; }

  size_t SlotOf(size_t position) const {
    CHECK_LT(position, size());
    const size_t until_wrap = slot_count_ - begin_;
    return position < until_wrap ? begin_ + position : position - until_wrap;
  }

  size_t GrownCapacity() const {
    const size_t current = capacity();
    return std::max({size() + 1, current + current / 4, kMinimumCapacity});
  }

  // Destroys the elements in slots [first, last), wrapping past the last
  // slot when first > last.
  void DestroyRange(size_t first, size_t last) {
    if (first == last) return;
    CHECK_LE(first, slot_count_);
    CHECK_LE(last, slot_count_);
    if (first < last) {
      std::destroy(buffer_ + first, buffer_ + last);
      return;
    }
    std::destroy(buffer_ + first, buffer_ + slot_count_);
    std::destroy(buffer_ + 0, buffer_ + last);
  }

  // Moves the elements, front first, into slots 0 to size() - 1 of a new
  // buffer with room for `new_capacity`, and frees the old one. With
  // arguments, first builds an element from them in slot `new_slot`, which
  // must be at size() or beyond.
  template <typename... Args>
  void Reallocate(size_t new_capacity, [[maybe_unused]] size_t new_slot, Args&&... args) {
    const size_t count = size();
    CHECK_LT(new_capacity, std::numeric_limits<size_t>::max() / sizeof(T));
    const size_t new_slot_count = new_capacity + 1;
    T* new_buffer = std::allocator<T>().allocate(new_slot_count);
    if constexpr (sizeof...(Args) > 0) {
      std::construct_at(new_buffer + new_slot, std::forward<Args>(args)...);
    }
    for (size_t position = 0; position < count; ++position) {
      T& old = (*this)[position];
      std::construct_at(new_buffer + position, std::move(old));
      std::destroy_at(&old);
    }
    if (buffer_ != nullptr) std::allocator<T>().deallocate(buffer_, slot_count_);
    buffer_ = new_buffer;
    slot_count_ = new_slot_count;
    begin_ = 0;
    end_ = count;
  }

  void ShrinkIfMostlyEmpty() {
    const size_t current = capacity();
    if (current <= kMinimumCapacity) return;
    const size_t count = size();
    if (current - count < count) return;
    const size_t new_capacity = std::max(kMinimumCapacity, count + count / 4);
    if (new_capacity < current) Reallocate(new_capacity, 0);
  }

  void ReleaseBuffer() {
    DestroyRange(begin_, end_);
    if (buffer_ != nullptr) std::allocator<T>().deallocate(buffer_, slot_count_);
    buffer_ = nullptr;
    slot_count_ = 0;
    begin_ = 0;
    end_ = 0;
  }

  T* buffer_ = nullptr;
  size_t slot_count_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_CONTAINERS_RING_DEQUE_H_
