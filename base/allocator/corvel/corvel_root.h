// `CorvelRoot`: one heap of the Corvel allocator.
//
// A root hands out slots: requests up to 983040 bytes get a slot of the
// smallest fitting bucket, carved from slot spans inside 2 MiB super pages
// taken from an address-space pool; larger requests get a direct mapping of
// their own. One lock guards the root's buckets, spans, super-page
// bookkeeping, empty-span ring and allocated bytes; the byte counters that
// other paths update without it are atomic.
//
// Roots live in zeroed static storage and are never destroyed: they are
// constant-initialised, because the malloc root serves the C runtime's own
// start-up, before any constructor runs.

#ifndef BASE_ALLOCATOR_CORVEL_CORVEL_ROOT_H_
#define BASE_ALLOCATOR_CORVEL_CORVEL_ROOT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/allocator_lock.h"
#include "base/allocator/corvel/bucket_index.h"
#include "base/allocator/corvel/corvel_constants.h"
#include "base/allocator/corvel/size_bucket.h"
#include "base/allocator/corvel/slot_span.h"

namespace base {

namespace corvel {
struct LargeMapping;
}  // namespace corvel

// The options a root is initialised with (`RootOptions`), one byte each.
struct RootOptions {
  // Recorded by the malloc root; no path reads it.
  uint8_t unread_0 = 0;
  // Serve small sizes from per-thread caches. At most one root of a process
  // may: a second one traps.
  uint8_t thread_cache = 0;
  // Quarantine allowed (mode 1): the heap scanner's bitmap space is set
  // aside in every super page.
  uint8_t quarantine = 0;
  // Recorded; no path reads it.
  uint8_t unread_3 = 0;
  // Per-slot reference counts for guarded pointers: the root's slots come
  // from the guarded pool and every request grows by the 4-byte count word.
  uint8_t reference_counts = 0;
  // Fill freed slots that still have references with 0xEF; without
  // reference counts this traps.
  uint8_t zap_when_referenced = 0;
  // Take slots from the configurable pool when it exists (it never does in
  // this library); with reference counts this traps.
  uint8_t configurable_pool = 0;
};

// The options of the malloc root.
inline constexpr RootOptions kMallocRootOptions = {1, 0, 1, 1, 0, 0, 0};

// One heap (`CorvelRoot`). The fields are the allocator's own state, open to
// its layers (buckets, spans, large mappings); callers use the methods.
struct CorvelRoot {
  // Allocation flags.
  // Return null instead of ending the process when memory runs out.
  static constexpr unsigned kAllocReturnNull = 1u << 0;
  // Skip the allocation hooks.
  static constexpr unsigned kAllocNoHooks = 1u << 4;
  // Use only spans already on the bucket's active or empty list: no
  // decommitted span, new span, super page or direct mapping.
  static constexpr unsigned kAllocFastPathOrReturnNull = 1u << 5;

  static constexpr size_t kEmptyRingSlots = 128;
  static constexpr int16_t kEmptyRingLength = 16;

  constexpr CorvelRoot() = default;
  CorvelRoot(const CorvelRoot&) = delete;
  CorvelRoot& operator=(const CorvelRoot&) = delete;

  // Reserves the pools when they do not exist yet, applies `options` and
  // sets up the buckets; does nothing for an initialised root.
  void Init(const RootOptions& options);

  // Allocates `size` bytes (`CorvelRoot::Alloc`). `slot_span_alignment`
  // above a partition page asks for a fresh span (or mapping) whose first
  // slot is so aligned. Returns null only with kAllocReturnNull. Sets
  // `*is_zeroed` when given and the memory is known to be zero.
  void* Alloc(unsigned flags, size_t size, size_t slot_span_alignment = corvel::kPartitionPageSize,
              bool* is_zeroed = nullptr);

  // Frees a slot of any root (`CorvelRoot::Free`); null is ignored. A double
  // free of the slot freed last in its span traps. With reference counts, a
  // slot that guarded pointers still hold is quarantined instead, and any
  // double free traps.
  static void Free(void* pointer);

  // Gives `slot` of `span` back once nothing holds it any more: to the
  // calling thread's cache when the root has caches, else to its span.
  void ReleaseSlot(corvel::SlotSpan* span, uintptr_t slot);

  // Gives `slot` of `span` back to its span's free list (the root's own part
  // of a free), checking for double frees and empty spans. Takes the lock;
  // `FreeSlotLocked` expects it held.
  void FreeSlot(corvel::SlotSpan* span, uintptr_t slot);
  void FreeSlotLocked(corvel::SlotSpan* span, uintptr_t slot);

  // Resizes, in place when the slot size stays or a direct mapping can grow
  // or shrink within its reservation, else by moving (`CorvelRoot::Realloc`).
  // A null pointer allocates; a size of 0 frees and returns null.
  void* Realloc(unsigned flags, void* pointer, size_t size);

  // Allocates `size` bytes aligned to `alignment`, a power of two of at most
  // 1 MiB; other alignments trap.
  void* AlignedAlloc(unsigned flags, size_t alignment, size_t size);

  // The usable size of an allocated slot: the request for spans that keep
  // it, else the slot size, less the extras.
  static size_t GetUsableSize(const void* pointer);

  // Decommits every empty slot span in the ring (takes the lock).
  void PurgeEmptySpans();

  // Grows or shrinks a direct mapping within its reservation
  // (`CorvelRoot::TryResizeLargeMapping`); lock held.
  bool TryResizeLargeMapping(corvel::SlotSpan* span, size_t size);

  // Decommits empty spans of the ring until the empty dirty bytes are at
  // most `target` (`CorvelRoot::DecommitEmptySpans`); lock held.
  void DecommitEmptySpans(uint64_t target);
  void DecommitAllEmptySpans() { DecommitEmptySpans(0); }

  // Commits pages of a span or mapping; when that fails, decommits every
  // empty span and tries once more, ending the process if it fails again.
  // Lock held.
  void CommitSpanPages(uintptr_t address, size_t length);

  // Takes a new super page for normal buckets; false only with
  // kAllocReturnNull. Lock held.
  bool ReserveSuperPage(unsigned flags, size_t slot_size, size_t span_bytes);

  // The pool this root takes address space from.
  uint8_t pool_handle() const;

  void AddCommittedBytes(size_t bytes);
  void AddAllocatedBytes(size_t bytes) {
    allocated_bytes += bytes;
    if (allocated_bytes > max_allocated_bytes) max_allocated_bytes = allocated_bytes;
  }

  // Options.
  // 0 not allowed, 1 allowed (space set aside), 2 enabled (not in this
  // library).
  uint8_t quarantine_mode = 0;
  uint8_t bucket_distribution = corvel::kBucketDistributionCoarse;
  uint8_t reference_counts_enabled = 0;
  uint8_t zap_when_referenced = 0;
  uint8_t use_configurable_pool = 0;
  // Bytes added to every request (4 with reference counts, for the count
  // word of the next slot), and the offset of the caller's pointer in its
  // slot (always 0).
  uint32_t extras_size = 0;
  uint32_t extras_offset = 0;

  AllocatorLock lock;
  // 128 buckets, then the sentinel bucket.
  corvel::SizeBucket buckets[corvel::kNumBuckets + 1] = {};
  uint8_t initialized = 0;
  // Set when the options asked for thread caches; cleared at process detach.
  std::atomic<uint8_t> thread_cache_enabled{0};
  // Caches being built for this root right now.
  std::atomic<int32_t> thread_cache_creations{0};

  // Statistics.
  std::atomic<uint64_t> committed_bytes{0};
  std::atomic<uint64_t> max_committed_bytes{0};
  std::atomic<uint64_t> super_page_bytes{0};
  std::atomic<uint64_t> direct_mapped_bytes{0};
  // The slot sizes handed out; under the lock.
  uint64_t allocated_bytes = 0;
  uint64_t max_allocated_bytes = 0;
  // Commits, decommits and releases made.
  std::atomic<uint64_t> syscall_count{0};
  // Frees that references kept back: slot sizes and slots now in
  // quarantine, and since the root began.
  std::atomic<uint64_t> quarantined_bytes{0};
  std::atomic<uint64_t> quarantined_count{0};
  std::atomic<uint64_t> quarantined_bytes_ever{0};
  std::atomic<uint64_t> quarantined_count_ever{0};

  // Committed bytes held by empty spans; at most committed >> shift of them
  // are kept.
  uint64_t empty_dirty_bytes = 0;
  uint8_t dirty_limit_shift = 3;

  // Where the next span goes in the current super page.
  uintptr_t next_super_page_hint = 0;
  uintptr_t next_partition_page = 0;
  uintptr_t partition_page_end = 0;
  corvel::SuperPageHeader* first_super_page = nullptr;
  corvel::SuperPageHeader* last_super_page = nullptr;
  // Live direct mappings, newest first.
  corvel::LargeMapping* large_mappings = nullptr;

  // The spans that became empty last keep their pages: the ring holds the
  // newest 16 (of 128 slots); a span pushed out is decommitted when it is
  // still empty.
  corvel::SlotSpan* empty_ring[kEmptyRingSlots] = {};
  int16_t ring_index = 0;
  int16_t ring_length = kEmptyRingLength;
};

// The malloc root, created on first use (`GetMallocRoot`).
CorvelRoot* GetMallocRoot();

// Allocation and free on the malloc root for code that calls the allocator
// directly (`MallocRootAlloc`, `MallocRootFree`).
void* MallocRootAlloc(size_t size);
void MallocRootFree(void* pointer);

// Aligned allocation on the malloc root (`CorvelAlignedAlloc`).
void* CorvelAlignedAlloc(size_t alignment, size_t size);

namespace corvel {

// The heap scanner's entry points for roots in quarantine mode 2. The
// allocator cannot depend on the scanner, so the scanner fills these in
// before it switches a root to mode 2; they stay null otherwise.
struct QuarantineHooks {
  // On entry to every allocation and free (joins a cycle that asks for it).
  void (*on_entry)() = nullptr;
  // After a slot was taken: marks it allocated.
  void (*on_alloc)(uintptr_t slot) = nullptr;
  // Quarantines a freed slot; false when it is to be freed normally.
  bool (*on_free)(CorvelRoot* root, SlotSpan* span, uintptr_t slot) = nullptr;
  // A super page was reserved and its state bitmap committed.
  void (*on_super_page)(CorvelRoot* root, uintptr_t super_page) = nullptr;
};
extern constinit QuarantineHooks g_quarantine_hooks;

// Ends the process as out of memory after placing the root's address space,
// allocated and committed bytes and `size` on the stack (`RootOutOfMemory`).
[[noreturn]] void RootOutOfMemory(const CorvelRoot* root, size_t size);

}  // namespace corvel

}  // namespace base

#endif  // BASE_ALLOCATOR_CORVEL_CORVEL_ROOT_H_
