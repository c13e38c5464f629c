/*
 * Picks how many system pages a slot span of each size takes, and runs the bucket side of the
 * allocation slow path. For alignments up to a partition page, AllocUncommon tries the active list
 * through PickActiveSpan, then a span revived by TakeEmptySpan, then a span carved by NewSlotSpan.
 * It hands whichever span it gets to AllocFromSpan, which makes that span the active head and pops
 * or provisions a slot. The three list heads and the full count kept in `packed` are shared with
 * SlotSpan::ReleaseSlowPath, which moves spans back onto these lists as their slots are freed.
 */
#include "base/allocator/corvel/size_bucket.h"

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/crash_sites.h"
#include "base/allocator/corvel/large_mapping.h"
#include "base/check.h"

namespace base::corvel {
namespace {

constexpr uint32_t kMinPagesPerSpan = 3;
constexpr uint32_t kMaxPagesPerSmallSpan = 16;
// What a system page left unused at the end of a span's last partition page
// is taken to cost, against the bytes wasted at the end of the slots.
constexpr uint32_t kUnusedPagePenalty = 8;

// The span size in system pages that wastes the least of its memory.
uint32_t PagesPerSpan(uint32_t slot_size) {
  // Slots above kMaxSlotSizeWithoutRawSize fill a span alone, so the span is just the slot's whole
  // system pages. The 1 MiB check keeps that page count within the 8 bits `packed` gives it when
  // pages are 4 KiB.
  if (slot_size > kMaxSlotSizeWithoutRawSize) {
    CHECK(slot_size < kMiB);
    return slot_size / kSystemPageSize;
  }
  uint32_t best_pages = 0;
  // Any candidate below 2.0 replaces this start value. Because the comparison is strict, a tie
  // keeps the smaller page count.
  double best_ratio = 2.0;
  for (uint32_t pages = kMinPagesPerSpan; pages <= kMaxPagesPerSmallSpan; ++pages) {
    const uint32_t bytes = pages * kSystemPageSize;
    // Waste is the tail no whole slot fits in, plus a penalty for each system page left unused in
    // the last partition page. With 64-byte slots there is never a tail, so only the penalty
    // differs: the first page count that is a whole number of partition pages wins with zero
    // waste.
    uint32_t waste = bytes % slot_size;
    if (pages % kSystemPagesPerPartitionPage) {
      waste += (kSystemPagesPerPartitionPage - pages % kSystemPagesPerPartitionPage) *
               kUnusedPagePenalty;
    }
    const double ratio = static_cast<double>(waste) / bytes;
    if (ratio < best_ratio) {
      best_ratio = ratio;
      best_pages = pages;
    }
  }
  return best_pages;
}

}  // namespace

void SizeBucket::set_slot_size(uint32_t size) {
  slot_size = size;
  // With a 64-byte slot, (2^42 - 1) / 64 rounds down to 2^36 - 1, so the reciprocal is 2^36 and
  // (offset * 2^36) >> 42 is exactly offset / 64. The division here means a size of 0 must never
  // reach this setter.
  reciprocal = ((uint64_t{1} << kReciprocalShift) - 1) / size + 1;
}

void SizeBucket::Init(uint32_t size) {
  set_slot_size(size);
  active_head = SentinelSlotSpan();
  empty_head = nullptr;
  decommitted_head = nullptr;
  // Writing the page count straight into `packed` also clears the full count in bits 8 to 31.
  packed = PagesPerSpan(size);
  CHECK(slots_per_span() <= kMaxSlotsPerSpan);
}

void SizeBucket::InitSentinel() {
  active_head = SentinelSlotSpan();
  empty_head = nullptr;
  decommitted_head = nullptr;
  // The size is set directly, not through set_slot_size, whose division a zero size would break. A
  // page count of 0 makes is_direct_mapped true.
  slot_size = 0;
  packed = 0;
  reciprocal = 0;
}

void SizeBucket::InitForLargeMapping(uint32_t size) {
  set_slot_size(size);
  active_head = SentinelSlotSpan();
  empty_head = nullptr;
  decommitted_head = nullptr;
  packed = 0;
}

void SizeBucket::InitUnused() {
  // A size of 1 rather than 0 keeps set_slot_size's division defined. AllocUncommon turns the null
  // active head into the sentinel if this bucket is ever reached.
  set_slot_size(1);
  active_head = nullptr;
  empty_head = nullptr;
  decommitted_head = nullptr;
  packed = 0;
}

void SizeBucket::IncrementFullCount() {
  // The full count has 24 bits; this check stops an increment from carrying past bit 31.
  CHECK(full_count() < kMaxFullCount);
  packed += 1u << kFullCountShift;
}

void SizeBucket::DecrementFullCount() {
  CHECK(full_count() > 0);
  packed -= 1u << kFullCountShift;
}

bool SizeBucket::PickActiveSpan() {
  // Spans with unprovisioned slots but no free list wait in a side chain, in
  // list order, behind the first span that has a free list.
  SlotSpan* side_head = nullptr;
  SlotSpan** side_tail = &side_head;
  SlotSpan* span = active_head;
  while (span && span != SentinelSlotSpan()) {
    SlotSpan* const next = span->next;
    // A span with no allocated slot leaves the active list. It goes to the empty list if it still
    // has a free list, otherwise to the decommitted list.
    if (span->allocated() == 0) {
      SlotSpan*& list = span->free_list_head ? empty_head : decommitted_head;
      span->next = list;
      list = span;
    } else if (span->free_list_head) {
      *side_tail = next;
      // The side chain is first linked to the unvisited rest of the list and then put behind this
      // span. For active list A, B, C, where A has only unprovisioned slots and B has a free list,
      // the new order is B, A, C, and C is never examined.
      span->next = side_head;
      active_head = span;
      return true;
    } else if (span->unprovisioned() == 0) {
      span->state |= SlotSpan::kFullBit;
      IncrementFullCount();
    } else {
      *side_tail = span;
      side_tail = &span->next;
    }
    span = next;
  }
  *side_tail = nullptr;
  // When no span had a free list, the side chain, still in list order, becomes the whole list.
  active_head = side_head ? side_head : SentinelSlotSpan();
  return side_head != nullptr;
}

SlotSpan* SizeBucket::TakeEmptySpan(CorvelRoot* root, unsigned flags, bool* is_zeroed) {
  // Spans here whose free list was cleared by DecommitIfEmpty are moved to the decommitted list
  // during the search.
  while (SlotSpan* span = empty_head) {
    empty_head = span->next;
    if (span->free_list_head) {
      span->next = nullptr;
      ++SuperPageHeader::FromAddress(reinterpret_cast<uintptr_t>(span))->span_count;
      // The revived span's committed pages stop counting as empty dirty bytes.
      root->empty_dirty_bytes -= span->DirtyBytes();
      return span;
    }
    span->next = decommitted_head;
    decommitted_head = span;
  }
  // The fast path never revives a decommitted span and reports failure instead.
  if (!decommitted_head || (flags & CorvelRoot::kAllocFastPathOrReturnNull)) return nullptr;
  SlotSpan* span = decommitted_head;
  decommitted_head = span->next;
  span->next = nullptr;
  // Marking every slot unprovisioned makes AllocFromSpan commit pages again as it goes, which is
  // why the slot is reported zeroed.
  span->set_unprovisioned(static_cast<uint32_t>(slots_per_span()));
  ++SuperPageHeader::FromAddress(reinterpret_cast<uintptr_t>(span))->span_count;
  *is_zeroed = true;
  return span;
}

SlotSpan* SizeBucket::NewSlotSpan(CorvelRoot* root, unsigned flags, size_t alignment) {
  const size_t bytes = span_bytes();
  uintptr_t start = RoundUp(root->next_partition_page, alignment);
  // The bump pointer is rounded first. If the span then overruns the current super page, a new one
  // is reserved and the rounding is redone from its start.
  if (start + bytes > root->partition_page_end) {
    if (!root->ReserveSuperPage(flags, slot_size, bytes)) return nullptr;
    start = RoundUp(root->next_partition_page, alignment);
    // Spans are at most 960 KiB and alignments at most 1 MiB, so one always
    // fits a fresh super page.
    CHECK(start + bytes <= root->partition_page_end);
  }
  // Partition pages passed over by the rounding get the skipped bit in their back-link bytes.
  for (uintptr_t skipped = root->next_partition_page; skipped < start;
       skipped += kPartitionPageSize) {
    BackLinkByte(MetadataEntryAddress(skipped)) |= kBackLinkSkipped;
  }
  root->next_partition_page = start + bytes;

  auto* span = reinterpret_cast<SlotSpan*>(MetadataEntryAddress(start));
  span->Init(this);
  span->set_unprovisioned(static_cast<uint32_t>(slots_per_span()));
  ++SuperPageHeader::FromAddress(start)->span_count;
  for (size_t i = 0; i < bytes / kPartitionPageSize; ++i) {
    uint8_t& back_link = BackLinkByte(MetadataEntryAddress(start + i * kPartitionPageSize));
    // Each partition page of the span records its index within the span beside the in-span bit,
    // keeping any skipped bit. A span of three partition pages writes indices 0, 1 and 2.
    back_link = static_cast<uint8_t>((back_link & kBackLinkSkipped) | kBackLinkInSpan | i);
  }
  return span;
}

uintptr_t SizeBucket::AllocUncommon(CorvelRoot* root, unsigned flags, size_t size, size_t alignment,
                                    bool* is_zeroed) {
  *is_zeroed = false;
  // A bucket with a page count of 0 serves only large mappings.
  if (is_direct_mapped()) return AllocateLargeMapping(root, flags, size, alignment, is_zeroed);

  SlotSpan* span = nullptr;
  // Larger alignments bypass the lists, because only a new span can be placed at the requested
  // alignment.
  if (alignment <= kPartitionPageSize) {
    if (active_head == nullptr) active_head = SentinelSlotSpan();
    if (active_head != SentinelSlotSpan() && PickActiveSpan()) span = active_head;
    if (!span) span = TakeEmptySpan(root, flags, is_zeroed);
  }
  if (!span) {
    // On the fast path no super page is reserved; 0 is returned instead.
    if (flags & CorvelRoot::kAllocFastPathOrReturnNull) return 0;
    span = NewSlotSpan(root, flags, alignment);
    if (!span) return 0;
    *is_zeroed = true;
  }
  return AllocFromSpan(span, root, size);
}

uintptr_t SizeBucket::AllocFromSpan(SlotSpan* span, CorvelRoot* root, size_t size) {
  if (active_head != span) {
    // An aligned span may join a list that still has active spans: it goes
    // in front of them rather than over them.
    span->next = active_head == SentinelSlotSpan() ? nullptr : active_head;
    active_head = span;
  }
  // Spans of raw-size slots record the caller's requested size on each allocation.
  if (span->has_raw_size()) span->set_raw_size(size);
  if (span->free_list_head) {
    // The popped slot's first word held its encoded free-list link, so it is cleared before the
    // slot is returned.
    const uintptr_t slot = span->PopFreeSlot(slot_size);
    *reinterpret_cast<SlotWord*>(slot) = 0;
    return slot;
  }

  // Provision: commit the pages of the next slot and thread the whole slots
  // that fit in them.
  CHECK(span->unprovisioned() > 0);
  const size_t provisioned = slots_per_span() - span->unprovisioned();
  const uintptr_t next_slot = span->SpanStart() + provisioned * slot_size;
  // With 4 KiB pages, 1000-byte slots and 4 slots already provisioned, next_slot is start + 4000.
  // Pages from start + 4096 to start + 8192 are committed, and (8192 - 4000) / 1000 gives 4 slots,
  // the first of them partly on a page that was already committed.
  const uintptr_t commit_start = RoundUp(next_slot, kSystemPageSize);
  const uintptr_t commit_end = RoundUp(next_slot + slot_size, kSystemPageSize);
  if (commit_end > commit_start) root->CommitSpanPages(commit_start, commit_end - commit_start);
  size_t count = (commit_end - next_slot) / slot_size;
  // The clamp stops the last committed page from threading slots past the span's end.
  if (count > span->unprovisioned()) count = span->unprovisioned();
  span->set_unprovisioned(span->unprovisioned() - static_cast<uint32_t>(count));
  span->set_allocated(span->allocated() + 1);

  uintptr_t head = 0;
  // Slot 0 goes to the caller, so only slots 1 to count - 1 are threaded. They are linked
  // backwards so the list runs in ascending address order, and a count of 1 leaves the list empty.
  for (size_t i = count - 1; i >= 1; --i) {
    const uintptr_t slot = next_slot + i * slot_size;
    *reinterpret_cast<SlotWord*>(slot) = EncodeFreeListLink(head);
    head = slot;
  }
  span->free_list_head = head;
  // This bit records that the list just built is in address order; DecommitIfEmpty clears it.
  span->state |= SlotSpan::kAddressOrderBit;
  return next_slot;
}

}  // namespace base::corvel
