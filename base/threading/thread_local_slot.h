// Process-wide thread-local slots: one pointer per thread and slot.
//
// All slots of the module share one Windows TLS index, whose per-thread value
// points at a vector of 256 entries. Every per-thread value of the foundation
// is a `ThreadLocalSlot` created on first use and never freed:
//
//   ThreadLocalSlot& CurrentFooSlot() {
//     static ThreadLocalSlot slot(&DestroyFoo);
//     return slot;
//   }
//
// A slot may name a destructor, which runs for a thread's non-null value when
// that thread ends (from the module's image TLS callback).

#ifndef BASE_THREADING_THREAD_LOCAL_SLOT_H_
#define BASE_THREADING_THREAD_LOCAL_SLOT_H_

#include <cstdint>

namespace base {

class ThreadLocalSlot {
 public:
  using Destructor = void (*)(void* value);

  // The number of slots a module has.
  static constexpr uint32_t kSlotCount = 256;

  // Claims a slot (`Initialize`); running out of slots is fatal.
  explicit ThreadLocalSlot(Destructor destructor = nullptr);

  ThreadLocalSlot(const ThreadLocalSlot&) = delete;
  ThreadLocalSlot& operator=(const ThreadLocalSlot&) = delete;

  // The calling thread's value, null when none was set. Leaves the thread's
  // last-error value alone.
  void* Get() const;
  // Sets the calling thread's value. A non-null value on a thread whose
  // values were already destroyed is fatal.
  void Set(void* value);
  // Releases the slot; values threads still hold for it are never returned
  // again and are not destroyed. Using the slot afterwards is fatal.
  void Free();

  // The slot's position in the slot table.
  uint64_t index() const { return index_; }

 private:
  void Initialize(Destructor destructor);

  // All ones while no slot is held.
  uint64_t index_;
  // The table entry's version when the slot was claimed.
  uint32_t version_;
};

// Whether the calling thread's slot values are being or were destroyed (the
// thread is ending).
bool ThreadLocalSlotsTornDown();

namespace internal {

// Destroys the calling thread's slot values as its end does; the thread's
// image TLS callback calls it. Afterwards `Get` returns null on this thread.
void DestroyThreadLocalValuesOfCurrentThread();

// How many slots are in use.
uint32_t CountThreadLocalSlotsInUse();

}  // namespace internal

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_SLOT_H_
