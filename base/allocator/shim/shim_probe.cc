/*
 * Runs a fixed table of heap operations in whichever module it is compiled into, and records for
 * each one the dispatch slot calls it caused and whether its own checks held. RunShimProbe takes a
 * snapshot of the counting dispatch's per-slot counts before and after each operation and stores
 * the difference. It does not compare the calls with the expected slot mask itself; it only copies
 * the mask into the report. Each operation frees what it allocates, so the frees are counted as
 * well.
 */
#include "base/allocator/shim/shim_probe.h"

#include <direct.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>

#include "base/allocator/corvel/pool_locations.h"

namespace base::allocator_shim::test {
namespace {

// True when the address lies inside any of Corvel's root pools; the pool check takes an integer
// address, so the pointer is converted first.
bool InPools(const void* pointer) {
  return corvel::IsInAnyRootPool(reinterpret_cast<uintptr_t>(pointer));
}

// Builds a mask with bit n set for each slot n listed, for example slots 0 and 2 give 0b101, which
// is 5; a duplicate sets the same bit again.
constexpr uint32_t Slots(std::initializer_list<int> slots) {
  uint32_t mask = 0;
  for (int slot : slots) mask |= 1u << slot;
  return mask;
}

// Kept out of line and opaque, so that the compiler cannot drop a new and
// delete pair.
[[gnu::noinline]] void Keep(void* pointer) { __asm__ volatile("" : : "r"(pointer) : "memory"); }

// 100 characters exceed the string's in-object small buffer, so the string must allocate on the
// heap.
bool StdString() {
  std::string text(100, 'x');
  Keep(text.data());
  return InPools(text.data());
}

bool NewDelete() {
  int* value = new int(7);
  Keep(value);
  const bool ok = InPools(value);
  delete value;
  return ok;
}

// A 64-byte-aligned type sends new down the aligned operator new path, which the table expects to
// reach the aligned-allocation slot rather than the plain one.
bool AlignedNew() {
  struct alignas(64) Aligned {
    char bytes[64];
  };
  auto* value = new Aligned();
  Keep(value);
  const bool ok = InPools(value) && reinterpret_cast<uintptr_t>(value) % 64 == 0;
  delete value;
  return ok;
}

// Only checks that the thread ran; the allocations made while starting and joining it are what the
// table expects to see counted.
bool StdThread() {
  int ran = 0;
  std::thread thread([&ran] { ran = 1; });
  thread.join();
  return ran == 1;
}

// Covers both the plain name and the underscored one; each copy must lie in the pools and equal
// its source.
bool Strdup() {
  char* copy = strdup("text");
  const bool ok = InPools(copy) && std::strcmp(copy, "text") == 0;
  free(copy);
  char* underscored = _strdup("more");
  const bool ok2 = InPools(underscored) && std::strcmp(underscored, "more") == 0;
  free(underscored);
  return ok && ok2;
}

bool Wcsdup() {
  wchar_t* copy = _wcsdup(L"wide");
  const bool ok = InPools(copy) && std::wcscmp(copy, L"wide") == 0;
  free(copy);
  return ok;
}

bool Malloc() {
  void* block = malloc(100);
  const bool ok = InPools(block);
  free(block);
  return ok;
}

// 10 by 10 is 100 bytes, and every one must read zero.
bool Calloc() {
  auto* block = static_cast<unsigned char*>(calloc(10, 10));
  bool ok = InPools(block);
  for (int i = 0; i < 100; ++i) ok = ok && block[i] == 0;
  free(block);
  return ok;
}

// The memcpy copies 10 bytes, nine digits plus the terminator, so the strcmp after growing to 5000
// checks that the contents moved with the block.
bool Realloc() {
  auto* block = static_cast<char*>(realloc(nullptr, 10));
  std::memcpy(block, "123456789", 10);
  block = static_cast<char*>(realloc(block, 5000));
  const bool ok = InPools(block) && std::strcmp(block, "123456789") == 0;
  // Expects realloc to size zero to free the block and return null, so no free follows; the table
  // lists only the realloc slot for the whole operation.
  return realloc(block, 0) == nullptr && ok;
}

bool Recalloc() {
  auto* block = static_cast<unsigned char*>(_recalloc(nullptr, 1, 10));
  // _msize gives the first block's usable size, which may exceed the 10 bytes asked for.
  const size_t usable = _msize(block);
  block = static_cast<unsigned char*>(_recalloc(block, 10, 100));
  // Zeroed: the first request, and what grew past the first block's usable
  // size (the bytes between stay as they were).
  bool ok = InPools(block) && usable >= 10;
  // Example: with a usable size of 16, bytes 0 to 9 must be zero, 10 to 15 may hold anything, and
  // 16 to 999 must be zero.
  for (size_t i = 0; i < 1000; ++i) ok = ok && (block[i] == 0 || (i >= 10 && i < usable));
  free(block);
  return ok;
}

bool Msize() {
  void* block = malloc(100);
  const bool ok = _msize(block) >= 100;
  free(block);
  return ok;
}

// Asking _expand for the size the block already has must return the same block in place.
bool Expand() {
  void* block = malloc(100);
  const bool ok = _expand(block, 100) == block;
  free(block);
  return ok;
}

// 256 is far above malloc's default alignment, so the check on the address is meaningful.
bool AlignedMalloc() {
  void* block = _aligned_malloc(100, 256);
  const bool ok = InPools(block) && reinterpret_cast<uintptr_t>(block) % 256 == 0;
  _aligned_free(block);
  return ok;
}

// Grows both size and alignment, from 16 bytes at 64 to 4000 at 128, and checks that the eight
// bytes written, terminator included, come along.
bool AlignedRealloc() {
  auto* block = static_cast<char*>(_aligned_malloc(16, 64));
  std::memcpy(block, "aligned", 8);
  block = static_cast<char*>(_aligned_realloc(block, 4000, 128));
  const bool ok = InPools(block) && reinterpret_cast<uintptr_t>(block) % 128 == 0 &&
                  std::strcmp(block, "aligned") == 0;
  _aligned_free(block);
  return ok;
}

// With a null buffer _fullpath allocates the result itself; the file need not exist for the path
// to be built.
bool Fullpath() {
  char* path = _fullpath(nullptr, "probe.txt", 0);
  const bool ok = path && InPools(path) && std::strstr(path, "probe.txt");
  free(path);
  return ok;
}

bool Wfullpath() {
  wchar_t* path = _wfullpath(nullptr, L"probe.txt", 0);
  const bool ok = path && InPools(path) && std::wcsstr(path, L"probe.txt");
  free(path);
  return ok;
}

// Given a null buffer and size zero, both calls allocate a buffer for the result; narrow[0] != 0
// requires a nonempty directory.
bool Getcwd() {
  wchar_t* wide = _wgetcwd(nullptr, 0);
  char* narrow = _getcwd(nullptr, 0);
  const bool ok = wide && narrow && InPools(wide) && InPools(narrow) && narrow[0] != 0;
  free(wide);
  free(narrow);
  return ok;
}

// One row of the table: a label copied into the report, the check to run, and the mask of slots
// that must have seen at least one call.
struct Operation {
  const char* name;
  bool (*run)();
  uint32_t expected_slots;
};

const Operation kOperations[] = {
    {"std::string", &StdString, Slots({kAllocSlot, kFreeSlot})},
    {"new and delete", &NewDelete, Slots({kAllocSlot, kFreeSlot})},
    {"aligned new and delete", &AlignedNew, Slots({kAllocAlignedSlot, kFreeSlot})},
    {"std::thread", &StdThread, Slots({kAllocSlot, kFreeSlot})},
    {"strdup", &Strdup, Slots({kAllocSlot, kFreeSlot})},
    {"_wcsdup", &Wcsdup, Slots({kAllocSlot, kFreeSlot})},
    {"malloc and free", &Malloc, Slots({kAllocSlot, kFreeSlot})},
    {"calloc", &Calloc, Slots({kAllocZeroInitializedSlot, kFreeSlot})},
    {"realloc", &Realloc, Slots({kReallocSlot})},
    {"_recalloc", &Recalloc, Slots({kReallocSlot, kGetSizeEstimateSlot, kFreeSlot})},
    {"_msize", &Msize, Slots({kGetSizeEstimateSlot})},
    {"_expand", &Expand, Slots({kGetSizeEstimateSlot})},
    {"_aligned_malloc", &AlignedMalloc, Slots({kAlignedMallocSlot, kAlignedFreeSlot})},
    {"_aligned_realloc", &AlignedRealloc,
     Slots({kAlignedMallocSlot, kAlignedReallocSlot, kAlignedFreeSlot})},
    {"_fullpath", &Fullpath, Slots({kAllocSlot, kFreeSlot})},
    {"_wfullpath", &Wfullpath, Slots({kAllocSlot, kFreeSlot})},
    {"_getcwd and _wgetcwd", &Getcwd, Slots({kAllocSlot, kFreeSlot})},
};
// RunShimProbe writes one report entry per row, so the table may not outgrow the report's fixed
// array.
static_assert(std::size(kOperations) <= kMaxProbeOperations);

}  // namespace

// Fills one entry per table row, in table order. Clearing the report first leaves every name
// zero-terminated, since strncpy copies at most one byte less than the array. The counting
// dispatch stays installed for the whole loop.
void RunShimProbe(ShimProbeReport* report) {
  *report = {};
  ScopedCountingDispatch counting;
  for (const Operation& operation : kOperations) {
    ShimProbeOperation& out = report->operations[report->operation_count++];
    std::strncpy(out.name, operation.name, sizeof(out.name) - 1);
    out.expected_slots = operation.expected_slots;
    const SlotCounts before = counting.counts();
    out.ok = operation.run();
    // Subtracting the earlier snapshot leaves only this operation's calls; for example, a slot at
    // 40 before and 42 after records 2.
    const SlotCounts made = counting.counts() - before;
    std::memcpy(out.calls, made.calls, sizeof(out.calls));
  }
}

}  // namespace base::allocator_shim::test
