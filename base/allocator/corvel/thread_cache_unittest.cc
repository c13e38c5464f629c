/*
 * Drives the cache through a root's public Alloc, Free and Realloc on threads of their own,
 * comparing the cache's counters and the root's allocated bytes before and after. Death tests
 * cover the traps: a second cache root, a corrupted cached link and a second TLS destructor. The
 * thread-exit tests rely on the cache's teardown having run when the thread's wait returns.
 */
#include "base/allocator/corvel/thread_cache.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/corvel_test_util.h"
#include "base/allocator/corvel/slot_span.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using corvel::test::NewTestRoot;

// The one root of this process with thread caches. Tests use it on threads
// of their own, so that every test starts with a fresh cache and the main
// thread never holds one.
CorvelRoot* CachedRoot() {
  // Built once; a second root with the option would trap in EnableForRoot.
  static CorvelRoot* const root = [] {
    RootOptions options;
    options.thread_cache = 1;
    return NewTestRoot(options);
  }();
  return root;
}

// The thread gets a pointer to function in this frame, which stays valid because the call waits
// for the thread to end.
template <typename Function>
void RunOnNewThread(Function function) {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* argument) -> DWORD {
        (*static_cast<Function*>(argument))();
        return 0;
      },
      &function, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

uint64_t AllocatedBytes(const CorvelRoot* root) { return root->allocated_bytes; }

// Each pair sits at a limit boundary: 128 B and 144 B, 256 B and 288 B, 512 B and 576 B, plus the
// first and last buckets.
TEST(ThreadCacheTest, EnabledRootHasLimitsByBucket) {
  CorvelRoot* root = CachedRoot();
  EXPECT_EQ(root->thread_cache_enabled.load(), 1);
  const struct {
    size_t index;
    uint32_t slot_size;
    uint8_t limit;
  } kCases[] = {{0, 16, 128},  {7, 128, 128}, {8, 144, 64},  {15, 256, 64},
                {16, 288, 32}, {23, 512, 32}, {24, 576, 16}, {71, 32768, 16}};
  for (const auto& c : kCases) {
    EXPECT_EQ(root->buckets[c.index].slot_size, c.slot_size) << c.index;
    EXPECT_EQ(corvel::ThreadCacheLimit(c.index), c.limit) << c.index;
  }
}

// With limit 128 the batch is 128 / 8 = 16: one slot goes out and 15 stay cached, the root counts
// 16 * 16 bytes, and the thread counts 16 usable bytes, so this root has no extras.
TEST(ThreadCacheTest, EmptyBucketRefillsOneBatchUnderOneHold) {
  CorvelRoot* root = CachedRoot();
  RunOnNewThread([root] {
    // The first allocation creates the cache; purging leaves the root's span
    // of 16-byte slots with free slots to refill from.
    void* first = root->Alloc(0, 16);
    ThreadCache* cache = ThreadCache::Current();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->cache_root(), root);
    cache->Purge();
    EXPECT_EQ(cache->bucket(0).count, 0);
    EXPECT_EQ(cache->cached_bytes, 0u);

    const ThreadCache before = *cache;
    const uint64_t allocated = AllocatedBytes(root);
    void* pointer = root->Alloc(0, 16);
    EXPECT_EQ(cache->refills, before.refills + 1);
    EXPECT_EQ(cache->allocation_misses, before.allocation_misses + 1);
    EXPECT_EQ(cache->misses_empty_bucket, before.misses_empty_bucket + 1);
    EXPECT_EQ(cache->allocation_hits, before.allocation_hits);
    EXPECT_EQ(cache->bucket(0).count, 15);
    EXPECT_EQ(cache->cached_bytes, 15u * 16);
    EXPECT_EQ(AllocatedBytes(root), allocated + 16 * 16);
    EXPECT_EQ(cache->thread_alloc_count, before.thread_alloc_count + 1);
    EXPECT_EQ(cache->thread_alloc_bytes, before.thread_alloc_bytes + 16);

    // The next one is a hit and leaves the root alone.
    void* second = root->Alloc(0, 16);
    EXPECT_EQ(cache->allocation_hits, before.allocation_hits + 1);
    EXPECT_EQ(cache->bucket(0).count, 14);
    EXPECT_EQ(AllocatedBytes(root), allocated + 16 * 16);
    for (void* p : {first, pointer, second}) CorvelRoot::Free(p);
  });
}

// 129 allocations leave enough of them to overflow; the purge drops whatever the refills left
// cached. 128 frees fill the bucket to its limit without touching the root.
TEST(ThreadCacheTest, OverflowingFreeTrimsToHalfTheLimit) {
  CorvelRoot* root = CachedRoot();
  RunOnNewThread([root] {
    std::vector<void*> pointers;
    for (int i = 0; i < 129; ++i) pointers.push_back(root->Alloc(0, 16));
    ThreadCache* cache = ThreadCache::Current();
    ASSERT_NE(cache, nullptr);
    cache->Purge();
    const uint64_t allocated = AllocatedBytes(root);
    const uint64_t frees_cached = cache->frees_cached;

    for (int i = 0; i < 128; ++i) CorvelRoot::Free(pointers[i]);
    EXPECT_EQ(cache->bucket(0).count, 128);
    EXPECT_EQ(AllocatedBytes(root), allocated);

    CorvelRoot::Free(pointers[128]);
    EXPECT_EQ(cache->bucket(0).count, 64);
    EXPECT_EQ(cache->cached_bytes, 64u * 16);
    // The 129th free makes count 129 > 128, so keep is 64 and 65 slots of 16 B go back.
    EXPECT_EQ(AllocatedBytes(root), allocated - 65 * 16);
    EXPECT_EQ(cache->frees_cached, frees_cached + 129);

    // What stays cached is the newest: the next allocation is the last free.
    EXPECT_EQ(root->Alloc(0, 16), pointers[128]);
    CorvelRoot::Free(pointers[128]);
  });
}

// 600 bytes fall in the 640 B bucket, beyond index 23, so both sides go to the root and no refill
// happens.
TEST(ThreadCacheTest, SizesAboveTheLargestCachedBucketGoToTheRoot) {
  CorvelRoot* root = CachedRoot();
  RunOnNewThread([root] {
    CorvelRoot::Free(root->Alloc(0, 16));
    ThreadCache* cache = ThreadCache::Current();
    ASSERT_NE(cache, nullptr);
    const ThreadCache before = *cache;
    const uint64_t allocated = AllocatedBytes(root);

    void* pointer = root->Alloc(0, 600);
    EXPECT_EQ(cache->misses_uncached_size, before.misses_uncached_size + 1);
    EXPECT_EQ(cache->allocation_misses, before.allocation_misses + 1);
    EXPECT_EQ(cache->refills, before.refills);
    EXPECT_EQ(cache->thread_alloc_count, before.thread_alloc_count + 1);
    EXPECT_EQ(cache->thread_alloc_bytes, before.thread_alloc_bytes + 640);
    EXPECT_EQ(AllocatedBytes(root), allocated + 640);

    CorvelRoot::Free(pointer);
    EXPECT_EQ(cache->frees, before.frees + 1);
    EXPECT_EQ(cache->frees_uncached_size, before.frees_uncached_size + 1);
    EXPECT_EQ(cache->frees_cached, before.frees_cached);
    EXPECT_EQ(cache->thread_free_bytes, before.thread_free_bytes + 640);
    EXPECT_EQ(AllocatedBytes(root), allocated);
  });
}

// The 2 MiB allocation is a direct mapping whose bucket is outside the root's bucket array, so
// frees is unchanged and only the thread totals grow, by the used size.
TEST(ThreadCacheTest, DirectMappedFreeCountsOnlyAsThreadFree) {
  CorvelRoot* root = CachedRoot();
  RunOnNewThread([root] {
    void* pointer = root->Alloc(0, 2 * corvel::kMiB);
    ThreadCache* cache = ThreadCache::Current();
    ASSERT_NE(cache, nullptr);
    const ThreadCache before = *cache;
    const uint64_t allocated = AllocatedBytes(root);
    CorvelRoot::Free(pointer);
    EXPECT_EQ(cache->frees, before.frees);
    EXPECT_EQ(cache->thread_free_count, before.thread_free_count + 1);
    EXPECT_EQ(cache->thread_free_bytes, before.thread_free_bytes + 2 * corvel::kMiB);
    EXPECT_LT(AllocatedBytes(root), allocated);
  });
}

// Shrinking a 3 MiB direct mapping by 64 KiB stays in place, and is counted as a free of the old
// size and an allocation of the new one.
TEST(ThreadCacheTest, InPlaceResizeCountsAsFreeAndAllocation) {
  CorvelRoot* root = CachedRoot();
  RunOnNewThread([root] {
    void* pointer = root->Alloc(0, 3 * corvel::kMiB);
    ThreadCache* cache = ThreadCache::Current();
    ASSERT_NE(cache, nullptr);
    const ThreadCache before = *cache;
    const size_t new_size = 3 * corvel::kMiB - 64 * corvel::kKiB;
    ASSERT_EQ(root->Realloc(0, pointer, new_size), pointer);
    EXPECT_EQ(cache->thread_free_count, before.thread_free_count + 1);
    EXPECT_EQ(cache->thread_free_bytes, before.thread_free_bytes + 3 * corvel::kMiB);
    EXPECT_EQ(cache->thread_alloc_count, before.thread_alloc_count + 1);
    EXPECT_EQ(cache->thread_alloc_bytes, before.thread_alloc_bytes + new_size);
    CorvelRoot::Free(pointer);
  });
}

// A nonzero counter stands for a creation under way elsewhere: both sides are served by the root
// and no cache appears until it is back at 0.
TEST(ThreadCacheTest, NoCacheWhileAnotherIsBeingCreated) {
  CorvelRoot* root = CachedRoot();
  RunOnNewThread([root] {
    root->thread_cache_creations.store(1);
    void* pointer = root->Alloc(0, 32);
    EXPECT_NE(pointer, nullptr);
    EXPECT_EQ(ThreadCache::Current(), nullptr);
    CorvelRoot::Free(pointer);
    EXPECT_EQ(ThreadCache::Current(), nullptr);

    root->thread_cache_creations.store(0);
    pointer = root->Alloc(0, 32);
    EXPECT_NE(ThreadCache::Current(), nullptr);
    CorvelRoot::Free(pointer);
  });
}

// The sizes cover cached buckets, buckets above 512 B and a size above 32 KiB. Once the thread has
// exited, its cache and every slot it held are back, so the live count and the allocated bytes
// return to where they started.
TEST(ThreadCacheTest, ThreadExitGivesEverythingBack) {
  CorvelRoot* root = CachedRoot();
  const uint64_t allocated = AllocatedBytes(root);
  const size_t live = ThreadCache::LiveCacheCount();
  RunOnNewThread([root, live] {
    std::vector<void*> pointers;
    for (size_t size : {8, 16, 100, 200, 300, 512, 1000, 40000}) {
      for (int i = 0; i < 20; ++i) pointers.push_back(root->Alloc(0, size));
    }
    for (void* p : pointers) CorvelRoot::Free(p);
    ThreadCache* cache = ThreadCache::Current();
    ASSERT_NE(cache, nullptr);
    EXPECT_GT(cache->cached_bytes, 0u);
    EXPECT_EQ(ThreadCache::LiveCacheCount(), live + 1);
  });
  EXPECT_EQ(ThreadCache::LiveCacheCount(), live);
  EXPECT_EQ(AllocatedBytes(root), allocated);
}

// After the direct call the value is 1. Freeing kept takes 48 bytes off, while the second
// allocation and its free go to the root and cancel out, with no new cache.
TEST(ThreadCacheTest, NoNewCacheAfterTeardown) {
  CorvelRoot* root = CachedRoot();
  const size_t live = ThreadCache::LiveCacheCount();
  RunOnNewThread([root, live] {
    void* kept = root->Alloc(0, 48);
    ThreadCache* cache = ThreadCache::Current();
    ASSERT_NE(cache, nullptr);
    // What a later TLS callback of the exiting thread would meet.
    ThreadCache::OnThreadExit(cache);
    EXPECT_EQ(ThreadCache::Current(), nullptr);
    EXPECT_EQ(ThreadCache::LiveCacheCount(), live);

    const uint64_t allocated = AllocatedBytes(root);
    CorvelRoot::Free(kept);
    void* pointer = root->Alloc(0, 48);
    EXPECT_EQ(ThreadCache::Current(), nullptr);
    EXPECT_EQ(ThreadCache::LiveCacheCount(), live);
    CorvelRoot::Free(pointer);
    EXPECT_EQ(AllocatedBytes(root), allocated - 48);
  });
}

// The first allocation creates the cache and refills a batch, and the free keeps the slot, so what
// the root counted beyond the cached bytes is the cache's own slot.
TEST(ThreadCacheTest, PurgeCurrentThreadEmptiesTheCache) {
  CorvelRoot* root = CachedRoot();
  RunOnNewThread([root] {
    const uint64_t allocated = AllocatedBytes(root);
    CorvelRoot::Free(root->Alloc(0, 64));
    ThreadCache* cache = ThreadCache::Current();
    ASSERT_NE(cache, nullptr);
    const uint64_t own_slot = AllocatedBytes(root) - allocated - cache->cached_bytes;
    ThreadCachePurgeCurrentThread();
    EXPECT_EQ(cache->cached_bytes, 0u);
    EXPECT_EQ(AllocatedBytes(root), allocated + own_slot);
  });
}

// Threads that free each other's blocks fill their own caches with them;
// when all have exited, every slot is back in the root.
TEST(ThreadCacheStressTest, CrossThreadFreesAllReturnAtExit) {
  CorvelRoot* root = CachedRoot();
  const uint64_t allocated = AllocatedBytes(root);
  const size_t live = ThreadCache::LiveCacheCount();
  constexpr int kThreads = 8;
  constexpr int kBlocks = 2000;
  std::vector<std::vector<void*>> blocks(kThreads);
  for (int round = 0; round < 2; ++round) {
    std::vector<HANDLE> threads;
    struct Job {
      CorvelRoot* root;
      std::vector<void*>* mine;
      std::vector<void*>* theirs;
      int seed;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < kThreads; ++i) {
      jobs.push_back({root, &blocks[i], &blocks[(i + 1) % kThreads], i});
    }
    for (Job& job : jobs) {
      threads.push_back(CreateThread(
          nullptr, 0,
          [](void* argument) -> DWORD {
            auto* job = static_cast<Job*>(argument);
            // Round 0 allocates; round 1 frees the neighbour's blocks.
            if (job->mine->empty()) {
              for (int b = 0; b < kBlocks; ++b) {
                job->mine->push_back(job->root->Alloc(0, 16 + (b * 7 + job->seed) % 600));
              }
            } else {
              for (void* p : *job->theirs) CorvelRoot::Free(p);
            }
            return 0;
          },
          &job, 0, nullptr));
    }
    for (HANDLE thread : threads) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
  }
  EXPECT_EQ(ThreadCache::LiveCacheCount(), live);
  EXPECT_EQ(AllocatedBytes(root), allocated);
}

// The malloc root has the option off, so neither side ever calls into the cache, whatever size a
// thread asks for.
TEST(ThreadCacheTest, MallocRootNeverCreatesACache) {
  CorvelRoot* root = GetMallocRoot();
  EXPECT_EQ(root->thread_cache_enabled.load(), 0);
  const size_t live = ThreadCache::LiveCacheCount();
  // Warm up whatever the runtime keeps for its first threads.
  RunOnNewThread([] { std::free(std::malloc(64)); });
  const uint64_t allocated = AllocatedBytes(root);
  int caches_seen = 0;
  // Each new thread allocates once and must find no cache to use.
  for (int i = 0; i < 100; ++i) {
    RunOnNewThread([&caches_seen] {
      std::free(std::malloc(16 + 8 * (GetCurrentThreadId() % 64)));
      ThreadCachePurgeCurrentThread();
      if (ThreadCache::Current() != nullptr) ++caches_seen;
    });
  }
  EXPECT_EQ(caches_seen, 0);
  EXPECT_EQ(ThreadCache::LiveCacheCount(), live);
  EXPECT_EQ(AllocatedBytes(root), allocated);
}

// A hit, a refill and the cache's creation must all keep the last error, on both sides.
TEST(ThreadCacheTest, AllocationKeepsTheLastError) {
  CorvelRoot* root = CachedRoot();
  RunOnNewThread([root] {
    SetLastError(ERROR_ACCESS_DENIED);
    void* pointer = root->Alloc(0, 24);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CorvelRoot::Free(pointer);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  });
}

// The second root's EnableForRoot finds g_cache_root already set and its check fails.
TEST(ThreadCacheDeathTest, SecondRootWithCachesTraps) {
  EXPECT_TRAP({
    CachedRoot();
    RootOptions options;
    options.thread_cache = 1;
    NewTestRoot(options);
  });
}

// b was freed last, so it heads the bucket; the next allocation decodes its link, whose offset is
// below one partition page, and NextCachedSlot ends the process.
TEST(ThreadCacheDeathTest, CorruptCachedLinkTraps) {
  EXPECT_TRAP({
    CorvelRoot* root = CachedRoot();
    void* a = root->Alloc(0, 16);
    void* b = root->Alloc(0, 16);
    CorvelRoot::Free(a);
    CorvelRoot::Free(b);
    // Point b's link into the first partition page of its super page.
    const uintptr_t bad = (corvel::test::Address(b) & corvel::kSuperPageBaseMask) + 0x100;
    *static_cast<uint64_t*>(b) = corvel::EncodeFreeListLink(bad);
    root->Alloc(0, 16);
  });
}

// AllocatorTlsAlloc traps because a destructor is already registered.
TEST(ThreadCacheDeathTest, SecondTlsDestructorTraps) {
  // The first root of the process registered the cache's destructor.
  GetMallocRoot();
  DWORD key;
  EXPECT_TRAP(corvel::AllocatorTlsAlloc(&key, &ThreadCache::OnThreadExit));
}

}  // namespace
}  // namespace base
