/*
 * Checks direct mappings through fresh roots: the reserved and committed sizes, the usable size,
 * the boundary with the largest bucket, reuse of freed units, the newest-first list, and failure
 * paths. Page states come from VirtualQuery, and pool state from the regular pool's unit bits and
 * offset table. Each forced failure either returns null with the root unchanged or ends with the
 * out-of-memory exit code.
 */
#include "base/allocator/corvel/large_mapping.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "base/allocator/corvel/address_pool.h"
#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/corvel_test_util.h"
#include "base/allocator/corvel/page_allocator.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::corvel {
namespace {

using test::Address;
using test::NewTestRoot;
using test::PageState;

// 1 MiB plus the slot offset and one partition page rounds up to one 2 MiB unit, yet only the
// slot's 1 MiB is committed; the page past it and the guard before it stay reserved.
TEST(LargeMappingTest, OneMebibyteReservesTwoAndCommitsOne) {
  CorvelRoot* root = NewTestRoot();
  void* pointer = root->Alloc(0, kMiB);
  const uintptr_t slot = Address(pointer);
  EXPECT_EQ(slot % kSuperPageSize, kPartitionPageSize);
  EXPECT_EQ(root->direct_mapped_bytes, 2 * kMiB);
  EXPECT_EQ(root->committed_bytes, kMiB);
  EXPECT_EQ(root->allocated_bytes, kMiB);
  EXPECT_EQ(CorvelRoot::GetUsableSize(pointer), kMiB);
  EXPECT_EQ(PageState(slot), static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(PageState(slot + kMiB - 1), static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(PageState(slot + kMiB), static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(PageState(slot - kPartitionPageSize), static_cast<DWORD>(MEM_RESERVE)) << "guard";
  EXPECT_NE(root->large_mappings, nullptr);
  CorvelRoot::Free(pointer);
  EXPECT_EQ(root->direct_mapped_bytes, 0u);
  EXPECT_EQ(root->committed_bytes, 0u);
  EXPECT_EQ(root->allocated_bytes, 0u);
  EXPECT_EQ(root->large_mappings, nullptr);
  // The pool keeps its address space reserved, so a freed slot reads MEM_RESERVE, not MEM_FREE.
  EXPECT_EQ(PageState(slot), static_cast<DWORD>(MEM_RESERVE));
}

TEST(LargeMappingTest, UsableSizeIsTheRequestAndTheSlotWholePages) {
  CorvelRoot* root = NewTestRoot();
  const size_t request = kMiB + 100;
  void* pointer = root->Alloc(0, request);
  const SlotSpan* span = SlotSpan::FromAddress(Address(pointer));
  // The raw size keeps kMiB + 100 as the usable size, while the slot rounds up to kMiB +
  // kSystemPageSize, the figure allocated_bytes counts.
  EXPECT_EQ(CorvelRoot::GetUsableSize(pointer), request);
  EXPECT_EQ(span->bucket->slot_size, kMiB + kSystemPageSize);
  EXPECT_TRUE(span->bucket->is_direct_mapped());
  // The mapping keeps its own bucket; the sentinel bucket never holds it.
  EXPECT_NE(span->bucket, &root->buckets[kSentinelBucketIndex]);
  EXPECT_EQ(root->buckets[kSentinelBucketIndex].active_head, SentinelSlotSpan());
  EXPECT_EQ(root->allocated_bytes, kMiB + kSystemPageSize);
  CorvelRoot::Free(pointer);
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(LargeMappingTest, LargestBucketAndSmallestMapping) {
  CorvelRoot* root = NewTestRoot();
  void* bucketed = root->Alloc(0, kMaxBucketed);
  void* mapped = root->Alloc(0, kMaxBucketed + 1);
  // kMaxBucketed stays in a bucket super page, whose entry is kOffsetNormalBuckets; one byte more
  // starts a mapping, whose first unit has entry 0.
  EXPECT_EQ(OffsetTableEntry(Address(bucketed)), kOffsetNormalBuckets);
  EXPECT_EQ(OffsetTableEntry(Address(mapped)), 0);
  EXPECT_EQ(root->direct_mapped_bytes, 2 * kMiB);
  CorvelRoot::Free(bucketed);
  CorvelRoot::Free(mapped);
}

TEST(LargeMappingTest, FreedUnitsServeTheNextMapping) {
  CorvelRoot* root = NewTestRoot();
  void* first = root->Alloc(0, 7 * kMiB);
  // The slot sits one partition page into its reservation.
  const uintptr_t reservation = Address(first) - kPartitionPageSize;
  CorvelRoot::Free(first);
  // 7 MiB plus overhead rounds up to 8 MiB, four units, each cleared by the free.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(OffsetTableEntry(reservation + k * kSuperPageSize), kOffsetNotHandedOut);
    EXPECT_FALSE(
        AddressPool::Get(kRegularPoolHandle)
            .IsUnitHandedOut((reservation - g_pool_locations.base[0]) / kSuperPageSize + k));
  }
  void* second = root->Alloc(0, 7 * kMiB);
  // The freed units are handed out again, so the slot returns at the same address.
  EXPECT_EQ(second, first);
  // Fresh pages: the old contents are gone.
  EXPECT_EQ(*static_cast<char*>(second), 0);
  CorvelRoot::Free(second);
}

TEST(LargeMappingTest, MappingsListNewestFirst) {
  CorvelRoot* root = NewTestRoot();
  void* a = root->Alloc(0, 2 * kMiB);
  void* b = root->Alloc(0, 2 * kMiB);
  void* c = root->Alloc(0, 2 * kMiB);
  auto mapping_of = [](void* pointer) {
    return LargeMapping::FromSpan(SlotSpan::FromAddress(Address(pointer)));
  };
  EXPECT_EQ(root->large_mappings, mapping_of(c));
  EXPECT_EQ(mapping_of(c)->next, mapping_of(b));
  // Unlinking the middle mapping joins its neighbours; unlinking the head then moves
  // root->large_mappings on and clears the new head's prev.
  CorvelRoot::Free(b);
  EXPECT_EQ(mapping_of(c)->next, mapping_of(a));
  EXPECT_EQ(mapping_of(a)->prev, mapping_of(c));
  CorvelRoot::Free(c);
  EXPECT_EQ(root->large_mappings, mapping_of(a));
  EXPECT_EQ(mapping_of(a)->prev, nullptr);
  CorvelRoot::Free(a);
  EXPECT_EQ(root->large_mappings, nullptr);
}

// Counts the units of the regular pool handed out, and the offset-table
// entries that are not "not handed out".
struct PoolSnapshot {
  size_t units = 0;
  size_t entries = 0;
  bool operator==(const PoolSnapshot&) const = default;
};

PoolSnapshot TakePoolSnapshot() {
  PoolSnapshot snapshot;
  const AddressPool& pool = AddressPool::Get(kRegularPoolHandle);
  // Counts bits and entries separately, so a leftover of either kind changes the snapshot.
  for (uint64_t unit = 0; unit < pool.unit_count(); ++unit) {
    snapshot.units += pool.IsUnitHandedOut(unit);
    snapshot.entries += g_pool_offset_table[0][unit] != kOffsetNotHandedOut;
  }
  return snapshot;
}

TEST(LargeMappingTest, FailedCommitWithReturnNullLeavesTheRootAsItWas) {
  CorvelRoot* root = NewTestRoot();
  void* keep = root->Alloc(0, 100);
  const PoolSnapshot before = TakePoolSnapshot();
  // The first commit and its retry after decommitting empty spans both fail, so the reservation,
  // offset entries and direct_mapped_bytes are given back before null is returned.
  FailCommitsForTesting(ERROR_COMMITMENT_LIMIT);
  void* failed = root->Alloc(CorvelRoot::kAllocReturnNull, 4 * kMiB);
  // Restored before the checks so the later mapping can commit.
  StopFailingCommitsForTesting();
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(root->direct_mapped_bytes, 0u);
  EXPECT_EQ(root->large_mappings, nullptr);
  EXPECT_EQ(root->allocated_bytes, 112u);
  EXPECT_EQ(TakePoolSnapshot(), before) << "units and offset entries given back";
  // The lock is held again and works: the root goes on normally.
  void* mapped = root->Alloc(0, 4 * kMiB);
  ASSERT_NE(mapped, nullptr);
  CorvelRoot::Free(mapped);
  CorvelRoot::Free(keep);
  EXPECT_EQ(root->allocated_bytes, 0u);
}

TEST(LargeMappingDeathTest, FailedCommitEndsAsOutOfMemory) {
  // Without kAllocReturnNull the failed commit reaches RootOutOfMemory, which ends the process.
  EXPECT_EXIT_CODE(
      {
        CorvelRoot* root = NewTestRoot();
        FailCommitsForTesting(ERROR_COMMITMENT_LIMIT);
        root->Alloc(0, 4 * kMiB);
      },
      base::test::kOutOfMemoryExitCode);
}

TEST(LargeMappingTest, TooLargeRequests) {
  CorvelRoot* root = NewTestRoot();
  // The size is checked before any rounding, so SIZE_MAX cannot overflow the reservation
  // arithmetic.
  EXPECT_EQ(root->Alloc(CorvelRoot::kAllocReturnNull, kMaxDirectMapped + 1), nullptr);
  EXPECT_EQ(root->Alloc(CorvelRoot::kAllocReturnNull, SIZE_MAX), nullptr);
  EXPECT_EQ(root->allocated_bytes, 0u);
  EXPECT_EXIT_CODE(root->Alloc(0, kMaxDirectMapped + 1), base::test::kOutOfMemoryExitCode);
}

TEST(LargeMappingTest, ExhaustedPoolReturnsNullOrEndsAsOutOfMemory) {
  CorvelRoot* root = NewTestRoot();
  void* keep = root->Alloc(0, 100);
  // Take every free unit of the pool by bookkeeping alone, nothing committed.
  std::vector<uintptr_t> taken;
  // Draining with 1 GiB blocks, then single 2 MiB units, leaves Reserve returning 0; `taken` holds
  // address and length pairs.
  for (size_t length : {kGiB, kSuperPageSize}) {
    while (uintptr_t unit = AddressPool::Reserve(kRegularPoolHandle, 0, length)) {
      taken.push_back(unit);
      taken.push_back(length);
    }
  }
  // Reservation fails before direct_mapped_bytes is raised, so it stays 0.
  EXPECT_EQ(root->Alloc(CorvelRoot::kAllocReturnNull, 4 * kMiB), nullptr);
  EXPECT_EQ(root->direct_mapped_bytes, 0u);
  EXPECT_EXIT_CODE(root->Alloc(0, 4 * kMiB), base::test::kOutOfMemoryExitCode);
  // Each pair is marked free again so the next mapping can reserve.
  for (size_t i = 0; i < taken.size(); i += 2) {
    AddressPool::Get(kRegularPoolHandle).MarkFree(taken[i], taken[i + 1]);
  }
  void* mapped = root->Alloc(0, 4 * kMiB);
  EXPECT_NE(mapped, nullptr);
  CorvelRoot::Free(mapped);
  CorvelRoot::Free(keep);
}

}  // namespace
}  // namespace base::corvel
