// A pointer member that will keep its pointee's memory from being reused
// while it exists.
//
// For now it is a plain pointer: no heap slot of this library carries a
// reference count, so holding a `GuardedPtr` costs nothing beyond the
// pointer. Code that keeps a pointer to an object it does not own stores it
// as a `GuardedPtr`, so that counting can be switched on without touching
// the holders.

#ifndef BASE_MEMORY_GUARDED_PTR_H_
#define BASE_MEMORY_GUARDED_PTR_H_

#include <cstddef>
#include <type_traits>
#include <utility>

namespace base {

// Holds a pointer it does not own.
template <typename T>
class GuardedPtr {
 public:
  constexpr GuardedPtr() noexcept = default;
  constexpr GuardedPtr(std::nullptr_t) noexcept {}                  // NOLINT: null converts.
  constexpr GuardedPtr(T* pointer) noexcept : pointer_(pointer) {}  // NOLINT: as a raw pointer.
  // From a guarded pointer to a derived type.
  template <typename U>
  requires std::is_convertible_v<U*, T*>
  constexpr GuardedPtr(const GuardedPtr<U>& other) noexcept  // NOLINT: as a raw pointer.
      : pointer_(other.get()) {}

  constexpr GuardedPtr(const GuardedPtr&) noexcept = default;
  constexpr GuardedPtr& operator=(const GuardedPtr&) noexcept = default;
  constexpr GuardedPtr(GuardedPtr&& other) noexcept
      : pointer_(std::exchange(other.pointer_, nullptr)) {}
  constexpr GuardedPtr& operator=(GuardedPtr&& other) noexcept {
    pointer_ = std::exchange(other.pointer_, nullptr);
    return *this;
  }
  constexpr GuardedPtr& operator=(T* pointer) noexcept {
    pointer_ = pointer;
    return *this;
  }

  constexpr T* get() const noexcept { return pointer_; }
  constexpr void reset() noexcept { pointer_ = nullptr; }
  constexpr operator T*() const noexcept { return pointer_; }  // NOLINT: as a raw pointer.

  template <typename U = T>
  requires(!std::is_void_v<U>) constexpr U& operator*() const noexcept { return *pointer_; }
  constexpr T* operator->() const noexcept { return pointer_; }

 private:
  T* pointer_ = nullptr;
};

// Checked by the invoker of a bound callback, just before the bound function
// runs, for every pointer argument the callback does not own. Nothing
// switches the check on yet, so it does nothing.
inline void CheckUnretainedPointee(const volatile void* /*pointer*/) {}

}  // namespace base

#endif  // BASE_MEMORY_GUARDED_PTR_H_
