// A smart pointer that holds one reference to an intrusively counted object.
//
// Any type with `AddRef()` and `Release()` works: `RefCounted`,
// `AtomicRefCounted`, task runners. Reference counts start at 0, so the first
// `RefPtr` made from a new object takes the first reference:
//
//   RefPtr<Widget> widget = MakeRefCounted<Widget>(42);
//   RefPtr<Widget> other = widget;  // two references

#ifndef BASE_MEMORY_REF_PTR_H_
#define BASE_MEMORY_REF_PTR_H_

#include <cstddef>
#include <type_traits>
#include <utility>

namespace base {

// Holds one reference to a `T`, or nothing.
template <typename T>
class RefPtr {
 public:
  constexpr RefPtr() noexcept = default;
  constexpr RefPtr(std::nullptr_t) noexcept {}  // NOLINT: null converts.
  // Adds a reference to `pointer` when it is not null.
  RefPtr(T* pointer) : pointer_(pointer) {  // NOLINT: adopting raw pointers is the common use.
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.pointer_) {}
  RefPtr(RefPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> RefPtr(const RefPtr<U>& other)
      : RefPtr(other.get()) {}  // NOLINT: as a raw pointer.
  template <typename U>
  requires std::is_convertible_v<U*, T*> RefPtr(RefPtr<U>&& other)
  noexcept : pointer_(other.Leak()) {}  // NOLINT: as a raw pointer.

  ~RefPtr() {
    if (pointer_ != nullptr) pointer_->Release();
  }

  // Copy-and-swap, so that assigning a pointer to itself keeps the object.
  RefPtr& operator=(RefPtr other) noexcept {
    swap(other);
    return *this;
  }

  T* get() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // Drops the held reference.
  void reset() { RefPtr().swap(*this); }

  void swap(RefPtr& other) noexcept { std::swap(pointer_, other.pointer_); }

  // Gives up the held reference without releasing it; the caller must
  // balance it with one Release().
  [[nodiscard]] T* Leak() { return std::exchange(pointer_, nullptr); }

  friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.pointer_ == b.pointer_; }
  friend bool operator==(const RefPtr& a, const T* b) { return a.pointer_ == b; }
  friend bool operator==(const RefPtr& a, std::nullptr_t) { return a.pointer_ == nullptr; }

 private:
  T* pointer_ = nullptr;
};

// Creates a `T` and returns the first reference to it.
template <typename T, typename... Args>
RefPtr<T> MakeRefCounted(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace base

#endif  // BASE_MEMORY_REF_PTR_H_
