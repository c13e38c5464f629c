// Super pages and slot spans: the metadata through which any slot address
// finds its span, bucket and root.
//
// A super page of normal buckets is laid out as
//   [0, 4 KiB)       guard, never committed
//   [4 KiB, 8 KiB)   metadata page: 128 entries of 32 bytes, one per
//                    partition page; entry 0 is the `SuperPageHeader`
//   [8 KiB, 12 KiB)  reference-count side table (guarded pool only)
//   [12 KiB, 16 KiB) guard
//   [16 KiB, 48 KiB) the scanner's state bitmap, when the root's quarantine
//                    mode is not 0
//   ...              slot spans, up to 2 MiB - 16 KiB
//   last 16 KiB      never used.
// Byte 30 of every entry is its page's back-link byte: bits 0 to 5 count the
// partition pages back to the first page of the span the page belongs to,
// bit 6 says it belongs to one, bit 7 marks a page skipped to align a span.
// So from any slot address p:
//   entry = super page + 4 KiB + 32 * ((p >> 14) & 127)
//   span  = entry - 32 * (back-link & 63)
//   root  = first word of the metadata page.
// A direct mapping uses the same layout for its first 2 MiB (see
// large_mapping.h), so the same walk finds its span from the slot's start.

#ifndef BASE_ALLOCATOR_CORVEL_SLOT_SPAN_H_
#define BASE_ALLOCATOR_CORVEL_SLOT_SPAN_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/corvel_constants.h"

namespace base {
struct CorvelRoot;
}  // namespace base

namespace base::corvel {

struct SizeBucket;

inline constexpr size_t kMetadataOffset = kSystemPageSize;
inline constexpr size_t kMetadataEntrySize = 32;
inline constexpr size_t kBackLinkByteOffset = 30;
inline constexpr uint8_t kBackLinkDistanceMask = 0x3F;
inline constexpr uint8_t kBackLinkInSpan = 0x40;
inline constexpr uint8_t kBackLinkSkipped = 0x80;

// A word of slot memory, which the caller may have written as any type.
using SlotWord = uint64_t __attribute__((may_alias));

// Free-list links are stored byte-swapped, so that a use after free that
// writes a small integer or a pointer into the slot's first word does not
// leave a plausible link behind. 0 stays 0.
inline uint64_t EncodeFreeListLink(uintptr_t address) { return __builtin_bswap64(address); }
inline uintptr_t DecodeFreeListLink(uint64_t link) { return __builtin_bswap64(link); }

inline uintptr_t MetadataEntryAddress(uintptr_t address) {
  return (address & kSuperPageBaseMask) + kMetadataOffset +
         kMetadataEntrySize *
             ((address >> kPartitionPageShift) & (kPartitionPagesPerSuperPage - 1));
}

inline uint8_t& BackLinkByte(uintptr_t entry) {
  return *reinterpret_cast<uint8_t*>(entry + kBackLinkByteOffset);
}

// Entry 0 of a super page of normal buckets (`SuperPageHeader`).
struct SuperPageHeader {
  CorvelRoot* root;
  SuperPageHeader* next;
  // Super pages in this run: each super page is linked on its own.
  uint16_t super_page_count;
  // Slot spans of this super page in use.
  uint16_t span_count;
  uint8_t unused[10];
  uint8_t back_link;
  uint8_t unused_tail;

  static SuperPageHeader* FromAddress(uintptr_t address) {
    return reinterpret_cast<SuperPageHeader*>((address & kSuperPageBaseMask) + kMetadataOffset);
  }
};
static_assert(sizeof(SuperPageHeader) == kMetadataEntrySize);

// One slot span (`SlotSpan`), kept in the entry of its first partition page.
//
// States: fresh (every slot unprovisioned) -> active (on the bucket's active
// list) -> full (bit 0; on no list, counted in the bucket) -> active after a
// free -> empty (no allocated slot; in the empty-span ring, on the empty list
// from the next walk) -> decommitted (pages given back, free list 0,
// unprovisioned 0) -> revived with every slot unprovisioned.
// Invariant: while the free list is empty, every provisioned slot is
// allocated, so the next slot to provision follows the provisioned ones.
struct SlotSpan {
  static constexpr uint32_t kFullBit = 1u << 0;
  static constexpr int kAllocatedShift = 1;
  static constexpr int kUnprovisionedShift = 14;
  static constexpr uint32_t kCountMask = 0x1FFF;
  static constexpr uint32_t kRawSizeBit = 1u << 27;
  static constexpr uint32_t kAddressOrderBit = 1u << 28;

  // The first free slot, stored plain; 0 when none.
  uintptr_t free_list_head;
  // The next span of whatever bucket list holds this one.
  SlotSpan* next;
  SizeBucket* bucket;
  uint32_t state;
  // 2 * ring index + 1 while the span sits in the root's empty-span ring.
  uint8_t ring_position;
  uint8_t unused;
  uint8_t back_link;
  uint8_t unused_tail;

  // The span of a slot address (any address inside a bucket span; for a
  // direct mapping, its slot's start).
  static SlotSpan* FromAddress(uintptr_t address) {
    const uintptr_t entry = MetadataEntryAddress(address);
    return reinterpret_cast<SlotSpan*>(entry - kMetadataEntrySize *
                                                   (BackLinkByte(entry) & kBackLinkDistanceMask));
  }

  // The root owning the span's super page or mapping.
  CorvelRoot* root() const {
    return *reinterpret_cast<CorvelRoot* const*>(
        (reinterpret_cast<uintptr_t>(this) & kSuperPageBaseMask) + kMetadataOffset);
  }

  // The address of the span's first slot.
  uintptr_t SpanStart() const {
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    const uintptr_t super_page = self & kSuperPageBaseMask;
    const size_t index = (self - super_page - kMetadataOffset) / kMetadataEntrySize;
    return super_page + index * kPartitionPageSize;
  }

  bool is_full() const { return state & kFullBit; }
  uint32_t allocated() const { return (state >> kAllocatedShift) & kCountMask; }
  uint32_t unprovisioned() const { return (state >> kUnprovisionedShift) & kCountMask; }
  bool has_raw_size() const { return state & kRawSizeBit; }

  void set_allocated(uint32_t count) {
    state = (state & ~(kCountMask << kAllocatedShift)) | (count << kAllocatedShift);
  }
  void set_unprovisioned(uint32_t count) {
    state = (state & ~(kCountMask << kUnprovisionedShift)) | (count << kUnprovisionedShift);
  }

  // The requested size (extras included) of a span that keeps one: stored in
  // the entry of the span's second partition page, which only its back-link
  // byte uses otherwise.
  size_t raw_size() const { return *reinterpret_cast<const size_t*>(this + 1); }
  void set_raw_size(size_t size) { *reinterpret_cast<size_t*>(this + 1) = size; }

  // The slot size, or the raw size when the span keeps one.
  size_t UsedSize() const;

  // Resets the span for `new_bucket`: no free list, no link, no count.
  void Init(SizeBucket* new_bucket);

  // Pops the free list's head, checking that its link stays inside this
  // super page and outside its first partition page; corrupted links end
  // the process. Counts the slot as allocated.
  uintptr_t PopFreeSlot(size_t slot_size);

  // Committed bytes of the span's provisioned slots, whole system pages.
  size_t DirtyBytes() const;

  // With the root lock held, after a free made a full span non-full or
  // emptied the span: relists it, releases a direct mapping, or puts an
  // empty span in the root's empty-span ring.
  void ReleaseSlowPath(CorvelRoot* root);

  // Decommits the span's pages when it is still empty and committed; leaves
  // it on its list (the next walk moves it to the decommitted list).
  void DecommitIfEmpty(CorvelRoot* root);
};
static_assert(sizeof(SlotSpan) == kMetadataEntrySize);

// The span every bucket's active list ends in when it has no active span:
// constant and all zeros, so it has no free slot and cannot be written.
extern const SlotSpan kSentinelSlotSpan;
inline SlotSpan* SentinelSlotSpan() { return const_cast<SlotSpan*>(&kSentinelSlotSpan); }

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_SLOT_SPAN_H_
