/*
 * Implements a root's setup, its allocation and free paths, super-page reservation and the malloc
 * root created on first use. Alloc grows the request by the extras and picks a bucket. It tries
 * the thread cache first, then, under the lock, pops the active span's free list or falls back to
 * the bucket's uncommon path. Free finds the span and root from the address, lets the quarantine
 * hooks and the reference count keep the slot, and otherwise ReleaseSlot hands it to the thread
 * cache or to FreeSlotLocked. ReserveSuperPage and CommitSpanPages supply the memory, with a
 * failed commit retried once after decommitting empty spans.
 */
#include "base/allocator/corvel/corvel_root.h"

#include <new>

#include "base/allocator/corvel/address_pool.h"
#include "base/allocator/corvel/crash_sites.h"
#include "base/allocator/corvel/page_allocator.h"
#include "base/allocator/corvel/slot_ref_count.h"
#include "base/allocator/corvel/thread_cache.h"
#include "base/check.h"
#include "base/debug/out_of_memory.h"

namespace base {

using corvel::AddressPool;
using corvel::SizeBucket;
using corvel::SlotSpan;
using corvel::SuperPageHeader;

namespace {

// The zeroed storage is reachable through the atomic pointer only after Init has finished on it.
constinit CorvelRoot g_malloc_root_storage;
constinit std::atomic<CorvelRoot*> g_malloc_root{nullptr};
// Serialises the malloc root's creation; spun on without pauses, as it is
// held only once per process and briefly.
constinit std::atomic<bool> g_malloc_root_creation{false};

// A spin lock around creation. Reloading the pointer inside it makes a thread that lost the race
// skip Init. The release store pairs with the acquire load in GetMallocRoot, so readers see the
// initialised fields.
[[gnu::noinline]] CorvelRoot* CreateMallocRoot() {
  while (g_malloc_root_creation.exchange(true, std::memory_order_acquire)) {
  }
  CorvelRoot* root = g_malloc_root.load(std::memory_order_relaxed);
  if (!root) {
    root = &g_malloc_root_storage;
    root->Init(kMallocRootOptions);
    g_malloc_root.store(root, std::memory_order_release);
  }
  g_malloc_root_creation.store(false, std::memory_order_release);
  return root;
}

}  // namespace

namespace corvel {

constinit QuarantineHooks g_quarantine_hooks;

__attribute__((noinline)) void RootOutOfMemory(const CorvelRoot* root, size_t size) {
  // Recorded on the stack so a crash dump shows them; va_size is super-page bytes plus
  // direct-mapped bytes.
  StackDebugValue values[4];
  SetStackDebugValue(values[0], "va_size",
                     root->super_page_bytes.load(std::memory_order_relaxed) +
                         root->direct_mapped_bytes.load(std::memory_order_relaxed));
  SetStackDebugValue(values[1], "alloc", root->allocated_bytes);
  SetStackDebugValue(values[2], "commit", root->committed_bytes.load(std::memory_order_relaxed));
  SetStackDebugValue(values[3], "size", size);
  PinStackDebugValues(values);
  TerminateBecauseOutOfMemory(size);
}

}  // namespace corvel

void CorvelRoot::Init(const RootOptions& options) {
  // Runs under the root's lock; a second call on an initialised root returns at the check.
  AllocatorLockGuard guard(lock);
  if (initialized) return;
  corvel::AddressSpaceInit();

  CHECK(!options.zap_when_referenced || options.reference_counts);
  // Counted slots must lie in the guarded pool, where guarded pointers look.
  CHECK(!options.reference_counts || !options.configurable_pool);
  quarantine_mode = options.quarantine ? 1 : 0;
  reference_counts_enabled = options.reference_counts ? 1 : 0;
  zap_when_referenced = options.zap_when_referenced ? 1 : 0;
  if (reference_counts_enabled) extras_size = corvel::kRefCountExtrasSize;
  // The configurable pool is used only when its mask is nonzero, that is, when the pool was
  // reserved.
  use_configurable_pool = options.configurable_pool &&
                          corvel::g_pool_locations.mask[corvel::kConfigurablePoolHandle - 1];

  // The sentinel bucket sits after the 128 real ones. Indices beyond the size table are marked
  // unused.
  buckets[corvel::kSentinelBucketIndex].InitSentinel();
  for (size_t i = 0; i < corvel::kNumBuckets; ++i) {
    if (i < corvel::kNumBucketSizes) {
      buckets[i].Init(corvel::kBucketSizeTable[i]);
    } else {
      buckets[i].InitUnused();
    }
  }
  // Every module's thread exits run the cache's TLS callback, so its key
  // exists whether or not a root uses the cache.
  ThreadCache::EnsureTlsKey();
  if (options.thread_cache) {
    ThreadCache::EnableForRoot(this);
    thread_cache_enabled.store(1, std::memory_order_relaxed);
  }
  initialized = 1;
}

uint8_t CorvelRoot::pool_handle() const {
  if (use_configurable_pool) return corvel::kConfigurablePoolHandle;
  // The configurable pool wins; otherwise reference counts choose the guarded pool over the
  // regular one.
  return reference_counts_enabled ? corvel::kGuardedPoolHandle : corvel::kRegularPoolHandle;
}

void CorvelRoot::AddCommittedBytes(size_t bytes) {
  // fetch_add returns the old total, so adding bytes gives the new one. For example, old 100 plus
  // 20 gives 120; a peak of 110 becomes 120, but if another thread already stored 130 the loop
  // stops. A failed compare_exchange_weak reloads peak.
  const uint64_t now = committed_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  uint64_t peak = max_committed_bytes.load(std::memory_order_relaxed);
  while (now > peak &&
         !max_committed_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* CorvelRoot::Alloc(unsigned flags, size_t size, size_t slot_span_alignment, bool* is_zeroed) {
  // A zero request becomes 1, so each zero-byte call gets its own slot. An overflowing sum with
  // the extras traps.
  size_t request = size ? size : 1;
  if (__builtin_add_overflow(request, extras_size, &request)) ImmediateCrash();
  const size_t index = corvel::BucketIndexForSize(request, bucket_distribution);
  SizeBucket* const bucket = &buckets[index];
  if (quarantine_mode == 2) corvel::g_quarantine_hooks.on_entry();

  bool fresh = false;
  uintptr_t slot = 0;
  ThreadCache* cache = nullptr;
  // Larger alignments need a fresh span, which no cached slot provides.
  if (thread_cache_enabled.load(std::memory_order_relaxed) &&
      slot_span_alignment <= corvel::kPartitionPageSize) {
    slot = ThreadCache::Allocate(this, index, &cache);
  }
  if (!slot) {
    size_t slot_size;
    lock.Acquire();
    SlotSpan* const span = bucket->active_head;
    // Fast path: the active span has a free slot and no special alignment is asked for.
    if (__builtin_expect(span->free_list_head && slot_span_alignment <= corvel::kPartitionPageSize,
                         1)) {
      slot = span->PopFreeSlot(bucket->slot_size);
      slot_size = bucket->slot_size;
    } else {
      // May report fresh memory. On null, the lock is dropped before returning null or ending the
      // process.
      slot = bucket->AllocUncommon(this, flags, request, slot_span_alignment, &fresh);
      if (!slot) {
        lock.Release();
        if (flags & kAllocReturnNull) return nullptr;
        corvel::RootOutOfMemory(this, request);
      }
      // A direct mapping's slot size is its own bucket's, not the sentinel's.
      slot_size = SlotSpan::FromAddress(slot)->bucket->slot_size;
    }
    // The statistics count the slot size, not the request.
    AddAllocatedBytes(slot_size);
    lock.Release();
    // Done after the lock is released; the cache is told the caller's share of the slot.
    if (cache) cache->RecordAllocation(slot_size - extras_size);
  }
  if (reference_counts_enabled) *corvel::RefCountWord(slot) = corvel::kRefCountAllocatedBit;
  if (quarantine_mode == 2) corvel::g_quarantine_hooks.on_alloc(slot);
  // True only when AllocUncommon reported fresh memory; cached and free-list slots report false.
  if (is_zeroed) *is_zeroed = fresh;
  return reinterpret_cast<void*>(slot + extras_offset);
}

void CorvelRoot::Free(void* pointer) {
  if (!pointer) return;
  const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  SlotSpan* const span = SlotSpan::FromAddress(address);
  // Free is static: the root comes from the span, so a pointer of any root may be passed.
  CorvelRoot* const root = span->root();
  const uintptr_t slot = address - root->extras_offset;
  if (root->quarantine_mode == 2) {
    corvel::g_quarantine_hooks.on_entry();
    // A true result means the hook quarantined the slot, so the free ends here.
    if (corvel::g_quarantine_hooks.on_free(root, span, slot)) return;
  }
  if (root->reference_counts_enabled && !corvel::RefCountAllowsFree(root, span, slot, pointer)) {
    return;
  }
  root->ReleaseSlot(span, slot);
}

void CorvelRoot::ReleaseSlot(SlotSpan* span, uintptr_t slot) {
  // The thread cache may keep the slot; when it declines, the slot goes to its span under the
  // lock.
  if (thread_cache_enabled.load(std::memory_order_relaxed) && ThreadCache::Free(this, span, slot)) {
    return;
  }
  FreeSlot(span, slot);
}

void CorvelRoot::FreeSlot(SlotSpan* span, uintptr_t slot) {
  lock.Acquire();
  FreeSlotLocked(span, slot);
  lock.Release();
}

void CorvelRoot::FreeSlotLocked(SlotSpan* span, uintptr_t slot) {
  // Both checks read only the span, before the slot is written: a span
  // emptied by the first free may have been decommitted since.
  const uint32_t allocated = span->allocated();
  // Catches only a second free of the list head, or of a slot whose span already counts zero. For
  // example, a span with one slot allocated drops to 0 on the first free, and the second free
  // traps.
  if (span->free_list_head == slot || allocated == 0) corvel::DoubleFreeCrash();
  allocated_bytes -= span->bucket->slot_size;
  *reinterpret_cast<corvel::SlotWord*>(slot) = corvel::EncodeFreeListLink(span->free_list_head);
  // LIFO push: the freed slot is the next one handed out from this span.
  span->free_list_head = slot;
  // With this slot pushed at the head, the list is no longer known to be in address order.
  span->state &= ~SlotSpan::kAddressOrderBit;
  span->set_allocated(allocated - 1);
  // Full spans must leave the full state, and spans just emptied go to the empty handling.
  if (span->is_full() || allocated == 1) span->ReleaseSlowPath(this);
}

size_t CorvelRoot::GetUsableSize(const void* pointer) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  const SlotSpan* span = SlotSpan::FromAddress(address);
  return span->UsedSize() - span->root()->extras_size;
}

void CorvelRoot::PurgeEmptySpans() {
  AllocatorLockGuard guard(lock);
  DecommitAllEmptySpans();
}

void CorvelRoot::DecommitEmptySpans(uint64_t target) {
  // Walks all 128 ring slots at most once from ring_index, checking the target before each. Each
  // entry is decommitted if it is still empty and is then cleared; a target of 0 purges the whole
  // ring.
  const size_t start = static_cast<size_t>(ring_index);
  size_t i = start;
  do {
    if (empty_dirty_bytes <= target) return;
    if (SlotSpan* span = empty_ring[i]) {
      span->DecommitIfEmpty(this);
      empty_ring[i] = nullptr;
    }
    i = (i + 1) % kEmptyRingSlots;
  } while (i != start);
}

void CorvelRoot::CommitSpanPages(uintptr_t address, size_t length) {
  // Every commit attempt counts as a syscall, the retry included.
  syscall_count.fetch_add(1, std::memory_order_relaxed);
  if (!corvel::TryCommitPages(address, length, corvel::kReadWrite)) {
    // Empty spans hold commit charge that can be given back for this.
    DecommitAllEmptySpans();
    syscall_count.fetch_add(1, std::memory_order_relaxed);
    corvel::CommitPagesOrDie(address, length, corvel::kReadWrite);
  }
  AddCommittedBytes(length);
}

bool CorvelRoot::ReserveSuperPage(unsigned flags, size_t slot_size, size_t span_bytes) {
  corvel::StackDebugValue values[2];
  corvel::SetStackDebugValue(values[0], "slotsize", slot_size);
  corvel::SetStackDebugValue(values[1], "spansize", span_bytes);
  corvel::PinStackDebugValues(values);

  // Hints the address just past the previous super page.
  const uintptr_t page =
      AddressPool::Reserve(pool_handle(), next_super_page_hint, corvel::kSuperPageSize);
  if (!page) {
    // With kAllocReturnNull the lock stays held for the caller; otherwise it is released before
    // the process ends.
    if (flags & kAllocReturnNull) return false;
    lock.Release();
    corvel::RootOutOfMemory(this, corvel::kSuperPageSize);
  }
  corvel::OffsetTableEntry(page) = corvel::kOffsetNormalBuckets;
  super_page_bytes.fetch_add(corvel::kSuperPageSize, std::memory_order_relaxed);
  next_super_page_hint = page + corvel::kSuperPageSize;
  // Partition page 0 holds the metadata, and any nonzero quarantine mode skips the 32 KiB bitmap
  // space. The last partition page is left out, so in mode 1 spans run from page+0xC000 to page+2
  // MiB-16 KiB.
  next_partition_page =
      page + corvel::kPartitionPageSize + (quarantine_mode ? corvel::kQuarantineBitmapSize : 0);
  partition_page_end = page + corvel::kSuperPageSize - corvel::kPartitionPageSize;

  syscall_count.fetch_add(1, std::memory_order_relaxed);
  corvel::CommitPagesOrDie(page + corvel::kMetadataOffset, corvel::kSystemPageSize,
                           corvel::kReadWrite);
  // The side table exists only for counted slots in the guarded pool.
  if (reference_counts_enabled && !use_configurable_pool) {
    syscall_count.fetch_add(1, std::memory_order_relaxed);
    corvel::CommitPagesOrDie(page + corvel::kRefCountSideTableOffset, corvel::kSystemPageSize,
                             corvel::kReadWrite);
  }
  // Mode 1 only sets the bitmap space aside; mode 2 also commits it.
  if (quarantine_mode == 2) {
    syscall_count.fetch_add(1, std::memory_order_relaxed);
    corvel::CommitPagesOrDie(page + corvel::kPartitionPageSize, corvel::kQuarantineBitmapSize,
                             corvel::kReadWrite);
  }
  auto* header = new (reinterpret_cast<void*>(page + corvel::kMetadataOffset)) SuperPageHeader{};
  header->root = this;
  header->super_page_count = 1;
  // Appends the header to the root's singly linked super-page list.
  if (last_super_page) {
    last_super_page->next = header;
  } else {
    first_super_page = header;
  }
  last_super_page = header;
  if (quarantine_mode == 2) corvel::g_quarantine_hooks.on_super_page(this, page);
  return true;
}

CorvelRoot* GetMallocRoot() {
  // Fast path once the acquire load sees the published root.
  CorvelRoot* root = g_malloc_root.load(std::memory_order_acquire);
  return root ? root : CreateMallocRoot();
}

void* MallocRootAlloc(size_t size) { return GetMallocRoot()->Alloc(0, size); }

void MallocRootFree(void* pointer) { CorvelRoot::Free(pointer); }

}  // namespace base
