#include "base/allocator/corvel/slot_ref_count.h"

#include <atomic>
#include <cstring>

#include "base/allocator/corvel/address_pool.h"
#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/crash_sites.h"
#include "base/allocator/corvel/size_bucket.h"
#include "base/allocator/corvel/slot_span.h"
#include "base/immediate_crash.h"

namespace base::corvel {
namespace {

std::atomic_ref<uint32_t> CountOf(uintptr_t slot) { return std::atomic_ref(*RefCountWord(slot)); }

// The usable bytes of a slot: what the caller may touch.
size_t UsableSize(const SlotSpan* span, const CorvelRoot* root) {
  return span->UsedSize() - root->extras_size;
}

}  // namespace

uint32_t* RefCountWord(uintptr_t slot) {
  if (slot & (kSystemPageSize - 1)) return reinterpret_cast<uint32_t*>(slot - sizeof(uint32_t));
  const uintptr_t table = (slot & kSuperPageBaseMask) + kRefCountSideTableOffset;
  const size_t page = (slot >> kSystemPageShift) & (kSuperPageSize / kSystemPageSize - 1);
  return reinterpret_cast<uint32_t*>(table + kRefCountSideTableCell * page);
}

uintptr_t GuardedSlotStart(uintptr_t address) {
  const uint16_t entry =
      g_pool_offset_table[kGuardedPoolHandle - 1]
                         [(address - g_pool_locations.base[kGuardedPoolHandle - 1]) /
                          kSuperPageSize];
  if (entry == kOffsetNormalBuckets) {
    const SlotSpan* span = SlotSpan::FromAddress(address);
    const uintptr_t start = span->SpanStart();
    const uint64_t index =
        ((address - start) * span->bucket->reciprocal) >> SizeBucket::kReciprocalShift;
    return start + index * span->bucket->slot_size;
  }
  // A large mapping: partition page 1 of the reservation is the slot's page,
  // or points forward to it when the slot was aligned further on.
  const uintptr_t reservation = (address & kSuperPageBaseMask) - uintptr_t{entry} * kSuperPageSize;
  const uint8_t back_link = BackLinkByte(MetadataEntryAddress(reservation + kPartitionPageSize));
  return reservation + kPartitionPageSize * (1 + (back_link & kBackLinkDistanceMask));
}

void AcquireSlotRef(uintptr_t address) {
  const uint32_t old = CountOf(GuardedSlotStart(address)).fetch_add(kRefCountOne);
  if ((old & kRefCountReferencesMask) == kRefCountReferencesMask) ImmediateCrash();
}

void ReleaseSlotRef(uintptr_t address) {
  const uintptr_t slot = GuardedSlotStart(address);
  const uint32_t now = CountOf(slot).fetch_sub(kRefCountOne) - kRefCountOne;
  if (now & kRefCountValueMask) return;
  // The slot was freed while referenced and this was its last reference.
  SlotSpan* const span = SlotSpan::FromAddress(slot);
  CorvelRoot* const root = span->root();
  root->quarantined_bytes.fetch_sub(span->bucket->slot_size, std::memory_order_relaxed);
  root->quarantined_count.fetch_sub(1, std::memory_order_relaxed);
  root->ReleaseSlot(span, slot);
}

bool CheckSlotPointerOffset(uintptr_t address, ptrdiff_t offset) {
  const uintptr_t slot = GuardedSlotStart(address);
  const SlotSpan* span = SlotSpan::FromAddress(slot);
  const CorvelRoot* root = span->root();
  const uintptr_t target = address + offset;
  const uintptr_t first = slot + root->extras_offset;
  return target >= first && target <= first + UsableSize(span, root);
}

bool IsSlotAllocated(uintptr_t address) {
  return CountOf(GuardedSlotStart(address)).load(std::memory_order_relaxed) & kRefCountAllocatedBit;
}

bool RefCountAllowsFree(CorvelRoot* root, SlotSpan* span, uintptr_t slot, void* pointer) {
  // An empty span holds no allocated or referenced slot, so this is a double
  // free; it is told from the span alone because the span may have been
  // decommitted since, count words and slot bytes with it.
  if (span->allocated() == 0) RefCountCrash(0);
  std::atomic_ref<uint32_t> count = CountOf(slot);
  uint32_t old = count.load(std::memory_order_relaxed);
  if ((old & kRefCountValueMask) != kRefCountAllocatedBit && root->zap_when_referenced) {
    std::memset(pointer, kQuarantineZapByte, UsableSize(span, root));
  }
  do {
    if (!(old & kRefCountAllocatedBit)) RefCountCrash(old);
  } while (!count.compare_exchange_weak(old, old & ~kRefCountAllocatedBit));
  if ((old & kRefCountValueMask) == kRefCountAllocatedBit) return true;

  // Still referenced: the slot belongs to nobody until the last reference
  // goes, and the last `ReleaseSlotRef` frees it.
  const uint64_t slot_size = span->bucket->slot_size;
  root->quarantined_bytes.fetch_add(slot_size, std::memory_order_relaxed);
  root->quarantined_count.fetch_add(1, std::memory_order_relaxed);
  root->quarantined_bytes_ever.fetch_add(slot_size, std::memory_order_relaxed);
  root->quarantined_count_ever.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace base::corvel
