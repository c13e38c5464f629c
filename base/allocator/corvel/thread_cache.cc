/*
 * Puts a per-thread cache of small slots in front of the one root that enabled it, on Windows. The
 * calling thread's cache pointer lives in one TLS index, read straight from the TEB when the index
 * is below 64, and a TLS callback placed after the module's other callbacks hands it to
 * OnThreadExit when the thread ends. Allocate and Free are entered from the root's own paths: they
 * build the cache on first use through GetOrCreate and Create, then serve and keep slots in
 * byte-swapped singly linked lists without the root lock. The lock is taken only by RefillBucket,
 * TrimBucket, Create and teardown. The TLS key, the destructor, the cache root, the bucket limits
 * and the registry of live caches are process-wide; EnableForRoot fills the limits, and Create
 * copies them into each new cache.
 */
#include "base/allocator/corvel/thread_cache.h"

#include <intrin.h>

#include <atomic>
#include <climits>
#include <new>

#include "base/allocator/corvel/allocator_lock.h"
#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/crash_sites.h"
#include "base/allocator/corvel/size_bucket.h"
#include "base/allocator/corvel/slot_span.h"
#include "base/check.h"

namespace base {

using corvel::SizeBucket;
using corvel::SlotSpan;
using corvel::SlotWord;

namespace {

// The thread's value before it has a cache, and after its cache was gone.
constexpr uintptr_t kNoCache = 0;
// Current, Allocate and Free treat only values above 1 as a cache pointer; once 1 is written,
// GetOrCreate returns null for that thread from then on.
constexpr uintptr_t kTornDown = 1;

// Slot sizes the cache is built around: the 512 B bucket is the largest it
// serves and the 32 KiB bucket the last it has a list for.
constexpr uint32_t kLargestCachedSlotSize = 512;
// Used only by EnableForRoot's checks that the root's bucket 71 has this size and bucket
// g_largest_cached_index has 512 B.
constexpr uint32_t kLastBucketSlotSize = 32768;

// The TEB keeps the first 64 TLS values inline, at this offset on x64.
constexpr DWORD kInlineTlsSlots = 64;
// ThreadValue reads gs:[0x1480 + 8 * key] only for key < 64; key 5, for example, is read at
// gs:0x14A8. Higher keys take TlsGetValue.
constexpr unsigned kTebTlsSlotsOffset = 0x1480;

// Stays TLS_OUT_OF_INDEXES until AllocatorTlsAlloc stores the key, and Current returns null
// without touching TLS while it does.
constinit std::atomic<DWORD> g_tls_key{TLS_OUT_OF_INDEXES};
// Read and written only under g_registry_lock in EnsureTlsKey, so the key is allocated once
// however many roots initialise.
constinit bool g_tls_key_exists = false;
// Stored with release after the key; the callback's acquire load of it therefore also sees the key
// it then loads.
constinit std::atomic<void (*)(void*)> g_tls_destructor{nullptr};
constinit std::atomic<void (*)()> g_process_detach_hook{nullptr};

// Set once by EnableForRoot's compare-exchange, which traps for a second root; read at process
// detach.
constinit std::atomic<CorvelRoot*> g_cache_root{nullptr};
// Writable on purpose; nothing changes it.
constinit uint16_t g_largest_cached_index = 23;
// Limits by bucket index, filled by EnableForRoot; 0 for a bucket that had no active span then.
// Create copies these into each cache.
constinit uint8_t g_limits[kThreadCacheBucketCount] = {};

// Guards the registry links only.
constinit AllocatorLock g_registry_lock;
// Head of the doubly linked list of live caches: Create pushes at the head, OnThreadExit unlinks,
// LiveCacheCount walks it.
constinit ThreadCache* g_registry_head = nullptr;

// Never written: a cache creation that finds it changed knows the
// allocator's data has been overwritten.
constinit volatile uint64_t g_marker = 0xE69E32F3AD9EA63;
// Create checks g_marker against this constant; the volatile read makes it come from memory each
// time.
constexpr uint64_t kMarkerValue = 0xE69E32F3AD9EA63;

// Reads the thread's value without a call on the hot path, and without
// touching the last error, which TlsGetValue clears: an allocation must not
// change what GetLastError reports.
uintptr_t ThreadValue() {
  const DWORD key = g_tls_key.load(std::memory_order_relaxed);
  // No call and no change to the last error on this path; other keys go through TlsGetValue with
  // the error saved and restored around it.
  if (key < kInlineTlsSlots) return __readgsqword(kTebTlsSlotsOffset + key * sizeof(void*));
  const DWORD error = GetLastError();
  void* const value = TlsGetValue(key);
  SetLastError(error);
  return reinterpret_cast<uintptr_t>(value);
}

// Always through TlsSetValue, with the last error kept; only creation and teardown call it.
void SetThreadValue(uintptr_t value) {
  const DWORD error = GetLastError();
  TlsSetValue(g_tls_key.load(std::memory_order_relaxed), reinterpret_cast<void*>(value));
  SetLastError(error);
}

// The next slot of a cached list, checked: cached links never point into
// the first partition page of a super page.
uintptr_t NextCachedSlot(uintptr_t slot, size_t slot_size) {
  // Read as a may_alias word, since the slot's last user may have written it as any type.
  const uint64_t link = *reinterpret_cast<const SlotWord*>(slot);
  const uintptr_t next = corvel::DecodeFreeListLink(link);
  // A nonzero link whose offset in its super page is below one partition page points at the guard
  // or metadata page; with 16 KiB partition pages, super page + 0x100 traps. 0 ends the list and
  // passes.
  if (next && (next & corvel::kSuperPageOffsetMask) < corvel::kPartitionPageSize) {
    corvel::FreeListCorruptionCrash(link, slot_size);
  }
  return next;
}

// Newest first: the old head, encoded, goes into the slot's first word. Callers adjust
// cached_bytes; count is 8 bits, and Free trims once it passes the limit (at most 128), so it
// stays within 129.
void PushSlot(ThreadCacheBucket& bucket, uintptr_t slot) {
  *reinterpret_cast<SlotWord*>(slot) = corvel::EncodeFreeListLink(bucket.free_list_head);
  bucket.free_list_head = slot;
  ++bucket.count;
}

// Gives the list from `slot` on back to the slots' spans; root lock held.
void ReturnListLocked(CorvelRoot* root, uintptr_t slot, size_t slot_size) {
  // The next link is read before the slot goes to FreeSlotLocked, after which the slot belongs to
  // its span again.
  while (slot) {
    const uintptr_t next = NextCachedSlot(slot, slot_size);
    root->FreeSlotLocked(SlotSpan::FromAddress(slot), slot);
    slot = next;
  }
}

// A slot of `bucket` with the root's checks and accounting, as the root's
// own allocation takes it; root lock held. 0 only with kAllocReturnNull.
uintptr_t TakeRootSlotLocked(CorvelRoot* root, SizeBucket* bucket, unsigned flags) {
  // The cheap case pops the active span's free list; otherwise AllocUncommon gets a slot under the
  // given flags, and the zeroed flag is ignored. The root counts the full slot size as allocated,
  // so cached slots stay counted there: a refill of 16 slots of 16 B adds 256.
  uintptr_t slot;
  SlotSpan* const span = bucket->active_head;
  if (span && span->free_list_head) {
    slot = span->PopFreeSlot(bucket->slot_size);
  } else {
    bool zeroed;
    slot =
        bucket->AllocUncommon(root, flags, bucket->slot_size, corvel::kPartitionPageSize, &zeroed);
    if (!slot) return 0;
  }
  root->AddAllocatedBytes(bucket->slot_size);
  return slot;
}

// 16 to 128 B get 128, 144 to 256 B get 64, 288 to 512 B get 32, anything larger 16.
uint8_t LimitForSlotSize(uint32_t slot_size) {
  if (slot_size <= 128) return 128;
  if (slot_size <= 256) return 64;
  if (slot_size <= 512) return 32;
  return 16;
}

// Only thread and process detach matter. At process detach the hook runs first, so that later
// frees skip the caches; then the destructor gets the thread's value, which may be 1, and
// OnThreadExit ignores that. A zero last error is not written back.
void NTAPI AllocatorTlsCallback(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason != DLL_PROCESS_DETACH && reason != DLL_THREAD_DETACH) return;
  if (reason == DLL_PROCESS_DETACH) {
    if (void (*hook)() = g_process_detach_hook.load(std::memory_order_acquire)) hook();
  }
  void (*destructor)(void*) = g_tls_destructor.load(std::memory_order_acquire);
  if (!destructor) return;
  const DWORD error = GetLastError();
  void* const value = TlsGetValue(g_tls_key.load(std::memory_order_relaxed));
  if (error != 0) SetLastError(error);
  if (value) destructor(value);
}

}  // namespace

// The linker sorts the .CRT$XL* sections by name into the image's TLS
// callback table; .CRT$XLY puts this one after the runtime's and the
// thread-local slots' callbacks, whose destructors may still free into the
// cache. The reference to _tls_used keeps the TLS directory in the image.
extern "C" {
extern const IMAGE_TLS_DIRECTORY _tls_used;
__attribute__((used)) const void* const corvel_allocator_tls_directory = &_tls_used;
__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK corvel_allocator_tls_callback =
    AllocatorTlsCallback;
}

// Null before a key exists, while the thread has no cache, and after teardown.
ThreadCache* ThreadCache::Current() {
  if (g_tls_key.load(std::memory_order_relaxed) == TLS_OUT_OF_INDEXES) return nullptr;
  const uintptr_t value = ThreadValue();
  return value > kTornDown ? reinterpret_cast<ThreadCache*>(value) : nullptr;
}

// The flag keeps AllocatorTlsAlloc, which traps when a destructor is already registered, to a
// single call.
void ThreadCache::EnsureTlsKey() {
  AllocatorLockGuard guard(g_registry_lock);
  if (g_tls_key_exists) return;
  DWORD key;
  CHECK(corvel::AllocatorTlsAlloc(&key, &ThreadCache::OnThreadExit));
  g_tls_key_exists = true;
}

// The checks make the cache's indices 0 to 23 and 0 to 71 line up with the root's bucket table.
// Limits come from the buckets as they are at this moment: one with no active span gets 0.
void ThreadCache::EnableForRoot(CorvelRoot* root) {
  CHECK(root->buckets[kThreadCacheBucketCount - 1].slot_size == kLastBucketSlotSize);
  CHECK(root->buckets[g_largest_cached_index].slot_size == kLargestCachedSlotSize);
  EnsureTlsKey();
  CorvelRoot* expected = nullptr;
  CHECK(g_cache_root.compare_exchange_strong(expected, root, std::memory_order_acq_rel));
  corvel::SetTlsOnProcessDetachHook(&ThreadCacheDisableAtProcessDetach);
  for (size_t i = 0; i < kThreadCacheBucketCount; ++i) {
    const SizeBucket& bucket = root->buckets[i];
    g_limits[i] = bucket.active_head ? LimitForSlotSize(bucket.slot_size) : 0;
  }
}

// allocations counts every call, hits and misses alike. An index above 23 misses without touching
// a bucket; an empty bucket refills once, and 0 is returned when the root had no quick slot. The
// prefetch warms the slot the next allocation from this bucket will return.
uintptr_t ThreadCache::Allocate(CorvelRoot* root, size_t index, ThreadCache** cache_out) {
  const uintptr_t value = ThreadValue();
  ThreadCache* const cache =
      value > kTornDown ? reinterpret_cast<ThreadCache*>(value) : GetOrCreate(root);
  *cache_out = cache;
  if (!cache) return 0;

  ++cache->allocations;
  if (index > g_largest_cached_index) {
    ++cache->misses_uncached_size;
    ++cache->allocation_misses;
    return 0;
  }
  ThreadCacheBucket& bucket = cache->buckets[index];
  if (bucket.count) {
    ++cache->allocation_hits;
  } else {
    ++cache->misses_empty_bucket;
    ++cache->allocation_misses;
    cache->RefillBucket(index);
    if (!bucket.count) return 0;
  }

  const uintptr_t slot = bucket.free_list_head;
  const uintptr_t next = NextCachedSlot(slot, bucket.slot_size);
  --bucket.count;
  bucket.free_list_head = next;
  cache->cached_bytes -= bucket.slot_size;
  __builtin_prefetch(reinterpret_cast<const void*>(next));
  cache->RecordAllocation(bucket.slot_size - root->extras_size);
  return slot;
}

// A span whose bucket lies outside the root's bucket array counts only in the thread totals. A
// kept slot that pushes count over the limit trims the bucket to half of it: with limit 128, the
// 129th free keeps 64 and returns 65. With limit 0 each kept slot goes straight back to the root,
// yet true is still returned.
bool ThreadCache::Free(CorvelRoot* root, SlotSpan* span, uintptr_t slot) {
  const uintptr_t value = ThreadValue();
  ThreadCache* const cache =
      value > kTornDown ? reinterpret_cast<ThreadCache*>(value) : GetOrCreate(root);
  if (!cache) return false;

  const SizeBucket* const owner = span->bucket;
  if (owner >= root->buckets && owner <= root->buckets + corvel::kNumBuckets) {
    ++cache->frees;
    const size_t index = static_cast<size_t>(owner - root->buckets);
    if (index <= g_largest_cached_index) {
      ThreadCacheBucket& bucket = cache->buckets[index];
      PushSlot(bucket, slot);
      cache->cached_bytes += bucket.slot_size;
      ++cache->frees_cached;
      if (bucket.count > bucket.limit) cache->TrimBucket(bucket, bucket.limit / 2);
      ++cache->thread_free_count;
      cache->thread_free_bytes += bucket.slot_size - root->extras_size;
      return true;
    }
    ++cache->frees_uncached_size;
  }
  ++cache->thread_free_count;
  cache->thread_free_bytes += span->UsedSize() - root->extras_size;
  return false;
}

// Adds nothing when the thread has no cache.
void ThreadCache::RecordInPlaceResize(size_t old_bytes, size_t new_bytes) {
  ThreadCache* const cache = Current();
  if (!cache) return;
  ++cache->thread_free_count;
  cache->thread_free_bytes += old_bytes;
  cache->RecordAllocation(new_bytes);
}

// The creation counter is shared by all threads of the root: while it is nonzero, every thread
// without a cache is served by the root, so the slot Create takes from the root does not start
// another creation. Reaching INT32_MAX ends the process instead of wrapping.
ThreadCache* ThreadCache::GetOrCreate(CorvelRoot* root) {
  if (ThreadValue() == kTornDown) return nullptr;
  // While a cache is being built, allocations that find no cache go to the
  // root: the construction's own needs must not build another.
  if (root->thread_cache_creations.load(std::memory_order_relaxed) != 0) return nullptr;
  if (root->thread_cache_creations.fetch_add(1, std::memory_order_acq_rel) == INT32_MAX) {
    ImmediateCrash();
  }
  ThreadCache* const cache = Create(root);
  root->thread_cache_creations.fetch_sub(1, std::memory_order_acq_rel);
  return cache;
}

// The cache is itself a slot of the bucket that fits its size plus the root's extras, taken with
// no flags and checked nonzero. It is registered and its limits and slot sizes copied before the
// thread's value is set, so Current sees only a finished cache.
ThreadCache* ThreadCache::Create(CorvelRoot* root) {
  CHECK(root != nullptr && g_marker == kMarkerValue);
  const size_t request = sizeof(ThreadCache) + root->extras_size;
  SizeBucket* const own_bucket =
      &root->buckets[corvel::BucketIndexForSize(request, root->bucket_distribution)];
  root->lock.Acquire();
  const uintptr_t slot = TakeRootSlotLocked(root, own_bucket, 0);
  root->lock.Release();
  CHECK(slot != 0);

  // Value-initialised: every counter and bucket starts at 0.
  auto* const cache = new (reinterpret_cast<void*>(slot)) ThreadCache();
  cache->root = root;
  cache->thread_id = corvel::AllocatorCurrentThreadId();
  {
    AllocatorLockGuard guard(g_registry_lock);
    cache->next = g_registry_head;
    if (g_registry_head) g_registry_head->prev = cache;
    g_registry_head = cache;
  }
  for (size_t i = 0; i < kThreadCacheBucketCount; ++i) {
    const SizeBucket& bucket = root->buckets[i];
    ThreadCacheBucket& own = cache->buckets[i];
    own.limit = bucket.active_head ? g_limits[i] : 0;
    own.slot_size = static_cast<uint16_t>(bucket.slot_size);
  }
  SetThreadValue(slot);
  return cache;
}

// batch is limit / 8 with a floor of 1: limit 128 gives 16, 32 gives 4, 0 gives 1. The flags let
// the root return 0 instead of taking its slow path, so a refill can take fewer slots than the
// batch, or none; Allocate checks count afterwards.
void ThreadCache::RefillBucket(size_t index) {
  ++refills;
  ThreadCacheBucket& bucket = buckets[index];
  const size_t batch = bucket.limit / 8 ? bucket.limit / 8 : 1;
  SizeBucket* const source = &root->buckets[index];
  size_t taken = 0;
  root->lock.Acquire();
  for (; taken < batch; ++taken) {
    const uintptr_t slot = TakeRootSlotLocked(
        root, source, CorvelRoot::kAllocReturnNull | CorvelRoot::kAllocFastPathOrReturnNull);
    if (!slot) break;
    PushSlot(bucket, slot);
  }
  cached_bytes += static_cast<uint32_t>(taken * bucket.slot_size);
  root->lock.Release();
}

// The whole list is verified before the lock, so a bad link traps before any slot goes back. For
// keep > 0, keep - 1 steps reach the last kept slot, and the returned run starts after it. Its
// link is zeroed (encoded 0 is 0) only once the run is back in the root.
void ThreadCache::TrimBucket(ThreadCacheBucket& bucket, size_t keep) {
  if (bucket.count == 0 || bucket.count <= keep) return;
  VerifyFreeList(bucket.free_list_head, bucket.slot_size);
  uintptr_t last_kept = 0;
  uintptr_t returned = bucket.free_list_head;
  if (keep > 0) {
    last_kept = bucket.free_list_head;
    for (size_t i = 1; i < keep; ++i) last_kept = NextCachedSlot(last_kept, bucket.slot_size);
    returned = NextCachedSlot(last_kept, bucket.slot_size);
  }
  root->lock.Acquire();
  ReturnListLocked(root, returned, bucket.slot_size);
  root->lock.Release();
  if (last_kept) {
    *reinterpret_cast<SlotWord*>(last_kept) = 0;
  } else {
    bucket.free_list_head = 0;
  }
  cached_bytes -= static_cast<uint32_t>(bucket.slot_size * (bucket.count - keep));
  bucket.count = static_cast<uint8_t>(keep);
}

// The cache's own slot is in no bucket, so it stays allocated.
void ThreadCache::Purge() {
  for (ThreadCacheBucket& bucket : buckets) TrimBucket(bucket, 0);
}

// Walking is the check: NextCachedSlot ends the process at a bad link.
void ThreadCache::VerifyFreeList(uintptr_t head, size_t slot_size) {
  for (uintptr_t slot = head; slot; slot = NextCachedSlot(slot, slot_size)) {
  }
}

// The value is cleared before the cache is taken apart, and 1 written only after its own slot went
// back. Each nonempty bucket is returned under one lock hold, then the cache's slot is freed last,
// since the loop still reads it.
void ThreadCache::OnThreadExit(void* value) {
  const uintptr_t raw = reinterpret_cast<uintptr_t>(value);
  if (raw == kNoCache || raw == kTornDown) return;
  auto* const cache = static_cast<ThreadCache*>(value);
  SetThreadValue(kNoCache);
  {
    AllocatorLockGuard guard(g_registry_lock);
    if (cache->prev) cache->prev->next = cache->next;
    if (cache->next) cache->next->prev = cache->prev;
    if (g_registry_head == cache) g_registry_head = cache->next;
  }
  CorvelRoot* const root = cache->root;
  for (ThreadCacheBucket& bucket : cache->buckets) {
    if (!bucket.count) continue;
    VerifyFreeList(bucket.free_list_head, bucket.slot_size);
    root->lock.Acquire();
    ReturnListLocked(root, bucket.free_list_head, bucket.slot_size);
    root->lock.Release();
    cache->cached_bytes -= bucket.count * bucket.slot_size;
    bucket.free_list_head = 0;
    bucket.count = 0;
  }
  root->lock.Acquire();
  root->FreeSlotLocked(SlotSpan::FromAddress(raw), raw);
  root->lock.Release();
  SetThreadValue(kTornDown);
}

// Does nothing for a thread with no cache or a destroyed one.
void ThreadCachePurgeCurrentThread() {
  if (ThreadCache* cache = ThreadCache::Current()) cache->Purge();
}

// Installed as the process-detach hook by EnableForRoot.
void ThreadCacheDisableAtProcessDetach() {
  if (CorvelRoot* root = g_cache_root.load(std::memory_order_acquire)) {
    root->thread_cache_enabled.store(0, std::memory_order_relaxed);
  }
}

namespace corvel {

// No bounds check: index must be below kThreadCacheBucketCount.
uint8_t ThreadCacheLimit(size_t index) { return g_limits[index]; }

}  // namespace corvel

// Counts under the registry lock, so a cache being created or destroyed is either fully counted or
// not.
size_t ThreadCache::LiveCacheCount() {
  AllocatorLockGuard guard(g_registry_lock);
  size_t count = 0;
  for (ThreadCache* cache = g_registry_head; cache; cache = cache->next) ++count;
  return count;
}

namespace corvel {

// The key is stored before the destructor's release store, which the TLS callback pairs with its
// acquire load.
bool AllocatorTlsAlloc(DWORD* key_out, void (*destructor)(void*)) {
  CHECK(g_tls_destructor.load(std::memory_order_relaxed) == nullptr);
  const DWORD key = TlsAlloc();
  if (key == TLS_OUT_OF_INDEXES) return false;
  *key_out = key;
  g_tls_key.store(key, std::memory_order_relaxed);
  g_tls_destructor.store(destructor, std::memory_order_release);
  return true;
}

// Release store, read with acquire by the TLS callback.
void SetTlsOnProcessDetachHook(void (*hook)()) {
  g_process_detach_hook.store(hook, std::memory_order_release);
}

// Stored by Create in the cache's thread_id.
uint32_t AllocatorCurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace corvel

}  // namespace base
