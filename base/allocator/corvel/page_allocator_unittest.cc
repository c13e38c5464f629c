/*
 * Tests the Windows page allocator directly. Reservations land at the requested alignment offset,
 * move the reserved-bytes total by exactly their length, and carry the page state `PageState`
 * reports. A reservation with an access is committed as well. Random hints stay in the user
 * address range. Commits and decommits switch pages between MEM_COMMIT and MEM_RESERVE, and a
 * failed commit either returns false or ends the process. Failures come from
 * `FailCommitsForTesting`, so the out-of-memory paths run without exhausting memory.
 */
#include "base/allocator/corvel/page_allocator.h"

#include <windows.h>

#include "base/allocator/corvel/corvel_constants.h"
#include "base/allocator/corvel/corvel_test_util.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::corvel {
namespace {

using test::PageState;

TEST(PageAllocatorTest, ReservesWithTheWantedAlignmentOffset) {
  const uint64_t before = TotalReservedBytes();
  const size_t alignment = 16 * kMiB;
  // This is the largest offset `ReservePages` accepts: it must be below `alignment` and a multiple
  // of the granularity. The reservation therefore starts one granule before a 16 MiB boundary.
  const size_t offset = alignment - kAllocationGranularity;
  const uintptr_t address = ReservePages(0, kMiB, alignment, offset, kInaccessible);
  ASSERT_NE(address, 0u);
  EXPECT_EQ(address % alignment, offset);
  // Only the kept 1 MiB stays counted. A misplaced attempt adds and then subtracts `length`, and
  // the over-reserve path subtracts `over_length` before adding `length`.
  EXPECT_EQ(TotalReservedBytes() - before, kMiB);
  // kInaccessible asks VirtualAlloc for MEM_RESERVE alone, so nothing is committed yet.
  EXPECT_EQ(PageState(address), static_cast<DWORD>(MEM_RESERVE));
  ReleaseReservation(address, kMiB);
  EXPECT_EQ(TotalReservedBytes(), before);
  EXPECT_EQ(PageState(address), static_cast<DWORD>(MEM_FREE));
}

TEST(PageAllocatorTest, ReserveWithAccessCommitsToo) {
  // kReadWrite reserves and commits in one VirtualAlloc call, so the write below needs no separate
  // commit.
  const uintptr_t address = ReservePagesAnywhere(kAllocationGranularity, kMiB, kReadWrite);
  ASSERT_NE(address, 0u);
  EXPECT_EQ(address % kMiB, 0u);
  *reinterpret_cast<int*>(address) = 1;
  // Releasing with the length used at reserve time keeps `TotalReservedBytes` balanced.
  ReleaseReservation(address, kAllocationGranularity);
}

TEST(PageAllocatorTest, RandomHintsLieInTheUserAddressSpace) {
  for (int i = 0; i < 100; ++i) {
    const uint64_t hint = RandomReservationHint();
    // Each hint is the masked random value plus 0x80000000. The mask and that base both have their
    // low 16 bits clear, so every hint is a multiple of 0x10000, and the wider mask bounds it from
    // above.
    EXPECT_GE(hint, 0x80000000u);
    EXPECT_LE(hint, 0x80000000u + 0x7FFFFFFF0000u);
    EXPECT_EQ(hint % kAllocationGranularity, 0u);
  }
  // Here `RandomReservationHint` uses the wider mask, so the upper bound checked above is exact.
  EXPECT_TRUE(IsWindows81OrLater());
}

TEST(PageAllocatorTest, CommitAndDecommit) {
  const uintptr_t address =
      ReservePagesAnywhere(kAllocationGranularity, kAllocationGranularity, kInaccessible);
  ASSERT_NE(address, 0u);
  // Only one system page of the reserved granule is committed.
  EXPECT_TRUE(TryCommitPages(address, kSystemPageSize, kReadWrite));
  EXPECT_EQ(PageState(address), static_cast<DWORD>(MEM_COMMIT));
  *reinterpret_cast<int*>(address) = 5;
  DecommitPages(address, kSystemPageSize);
  EXPECT_EQ(PageState(address), static_cast<DWORD>(MEM_RESERVE));
  CommitPagesOrDie(address, kSystemPageSize, kReadWrite);
  EXPECT_EQ(*reinterpret_cast<int*>(address), 0) << "decommitted pages come back zeroed";
  // For kInaccessible, `CommitPagesOrDie` decommits instead of committing.
  CommitPagesOrDie(address, kSystemPageSize, kInaccessible);
  EXPECT_EQ(PageState(address), static_cast<DWORD>(MEM_RESERVE));

  // With a failure injected, `SystemCommit` returns false without calling VirtualAlloc.
  FailCommitsForTesting(ERROR_COMMITMENT_LIMIT);
  EXPECT_FALSE(TryCommitPages(address, kSystemPageSize, kReadWrite));
  // The injected failure is global and stays until cleared, so later commits in the process would
  // fail without this call.
  StopFailingCommitsForTesting();
  ReleaseReservation(address, kAllocationGranularity);
}

// Commits one page with every commit failing with `error`.
void CommitFailingWith(DWORD error) {
  const uintptr_t address =
      ReservePagesAnywhere(kAllocationGranularity, kAllocationGranularity, kInaccessible);
  // No `StopFailingCommitsForTesting` follows, because `CommitPagesOrDie` never returns while the
  // failure is injected.
  FailCommitsForTesting(error);
  CommitPagesOrDie(address, kSystemPageSize, kReadWrite);
}

TEST(PageAllocatorDeathTest, FailedCommitNeverReturns) {
  // Out of commit charge or memory, and a failure that sets no error at
  // all: out of memory. The failed length is the exception's argument.
  EXPECT_EXIT_CODE(CommitFailingWith(ERROR_COMMITMENT_LIMIT), base::test::kOutOfMemoryExitCode);
  EXPECT_EXIT_CODE(CommitFailingWith(ERROR_NOT_ENOUGH_MEMORY), base::test::kOutOfMemoryExitCode);
  EXPECT_EXIT_CODE(CommitFailingWith(0), base::test::kOutOfMemoryExitCode);
  // A range that is not ours: a plain trap.
  EXPECT_TRAP(CommitFailingWith(ERROR_INVALID_ADDRESS));
}

TEST(PageAllocatorTest, RandomBytesFillTheBuffer) {
  uint64_t words[4] = {};
  AllocatorRandomBytes(words, sizeof(words));
  int zero_words = 0;
  // A word is zero only if it was left unfilled or received 64 zero bits, so a zero word points to
  // an unfilled buffer.
  for (uint64_t word : words) zero_words += word == 0;
  EXPECT_EQ(zero_words, 0);
}

}  // namespace
}  // namespace base::corvel
