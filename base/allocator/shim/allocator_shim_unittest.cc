/*
 * Tests the Windows allocator shim from outside, through the C runtime entry points, the `Shim*`
 * functions and the dispatch chain. Probe reports check that each kind of heap call, in this
 * executable and in a DLL loaded three times over, reached the expected dispatch slots. Other
 * tests pin slot sizes, zeroing, resize rules, the split between shim blocks and msvcrt.dll's own
 * blocks, and the new-handler retry loop. `FailingDispatch` and `ScopedCountingDispatch` sit at
 * the head of the chain for the length of one scope and restore the old head when they go.
 */
#include "base/allocator/shim/allocator_shim.h"

#include <windows.h>

#include <direct.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/pool_locations.h"
#include "base/allocator/shim/allocator_dispatch.h"
#include "base/allocator/shim/counting_dispatch_for_testing.h"
#include "base/allocator/shim/shim_probe.h"
#include "base/test/child_process.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::allocator_shim {
namespace {

using test::ShimProbeReport;

bool InPools(const void* pointer) {
  return corvel::IsInAnyRootPool(reinterpret_cast<uintptr_t>(pointer));
}

// Keeps the compiler from dropping allocations whose result is unused.
void* volatile g_sink;

// Checks one probe report: every operation kept its own checks and called
// every slot it must have.
void ExpectProbeReachedShim(const ShimProbeReport& report) {
  ASSERT_GT(report.operation_count, 0);
  // An operation that has no bit set in `expected_slots` is only checked for its own `ok` flag.
  for (int i = 0; i < report.operation_count; ++i) {
    const test::ShimProbeOperation& operation = report.operations[i];
    SCOPED_TRACE(operation.name);
    EXPECT_TRUE(operation.ok);
    for (int slot = 0; slot < test::kSlotCount; ++slot) {
      // Bit `slot` of the mask means that slot had to be called at least once; a mask of 0b100001,
      // for example, requires slots 0 and 5.
      if (operation.expected_slots & (1u << slot)) {
        EXPECT_GT(operation.calls[slot], 0u) << "slot " << slot;
      }
    }
  }
}

TEST(AllocatorShimTest, EveryKindOfHeapCallOfThisExecutableReachesTheShim) {
  auto report = std::make_unique<ShimProbeReport>();
  test::RunShimProbe(report.get());
  ExpectProbeReachedShim(*report);
}

TEST(AllocatorShimTest, EveryKindOfHeapCallOfADllReachesItsShimAcrossReloads) {
  const std::wstring path =
      base::test::CurrentExecutableDirectory() + L"\\allocator_shim_probe_dll.dll";
  // Three rounds show that the DLL's shim still works when its state is set up again after an
  // unload.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    auto* run = reinterpret_cast<ShimProbeRunFunction*>(
        reinterpret_cast<void*>(GetProcAddress(module, kShimProbeRunExport)));
    ASSERT_NE(run, nullptr);
    auto report = std::make_unique<ShimProbeReport>();
    run(report.get());
    ExpectProbeReachedShim(*report);
    // The DLL's blocks live in its own pools, not in this module's.
    ASSERT_TRUE(FreeLibrary(module));
    // A null handle proves the module was really unloaded, so the next round starts with a fresh
    // copy.
    EXPECT_EQ(GetModuleHandleW(L"allocator_shim_probe_dll.dll"), nullptr);
  }
}

TEST(AllocatorShimTest, ZeroSizesGiveBlocks) {
  void* a = malloc(0);
  void* b = malloc(0);
  ASSERT_NE(a, nullptr);
  // Every zero-size request gets a distinct real block, so free can hand each one back.
  EXPECT_NE(a, b);
  void* c = calloc(0, 16);
  EXPECT_NE(c, nullptr);
  void* d = realloc(nullptr, 0);
  EXPECT_NE(d, nullptr);
  EXPECT_TRUE(InPools(a) && InPools(b) && InPools(c) && InPools(d));
  free(a);
  free(b);
  free(c);
  free(d);
  // Freeing null is a no-op; it is neither shim nor foreign.
  free(nullptr);
}

TEST(AllocatorShimTest, SizeEstimateCoversTheRequest) {
  const struct {
    size_t request;
    size_t usable;
  } kCases[] = {{1, 16}, {64, 64}, {100, 112}, {1000, 1024}, {100000, 100000}, {2000000, 2000000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    void* block = malloc(c.request);
    EXPECT_EQ(_msize(block), c.usable);
    EXPECT_EQ(ShimGetSizeEstimate(block), c.usable);
    free(block);
  }
  EXPECT_EQ(ShimGetSizeEstimate(nullptr), 0u);
}

TEST(AllocatorShimTest, CallocZeroesRecycledMemory) {
  // The slot freed last is handed out next, with its old bytes, as long as
  // its span stays in use (an emptied span may give its pages back).
  void* keep = malloc(200);
  void* dirty = malloc(200);
  std::memset(dirty, 0xA5, 200);
  free(dirty);
  // 25 times 8 is 200 bytes, the same slot size as `dirty`, so the freed slot is reused and only
  // zeroing can clear the 0xA5 bytes.
  auto* block = static_cast<unsigned char*>(calloc(25, 8));
  ASSERT_EQ(block, dirty);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(block[i], 0) << i;
  free(block);
  free(keep);
}

TEST(AllocatorShimTest, ReallocKeepsContentsAndFreesAtSizeZero) {
  auto* block = static_cast<char*>(malloc(40));
  std::memcpy(block, "0123456789", 11);
  block = static_cast<char*>(realloc(block, 100000));
  EXPECT_STREQ(block, "0123456789");
  block = static_cast<char*>(realloc(block, 8));
  EXPECT_EQ(std::memcmp(block, "01234567", 8), 0);
  // A resize to zero frees the block and returns null, so the test has nothing left to free.
  EXPECT_EQ(realloc(block, 0), nullptr);
}

TEST(AllocatorShimTest, RecallocZeroesExactlyTheGrownBytes) {
  // 100 bytes get a 112-byte slot; growing to 300 moves to a 320-byte slot.
  auto* block = static_cast<unsigned char*>(_recalloc(nullptr, 100, 1));
  ASSERT_EQ(_msize(block), 112u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(block[i], 0);
  std::memset(block, 0xAB, 112);
  // Leave a dirty slot of the new size behind, to be handed out next; its
  // span stays in use, so it keeps its bytes.
  void* keep = malloc(300);
  void* dirty = malloc(300);
  ASSERT_EQ(_msize(dirty), 320u);
  std::memset(dirty, 0xCD, _msize(dirty));
  free(dirty);

  // 3 times 100 is 300 bytes, more than the 112 usable, so the block moves into the freed 320-byte
  // slot.
  block = static_cast<unsigned char*>(_recalloc(block, 3, 100));
  ASSERT_EQ(block, dirty);
  // The old usable size is kept, even past the 100 bytes first asked for.
  for (int i = 0; i < 112; ++i) ASSERT_EQ(block[i], 0xAB) << i;
  for (int i = 112; i < 300; ++i) ASSERT_EQ(block[i], 0) << i;
  // Past the request nothing was zeroed.
  EXPECT_EQ(block[300], 0xCD);
  free(block);
  free(keep);
}

TEST(AllocatorShimTest, RecallocWithinTheUsableSizeZeroesNothing) {
  auto* block = static_cast<unsigned char*>(malloc(100));
  const size_t usable = _msize(block);
  ASSERT_EQ(usable, 112u);
  std::memset(block, 0xAB, usable);
  // 1 times 110 fits in the 112 usable bytes, so the block stays put and no byte counts as grown.
  EXPECT_EQ(_recalloc(block, 1, 110), block);
  for (int i = 0; i < 112; ++i) ASSERT_EQ(block[i], 0xAB) << i;
  free(block);
}

TEST(AllocatorShimTest, ExpandOnlyWithinTheUsableSize) {
  auto* block = static_cast<char*>(malloc(100));
  // The 112 usable bytes bound `_expand`: 112 succeeds in place and 113 fails, and the block stays
  // unchanged either way.
  EXPECT_EQ(_expand(block, 112), block);
  EXPECT_EQ(_expand(block, 113), nullptr);
  EXPECT_EQ(_msize(block), 112u);
  free(block);
}

TEST(AllocatorShimTest, AlignedSlotsAgree) {
  for (size_t alignment : {1, 16, 64, 4096, 65536}) {
    SCOPED_TRACE(alignment);
    // This is the size-first slot 10, while the next call uses the alignment-first slot 3; both
    // must give the same usable size.
    void* size_first = ShimAlignedMalloc(100, alignment);
    void* alignment_first = ShimAlignedAlloc(alignment, 100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(size_first) % alignment, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(alignment_first) % alignment, 0u);
    EXPECT_EQ(_msize(size_first), _msize(alignment_first));
    EXPECT_GE(_msize(size_first), 100u);
    // Both frees reach the same function, because `CorvelDispatch` puts `CorvelFree` in both the
    // free slot and the aligned free slot.
    _aligned_free(size_first);
    ShimFree(alignment_first);
  }
}

TEST(AllocatorShimTest, AlignedReallocAlwaysMoves) {
  auto* block = static_cast<char*>(_aligned_malloc(64, 64));
  std::memcpy(block, "aligned", 8);
  // Shrinking still moves, because aligned realloc always takes a fresh block and copies into it.
  auto* moved = static_cast<char*>(_aligned_realloc(block, 32, 64));
  EXPECT_NE(moved, block);
  EXPECT_STREQ(moved, "aligned");
  auto* grown = static_cast<char*>(_aligned_realloc(moved, 5000, 4096));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % 4096, 0u);
  EXPECT_STREQ(grown, "aligned");
  // A size of zero frees the block and returns null, as `CorvelAlignedRealloc` does.
  EXPECT_EQ(_aligned_realloc(grown, 0, 64), nullptr);
  void* fresh = _aligned_realloc(nullptr, 10, 32);
  EXPECT_TRUE(InPools(fresh));
  _aligned_free(fresh);
  _aligned_free(nullptr);
}

TEST(AllocatorShimTest, BatchesStoreEveryResult) {
  void* results[5] = {};
  // A count of zero stores nothing, so `results[0]` keeps its null.
  EXPECT_EQ(ShimBatchMalloc(48, results, 0), 0u);
  EXPECT_EQ(results[0], nullptr);
  EXPECT_EQ(ShimBatchMalloc(48, results, 5), 5u);
  for (void* result : results) EXPECT_TRUE(InPools(result));
  test::ScopedCountingDispatch counting;
  ShimBatchFree(results, 5);
  // One count only: `CorvelBatchFree` frees each pointer directly rather than through the chain,
  // so the free slot sees none of them.
  EXPECT_EQ(counting.counts().calls[test::kBatchFreeSlot], 1u);
}

TEST(AllocatorShimTest, UncheckedAllocationReturnsNullForImpossibleSizes) {
  // 1 << 40 bytes is far above the largest block; the unchecked path returns null instead of
  // ending the process.
  EXPECT_EQ(ShimMallocUnchecked(size_t{1} << 40), nullptr);
  void* block = ShimMallocUnchecked(10);
  EXPECT_TRUE(InPools(block));
  free(block);
}

// Blocks that msvcrt.dll allocated itself go back to msvcrt.dll.
TEST(AllocatorShimTest, ForeignBlocksGoToTheRuntime) {
  const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  // This is msvcrt.dll's own malloc, looked up at run time, so the block bypasses the shim and
  // lies outside its pools.
  auto* crt_malloc =
      reinterpret_cast<void* (*)(size_t)>(reinterpret_cast<void*>(GetProcAddress(crt, "malloc")));
  ASSERT_NE(crt_malloc, nullptr);

  auto* block = static_cast<unsigned char*>(crt_malloc(100));
  ASSERT_FALSE(InPools(block));
  EXPECT_GE(_msize(block), 100u);
  std::memset(block, 0xAB, 100);
  // A foreign block goes through the runtime's size query and realloc, with the grown bytes zeroed
  // by the override; 2 times 100 asks for 200 bytes.
  block = static_cast<unsigned char*>(_recalloc(block, 2, 100));
  ASSERT_FALSE(InPools(block));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0xAB);
  for (int i = 100; i < 200; ++i) ASSERT_EQ(block[i], 0);
  block = static_cast<unsigned char*>(realloc(block, 1000));
  EXPECT_FALSE(InPools(block));
  free(block);
}

TEST(AllocatorShimTest, RuntimeStringsComeFromTheShim) {
  char* full = _fullpath(nullptr, "some\\file.txt", 0);
  ASSERT_NE(full, nullptr);
  EXPECT_TRUE(InPools(full));
  // With no buffer, the runtime's string is copied into a shim block with room for at least 260
  // characters, since callers may write that far.
  EXPECT_GE(_msize(full), 260u);
  EXPECT_NE(std::strstr(full, "some\\file.txt"), nullptr);
  free(full);

  char buffer[MAX_PATH];
  // With a caller's buffer, the runtime fills it and returns it unchanged.
  EXPECT_EQ(_fullpath(buffer, "x", sizeof(buffer)), buffer);

  char* directory = _getcwd(nullptr, 1000);
  ASSERT_NE(directory, nullptr);
  EXPECT_TRUE(InPools(directory));
  // The copy keeps room for the full 1000 characters that were asked for, not just the length of
  // the path.
  EXPECT_GE(_msize(directory), 1000u);
  free(directory);

  char* temporary = _tempnam(nullptr, "shim");
  ASSERT_NE(temporary, nullptr);
  EXPECT_TRUE(InPools(temporary));
  free(temporary);
  // Duplicating null gives null rather than a block.
  EXPECT_EQ(_strdup(nullptr), nullptr);
}

// A table in front of the chain whose allocations fail for the test's
// thread while failures remain.
class FailingDispatch {
 public:
  // The failure count, the thread and the table are static because the slot functions are plain
  // static functions that receive only the table pointer.
  explicit FailingDispatch(int failures) {
    failures_ = failures;
    thread_ = GetCurrentThreadId();
    // The other slots are copied from the current head and `next` points at that head, so only the
    // three allocating slots can fail.
    table_ = *GetDispatchHead();
    table_.next = GetDispatchHead();
    table_.alloc = &Alloc;
    table_.alloc_zero_initialized = &AllocZeroInitialized;
    table_.realloc = &Realloc;
    SetDispatchHeadForTesting(&table_);
  }
  ~FailingDispatch() { SetDispatchHeadForTesting(table_.next); }

  static int failures() { return failures_; }

 private:
  static bool Fail() {
    // Only the constructing thread's calls fail, so allocations made by other threads while the
    // test runs still succeed.
    if (GetCurrentThreadId() != thread_ || failures_ == 0) return false;
    --failures_;
    return true;
  }
  static void* Alloc(const AllocatorDispatch* self, size_t size, void* context) {
    return Fail() ? nullptr : self->next->alloc(self->next, size, context);
  }
  static void* AllocZeroInitialized(const AllocatorDispatch* self, size_t count, size_t size,
                                    void* context) {
    return Fail() ? nullptr : self->next->alloc_zero_initialized(self->next, count, size, context);
  }
  static void* Realloc(const AllocatorDispatch* self, void* pointer, size_t size, void* context) {
    // A resize to zero frees rather than allocates, so it never uses up a failure.
    if (size && Fail()) return nullptr;
    return self->next->realloc(self->next, pointer, size, context);
  }

  static inline int failures_ = 0;
  static inline DWORD thread_ = 0;
  static inline AllocatorDispatch table_ = {};
};

int g_handler_calls = 0;
void CountingNewHandler() { ++g_handler_calls; }
void GivingUpNewHandler() {
  ++g_handler_calls;
  throw std::bad_alloc();
}

class AllocatorShimRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { g_handler_calls = 0; }
  void TearDown() override {
    // Resetting both the flag and the handler keeps later tests from inheriting retry behaviour.
    SetCallNewHandlerOnMallocFailure(false);
    std::set_new_handler(nullptr);
  }
};

TEST_F(AllocatorShimRetryTest, WithoutTheFlagFailuresAreReturned) {
  std::set_new_handler(&CountingNewHandler);
  FailingDispatch failing(1);
  EXPECT_EQ(ShimMalloc(10), nullptr);
  EXPECT_EQ(g_handler_calls, 0);
}

TEST_F(AllocatorShimRetryTest, TheHandlerIsCalledUntilAnAllocationSucceeds) {
  SetCallNewHandlerOnMallocFailure(true);
  std::set_new_handler(&CountingNewHandler);
  const struct {
    const char* name;
    void* (*allocate)();
  } kEntries[] = {
      {"malloc", [] { return ShimMalloc(10); }},
      {"calloc", [] { return ShimCalloc(2, 10); }},
      {"realloc", [] { return ShimRealloc(nullptr, 10); }},
      {"_recalloc", [] { return ShimRecalloc(nullptr, 2, 10); }},
      {"internal malloc", [] { return ShimMallocBase(10); }},
  };
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    g_handler_calls = 0;
    void* block;
    {
      FailingDispatch failing(3);
      block = entry.allocate();
      // With three failures injected, the entry gets its block only after three handler calls and
      // three retries, and no failure is left over.
      EXPECT_EQ(FailingDispatch::failures(), 0);
    }
    EXPECT_TRUE(InPools(block));
    EXPECT_EQ(g_handler_calls, 3);
    free(block);
  }
}

TEST_F(AllocatorShimRetryTest, NoHandlerOrAGivingUpHandlerEndsTheRetry) {
  SetCallNewHandlerOnMallocFailure(true);
  {
    FailingDispatch failing(1);
    // With the flag set but no handler installed, the first failure is returned as null.
    EXPECT_EQ(ShimMalloc(10), nullptr);
  }
  // One failure only: the handler's own exception is allocated through the
  // shim too, and a second failure would ask the handler again from there.
  std::set_new_handler(&GivingUpNewHandler);
  FailingDispatch failing(1);
  // The handler's `std::bad_alloc` does not escape `ShimMalloc`: the test expects null back after
  // one handler call.
  EXPECT_EQ(ShimMalloc(10), nullptr);
  EXPECT_EQ(g_handler_calls, 1);
}

TEST_F(AllocatorShimRetryTest, ReallocToZeroIsNoFailure) {
  SetCallNewHandlerOnMallocFailure(true);
  std::set_new_handler(&CountingNewHandler);
  void* block = malloc(10);
  FailingDispatch failing(1);
  // Freeing through a resize to zero returns null, but that is not a failure, so the handler is
  // not called.
  EXPECT_EQ(ShimRealloc(block, 0), nullptr);
  EXPECT_EQ(g_handler_calls, 0);
}

TEST_F(AllocatorShimRetryTest, OperatorNewFollowsTheStandardLoop) {
  std::set_new_handler(&CountingNewHandler);
  {
    FailingDispatch failing(2);
    int* value = new int(1);
    g_sink = value;
    delete value;
  }
  // `operator new` calls the handler once per failure and retries, here twice, whether or not the
  // shim's flag is set.
  EXPECT_EQ(g_handler_calls, 2);
  std::set_new_handler(nullptr);
  {
    FailingDispatch failing(1);
    EXPECT_THROW(g_sink = new int(1), std::bad_alloc);
  }
  FailingDispatch failing(1);
  EXPECT_EQ(new (std::nothrow) int(1), nullptr);
}

TEST(AllocatorShimDeathTest, OverflowingProductsTrap) {
  // Volatile: the compiler would reject the constant product.
  const volatile size_t half = (size_t{1} << 63) + 1;
  EXPECT_TRAP(g_sink = calloc(2, half));
  EXPECT_TRAP(_recalloc(nullptr, 2, half));
  void* block = malloc(10);
  EXPECT_TRAP(_recalloc(block, half, 2));
  free(block);
}

TEST(AllocatorShimDeathTest, ImpossibleSizesAreOutOfMemory) {
  // 2 GiB - 2 MiB is the largest block.
  constexpr size_t kTooLarge = 2145386497;
  void* block = malloc(10);
  EXPECT_EXIT_CODE(g_sink = realloc(block, kTooLarge), base::test::kOutOfMemoryExitCode);
  EXPECT_EXIT_CODE(g_sink = malloc(kTooLarge), base::test::kOutOfMemoryExitCode);
  EXPECT_EXIT_CODE(g_sink = calloc(1, kTooLarge), base::test::kOutOfMemoryExitCode);
  free(block);
}

TEST(AllocatorShimDeathTest, BadAlignmentsTrap) {
  EXPECT_TRAP(g_sink = _aligned_malloc(10, 0));
  // Zero and 48 are not powers of two, and neither is the 3 in the next line, so all three
  // requests trap.
  EXPECT_TRAP(g_sink = _aligned_malloc(10, 48));
  EXPECT_TRAP(g_sink = ShimAlignedAlloc(3, 10));
}

}  // namespace
}  // namespace base::allocator_shim
