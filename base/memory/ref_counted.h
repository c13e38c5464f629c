// Intrusive reference counting.
//
// `RefCounted<T>` counts with a plain integer and suits objects used on one
// sequence; `AtomicRefCounted<T>` counts atomically, so references may be
// added and dropped on any thread and the last release, wherever it happens,
// destroys the object. Both start at 0: hold them in a `RefPtr`.
//
//   class Job : public AtomicRefCounted<Job> {
//    private:
//     friend class AtomicRefCounted<Job>;
//     ~Job();
//   };
//
// A type that must die some other way names traits whose static
// `Destruct(const T*)` is called on the last release.

#ifndef BASE_MEMORY_REF_COUNTED_H_
#define BASE_MEMORY_REF_COUNTED_H_

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "base/memory/ref_ptr.h"

namespace base {

// The default way a counted object dies: through `delete`, so a type with a
// virtual destructor is destroyed as its most derived type.
template <typename T>
struct DeleteSelfVirtual {
  static void Destruct(const T* object) { delete object; }
};

// A non-atomic reference count for objects confined to one sequence.
template <typename T, typename Traits = DeleteSelfVirtual<T>>
class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void AddRef() const { ++ref_count_; }
  void Release() const {
    if (--ref_count_ == 0) Destroy(static_cast<const T*>(this));
  }
  bool HasOneRef() const { return ref_count_ == 1; }

 protected:
  RefCounted() = default;
  ~RefCounted() = default;

 private:
  // Deletes here for the default traits, so that a type with a private
  // destructor only needs to befriend this base.
  static void Destroy(const T* object) {
    if constexpr (std::is_same_v<Traits, DeleteSelfVirtual<T>>) {
      delete object;
    } else {
      Traits::Destruct(object);
    }
  }

  mutable int32_t ref_count_ = 0;
};

// An atomic reference count; the last release destroys the object on the
// releasing thread.
template <typename T, typename Traits = DeleteSelfVirtual<T>>
class AtomicRefCounted {
 public:
  AtomicRefCounted(const AtomicRefCounted&) = delete;
  AtomicRefCounted& operator=(const AtomicRefCounted&) = delete;

  void AddRef() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    // Acquire-release, so that the destroying thread sees every write made
    // through the other references.
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Destroy(static_cast<const T*>(this));
    }
  }
  bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }
  // Takes a reference unless the last one is already gone, so that code
  // reaching an object through a raw pointer never brings a dying object
  // back; true when it took one.
  bool AddRefIfAlive() const {
    int32_t count = ref_count_.load(std::memory_order_relaxed);
    while (count != 0) {
      if (ref_count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed))
        return true;
    }
    return false;
  }

 protected:
  AtomicRefCounted() = default;
  ~AtomicRefCounted() = default;

 private:
  static void Destroy(const T* object) {
    if constexpr (std::is_same_v<Traits, DeleteSelfVirtual<T>>) {
      delete object;
    } else {
      Traits::Destruct(object);
    }
  }

  mutable std::atomic<int32_t> ref_count_{0};
};

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNTED_H_
