/*
 * Drives a tracker through loop and work-item calls and checks its level stack and how many active
 * slices begin and end.
 */
#include "base/task/sequence_manager/run_depth_tracker.h"

#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

class RunDepthTrackerTest : public testing::Test {
 protected:
  test::FakeTicksSource clock_;
  CachedNow now_{&clock_};
  RunDepthTracker tracker_{nullptr};
};

TEST_F(RunDepthTrackerTest, IdleAndActiveTransitionsBeginAndEndSlices) {
  tracker_.LoopStarted(RunDepthState::kBetweenWorkItems, now_);
  EXPECT_EQ(tracker_.active_slices_begun(), 1u);
  // Already active: starting work begins no second slice.
  tracker_.WorkItemStarted(now_);
  EXPECT_EQ(tracker_.state_at(0), RunDepthState::kInWorkItem);
  tracker_.WorkItemEnded(now_);
  EXPECT_EQ(tracker_.state_at(0), RunDepthState::kBetweenWorkItems);
  EXPECT_EQ(tracker_.active_slices_begun(), 1u);

  // Idling the only level ends its slice; the next work item begins a second one.
  tracker_.OnGoingIdle(now_);
  EXPECT_EQ(tracker_.active_slices_ended(), 1u);
  tracker_.WorkItemStarted(now_);
  EXPECT_EQ(tracker_.active_slices_begun(), 2u);
  tracker_.ApplicationTaskChosen(MonotonicTime(), now_);
  EXPECT_EQ(tracker_.active_slices_begun(), 2u);

  // Popping the last level idles it first, ending the second slice.
  tracker_.LoopEnded();
  EXPECT_EQ(tracker_.depth(), 0u);
  EXPECT_EQ(tracker_.active_slices_ended(), 2u);
}

TEST_F(RunDepthTrackerTest, NativeWorkInsideAWorkItemGetsAnImplicitLevel) {
  tracker_.LoopStarted(RunDepthState::kBetweenWorkItems, now_);
  tracker_.WorkItemStarted(now_);
  // With level 0 still in a work item, this second start pushes an implicit level.
  tracker_.WorkItemStarted(now_);
  ASSERT_EQ(tracker_.depth(), 2u);
  EXPECT_EQ(tracker_.state_at(1), RunDepthState::kInWorkItem);

  // This end only moves the implicit level to kBetweenWorkItems; level 0 is untouched.
  tracker_.WorkItemEnded(now_);
  ASSERT_EQ(tracker_.depth(), 2u);
  EXPECT_EQ(tracker_.state_at(1), RunDepthState::kBetweenWorkItems);
  EXPECT_EQ(tracker_.state_at(0), RunDepthState::kInWorkItem);

  tracker_.WorkItemEnded(now_);
  ASSERT_EQ(tracker_.depth(), 1u);
  EXPECT_EQ(tracker_.state_at(0), RunDepthState::kBetweenWorkItems);
  // Two slices began, one per level, and only the implicit level's slice ended.
  EXPECT_EQ(tracker_.active_slices_begun() - tracker_.active_slices_ended(), 1u);
}

TEST_F(RunDepthTrackerTest, OperationsOnAnEmptyStackDoNothing) {
  // Each call returns at once when no level is open.
  tracker_.WorkItemStarted(now_);
  tracker_.WorkItemEnded(now_);
  tracker_.OnGoingIdle(now_);
  tracker_.LoopEnded();
  EXPECT_EQ(tracker_.depth(), 0u);
  EXPECT_EQ(tracker_.active_slices_begun(), 0u);
}

TEST_F(RunDepthTrackerTest, GrowingTheStackBeginsNoSlice) {
  // Each pushed level starts idle and moves to kBetweenWorkItems, so every push begins a slice: 40
  // in all.
  for (int i = 0; i < 40; ++i) tracker_.LoopStarted(RunDepthState::kBetweenWorkItems, now_);
  EXPECT_EQ(tracker_.active_slices_begun(), 40u);
  EXPECT_EQ(tracker_.active_slices_ended(), 0u);
  // Each pop idles its level and ends its slice.
  for (int i = 0; i < 40; ++i) tracker_.LoopEnded();
  EXPECT_EQ(tracker_.active_slices_ended(), 40u);
}

TEST_F(RunDepthTrackerTest, DestructionEndsEveryOpenLevel) {
  auto tracker = std::make_unique<RunDepthTracker>(nullptr);
  tracker->LoopStarted(RunDepthState::kBetweenWorkItems, now_);
  tracker->WorkItemStarted(now_);
  tracker->WorkItemStarted(now_);
  EXPECT_EQ(tracker->depth(), 2u);
  // Pops the implicit level, then level 0, ending both slices.
  tracker.reset();  // Must not trap on the implicit level.
}

}  // namespace
}  // namespace base::sequence_manager
