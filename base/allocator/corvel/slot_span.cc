/*
 * Keeps per-span bookkeeping: popping a free slot after checking where its decoded link points,
 * and measuring a span's committed bytes. It also holds the release slow path, which moves a span
 * from full back onto its bucket's active list and, once the span is empty, into the root's ring
 * of recently emptied spans. A span pushed out of that ring is decommitted by DecommitIfEmpty,
 * which clears its free list so SizeBucket::TakeEmptySpan then treats it as decommitted.
 */
#include "base/allocator/corvel/slot_span.h"

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/crash_sites.h"
#include "base/allocator/corvel/large_mapping.h"
#include "base/allocator/corvel/page_allocator.h"
#include "base/allocator/corvel/size_bucket.h"

namespace base::corvel {

// This all-zero span is compared by address to mark an active list with no usable span.
constinit const SlotSpan kSentinelSlotSpan = {};

size_t SlotSpan::UsedSize() const { return has_raw_size() ? raw_size() : bucket->slot_size; }

void SlotSpan::Init(SizeBucket* new_bucket) {
  free_list_head = 0;
  next = nullptr;
  bucket = new_bucket;
  // Slots above kMaxSlotSizeWithoutRawSize record the requested size, and UsedSize then returns
  // it.
  state = new_bucket->slot_size > kMaxSlotSizeWithoutRawSize ? kRawSizeBit : 0;
  ring_position = 0;
}

uintptr_t SlotSpan::PopFreeSlot(size_t slot_size) {
  const uintptr_t slot = free_list_head;
  const uint64_t link = *reinterpret_cast<const SlotWord*>(slot);
  const uintptr_t next_slot = DecodeFreeListLink(link);
  // A link must stay in the slot's super page and out of its metadata
  // partition page; anything else was written over after the free.
  if (next_slot && (((next_slot ^ slot) & kSuperPageBaseMask) != 0 ||
                    (next_slot & kSuperPageOffsetMask) < kPartitionPageSize)) {
    FreeListCorruptionCrash(link, slot_size);
  }
  free_list_head = next_slot;
  set_allocated(allocated() + 1);
  return slot;
}

size_t SlotSpan::DirtyBytes() const {
  const size_t provisioned = bucket->slots_per_span() - unprovisioned();
  // For example, 100 provisioned 48-byte slots take 4800 bytes, which count as 8192 committed
  // bytes with 4 KiB pages.
  return RoundUp(provisioned * bucket->slot_size, kSystemPageSize);
}

void SlotSpan::ReleaseSlowPath(CorvelRoot* root) {
  SizeBucket* const owner = bucket;
  if (is_full()) {
    state &= ~kFullBit;
    SlotSpan* const head = owner->active_head;
    // A span that was full has a free slot again, so it re-enters the active list at the head.
    next = head == SentinelSlotSpan() ? nullptr : head;
    owner->active_head = this;
    owner->DecrementFullCount();
  }
  if (allocated() > 0) return;

  if (owner->is_direct_mapped()) {
    ReleaseLargeMapping(root, this);
    return;
  }
  // PickActiveSpan replaces the emptied head and itself moves this span to the empty list.
  if (owner->active_head == this) owner->PickActiveSpan();
  if (has_raw_size()) set_raw_size(0);

  root->empty_dirty_bytes += DirtyBytes();
  --SuperPageHeader::FromAddress(reinterpret_cast<uintptr_t>(this))->span_count;

  // Keep the newest empty spans committed: they are likely to be wanted
  // again soon. The one pushed out of the ring gives its pages back.
  if (ring_position & 1) root->empty_ring[ring_position >> 1] = nullptr;
  SlotSpan*& ring_slot = root->empty_ring[root->ring_index];
  if (SlotSpan* pushed_out = ring_slot) pushed_out->DecommitIfEmpty(root);
  ring_slot = this;
  ring_position = static_cast<uint8_t>(root->ring_index * 2 + 1);
  root->ring_index = static_cast<int16_t>((root->ring_index + 1) % root->ring_length);

  const uint64_t limit =
      root->committed_bytes.load(std::memory_order_relaxed) >> root->dirty_limit_shift;
  // When empty dirty bytes exceed committed bytes shifted right by dirty_limit_shift, the smaller
  // of that limit and half the empty dirty bytes goes to DecommitEmptySpans.
  if (root->empty_dirty_bytes > limit) {
    const uint64_t half = root->empty_dirty_bytes / 2;
    root->DecommitEmptySpans(limit < half ? limit : half);
  }
}

void SlotSpan::DecommitIfEmpty(CorvelRoot* root) {
  ring_position = 0;
  // A span reused since it entered the ring, or one already without a free list, is left as it is.
  if (allocated() != 0 || !free_list_head) return;
  const size_t dirty = DirtyBytes();
  root->empty_dirty_bytes -= dirty;
  root->syscall_count.fetch_add(1, std::memory_order_relaxed);
  DecommitPages(SpanStart(), dirty);
  root->committed_bytes.fetch_sub(dirty, std::memory_order_relaxed);
  // Clearing the free list and the unprovisioned count marks the span as decommitted for
  // TakeEmptySpan and PickActiveSpan.
  free_list_head = 0;
  set_unprovisioned(0);
  state &= ~kAddressOrderBit;
}

}  // namespace base::corvel
