// Process-wide thread-local slots: one pointer per thread and slot.
//
// Every per-thread value of the foundation is a `ThreadLocalSlot` created on
// first use and never freed. A slot may name a destructor, which runs for a
// thread's non-null value when that thread ends.

#ifndef BASE_THREADING_THREAD_LOCAL_SLOT_H_
#define BASE_THREADING_THREAD_LOCAL_SLOT_H_

#include <cstdint>

namespace base {

class ThreadLocalSlot {
 public:
  using Destructor = void (*)(void* value);

  // Claims a slot; running out of slots is fatal.
  explicit ThreadLocalSlot(Destructor destructor = nullptr);

  ThreadLocalSlot(const ThreadLocalSlot&) = delete;
  ThreadLocalSlot& operator=(const ThreadLocalSlot&) = delete;

  // The calling thread's value, null when none was set.
  void* Get() const;
  // Sets the calling thread's value.
  void Set(void* value);
  // Releases the slot; its values are never returned again.
  void Free();

 private:
  // All ones while no slot is held.
  uint64_t index_;
  bool has_destructor_;
};

// Whether the calling thread's slot values were already destroyed (the thread
// is ending).
bool ThreadLocalSlotsTornDown();

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_SLOT_H_
