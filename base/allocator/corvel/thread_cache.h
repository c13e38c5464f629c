// `ThreadCache`: per-thread free lists in front of one root's small buckets.
//
// A thread that allocates or frees on the one root that enabled the cache
// gets a cache of its own, itself a slot of that root. Sizes up to the
// largest cached bucket (512 B) are served from and freed to the cache
// without the root lock; the cache refills a bucket in batches and trims it
// when it overflows, each under one root-lock hold. The cache goes back to
// the root when its thread exits: the allocator's TLS callback, which runs
// after every other TLS callback of the module, destroys it.
//
// The calling thread's cache lives in the allocator's own TLS index: 0 while
// the thread has none, the cache, or 1 once it was destroyed (final: that
// thread never makes another). Roots without the option never look at it.

#ifndef BASE_ALLOCATOR_CORVEL_THREAD_CACHE_H_
#define BASE_ALLOCATOR_CORVEL_THREAD_CACHE_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/bucket_index.h"

namespace base {

struct CorvelRoot;

namespace corvel {
struct SlotSpan;
}  // namespace corvel

// One cached bucket (`ThreadCacheBucket`): slots linked through their first
// word with byte-swapped links, newest first.
struct ThreadCacheBucket {
  uintptr_t free_list_head;
  uint8_t count;
  uint8_t limit;
  uint16_t slot_size;
};

// The buckets a cache covers: the root's buckets of 16 B to 32 KiB.
inline constexpr size_t kThreadCacheBucketCount = 72;

// The cache of one thread for one root (`ThreadCache`).
class ThreadCache {
 public:
  // The calling thread's cache, or null (none yet, or already destroyed).
  static ThreadCache* Current();

  // Called by every root's initialisation: makes sure the TLS key with the
  // cache's destructor exists. Traps when no TLS index is left.
  static void EnsureTlsKey();

  // Makes `root` the cache root, with the lock of `root` held by its
  // initialisation. Traps on a root whose buckets do not match the cache's,
  // and when another root already enabled the cache.
  static void EnableForRoot(CorvelRoot* root);

  // The allocation side of `root`'s allocation path: the slot for bucket
  // `index` from the calling thread's cache, or 0 when the root must serve
  // it. Sets `*cache` to the thread's cache (null without one), which the
  // root then tells about the slot it handed out.
  static uintptr_t Allocate(CorvelRoot* root, size_t index, ThreadCache** cache);

  // The free side: true when the calling thread's cache kept `slot`; false
  // when the root must free it (the thread's statistics already count it).
  static bool Free(CorvelRoot* root, corvel::SlotSpan* span, uintptr_t slot);

  // Counts an allocation made while the thread had a cache.
  void RecordAllocation(size_t usable_bytes) {
    ++thread_alloc_count;
    thread_alloc_bytes += usable_bytes;
  }

  // Counts an in-place resize of a direct mapping as a free of
  // `old_bytes` and an allocation of `new_bytes`, when the calling thread
  // has a cache.
  static void RecordInPlaceResize(size_t old_bytes, size_t new_bytes);

  // Takes a batch of slots of bucket `index` from the root
  // (`ThreadCache::RefillBucket`).
  void RefillBucket(size_t index);

  // Gives back all but `keep` slots of `bucket` (`ThreadCache::TrimBucket`).
  void TrimBucket(ThreadCacheBucket& bucket, size_t keep);

  // Gives back every cached slot (`ThreadCache::Purge`).
  void Purge();

  // Follows a cached list and ends the process at the first link that
  // points into the first partition page of a super page
  // (`ThreadCache::VerifyFreeList`).
  static void VerifyFreeList(uintptr_t head, size_t slot_size);

  // The TLS destructor (`ThreadCache::OnThreadExit`): gives the cache and
  // its slots back to the root; 0 and 1 are ignored.
  static void OnThreadExit(void* value);

  // The number of live caches, all threads.
  static size_t LiveCacheCount();

  const ThreadCacheBucket& bucket(size_t index) const { return buckets[index]; }
  CorvelRoot* cache_root() const { return root; }

  uint32_t cached_bytes;
  uint64_t allocations;
  uint64_t allocation_hits;
  uint64_t allocation_misses;
  uint64_t misses_empty_bucket;
  uint64_t misses_uncached_size;
  uint64_t frees;
  uint64_t frees_cached;
  uint64_t frees_uncached_size;
  uint64_t refills;
  uint64_t thread_alloc_count;
  uint64_t thread_alloc_bytes;
  uint64_t thread_free_count;
  uint64_t thread_free_bytes;

 private:
  // Returns the calling thread's cache, creating it when the thread has none
  // and no creation for `root` is under way (`ThreadCache::GetOrCreate`).
  static ThreadCache* GetOrCreate(CorvelRoot* root);
  static ThreadCache* Create(CorvelRoot* root);

  ThreadCacheBucket buckets[kThreadCacheBucketCount];
  CorvelRoot* root;
  uint32_t thread_id;
  ThreadCache* next;
  ThreadCache* prev;
};

// Purges the calling thread's cache when it has one
// (`ThreadCachePurgeCurrentThread`).
void ThreadCachePurgeCurrentThread();

// Clears the cache root's thread-cache flag, so that frees from then on go
// straight to the root (`ThreadCacheDisableAtProcessDetach`).
void ThreadCacheDisableAtProcessDetach();

namespace corvel {

// The bucket limits set when a root enabled the cache, by bucket index.
uint8_t ThreadCacheLimit(size_t index);

// Allocates the allocator's TLS index and registers `destructor` for it
// (`AllocatorTlsAlloc`). Traps when a destructor is registered already;
// false when no index is left.
bool AllocatorTlsAlloc(DWORD* key_out, void (*destructor)(void*));

// Installs the function the TLS callback calls at process detach
// (`SetTlsOnProcessDetachHook`).
void SetTlsOnProcessDetachHook(void (*hook)());

// GetCurrentThreadId, for the allocator's own code
// (`AllocatorCurrentThreadId`).
uint32_t AllocatorCurrentThreadId();

}  // namespace corvel

}  // namespace base

#endif  // BASE_ALLOCATOR_CORVEL_THREAD_CACHE_H_
