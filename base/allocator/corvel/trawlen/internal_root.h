// The scanner's internal root and the containers that allocate from it.
// Everything the scanner keeps lives here, never in the malloc root, so
// that its own bookkeeping is neither quarantined nor scanned.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_INTERNAL_ROOT_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_INTERNAL_ROOT_H_

#include <cstddef>
#include <functional>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/allocator/corvel/corvel_root.h"

namespace base::corvel {

// The internal root, created on first use.
CorvelRoot* GetInternalRoot();

// `count` elements of `size` bytes from the internal root; an overflowing
// product traps.
void* InternalAlloc(size_t count, size_t size);
void InternalFree(void* pointer);

// A standard allocator over the internal root.
template <typename T>
struct InternalAllocator {
  using value_type = T;
  InternalAllocator() = default;
  template <typename U>
  InternalAllocator(const InternalAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(InternalAlloc(n, sizeof(T))); }
  void deallocate(T* p, size_t) { InternalFree(p); }
  template <typename U>
  bool operator==(const InternalAllocator<U>&) const {
    return true;
  }
};

template <typename T>
using InternalVector = std::vector<T, InternalAllocator<T>>;

template <typename K, typename V>
using InternalMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>,
                                       InternalAllocator<std::pair<const K, V>>>;

// Builds a T in internal-root memory.
template <typename T, typename... Args>
T* InternalNew(Args&&... args) {
  return new (InternalAlloc(1, sizeof(T))) T(std::forward<Args>(args)...);
}

template <typename T>
void InternalDelete(T* object) {
  if (!object) return;
  object->~T();
  InternalFree(object);
}

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_INTERNAL_ROOT_H_
