/*
 * Exercises per-slot reference counts through test roots created with counts enabled. The tests
 * check where each count word lives and how interior addresses map back to slot starts, for bucket
 * slots and for large mappings. They also check how frees, references and releases move a slot
 * between allocated, quarantined and free. Death tests confirm that double frees and a saturated
 * count trap, including after a purge has decommitted the span.
 */
#include "base/allocator/corvel/slot_ref_count.h"

#include <windows.h>

#include <cstring>

#include "base/allocator/corvel/address_pool.h"
#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/corvel_test_util.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::corvel {
namespace {

using test::Address;
using test::NewTestRoot;
using test::PageState;

// Only the counts and the zap option differ from the default test root; zapping fills quarantined
// slots with kQuarantineZapByte.
CorvelRoot* NewCountingRoot(bool zap = false) {
  RootOptions options;
  options.reference_counts = 1;
  options.zap_when_referenced = zap ? 1 : 0;
  return NewTestRoot(options);
}

// The word is read through the slot start, so any interior pointer works, but the page holding the
// word must be committed.
uint32_t CountOf(const void* pointer) { return *RefCountWord(GuardedSlotStart(Address(pointer))); }

TEST(SlotRefCountTest, CountedRootsUseTheGuardedPoolAndFourBytesOfExtras) {
  CorvelRoot* root = NewCountingRoot();
  EXPECT_EQ(root->extras_size, kRefCountExtrasSize);
  // 48 + 4 bytes take a 64-byte slot, of which 60 are the caller's.
  void* pointer = root->Alloc(0, 48);
  EXPECT_TRUE(IsInGuardedPool(Address(pointer)));
  EXPECT_FALSE(IsInPool(kRegularPoolHandle, Address(pointer)));
  // The next slot's 4-byte count sits in this slot's last 4 bytes, leaving 60 usable bytes while
  // allocated_bytes counts the full 64.
  EXPECT_EQ(CorvelRoot::GetUsableSize(pointer), 60u);
  EXPECT_EQ(root->allocated_bytes, 64u);
  EXPECT_EQ(CountOf(pointer), kRefCountAllocatedBit);
  CorvelRoot::Free(pointer);
  EXPECT_EQ(CountOf(pointer), 0u);
  EXPECT_EQ(root->allocated_bytes, 0u);

  // Roots without counts keep their slots out of the guarded pool.
  void* plain = NewTestRoot()->Alloc(0, 48);
  EXPECT_FALSE(IsInGuardedPool(Address(plain)));
  CorvelRoot::Free(plain);
}

TEST(SlotRefCountTest, CountWordsLieInTheSideTableOrBeforeTheSlot) {
  CorvelRoot* root = NewCountingRoot();
  auto* first = static_cast<char*>(root->Alloc(0, 48));
  auto* second = static_cast<char*>(root->Alloc(0, 48));
  // A new span starts on a partition page: its first slot is page-aligned.
  ASSERT_EQ(Address(first) % kSystemPageSize, 0u);
  ASSERT_EQ(second, first + 64);
  const uintptr_t super_page = Address(first) & kSuperPageBaseMask;
  // A page-aligned slot has no earlier slot's tail to hold its word, so the word is the side-table
  // cell of its system page within the super page, and that table must be committed.
  EXPECT_EQ(Address(RefCountWord(Address(first))),
            super_page + kRefCountSideTableOffset + 8 * ((Address(first) >> 12) & 511));
  EXPECT_EQ(PageState(super_page + kRefCountSideTableOffset), static_cast<DWORD>(MEM_COMMIT));
  // The second slot's word is the first slot's last 4 bytes: 64 - 4 = 60.
  EXPECT_EQ(Address(RefCountWord(Address(second))), Address(first) + 60);

  // The caller's bytes of the first slot end where the second's word begins.
  AcquireSlotRef(Address(second));
  // Filling every usable byte of `first` must leave the second slot's count, allocated plus one
  // reference, intact.
  std::memset(first, 0x11, CorvelRoot::GetUsableSize(first));
  EXPECT_EQ(CountOf(second), kRefCountAllocatedBit + kRefCountOne);
  ReleaseSlotRef(Address(second));
  CorvelRoot::Free(first);
  CorvelRoot::Free(second);
}

TEST(SlotRefCountTest, SlotStartsOfInteriorAddresses) {
  CorvelRoot* root = NewCountingRoot();
  const struct {
    size_t size;
    size_t alignment;
  } kCases[] = {
      {48, 0}, {1000, 0}, {100000, 0}, {2 * kMiB, 0}, {100, 64 * kKiB}, {2 * kMiB, 256 * kKiB},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    // For bucket sizes the filler puts the tested block after another slot, so its slot start is
    // found with a non-zero index.
    void* filler = root->Alloc(0, c.size);
    void* pointer =
        c.alignment ? root->AlignedAlloc(0, c.alignment, c.size) : root->Alloc(0, c.size);
    // Every offset up to the last requested byte must map back to the block's start, along the
    // bucket path and, in the 2 MiB cases, along the large-mapping back link.
    for (size_t offset : {size_t{0}, size_t{1}, c.size / 2, c.size - 1}) {
      EXPECT_EQ(GuardedSlotStart(Address(pointer) + offset), Address(pointer)) << offset;
    }
    EXPECT_EQ(CountOf(pointer), kRefCountAllocatedBit);
    CorvelRoot::Free(pointer);
    CorvelRoot::Free(filler);
  }
}

TEST(SlotRefCountTest, AFreedSlotWithReferencesIsQuarantinedUntilTheLastRelease) {
  CorvelRoot* root = NewCountingRoot(/*zap=*/true);
  void* keep = root->Alloc(0, 48);
  auto* pointer = static_cast<unsigned char*>(root->Alloc(0, 48));
  std::memset(pointer, 0x5A, 60);
  AcquireSlotRef(Address(pointer));
  // An interior address adds to the same count, because GuardedSlotStart maps it to the slot
  // start.
  AcquireSlotRef(Address(pointer) + 10);
  EXPECT_EQ(CountOf(pointer), kRefCountAllocatedBit + 2 * kRefCountOne);

  CorvelRoot::Free(pointer);
  // The free clears the allocated bit and leaves two references, 2 * 2 = 4.
  EXPECT_EQ(CountOf(pointer), 2 * kRefCountOne);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(pointer[i], kQuarantineZapByte) << i;
  EXPECT_EQ(root->quarantined_bytes, 64u);
  EXPECT_EQ(root->quarantined_count, 1u);
  void* other = root->Alloc(0, 48);
  // A quarantined slot is on no free list, so a new request gets another slot.
  EXPECT_NE(other, pointer);

  ReleaseSlotRef(Address(pointer));
  EXPECT_EQ(root->quarantined_count, 1u);
  void* another = root->Alloc(0, 48);
  EXPECT_NE(another, pointer);

  ReleaseSlotRef(Address(pointer) + 10);
  EXPECT_EQ(root->quarantined_bytes, 0u);
  EXPECT_EQ(root->quarantined_count, 0u);
  EXPECT_EQ(root->quarantined_bytes_ever, 64u);
  EXPECT_EQ(root->quarantined_count_ever, 1u);
  // The last release puts the slot at the head of its span's free list, so the next 48-byte
  // request gets it back with a fresh count of 1.
  EXPECT_EQ(root->Alloc(0, 48), pointer);
  EXPECT_EQ(CountOf(pointer), kRefCountAllocatedBit);
  for (void* block : {keep, other, another, static_cast<void*>(pointer)}) CorvelRoot::Free(block);
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(SlotRefCountTest, AReleasedLargeMappingIsGivenBack) {
  CorvelRoot* root = NewCountingRoot();
  void* pointer = root->Alloc(0, 2 * kMiB);
  const uintptr_t reservation = Address(pointer) & kSuperPageBaseMask;
  // The mapping's slot starts on a page boundary, so its word is a side-table cell: the one for
  // system page 4 of the reservation.
  EXPECT_EQ(Address(RefCountWord(Address(pointer))),
            reservation + kRefCountSideTableOffset + 8 * 4);
  AcquireSlotRef(Address(pointer) + kMiB);
  CorvelRoot::Free(pointer);
  // A referenced large mapping survives its free and stays counted as both mapped and quarantined.
  EXPECT_GT(root->direct_mapped_bytes, 0u);
  EXPECT_EQ(root->quarantined_count, 1u);
  ReleaseSlotRef(Address(pointer));
  EXPECT_EQ(root->direct_mapped_bytes, 0u);
  // Dropping the last reference releases the mapping, leaving its pages only reserved.
  EXPECT_EQ(PageState(pointer), static_cast<DWORD>(MEM_RESERVE));
}

TEST(SlotRefCountTest, PointerOffsetsStayInsideTheUsableSize) {
  CorvelRoot* root = NewCountingRoot();
  void* pointer = root->Alloc(0, 48);
  const uintptr_t start = Address(pointer);
  EXPECT_TRUE(CheckSlotPointerOffset(start, 0));
  // Offsets are measured against the 60 usable bytes: one past the end is allowed, 61 is not.
  EXPECT_TRUE(CheckSlotPointerOffset(start, 60));
  EXPECT_FALSE(CheckSlotPointerOffset(start, 61));
  EXPECT_FALSE(CheckSlotPointerOffset(start, -1));
  // From an interior address the bound is the same slot end: 10 + 50 = 60.
  EXPECT_TRUE(CheckSlotPointerOffset(start + 10, 50));
  EXPECT_FALSE(CheckSlotPointerOffset(start + 10, 51));
  EXPECT_TRUE(CheckSlotPointerOffset(start + 10, -10));
  CorvelRoot::Free(pointer);
}

TEST(SlotRefCountDeathTest, DoubleFreesTrapEvenWhenTheSpanCannotTell) {
  CorvelRoot* root = NewCountingRoot();
  void* first = root->Alloc(0, 48);
  void* second = root->Alloc(0, 48);
  void* third = root->Alloc(0, 48);
  CorvelRoot::Free(first);
  CorvelRoot::Free(second);
  // The span's own check sees only its free list's head (`second`) and a
  // non-zero allocated count; the count word sees the slot was freed.
  EXPECT_TRAP(CorvelRoot::Free(first));
  CorvelRoot::Free(third);
}

// The first free emptied the span and the purge decommitted it, count words
// included: the second free must trap as a double free, not fault reading
// the count.
TEST(SlotRefCountDeathTest, DoubleFreeAfterTheSpanWasDecommittedTraps) {
  CorvelRoot* root = NewCountingRoot();
  void* first = root->Alloc(0, 48);
  void* second = root->Alloc(0, 48);
  // The second slot is not page-aligned, so its word lies inside the span's own pages and is
  // decommitted along with them.
  ASSERT_NE(GuardedSlotStart(Address(second)) & (kSystemPageSize - 1), 0u);
  CorvelRoot::Free(first);
  CorvelRoot::Free(second);
  // With both slots freed the span is empty, and the purge decommits it.
  root->PurgeEmptySpans();
  ASSERT_EQ(PageState(RefCountWord(GuardedSlotStart(Address(second)))),
            static_cast<DWORD>(MEM_RESERVE));
  // RefCountAllowsFree checks the span's allocated count before it reads the word, so this free
  // traps instead of faulting.
  EXPECT_TRAP(CorvelRoot::Free(second));
}

TEST(SlotRefCountDeathTest, AcquiringAtTheLargestCountTraps) {
  CorvelRoot* root = NewCountingRoot();
  void* pointer = root->Alloc(0, 48);
  *RefCountWord(Address(pointer)) = kRefCountValueMask;
  EXPECT_TRAP(AcquireSlotRef(Address(pointer)));
  *RefCountWord(Address(pointer)) = kRefCountAllocatedBit;
  CorvelRoot::Free(pointer);
}

}  // namespace
}  // namespace base::corvel
