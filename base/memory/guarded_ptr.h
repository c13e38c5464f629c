// A pointer member that keeps its pointee's memory from being reused while
// it exists.
//
// When the pointee lies in the allocator's guarded pool (slots of a root that
// keeps reference counts), every `GuardedPtr` to it holds one reference in
// the count beside the slot, and a slot freed while referenced stays
// quarantined until the last reference goes: a dangling `GuardedPtr` still
// points to the freed object's memory, never to a new object. For any other
// address it is a plain pointer; the pool test (one AND and one compare) is
// inline, the count operations are not. No root of this library keeps
// counts, so in the shipped modules the test is always false.
//
// A `GuardedPtr` is not synchronised: one must not be assigned on two
// threads at once.

#ifndef BASE_MEMORY_GUARDED_PTR_H_
#define BASE_MEMORY_GUARDED_PTR_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/allocator/corvel/slot_ref_count.h"

namespace base {

namespace internal {

// Adds a reference when `address` lies in the guarded pool.
inline void GuardedPtrAcquire(uintptr_t address) {
  if (corvel::IsInGuardedPool(address)) [[unlikely]] {
    corvel::AcquireSlotRef(address);
  }
}

// Drops the reference taken by `GuardedPtrAcquire`.
inline void GuardedPtrRelease(uintptr_t address) {
  if (corvel::IsInGuardedPool(address)) [[unlikely]] {
    corvel::ReleaseSlotRef(address);
  }
}

// The unretained-pointee check: off unless a host switches it on.
extern constinit uint8_t g_unretained_check_enabled;

// Reports `address` to the dangling-pointer hook when it lies in a freed
// slot of the guarded pool.
void CheckUnretainedPointeeSlow(uintptr_t address);

}  // namespace internal

// Holds a pointer it does not own.
template <typename T>
class GuardedPtr {
 public:
  constexpr GuardedPtr() noexcept = default;
  constexpr GuardedPtr(std::nullptr_t) noexcept {}  // NOLINT: null converts.
  constexpr GuardedPtr(T* pointer) noexcept         // NOLINT: as a raw pointer.
      : pointer_(pointer) {
    Acquire(pointer_);
  }
  // From a guarded pointer to a derived type.
  template <typename U>
  requires std::is_convertible_v<U*, T*>
  constexpr GuardedPtr(const GuardedPtr<U>& other) noexcept  // NOLINT: as a raw pointer.
      : pointer_(other.get()) {
    Acquire(pointer_);
  }

  constexpr GuardedPtr(const GuardedPtr& other) noexcept : pointer_(other.pointer_) {
    Acquire(pointer_);
  }
  constexpr GuardedPtr& operator=(const GuardedPtr& other) noexcept {
    Assign(other.pointer_);
    return *this;
  }
  // A move hands the reference over: no count changes.
  constexpr GuardedPtr(GuardedPtr&& other) noexcept
      : pointer_(std::exchange(other.pointer_, nullptr)) {}
  constexpr GuardedPtr& operator=(GuardedPtr&& other) noexcept {
    if (this != &other) {
      T* const old = std::exchange(pointer_, std::exchange(other.pointer_, nullptr));
      Release(old);
    }
    return *this;
  }
  constexpr GuardedPtr& operator=(T* pointer) noexcept {
    Assign(pointer);
    return *this;
  }
  constexpr ~GuardedPtr() { Release(pointer_); }

  constexpr T* get() const noexcept { return pointer_; }
  constexpr void reset() noexcept { Release(std::exchange(pointer_, nullptr)); }
  constexpr operator T*() const noexcept { return pointer_; }  // NOLINT: as a raw pointer.

  template <typename U = T>
  requires(!std::is_void_v<U>) constexpr U& operator*() const noexcept { return *pointer_; }
  constexpr T* operator->() const noexcept { return pointer_; }

 private:
  // The new reference is taken before the old one goes, so assigning a
  // pointer to the slot already held never lets the count reach zero.
  constexpr void Assign(T* pointer) {
    Acquire(pointer);
    Release(std::exchange(pointer_, pointer));
  }
  static constexpr void Acquire(T* pointer) {
    if (!std::is_constant_evaluated()) internal::GuardedPtrAcquire(Address(pointer));
  }
  static constexpr void Release(T* pointer) {
    if (!std::is_constant_evaluated()) internal::GuardedPtrRelease(Address(pointer));
  }
  static uintptr_t Address(T* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

  T* pointer_ = nullptr;
};

// Checked by the invoker of a bound callback, just before the bound function
// runs, for every pointer argument the callback does not own: a pointee in a
// freed guarded slot is reported to the dangling-pointer hook, and the
// callback runs all the same. Off unless a host switches it on.
inline void CheckUnretainedPointee(const volatile void* pointer) {
  if (!internal::g_unretained_check_enabled) [[likely]] {
    return;
  }
  internal::CheckUnretainedPointeeSlow(reinterpret_cast<uintptr_t>(pointer));
}

// The hook `CheckUnretainedPointee` reports to; its default does nothing.
using DanglingPointerHook = void (*)();

// Switches the unretained-pointee check on or off and installs `hook` (null
// restores the default). Nothing in this library calls it; tests and hosts
// may.
void SetUnretainedPointeeCheck(bool enabled, DanglingPointerHook hook);

}  // namespace base

#endif  // BASE_MEMORY_GUARDED_PTR_H_
