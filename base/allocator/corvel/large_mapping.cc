#include "base/allocator/corvel/large_mapping.h"

#include "base/allocator/corvel/address_pool.h"
#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/crash_sites.h"
#include "base/allocator/corvel/page_allocator.h"
#include "base/allocator/corvel/slot_ref_count.h"
#include "base/check.h"

namespace base::corvel {
namespace {

// A mapping reserves one partition page beyond its slot and the pages
// before it.
constexpr size_t kMappingOverhead = kPartitionPageSize;

// A mapping's reservation could not be committed: gives the reservation back
// so that the root is as it was. Lock not held.
void GiveBackReservation(CorvelRoot* root, uintptr_t reservation, size_t length) {
  SetDirectMapOffsets(reservation, length, /*clear=*/true);
  AddressPool::Free(root->pool_handle(), reservation, length);
  root->direct_mapped_bytes.fetch_sub(length, std::memory_order_relaxed);
}

// Commits with one retry after all empty spans were decommitted; the lock is
// not held, and is taken only around the decommit.
bool CommitWithRetry(CorvelRoot* root, uintptr_t address, size_t length) {
  root->syscall_count.fetch_add(1, std::memory_order_relaxed);
  if (TryCommitPages(address, length, kReadWrite)) return true;
  {
    AllocatorLockGuard guard(root->lock);
    root->DecommitAllEmptySpans();
  }
  root->syscall_count.fetch_add(1, std::memory_order_relaxed);
  return TryCommitPages(address, length, kReadWrite);
}

}  // namespace

uintptr_t AllocateLargeMapping(CorvelRoot* root, unsigned flags, size_t size, size_t alignment,
                               bool* is_zeroed) {
  if (flags & CorvelRoot::kAllocFastPathOrReturnNull) return 0;
  const bool return_null = flags & CorvelRoot::kAllocReturnNull;
  if (size > kMaxDirectMapped) {
    if (return_null) return 0;
    root->lock.Release();
    AllocationTooLargeCrash(size);
  }
  const size_t slot_size = RoundUp(size, kSystemPageSize);
  const size_t reservation_size = RoundUp(size + alignment + kMappingOverhead, kSuperPageSize);

  uintptr_t slot;
  SlotSpan* span;
  {
    // Reservation and commits are system calls: not under the lock.
    AllocatorLockUnguard unlocked(root->lock);
    const uintptr_t reservation = AddressPool::Reserve(root->pool_handle(), 0, reservation_size);
    if (!reservation) {
      if (return_null) return 0;
      RootOutOfMemory(root, reservation_size);
    }
    root->direct_mapped_bytes.fetch_add(reservation_size, std::memory_order_relaxed);
    SetDirectMapOffsets(reservation, reservation_size, /*clear=*/false);

    const uintptr_t metadata = reservation + kMetadataOffset;
    slot = reservation + alignment;
    // Counted slots keep the count of the mapping's slot in the side table.
    const bool side_table = root->pool_handle() == kGuardedPoolHandle;
    if (!CommitWithRetry(root, metadata, kSystemPageSize) ||
        (side_table &&
         !CommitWithRetry(root, reservation + kRefCountSideTableOffset, kSystemPageSize)) ||
        !CommitWithRetry(root, slot, slot_size)) {
      if (!return_null) RootOutOfMemory(root, slot_size);
      GiveBackReservation(root, reservation, reservation_size);
      return 0;
    }
    *reinterpret_cast<CorvelRoot**>(metadata) = root;

    // The slot's entry; partition page 1 points forward to it when the slot
    // was placed further on for alignment.
    const uintptr_t entry = MetadataEntryAddress(slot);
    const uintptr_t first_entry = MetadataEntryAddress(reservation + kPartitionPageSize);
    if (entry != first_entry) {
      uint8_t& back_link = BackLinkByte(first_entry);
      CHECK(!(back_link & kBackLinkInSpan));
      back_link =
          static_cast<uint8_t>(kBackLinkSkipped | (entry - first_entry) / kMetadataEntrySize);
    }
    BackLinkByte(entry) |= kBackLinkInSpan;
    uint8_t& second = BackLinkByte(entry + kMetadataEntrySize);
    second = static_cast<uint8_t>((second & (kBackLinkInSpan | kBackLinkSkipped)) | 1);

    span = reinterpret_cast<SlotSpan*>(entry);
    SizeBucket* bucket = LargeMapping::BucketOf(span);
    bucket->InitForLargeMapping(static_cast<uint32_t>(slot_size));
    span->Init(bucket);
    root->AddCommittedBytes(slot_size);
    *reinterpret_cast<SlotWord*>(slot) = 0;
    span->free_list_head = slot;

    LargeMapping* mapping = LargeMapping::FromSpan(span);
    mapping->next = nullptr;
    mapping->prev = nullptr;
    mapping->bucket = bucket;
    mapping->reservation_size = reservation_size;
    mapping->padding = alignment - kPartitionPageSize;
  }

  LargeMapping* mapping = LargeMapping::FromSpan(span);
  mapping->next = root->large_mappings;
  if (mapping->next) mapping->next->prev = mapping;
  root->large_mappings = mapping;
  *is_zeroed = true;
  // The span belongs to the mapping's own bucket, never to the sentinel.
  return span->bucket->AllocFromSpan(span, root, size);
}

void ReleaseLargeMapping(CorvelRoot* root, SlotSpan* span) {
  LargeMapping* mapping = LargeMapping::FromSpan(span);
  if (mapping->prev) {
    mapping->prev->next = mapping->next;
  } else {
    root->large_mappings = mapping->next;
  }
  if (mapping->next) mapping->next->prev = mapping->prev;

  // Everything needed is read now: the release decommits the metadata page.
  const uintptr_t reservation = reinterpret_cast<uintptr_t>(span) & kSuperPageBaseMask;
  const size_t reservation_size = mapping->reservation_size;
  root->committed_bytes.fetch_sub(span->bucket->slot_size, std::memory_order_relaxed);
  root->direct_mapped_bytes.fetch_sub(reservation_size, std::memory_order_relaxed);

  AllocatorLockUnguard unlocked(root->lock);
  root->syscall_count.fetch_add(1, std::memory_order_relaxed);
  SetDirectMapOffsets(reservation, reservation_size, /*clear=*/true);
  AddressPool::Free(root->pool_handle(), reservation, reservation_size);
}

}  // namespace base::corvel

namespace base {

using corvel::LargeMapping;
using corvel::SlotSpan;

bool CorvelRoot::TryResizeLargeMapping(SlotSpan* span, size_t size) {
  const LargeMapping* mapping = LargeMapping::FromSpan(span);
  const size_t request = size + extras_size;
  // A reservation more than a quarter too big would waste address space:
  // such a resize moves instead.
  const size_t needed =
      corvel::RoundUp(request + 2 * corvel::kPartitionPageSize, corvel::kSuperPageSize);
  if (needed > mapping->reservation_size || 5 * needed < 4 * mapping->reservation_size) {
    return false;
  }
  const size_t new_slot_size = corvel::RoundUp(request, corvel::kSystemPageSize);
  // A size that fits a bucket belongs in one.
  if (new_slot_size <= corvel::kMaxBucketed) return false;
  const size_t old_slot_size = span->bucket->slot_size;
  const uintptr_t slot = span->SpanStart();
  if (new_slot_size < old_slot_size) {
    syscall_count.fetch_add(1, std::memory_order_relaxed);
    corvel::DecommitPages(slot + new_slot_size, old_slot_size - new_slot_size);
    committed_bytes.fetch_sub(old_slot_size - new_slot_size, std::memory_order_relaxed);
  } else if (new_slot_size > old_slot_size) {
    if (new_slot_size >
        mapping->reservation_size - mapping->padding - 2 * corvel::kPartitionPageSize) {
      return false;
    }
    CommitSpanPages(slot + old_slot_size, new_slot_size - old_slot_size);
  }
  span->set_raw_size(request);
  span->bucket->set_slot_size(static_cast<uint32_t>(new_slot_size));
  allocated_bytes -= old_slot_size;
  AddAllocatedBytes(new_slot_size);
  return true;
}

}  // namespace base
