// Counted references to an owner that must outlive every holder.
//
// The owner keeps a `TrackedRefCounter` as its last member and hands out
// `TrackedRef`s; the counter's destruction (or an earlier `DrainAndWait`)
// blocks until every `TrackedRef` is gone. The counter holds one count of
// its own, so the count can only reach zero once the owner has created the
// event it waits on and dropped that count.
//
//   class Group {
//     TrackedRef<Group> NewRef() { return refs_.NewRef(); }
//     TrackedRefCounter<Group> refs_{this};  // last member
//   };

#ifndef BASE_TASK_THREAD_POOL_TRACKED_REF_H_
#define BASE_TASK_THREAD_POOL_TRACKED_REF_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/synchronization/waitable_event.h"

namespace base {

template <typename T>
class TrackedRef;

template <typename T>
class TrackedRefCounter {
 public:
  explicit TrackedRefCounter(T* owner) : owner_(owner) {}
  TrackedRefCounter(const TrackedRefCounter&) = delete;
  TrackedRefCounter& operator=(const TrackedRefCounter&) = delete;
  ~TrackedRefCounter() { DrainAndWait(); }

  // A new reference; none may be made once draining began.
  TrackedRef<T> NewRef() {
    CHECK(!drained_);
    return TrackedRef<T>(this);
  }

  // Blocks until every `TrackedRef` is gone; later calls return at once.
  void DrainAndWait() {
    if (drained_) return;
    drained_ = true;
    // The event exists before the owner's count goes, so the holder that
    // brings the count to zero always finds it.
    event_.emplace();
    Remove();
    event_->Wait();
  }

  // Outstanding references, the counter's own included.
  int32_t CountForTesting() const { return count_.load(); }

 private:
  friend class TrackedRef<T>;

  void Add() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Remove() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) event_->Signal();
  }

  T* const owner_;
  std::atomic<int32_t> count_{1};
  std::optional<WaitableEvent> event_;
  bool drained_ = false;
};

// One counted reference to the owner of a `TrackedRefCounter`.
template <typename T>
class TrackedRef {
 public:
  TrackedRef() = default;
  TrackedRef(const TrackedRef& other) : counter_(other.counter_) {
    if (counter_ != nullptr) counter_->Add();
  }
  TrackedRef(TrackedRef&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  TrackedRef& operator=(TrackedRef other) noexcept {
    std::swap(counter_, other.counter_);
    return *this;
  }
  ~TrackedRef() {
    if (counter_ != nullptr) counter_->Remove();
  }

  T* get() const { return counter_ != nullptr ? counter_->owner_ : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return counter_ != nullptr; }

 private:
  friend class TrackedRefCounter<T>;

  explicit TrackedRef(TrackedRefCounter<T>* counter) : counter_(counter) { counter_->Add(); }

  TrackedRefCounter<T>* counter_ = nullptr;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TRACKED_REF_H_
