// A library built on this library, for tests that its image TLS callback
// destroys slot values on thread exit and on unload.

#include <atomic>
#include <cstdint>

#include "base/threading/thread_local_slot.h"

namespace {

// The values are counters of their own destruction.
void CountDestruction(void* value) { ++*static_cast<std::atomic<int>*>(value); }

base::ThreadLocalSlot* g_slot = nullptr;

}  // namespace

// Claims a new slot, whose values count their destruction, and returns its
// index.
extern "C" __declspec(dllexport) uint64_t ThreadLocalSlotTestDllClaimSlot() {
  g_slot = new base::ThreadLocalSlot(&CountDestruction);
  return g_slot->index();
}

// Sets the calling thread's value of the last claimed slot.
extern "C" __declspec(dllexport) void ThreadLocalSlotTestDllSet(std::atomic<int>* counter) {
  g_slot->Set(counter);
}
