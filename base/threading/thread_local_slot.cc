// One Windows TLS index carries all slots: its per-thread value is the
// address of the thread's 256-entry vector, with the vector's state in the
// two low bits. Values are stamped with the slot version they were stored
// under, so a slot that was freed and claimed again starts empty on every
// thread without anyone clearing the old values.
//
// Thread exit is seen through the module's image TLS callback, which Windows
// runs for every module, executable or DLL, on the ending thread.

#include "base/threading/thread_local_slot.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/check.h"
#include "base/debug/out_of_memory.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

constexpr uint64_t kNoIndex = ~uint64_t{0};
constexpr DWORD kNoTlsIndex = TLS_OUT_OF_INDEXES;
constexpr uint32_t kSlotCount = ThreadLocalSlot::kSlotCount;
// Passes over a thread's values at its exit; destructors that keep storing
// values are abandoned after that.
constexpr int kMaxDestructionPasses = kSlotCount + 1;

// The low two bits of a thread's TLS value.
enum SlotVectorState : uintptr_t {
  kNone = 0,         // No vector; the whole value is 0.
  kTearingDown = 1,  // Destruction runs; the address is a temporary copy.
  kTornDown = 2,     // Destruction finished; the whole value is 2.
  kLive = 3,
};
constexpr uintptr_t kStateMask = 3;

struct SlotTableEntry {
  int32_t in_use;
  ThreadLocalSlot::Destructor destructor;
  uint32_t version;
};

struct SlotVectorEntry {
  void* value;
  uint32_t version;
};

using SlotVector = SlotVectorEntry[kSlotCount];

constinit SlotTableEntry g_slot_table[kSlotCount] = {};
// The search for a free entry starts after it, so the first slot is 1.
constinit uint32_t g_last_handed_out = 0;
constinit Lock g_table_lock;
constinit std::atomic<DWORD> g_tls_index{kNoTlsIndex};

uintptr_t ThreadValue(DWORD tls_index) {
  const DWORD last_error = ::GetLastError();
  void* const value = ::TlsGetValue(tls_index);
  // TlsGetValue clears the last error, which the caller may still read.
  if (last_error != ERROR_SUCCESS) ::SetLastError(last_error);
  return reinterpret_cast<uintptr_t>(value);
}

void SetThreadValue(DWORD tls_index, uintptr_t value) {
  CHECK(::TlsSetValue(tls_index, reinterpret_cast<void*>(value)));
}

// The calling thread's vector (live or, during its exit, the temporary
// copy), or null.
SlotVectorEntry* CurrentVector() {
  const DWORD tls_index = g_tls_index.load(std::memory_order_acquire);
  if (tls_index == kNoTlsIndex) return nullptr;
  const uintptr_t value = ThreadValue(tls_index);
  if (value <= kStateMask) return nullptr;
  return reinterpret_cast<SlotVectorEntry*>(value & ~kStateMask);
}

DWORD EnsureTlsIndex() {
  DWORD installed = g_tls_index.load(std::memory_order_acquire);
  if (installed != kNoTlsIndex) return installed;
  const DWORD mine = ::TlsAlloc();
  CHECK(mine != TLS_OUT_OF_INDEXES);
  if (g_tls_index.compare_exchange_strong(installed, mine, std::memory_order_acq_rel)) return mine;
  ::TlsFree(mine);
  return installed;
}

SlotVectorEntry* CreateThreadVector() {
  const DWORD tls_index = EnsureTlsIndex();
  // A thread whose values were destroyed cannot get them back.
  CHECK(ThreadValue(tls_index) == kNone);
  // The allocation below may itself use slots: they land in this stack
  // vector until the heap vector takes over.
  alignas(16) SlotVector stack_vector = {};
  SetThreadValue(tls_index, reinterpret_cast<uintptr_t>(stack_vector) | kLive);
  auto* const heap_vector = static_cast<SlotVectorEntry*>(std::malloc(sizeof(SlotVector)));
  if (heap_vector == nullptr) TerminateOnOutOfMemory(sizeof(SlotVector));
  std::memcpy(heap_vector, stack_vector, sizeof(SlotVector));
  SetThreadValue(tls_index, reinterpret_cast<uintptr_t>(heap_vector) | kLive);
  return heap_vector;
}

void NTAPI OnThreadLocalSlotsTlsCallback(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason == DLL_THREAD_DETACH || reason == DLL_PROCESS_DETACH) {
    internal::DestroyThreadLocalValuesOfCurrentThread();
  }
}

}  // namespace

// The linker sorts the .CRT$XL* sections by name into the image's TLS
// callback table. mingw's runtime and winpthreads keep theirs in .CRT$XLA to
// .CRT$XLF; the allocator's thread-exit callback, which must run after every
// slot destructor, goes into .CRT$XLY. The reference to _tls_used pulls in
// the runtime's TLS directory, without which no callback runs.
extern "C" {
extern const IMAGE_TLS_DIRECTORY _tls_used;
__attribute__((used)) const void* const base_thread_local_slots_tls_directory = &_tls_used;
__attribute__((section(".CRT$XLM"), used))
PIMAGE_TLS_CALLBACK base_thread_local_slots_tls_callback = OnThreadLocalSlotsTlsCallback;
}

ThreadLocalSlot::ThreadLocalSlot(Destructor destructor) : index_(kNoIndex), version_(0) {
  Initialize(destructor);
}

void ThreadLocalSlot::Initialize(Destructor destructor) {
  // The claiming thread may use the slot at once.
  const DWORD tls_index = g_tls_index.load(std::memory_order_acquire);
  if (tls_index == kNoTlsIndex || ThreadValue(tls_index) == kNone) CreateThreadVector();

  bool claimed = false;
  {
    LockScope lock(g_table_lock);
    for (uint32_t step = 1; step <= kSlotCount; ++step) {
      const uint32_t candidate = (g_last_handed_out + step) % kSlotCount;
      SlotTableEntry& entry = g_slot_table[candidate];
      if (entry.in_use != 0) continue;
      entry.in_use = 1;
      entry.destructor = destructor;
      g_last_handed_out = candidate;
      index_ = candidate;
      version_ = entry.version;
      claimed = true;
      break;
    }
  }
  CHECK(claimed);
}

void* ThreadLocalSlot::Get() const {
  CHECK(index_ != kNoIndex);
  const SlotVectorEntry* const vector = CurrentVector();
  if (vector == nullptr) return nullptr;
  const SlotVectorEntry& entry = vector[index_];
  return entry.version == version_ ? entry.value : nullptr;
}

void ThreadLocalSlot::Set(void* value) {
  CHECK(index_ != kNoIndex);
  SlotVectorEntry* vector = CurrentVector();
  if (vector == nullptr) {
    if (value == nullptr) return;
    vector = CreateThreadVector();
  }
  vector[index_] = {value, version_};
}

void ThreadLocalSlot::Free() {
  CHECK(index_ != kNoIndex);
  {
    LockScope lock(g_table_lock);
    SlotTableEntry& entry = g_slot_table[index_];
    entry.in_use = 0;
    entry.destructor = nullptr;
    ++entry.version;
  }
  index_ = kNoIndex;
}

bool ThreadLocalSlotsTornDown() {
  const DWORD tls_index = g_tls_index.load(std::memory_order_acquire);
  if (tls_index == kNoTlsIndex) return false;
  const uintptr_t state = ThreadValue(tls_index) & kStateMask;
  return state == kTearingDown || state == kTornDown;
}

namespace internal {

void DestroyThreadLocalValuesOfCurrentThread() {
  const DWORD tls_index = g_tls_index.load(std::memory_order_acquire);
  if (tls_index == kNoTlsIndex) return;
  const uintptr_t value = ThreadValue(tls_index);
  // Only a live vector is destroyed: nothing to do for a thread that never
  // stored a value, nor twice for one.
  if ((value & kStateMask) != kLive) return;
  auto* const live_vector = reinterpret_cast<SlotVectorEntry*>(value & ~kStateMask);

  // Destructors run against a stack copy, so that freeing the heap vector
  // (and anything a destructor does) still finds the thread's values.
  alignas(16) SlotVector copy;
  std::memcpy(copy, live_vector, sizeof(SlotVector));
  SetThreadValue(tls_index, reinterpret_cast<uintptr_t>(copy) | kTearingDown);
  std::free(live_vector);

  // Destructors run without the lock: they may claim or free slots.
  SlotTableEntry table[kSlotCount];
  {
    LockScope lock(g_table_lock);
    std::memcpy(table, g_slot_table, sizeof(table));
  }

  bool destroyed_any = true;
  for (int pass = 0; pass < kMaxDestructionPasses && destroyed_any; ++pass) {
    destroyed_any = false;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
      void* const slot_value = copy[i].value;
      const SlotTableEntry& entry = table[i];
      if (slot_value == nullptr || entry.in_use == 0 || entry.version != copy[i].version ||
          entry.destructor == nullptr) {
        continue;
      }
      // Cleared first: a destructor may store a new value, which the next
      // pass destroys.
      copy[i].value = nullptr;
      entry.destructor(slot_value);
      destroyed_any = true;
    }
  }
  SetThreadValue(tls_index, kTornDown);
}

uint32_t CountThreadLocalSlotsInUse() {
  LockScope lock(g_table_lock);
  uint32_t in_use = 0;
  for (const SlotTableEntry& entry : g_slot_table) in_use += entry.in_use != 0 ? 1 : 0;
  return in_use;
}

}  // namespace internal

}  // namespace base
