// Weak references to an object that may die first.
//
// The owner keeps a `WeakHandleFactory` (declared last, so that it dies
// first) and hands out `WeakHandle`s. The handles share one `WeakFlag` with
// the factory; when the owner dies, or calls InvalidateWeakHandles(), the
// flag is invalidated and every handle made from it turns empty. A callback
// bound to a `WeakHandle` receiver does nothing once the handle is empty.
//
// Handles are copied and dropped on any thread, but tested and dereferenced
// only on the owner's sequence, where invalidation happens too.
//
//   class Downloader {
//    public:
//     void Start() {
//       runner->PostTask(FROM_HERE, BindOnce(&Downloader::OnDone,
//                                            weak_factory_.GetWeakHandle()));
//     }
//    private:
//     WeakHandleFactory<Downloader> weak_factory_{this};
//   };

#ifndef BASE_MEMORY_WEAK_HANDLE_H_
#define BASE_MEMORY_WEAK_HANDLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/check.h"
#include "base/memory/ref_ptr.h"

namespace base {

// The shared record that tells whether the owner is still there.
class WeakFlag {
 public:
  WeakFlag() = default;
  WeakFlag(const WeakFlag&) = delete;
  WeakFlag& operator=(const WeakFlag&) = delete;

  // Atomic; the last release frees the flag on the releasing thread.
  void AddRef() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const;

  bool IsInvalidated() const { return invalidated_.load(std::memory_order_relaxed) != 0; }
  // Final: a flag is never valid again.
  void Invalidate() { invalidated_.store(1, std::memory_order_relaxed); }

 private:
  ~WeakFlag() = default;

  mutable std::atomic<int32_t> ref_count_{0};
  std::atomic<uint8_t> invalidated_{0};
};

// One reference to a `WeakFlag`.
class WeakRef {
 public:
  WeakRef() = default;
  explicit WeakRef(RefPtr<WeakFlag> flag) : flag_(std::move(flag)) {}

  // True while it holds a flag that is not invalidated.
  bool IsValid() const { return flag_ && !flag_->IsInvalidated(); }
  // Drops the flag; the ref is invalid from then on.
  void Release() { flag_.reset(); }

 private:
  RefPtr<WeakFlag> flag_;
};

// A pointer to a `T` that empties itself when the owner's flag is
// invalidated.
template <typename T>
class WeakHandle {
 public:
  WeakHandle() = default;
  WeakHandle(std::nullptr_t) {}  // NOLINT: null converts.
  WeakHandle(WeakRef ref, T* target) : ref_(std::move(ref)), target_(target) {}
  // From a handle to a derived type.
  template <typename U>
  requires std::is_convertible_v<U*, T*> WeakHandle(
      const WeakHandle<U>& other)  // NOLINT: as a raw pointer.
      : ref_(other.ref()), target_(other.target()) {}

  // The target while the flag is valid, else null.
  T* get() const { return ref_.IsValid() ? target_ : nullptr; }
  explicit operator bool() const { return get() != nullptr; }
  // Traps when the handle is empty.
  T* operator->() const {
    T* const pointer = get();
    CHECK(pointer != nullptr);
    return pointer;
  }
  T& operator*() const { return *operator->(); }

  // Whether a call through the handle may still reach its target: the flag
  // is not invalidated. Unlike get(), says nothing about a null target.
  bool MaybeValid() const { return ref_.IsValid(); }

  void reset() {
    ref_.Release();
    target_ = nullptr;
  }

  const WeakRef& ref() const { return ref_; }
  // The stored pointer, whether or not the flag is still valid.
  T* target() const { return target_; }

 private:
  WeakRef ref_;
  T* target_ = nullptr;
};

namespace internal {

// The flag bookkeeping of WeakHandleFactory, shared by all target types.
class WeakFlagOwner {
 public:
  WeakFlagOwner();
  WeakFlagOwner(const WeakFlagOwner&) = delete;
  WeakFlagOwner& operator=(const WeakFlagOwner&) = delete;
  // Invalidates the current flag before dropping the factory's reference.
  ~WeakFlagOwner();

  // A new reference to the current flag.
  WeakRef GetRef() const { return WeakRef(flag_); }
  // Invalidates every handle made so far; later handles are valid.
  void InvalidateWeakHandles();

 private:
  RefPtr<WeakFlag> flag_;
};

}  // namespace internal

// Makes `WeakHandle`s to one owner.
template <typename T>
class WeakHandleFactory {
 public:
  explicit WeakHandleFactory(T* owner) : owner_(owner) {}
  WeakHandleFactory(const WeakHandleFactory&) = delete;
  WeakHandleFactory& operator=(const WeakHandleFactory&) = delete;
  ~WeakHandleFactory() { owner_ = nullptr; }

  WeakHandle<T> GetWeakHandle() const { return WeakHandle<T>(flag_.GetRef(), owner_); }
  WeakRef GetRef() const { return flag_.GetRef(); }
  void InvalidateWeakHandles() { flag_.InvalidateWeakHandles(); }

 private:
  internal::WeakFlagOwner flag_;
  T* owner_;
};

}  // namespace base

#endif  // BASE_MEMORY_WEAK_HANDLE_H_
