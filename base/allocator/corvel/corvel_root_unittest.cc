#include "base/allocator/corvel/corvel_root.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/allocator/corvel/address_pool.h"
#include "base/allocator/corvel/corvel_test_util.h"
#include "base/allocator/corvel/page_allocator.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::corvel {
namespace {

using test::Address;
using test::NewTestRoot;
using test::PageState;

TEST(CorvelRootTest, UsableSizes) {
  CorvelRoot* root = NewTestRoot();
  const struct {
    size_t request;
    size_t usable;
    size_t slot_size;  // What the allocated bytes grow by.
  } kCases[] = {
      {0, 16, 16},
      {1, 16, 16},
      {100, 112, 112},
      {129, 160, 160},
      {257, 320, 320},
      {321, 512, 512},
      {1000, 1024, 1024},
      {65536, 65536, 65536},
      // Slots above 64 KiB keep the request as their usable size.
      {65537, 65537, 81920},
      {983040, 983040, 983040},
      // Direct mappings: the request exactly, in whole pages.
      {983041, 983041, 987136},
      {kMiB, kMiB, kMiB},
      {3 * kMiB + 5, 3 * kMiB + 5, 3 * kMiB + kSystemPageSize},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    const uint64_t allocated_before = root->allocated_bytes;
    void* pointer = root->Alloc(0, c.request);
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(CorvelRoot::GetUsableSize(pointer), c.usable);
    EXPECT_EQ(root->allocated_bytes - allocated_before, c.slot_size);
    std::memset(pointer, 0xA5, c.usable);
    CorvelRoot::Free(pointer);
    EXPECT_EQ(root->allocated_bytes, allocated_before);
  }
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(CorvelRootTest, ZeroByteRequestsGetDistinctSlots) {
  CorvelRoot* root = NewTestRoot();
  void* a = root->Alloc(0, 0);
  void* b = root->Alloc(0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  CorvelRoot::Free(a);
  CorvelRoot::Free(b);
  CorvelRoot::Free(nullptr);
}

TEST(CorvelRootTest, FreedSlotIsReusedFirst) {
  CorvelRoot* root = NewTestRoot();
  void* a = root->Alloc(0, 48);
  void* b = root->Alloc(0, 48);
  CorvelRoot::Free(a);
  EXPECT_EQ(root->Alloc(0, 48), a);
  CorvelRoot::Free(a);
  CorvelRoot::Free(b);
}

TEST(CorvelRootTest, FreshSpansAreZeroed) {
  CorvelRoot* root = NewTestRoot();
  bool is_zeroed = false;
  void* first = root->Alloc(0, 100, kPartitionPageSize, &is_zeroed);
  EXPECT_TRUE(is_zeroed);
  void* second = root->Alloc(0, 100, kPartitionPageSize, &is_zeroed);
  EXPECT_FALSE(is_zeroed) << "threaded slots come from the free list";
  CorvelRoot::Free(first);
  CorvelRoot::Free(second);
}

// Every slot of every bucket lies between the super page's metadata (and
// the scanner's bitmap space, when set aside) and its last partition page.
void CheckSlotsInsidePayload(const RootOptions& options, size_t payload_start) {
  CorvelRoot* root = NewTestRoot(options);
  root->bucket_distribution = kBucketDistributionFine;
  std::vector<void*> pointers;
  for (size_t i = 0; i < kNumBucketSizes; ++i) {
    const size_t slot_size = kBucketSizeTable[i];
    const size_t slots = root->buckets[i].slots_per_span();
    // Two spans and a bit, so that provisioning, span ends and new super
    // pages are all crossed.
    for (size_t n = 0; n < 2 * slots + 1; ++n) {
      void* pointer = root->Alloc(0, slot_size);
      const uintptr_t slot = Address(pointer);
      const uintptr_t super_page = slot & kSuperPageBaseMask;
      ASSERT_GE(slot, super_page + payload_start) << slot_size;
      ASSERT_LE(slot + slot_size, super_page + kSuperPageSize - kPartitionPageSize) << slot_size;
      ASSERT_EQ(OffsetTableEntry(slot), kOffsetNormalBuckets);
      const SlotSpan* span = SlotSpan::FromAddress(slot);
      ASSERT_EQ(span->bucket, &root->buckets[i]);
      ASSERT_EQ((slot - span->SpanStart()) % slot_size, 0u);
      // Committed from the first to the last byte.
      static_cast<char*>(pointer)[0] = 1;
      static_cast<char*>(pointer)[slot_size - 1] = 1;
      pointers.push_back(pointer);
    }
  }
  for (void* pointer : pointers) CorvelRoot::Free(pointer);
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(CorvelRootTest, SlotsStayInsideTheSuperPagePayload) {
  CheckSlotsInsidePayload({}, kPartitionPageSize);
}

TEST(CorvelRootTest, QuarantineAllowedSetsTheBitmapSpaceAside) {
  RootOptions options;
  options.quarantine = 1;
  CheckSlotsInsidePayload(options, kPartitionPageSize + kQuarantineBitmapSize);
}

TEST(CorvelRootTest, FullSpansLeaveTheListAndComeBack) {
  CorvelRoot* root = NewTestRoot();
  SizeBucket& bucket = root->buckets[BucketIndexForSize(1024, kBucketDistributionCoarse)];
  const size_t per_span = bucket.slots_per_span();
  std::vector<void*> pointers;
  for (size_t i = 0; i < 3 * per_span; ++i) pointers.push_back(root->Alloc(0, 1024));
  // Two spans filled up; the third is the active one, full but not yet
  // walked past.
  EXPECT_EQ(bucket.full_count(), 2u);
  CorvelRoot::Free(pointers[0]);
  EXPECT_EQ(bucket.full_count(), 1u);
  EXPECT_EQ(bucket.active_head, SlotSpan::FromAddress(Address(pointers[0])));
  EXPECT_EQ(root->Alloc(0, 1024), pointers[0]);
  for (void* pointer : pointers) CorvelRoot::Free(pointer);
  EXPECT_EQ(bucket.full_count(), 0u);
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(CorvelRootDeathTest, DoubleFreeTraps) {
  // The slot is its span's free-list head.
  EXPECT_TRAP({
    CorvelRoot* root = NewTestRoot();
    root->Alloc(0, 32);
    void* pointer = root->Alloc(0, 32);
    CorvelRoot::Free(pointer);
    CorvelRoot::Free(pointer);
  });
  // The span's only slot: emptied, and maybe decommitted, by the first free.
  EXPECT_TRAP({
    CorvelRoot* root = NewTestRoot();
    void* pointer = root->Alloc(0, 32);
    CorvelRoot::Free(pointer);
    CorvelRoot::Free(pointer);
  });
  // The last slot of a span: its count is already 0.
  EXPECT_TRAP({
    CorvelRoot* root = NewTestRoot();
    void* a = root->Alloc(0, 32);
    void* b = root->Alloc(0, 32);
    CorvelRoot::Free(a);
    CorvelRoot::Free(b);
    CorvelRoot::Free(a);
  });
}

// Frees two slots, then overwrites the link in the head slot with `link`
// and allocates it again. A third slot stays allocated, so that the span
// stays in use (an empty one might be decommitted).
void AllocateOverCorruptLink(uint64_t (*make_link)(uintptr_t slot)) {
  CorvelRoot* root = NewTestRoot();
  root->Alloc(0, 64);
  void* a = root->Alloc(0, 64);
  void* b = root->Alloc(0, 64);
  CorvelRoot::Free(a);
  CorvelRoot::Free(b);
  *static_cast<uint64_t*>(b) = make_link(Address(b));
  root->Alloc(0, 64);
}

TEST(CorvelRootDeathTest, CorruptFreeListLinkTraps) {
  // A plain pointer, not byte-swapped: decodes far outside the super page.
  EXPECT_TRAP(AllocateOverCorruptLink([](uintptr_t slot) -> uint64_t { return slot - 64; }));
  // Into the metadata partition page of the slot's own super page.
  EXPECT_TRAP(AllocateOverCorruptLink([](uintptr_t slot) -> uint64_t {
    return EncodeFreeListLink((slot & kSuperPageBaseMask) + kMetadataOffset);
  }));
  // Into the next super page.
  EXPECT_TRAP(AllocateOverCorruptLink([](uintptr_t slot) -> uint64_t {
    return EncodeFreeListLink((slot & kSuperPageBaseMask) + kSuperPageSize + kMiB);
  }));
}

TEST(CorvelRootTest, IntactLinkPasses) {
  // The same steps as the death test with the link left alone.
  CorvelRoot* root = NewTestRoot();
  root->Alloc(0, 64);
  void* a = root->Alloc(0, 64);
  void* b = root->Alloc(0, 64);
  CorvelRoot::Free(a);
  CorvelRoot::Free(b);
  EXPECT_EQ(root->Alloc(0, 64), b);
  EXPECT_EQ(root->Alloc(0, 64), a);
}

TEST(CorvelRootTest, EmptySpansBeyondTheRingAreDecommitted) {
  CorvelRoot* root = NewTestRoot();
  // Enough committed memory that 20 empty spans stay under the one-eighth
  // limit, so only the ring decides.
  void* ballast = root->Alloc(0, 32 * kMiB);
  constexpr int kSpans = 20;
  void* pointers[kSpans];
  // 64 KiB slots: one slot a span.
  for (void*& pointer : pointers) {
    pointer = root->Alloc(0, 64 * kKiB);
    std::memset(pointer, 1, 64 * kKiB);
  }
  for (void* pointer : pointers) CorvelRoot::Free(pointer);

  const int kPushedOut = kSpans - CorvelRoot::kEmptyRingLength;
  for (int i = 0; i < kSpans; ++i) {
    SCOPED_TRACE(i);
    const DWORD expected = i < kPushedOut ? MEM_RESERVE : MEM_COMMIT;
    EXPECT_EQ(PageState(pointers[i]), expected);
    EXPECT_EQ(PageState(Address(pointers[i]) + 64 * kKiB - 1), expected);
  }
  EXPECT_EQ(root->empty_dirty_bytes, CorvelRoot::kEmptyRingLength * 64 * kKiB);
  EXPECT_EQ(root->committed_bytes, 32 * kMiB + CorvelRoot::kEmptyRingLength * 64 * kKiB);

  // Committed spans come back first and are not fresh; decommitted ones are.
  bool is_zeroed = true;
  void* again = root->Alloc(0, 64 * kKiB, kPartitionPageSize, &is_zeroed);
  EXPECT_FALSE(is_zeroed);
  EXPECT_EQ(PageState(again), static_cast<DWORD>(MEM_COMMIT));
  CorvelRoot::Free(again);

  root->PurgeEmptySpans();
  for (void* pointer : pointers) EXPECT_EQ(PageState(pointer), static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(root->empty_dirty_bytes, 0u);
  EXPECT_EQ(root->committed_bytes, 32 * kMiB);
  void* revived = root->Alloc(0, 64 * kKiB, kPartitionPageSize, &is_zeroed);
  EXPECT_TRUE(is_zeroed);
  EXPECT_EQ(*static_cast<char*>(revived), 0);
  CorvelRoot::Free(revived);
  CorvelRoot::Free(ballast);
}

TEST(CorvelRootTest, EmptySpansKeepAtMostAnEighthOfTheCommit) {
  CorvelRoot* root = NewTestRoot();
  std::vector<void*> pointers;
  for (int i = 0; i < 12; ++i) pointers.push_back(root->Alloc(0, 64 * kKiB));
  for (void* pointer : pointers) {
    CorvelRoot::Free(pointer);
    EXPECT_LE(root->empty_dirty_bytes, root->committed_bytes.load() / 8 + 64 * kKiB);
  }
  EXPECT_LE(root->empty_dirty_bytes, root->committed_bytes.load() / 8);
}

TEST(CorvelRootDeathTest, FailingCommitEndsAsOutOfMemory) {
  // A fresh root's first slot needs a super page, whose metadata commit
  // fails.
  EXPECT_EXIT_CODE(
      {
        CorvelRoot* root = NewTestRoot();
        FailCommitsForTesting(ERROR_COMMITMENT_LIMIT);
        root->Alloc(0, 100);
      },
      base::test::kOutOfMemoryExitCode);
  // Provisioning in an existing span: the retry after decommitting empty
  // spans fails too. The unchecked flag does not cover bucket commits.
  EXPECT_EXIT_CODE(
      {
        CorvelRoot* root = NewTestRoot();
        root->Alloc(0, 4096);
        FailCommitsForTesting(ERROR_COMMITMENT_LIMIT);
        root->Alloc(CorvelRoot::kAllocReturnNull, 4096);
      },
      base::test::kOutOfMemoryExitCode);
}

TEST(CorvelRootTest, MallocRootIsCreatedOnce) {
  CorvelRoot* root = GetMallocRoot();
  EXPECT_EQ(GetMallocRoot(), root);
  EXPECT_EQ(root->quarantine_mode, 1);
  EXPECT_EQ(root->bucket_distribution, kBucketDistributionCoarse);
  void* pointer = MallocRootAlloc(24);
  EXPECT_EQ(SlotSpan::FromAddress(Address(pointer))->root(), root);
  EXPECT_GE(Address(pointer) & kSuperPageOffsetMask, kPartitionPageSize + kQuarantineBitmapSize);
  MallocRootFree(pointer);
}

TEST(CorvelRootDeathTest, UnsupportedOptionsTrap) {
  RootOptions zap_without_counts;
  zap_without_counts.zap_when_referenced = 1;
  EXPECT_TRAP(NewTestRoot(zap_without_counts));
  RootOptions counts_in_configurable_pool;
  counts_in_configurable_pool.reference_counts = 1;
  counts_in_configurable_pool.configurable_pool = 1;
  EXPECT_TRAP(NewTestRoot(counts_in_configurable_pool));
}

TEST(AllocatorLockTest, ExcludesOtherThreads) {
  AllocatorLock lock;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        AllocatorLockGuard guard(lock);
        counter = counter + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(AllocatorLockTest, ParkedThreadsAreWoken) {
  // Critical sections far longer than the spin budget: waiters park, and
  // every one of them must be woken to finish.
  AllocatorLock lock;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        AllocatorLockGuard guard(lock);
        const int64_t seen = counter;
        for (int pause = 0; pause < 400; ++pause) __builtin_ia32_pause();
        if (i % 50 == 0) Sleep(1);
        counter = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 8 * 500);
  // The lock is free and unparked again.
  EXPECT_TRUE(lock.TryAcquire());
  lock.Release();
}

// A path that dropped the lock and returns without retaking it must not go
// unnoticed: its caller's release then finds the lock free.
TEST(AllocatorLockDeathTest, ReleasingAFreeLockTraps) {
  static AllocatorLock lock;
  lock.Acquire();
  lock.Release();
  EXPECT_TRAP(lock.Release());
}

// A block's contents: bytes derived from a seed at its start and its end
// (all of it when small), so that an overlap or a lost write shows without
// touching every byte of large blocks.
constexpr size_t kCheckedEdge = 256;

template <typename Visit>
void ForCheckedBytes(size_t size, Visit visit) {
  if (size <= 2 * kCheckedEdge) {
    for (size_t i = 0; i < size; ++i) visit(i);
    return;
  }
  for (size_t i = 0; i < kCheckedEdge; ++i) visit(i);
  for (size_t i = size - kCheckedEdge; i < size; ++i) visit(i);
}

unsigned char Expected(uint32_t seed, size_t i) {
  return static_cast<unsigned char>(seed + i * 131 + (i >> 8));
}

void Fill(void* pointer, size_t size, uint32_t seed) {
  auto* bytes = static_cast<unsigned char*>(pointer);
  ForCheckedBytes(size, [&](size_t i) { bytes[i] = Expected(seed, i); });
}

bool Check(const void* pointer, size_t size, uint32_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(pointer);
  bool ok = true;
  ForCheckedBytes(size, [&](size_t i) { ok = ok && bytes[i] == Expected(seed, i); });
  return ok;
}

struct Block {
  void* pointer = nullptr;
  size_t size = 0;
  uint32_t seed = 0;
};

TEST(CorvelRootStressTest, ManyThreadsLeaveTheRootIdle) {
  CorvelRoot* root = NewTestRoot();
  constexpr int kThreads = 8;
  constexpr int kSlotsPerThread = 1024;
  constexpr int kOperations = 40000;
  // Blocks change hands through these slots, so that threads free what
  // other threads allocated.
  constexpr int kExchangeSlots = 64;
  std::vector<Block> exchange(kExchangeSlots);
  std::vector<std::atomic<bool>> exchange_busy(kExchangeSlots);
  std::atomic<int> failures{0};

  auto worker = [&](int thread_index) {
    std::mt19937 random(thread_index * 7919 + 1);
    std::vector<Block> blocks(kSlotsPerThread);
    auto random_size = [&]() -> size_t {
      const unsigned kind = random() % 1000;
      if (kind == 0) return kMiB + random() % (2 * kMiB);  // Direct mapping.
      if (kind < 50) return random() % (200 * kKiB);
      if (kind < 300) return random() % 4096;
      return random() % 512;
    };
    auto release = [&](Block& block) {
      if (!block.pointer) return;
      if (!Check(block.pointer, block.size, block.seed)) failures.fetch_add(1);
      CorvelRoot::Free(block.pointer);
      block = Block();
    };
    for (int op = 0; op < kOperations; ++op) {
      Block& block = blocks[random() % kSlotsPerThread];
      if (random() % 16 == 0) {
        // Swap with the exchange.
        const int e = random() % kExchangeSlots;
        if (!exchange_busy[e].exchange(true, std::memory_order_acquire)) {
          std::swap(block, exchange[e]);
          exchange_busy[e].store(false, std::memory_order_release);
        }
        continue;
      }
      release(block);
      if (random() % 4 == 0) continue;
      block.size = random_size();
      block.seed = random();
      block.pointer = root->Alloc(0, block.size);
      if (CorvelRoot::GetUsableSize(block.pointer) < block.size) failures.fetch_add(1);
      Fill(block.pointer, block.size, block.seed);
    }
    for (Block& b : blocks) release(b);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& thread : threads) thread.join();
  for (Block& block : exchange) {
    if (!block.pointer) continue;
    EXPECT_TRUE(Check(block.pointer, block.size, block.seed));
    CorvelRoot::Free(block.pointer);
  }
  EXPECT_EQ(failures.load(), 0);

  EXPECT_EQ(root->allocated_bytes, 0u);
  EXPECT_GT(root->max_allocated_bytes, 0u);
  EXPECT_EQ(root->direct_mapped_bytes, 0u);
  EXPECT_EQ(root->large_mappings, nullptr);
  for (const SizeBucket& bucket : root->buckets) EXPECT_EQ(bucket.full_count(), 0u);
  root->PurgeEmptySpans();
  EXPECT_EQ(root->empty_dirty_bytes, 0u);
  EXPECT_EQ(root->committed_bytes, 0u);
}

}  // namespace
}  // namespace base::corvel
