/*
 * Checks that a runner runs its closure once on scope exit, runs the held one on move-assignment,
 * runs nothing on self-assignment and never runs a released closure. Increment builds a closure
 * that bumps a counter, so each test counts runs.
 */
#include "base/functional/scoped_callback_runner.h"

#include <utility>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

OnceClosure Increment(int* count) {
  return BindOnce([](int* value) { ++*value; }, count);
}

TEST(ScopedCallbackRunnerTest, RunsOnceOnDestruction) {
  int runs = 0;
  {
    ScopedCallbackRunner runner(Increment(&runs));
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedCallbackRunnerTest, AssignmentRunsTheHeldCallbackAndTakesTheOther) {
  int first = 0;
  int second = 0;
  {
    ScopedCallbackRunner runner(Increment(&first));
    ScopedCallbackRunner other(Increment(&second));
    // The first closure runs here. The second runs when `runner` leaves scope, and `other` is left
    // empty, so it runs nothing.
    runner = std::move(other);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(other);
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(ScopedCallbackRunnerTest, SelfAssignmentDoesNotRun) {
  int runs = 0;
  {
    ScopedCallbackRunner runner(Increment(&runs));
    ScopedCallbackRunner& alias = runner;
    runner = std::move(alias);
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedCallbackRunnerTest, ReleasedCallbackIsNotRun) {
  int runs = 0;
  OnceClosure released;
  {
    ScopedCallbackRunner runner(Increment(&runs));
    released = runner.Release();
  }
  EXPECT_EQ(runs, 0);
  std::move(released).Run();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
