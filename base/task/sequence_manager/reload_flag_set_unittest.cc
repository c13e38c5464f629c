/*
 * Tests how flags are allocated, raised, consumed and released: bit order, reuse of freed bits,
 * growth to a second group at the 65th flag, freeing of empty groups, and moves of handles.
 */
#include "base/task/sequence_manager/reload_flag_set.h"

#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

RepeatingClosure Append(std::vector<int>* log, int value) {
  // Each callback appends its value, so the log shows which flags ran and in what order.
  return BindRepeating([](std::vector<int>* out, int v) { out->push_back(v); }, log, value);
}

class ReloadFlagSetTest : public testing::Test {
 protected:
  ReloadFlagSet set_{BoundThreadRecord::CreateBound()};
};

TEST_F(ReloadFlagSetTest, RaisedFlagsRunOnceLowestBitFirst) {
  std::vector<int> log;
  ReloadFlag a = set_.RegisterFlag(Append(&log, 0));
  ReloadFlag b = set_.RegisterFlag(Append(&log, 1));
  ReloadFlag c = set_.RegisterFlag(Append(&log, 2));
  EXPECT_EQ(a.mask(), 1u);
  EXPECT_EQ(b.mask(), 2u);
  EXPECT_EQ(c.mask(), 4u);

  c.SetActive(true);
  // c is raised twice and before a, yet runs once and after a: raising ORs a bit, and callbacks
  // run by bit.
  a.SetActive(true);
  c.SetActive(true);
  set_.RunActiveCallbacks();
  EXPECT_EQ(log, (std::vector<int>{0, 2}));

  // Running consumed the flags.
  set_.RunActiveCallbacks();
  EXPECT_EQ(log, (std::vector<int>{0, 2}));

  // A lowered flag does not run.
  b.SetActive(true);
  b.SetActive(false);
  set_.RunActiveCallbacks();
  EXPECT_EQ(log, (std::vector<int>{0, 2}));
}

TEST_F(ReloadFlagSetTest, ReleasedBitIsReusedAndNeverRuns) {
  std::vector<int> log;
  ReloadFlag a = set_.RegisterFlag(Append(&log, 0));
  ReloadFlag b = set_.RegisterFlag(Append(&log, 1));
  a.SetActive(true);
  // Releasing clears a's raised bit, so the run below finds nothing.
  a.Release();
  EXPECT_TRUE(a.is_empty());
  a.Release();  // Nothing for an empty handle.
  set_.RunActiveCallbacks();
  EXPECT_TRUE(log.empty());

  ReloadFlag c = set_.RegisterFlag(Append(&log, 2));
  // The bit freed by a is the lowest clear one again.
  EXPECT_EQ(c.mask(), 1u);
  c.SetActive(true);
  set_.RunActiveCallbacks();
  EXPECT_EQ(log, (std::vector<int>{2}));
}

TEST_F(ReloadFlagSetTest, SixtyFifthFlagMakesASecondGroupAndEmptyGroupsAreFreed) {
  std::vector<int> log;
  std::vector<ReloadFlag> flags;
  for (int i = 0; i < 64; ++i) flags.push_back(set_.RegisterFlag(Append(&log, i)));
  EXPECT_EQ(set_.GroupCountForTesting(), 1);
  EXPECT_EQ(flags.back().mask(), uint64_t{1} << 63);

  // The first group is full and off the free list, so a new group is made at the head.
  ReloadFlag extra = set_.RegisterFlag(Append(&log, 64));
  EXPECT_EQ(set_.GroupCountForTesting(), 2);
  EXPECT_EQ(extra.mask(), 1u);

  // Newest group first.
  flags[5].SetActive(true);
  extra.SetActive(true);
  set_.RunActiveCallbacks();
  EXPECT_EQ(log, (std::vector<int>{64, 5}));

  // A freed bit of the full group is taken before a new group is made.
  flags[7].Release();
  // Releasing bit 7 put the full group back at the head of the free list, ahead of the second
  // group.
  ReloadFlag refill = set_.RegisterFlag(Append(&log, 100));
  EXPECT_EQ(refill.mask(), uint64_t{1} << 7);
  EXPECT_EQ(set_.GroupCountForTesting(), 2);

  extra.Release();
  // The second group's only flag is gone, so that group is freed.
  EXPECT_EQ(set_.GroupCountForTesting(), 1);
  flags.clear();
  refill.Release();
  EXPECT_EQ(set_.GroupCountForTesting(), 0);
}

TEST_F(ReloadFlagSetTest, MovedHandleKeepsTheFlag) {
  std::vector<int> log;
  ReloadFlag a = set_.RegisterFlag(Append(&log, 9));
  ReloadFlag b = std::move(a);
  EXPECT_TRUE(a.is_empty());  // NOLINT: testing the moved-from state.
  b.SetActive(true);
  set_.RunActiveCallbacks();
  EXPECT_EQ(log, (std::vector<int>{9}));
  // Move-assigning an empty handle releases the held flag, freeing its group.
  b = ReloadFlag();
  EXPECT_EQ(set_.GroupCountForTesting(), 0);
}

}  // namespace
}  // namespace base::sequence_manager
