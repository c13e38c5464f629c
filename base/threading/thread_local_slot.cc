// Each slot is one Windows fiber-local index, so the system runs a slot's
// destructor for every thread that ends with a non-null value.
//
// FlsFree would also run the destructor at once, on the freeing thread, for
// every thread's value; a slot with a destructor therefore keeps its index
// when freed, and values other threads still hold are destroyed when those
// threads end.

#include "base/threading/thread_local_slot.h"

#include <windows.h>

#include "base/check.h"

namespace base {

namespace {

constexpr uint64_t kNoIndex = ~uint64_t{0};

}  // namespace

ThreadLocalSlot::ThreadLocalSlot(Destructor destructor) {
  const DWORD index = ::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destructor));
  CHECK(index != FLS_OUT_OF_INDEXES);
  index_ = index;
  has_destructor_ = destructor != nullptr;
}

void* ThreadLocalSlot::Get() const {
  CHECK(index_ != kNoIndex);
  return ::FlsGetValue(static_cast<DWORD>(index_));
}

void ThreadLocalSlot::Set(void* value) {
  CHECK(index_ != kNoIndex);
  CHECK(::FlsSetValue(static_cast<DWORD>(index_), value));
}

void ThreadLocalSlot::Free() {
  if (index_ == kNoIndex) return;
  if (has_destructor_) {
    // At least the calling thread's value is abandoned, not destroyed.
    ::FlsSetValue(static_cast<DWORD>(index_), nullptr);
  } else {
    ::FlsFree(static_cast<DWORD>(index_));
  }
  index_ = kNoIndex;
}

// The system clears fiber-local values only after a thread's last code ran.
bool ThreadLocalSlotsTornDown() { return false; }

}  // namespace base
