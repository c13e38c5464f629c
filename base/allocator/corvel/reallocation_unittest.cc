/*
 * Tests `CorvelRoot::Realloc` and `AlignedAlloc` on fresh test roots. They cover which requests
 * stay in place, which move and how much data follows them, and how large mappings grow and shrink
 * their committed pages. They also check that blocks of every power-of-two alignment up to
 * kMaxAlignment come back aligned and large enough. `FillPattern` and `HasPattern` show which
 * bytes survived a move, and the root's byte counters show that nothing stays counted after
 * everything is freed.
 */
#include <windows.h>

#include <cstring>
#include <vector>

#include "base/allocator/corvel/address_pool.h"
#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/corvel_test_util.h"
#include "base/allocator/corvel/size_bucket.h"
#include "base/allocator/corvel/slot_span.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::corvel {
namespace {

using test::Address;
using test::NewTestRoot;
using test::PageState;

void FillPattern(void* pointer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(pointer);
  // The byte is i*7+3 modulo 256. Because 7 is odd, a copy shifted by fewer than 256 bytes fails
  // `HasPattern`.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
}

bool HasPattern(const void* pointer, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(pointer);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<unsigned char>(i * 7 + 3)) return false;
  }
  return true;
}

TEST(ReallocTest, NullAllocatesAndZeroFrees) {
  CorvelRoot* root = NewTestRoot();
  void* pointer = root->Realloc(0, nullptr, 40);
  ASSERT_NE(pointer, nullptr);
  // On this root a 40-byte request gets a 48-byte slot.
  EXPECT_EQ(CorvelRoot::GetUsableSize(pointer), 48u);
  // Size 0 frees the block and returns null, so the root's allocated bytes drop back to zero.
  EXPECT_EQ(root->Realloc(0, pointer, 0), nullptr);
  EXPECT_EQ(root->allocated_bytes, 0u);
  // A null pointer and size 0: a fresh minimal block.
  void* fresh = root->Realloc(0, nullptr, 0);
  EXPECT_NE(fresh, nullptr);
  CorvelRoot::Free(fresh);
}

TEST(ReallocTest, SameSlotSizeStaysInPlace) {
  CorvelRoot* root = NewTestRoot();
  void* pointer = root->Alloc(0, 100);
  FillPattern(pointer, 100);
  EXPECT_EQ(root->Realloc(0, pointer, 110), pointer);  // Both 112-byte slots.
  // Shrinking within the same slot moves nothing, so the pattern stays.
  EXPECT_EQ(root->Realloc(0, pointer, 97), pointer);
  EXPECT_TRUE(HasPattern(pointer, 97));
  CorvelRoot::Free(pointer);
  // Above 64 KiB the span keeps the request, and the usable size follows.
  void* raw = root->Alloc(0, 70000);
  // 70000 and 72000 share a slot size, so the span only updates its raw size.
  EXPECT_EQ(root->Realloc(0, raw, 72000), raw);
  EXPECT_EQ(CorvelRoot::GetUsableSize(raw), 72000u);
  CorvelRoot::Free(raw);
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(ReallocTest, MovesAndCopiesTheSmallerSize) {
  CorvelRoot* root = NewTestRoot();
  void* small = root->Alloc(0, 100);
  FillPattern(small, CorvelRoot::GetUsableSize(small));
  // 5000 bytes need another bucket, so the block moves.
  void* grown = root->Realloc(0, small, 5000);
  EXPECT_NE(grown, small);
  EXPECT_TRUE(HasPattern(grown, 112)) << "the old usable size is copied";
  FillPattern(grown, 5000);
  // Shrinking to a smaller slot size moves too, and only the 50 requested bytes are copied.
  void* shrunk = root->Realloc(0, grown, 50);
  EXPECT_NE(shrunk, grown);
  EXPECT_TRUE(HasPattern(shrunk, 50));
  CorvelRoot::Free(shrunk);
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(ReallocTest, DirectMappingGrowsInPlace) {
  CorvelRoot* root = NewTestRoot();
  void* pointer = root->Alloc(0, kMiB);
  FillPattern(pointer, kMiB);
  const size_t grown_size = kMiB + kMiB / 2;
  // Growing the mapping in place leaves committed and allocated bytes both at exactly 1.5 MiB.
  EXPECT_EQ(root->Realloc(0, pointer, grown_size), pointer);
  EXPECT_EQ(CorvelRoot::GetUsableSize(pointer), grown_size);
  EXPECT_EQ(root->committed_bytes, grown_size);
  EXPECT_EQ(root->allocated_bytes, grown_size);
  EXPECT_TRUE(HasPattern(pointer, kMiB));
  // Writing the added half shows those pages are committed.
  std::memset(static_cast<char*>(pointer) + kMiB, 1, kMiB / 2);
  CorvelRoot::Free(pointer);
  // Freeing the mapping gives back every committed byte.
  EXPECT_EQ(root->committed_bytes, 0u);
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(ReallocTest, DirectMappingShrinksInPlaceWhenLittleIsWasted) {
  CorvelRoot* root = NewTestRoot();
  void* pointer = root->Alloc(0, 5 * kMiB);  // A 6 MiB reservation.
  FillPattern(pointer, 5 * kMiB);
  const size_t new_size = 4 * kMiB + kMiB / 2;
  // The new size still fits the 6 MiB reservation, so the block keeps its address and only the
  // pages past `new_size` are decommitted.
  EXPECT_EQ(root->Realloc(0, pointer, new_size), pointer);
  EXPECT_EQ(root->committed_bytes, new_size);
  // The first page past the new end is reserved but no longer committed.
  EXPECT_EQ(PageState(Address(pointer) + new_size), static_cast<DWORD>(MEM_RESERVE));
  EXPECT_TRUE(HasPattern(pointer, new_size));
  CorvelRoot::Free(pointer);
}

TEST(ReallocTest, DirectMappingMovesWhenTheReservationWouldBeTooBig) {
  CorvelRoot* root = NewTestRoot();
  void* pointer = root->Alloc(0, 16 * kMiB);
  FillPattern(pointer, 2 * kMiB);
  // Shrinking a 16 MiB mapping to 1 MiB moves the block instead of keeping the big reservation.
  void* moved = root->Realloc(0, pointer, kMiB);
  EXPECT_NE(moved, pointer);
  EXPECT_TRUE(HasPattern(moved, kMiB));
  // Only the new mapping is counted; the 16 MiB one was freed.
  EXPECT_EQ(root->direct_mapped_bytes, 2 * kMiB);
  // Down to a bucket size: into a bucket.
  void* bucketed = root->Realloc(0, moved, kMaxBucketed);
  EXPECT_NE(bucketed, moved);
  // The offset-table entry marks the new address as normal-bucket memory.
  EXPECT_EQ(OffsetTableEntry(Address(bucketed)), kOffsetNormalBuckets);
  EXPECT_TRUE(HasPattern(bucketed, kMaxBucketed));
  EXPECT_EQ(root->direct_mapped_bytes, 0u);
  CorvelRoot::Free(bucketed);
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(ReallocTest, TooLarge) {
  CorvelRoot* root = NewTestRoot();
  void* pointer = root->Alloc(0, 64);
  FillPattern(pointer, 64);
  // With kAllocReturnNull, an oversized request returns null and leaves the block alone.
  EXPECT_EQ(root->Realloc(CorvelRoot::kAllocReturnNull, pointer, kMaxDirectMapped + 1), nullptr);
  EXPECT_TRUE(HasPattern(pointer, 64)) << "the block stays";
  // Without the flag, the same request ends the process with the out-of-memory exit code.
  EXPECT_EXIT_CODE(root->Realloc(0, pointer, kMaxDirectMapped + 1),
                   base::test::kOutOfMemoryExitCode);
  CorvelRoot::Free(pointer);
}

TEST(AlignedAllocTest, EveryAlignmentUpToOneMebibyte) {
  CorvelRoot* root = NewTestRoot();
  // The sizes cover a tiny slot, a multi-page slot, a raw-size slot, the largest bucket and a
  // large mapping.
  const size_t kSizes[] = {1, 100, 5000, 70000, kMaxBucketed, 3 * kMiB};
  std::vector<void*> pointers;
  // Alignments up to 16 use plain `Alloc`. Those up to a partition page use the power-of-two
  // rounding, and larger ones pass the alignment to `Alloc`.
  for (size_t alignment = 1; alignment <= kMaxAlignment; alignment *= 2) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(testing::Message() << alignment << " " << size);
      void* pointer = root->AlignedAlloc(0, alignment, size);
      ASSERT_NE(pointer, nullptr);
      EXPECT_EQ(Address(pointer) % alignment, 0u);
      EXPECT_GE(CorvelRoot::GetUsableSize(pointer), size);
      // Writing the last requested byte shows the block really spans `size` bytes.
      static_cast<char*>(pointer)[size - 1] = 1;
      pointers.push_back(pointer);
    }
  }
  for (void* pointer : pointers) CorvelRoot::Free(pointer);
  EXPECT_EQ(root->allocated_bytes, 0u);
  EXPECT_EQ(root->direct_mapped_bytes, 0u);
}

TEST(AlignedAllocTest, AlignedSpanServesOrdinaryAllocationsToo) {
  CorvelRoot* root = NewTestRoot();
  void* aligned = root->AlignedAlloc(0, 64 * kKiB, 16);
  EXPECT_EQ(Address(aligned) % (64 * kKiB), 0u);
  // A fresh span: its next slot is the next ordinary 16-byte allocation.
  void* next = root->Alloc(0, 16);
  // The aligned block got a 16-byte slot rather than a 64 KiB one, so the next slot of its span
  // starts 16 bytes later.
  EXPECT_EQ(Address(next), Address(aligned) + 16);
  CorvelRoot::Free(next);
  CorvelRoot::Free(aligned);
}

// A fresh aligned span goes in front of the bucket's active spans instead of
// replacing them: the free slot of the span that was active serves the
// bucket again.
TEST(AlignedAllocTest, AlignedSpanJoinsTheActiveSpansInsteadOfReplacingThem) {
  CorvelRoot* root = NewTestRoot();
  constexpr size_t kSize = 1024;
  void* freed = root->Alloc(0, kSize);
  void* kept = root->Alloc(0, kSize);
  // Freeing one slot leaves a free slot in the bucket's existing span.
  CorvelRoot::Free(freed);

  void* aligned = root->AlignedAlloc(0, 64 * kKiB, kSize);
  ASSERT_EQ(Address(aligned) % (64 * kKiB), 0u);
  const SlotSpan* const aligned_span = SlotSpan::FromAddress(Address(aligned));
  ASSERT_NE(aligned_span, SlotSpan::FromAddress(Address(kept)));
  std::vector<void*> later;
  bool reused = false;
  // The loop stops after two spans' worth of slots, so a freed slot that never comes back cannot
  // loop forever.
  while (!reused && later.size() < 2 * aligned_span->bucket->slots_per_span()) {
    later.push_back(root->Alloc(0, kSize));
    reused = later.back() == freed;
  }
  EXPECT_TRUE(reused);
  for (void* pointer : later) CorvelRoot::Free(pointer);
  CorvelRoot::Free(aligned);
  CorvelRoot::Free(kept);
}

TEST(AlignedAllocTest, SmallAlignmentsRoundUpToAPowerOfTwo) {
  CorvelRoot* root = NewTestRoot();
  // 100 rounds up to the power of two 128, which already exceeds the 64-byte alignment.
  void* pointer = root->AlignedAlloc(0, 64, 100);
  EXPECT_EQ(CorvelRoot::GetUsableSize(pointer), 128u);
  CorvelRoot::Free(pointer);
}

TEST(AlignedAllocTest, MallocRootEntry) {
  void* pointer = CorvelAlignedAlloc(4096, 10);
  EXPECT_EQ(Address(pointer) % 4096, 0u);
  // The block comes from the malloc root, the one `CorvelAlignedAlloc` forwards to.
  EXPECT_EQ(SlotSpan::FromAddress(Address(pointer))->root(), GetMallocRoot());
  CorvelRoot::Free(pointer);
}

TEST(AlignedAllocDeathTest, BadAlignmentsTrap) {
  CorvelRoot* root = NewTestRoot();
  // 0 traps, 48 fails the power-of-two CHECK, and 2 MiB fails the kMaxAlignment CHECK.
  EXPECT_TRAP(root->AlignedAlloc(0, 0, 16));
  EXPECT_TRAP(root->AlignedAlloc(0, 48, 16));
  EXPECT_TRAP(root->AlignedAlloc(0, 2 * kMiB, 16));
}

}  // namespace
}  // namespace base::corvel
