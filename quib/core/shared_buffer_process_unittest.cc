// Shared buffers and wrapped handles between invited processes, through
// quibcore.dll: each scenario runs in a fresh process that invites copies of
// the invitation test program and prints what it saw.

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "quib/core/scenario_test_support.h"

namespace quib {
namespace {

using Values = std::map<std::string, uint64_t>;

// Runs a scenario and expects exactly `expected` of the values it printed;
// a scenario that did not run to its end, or printed other values, fails
// the test with everything it printed.
void ExpectBufferScenario(const std::wstring& scenario, const Values& expected) {
  const test::ScenarioResult result =
      test::RunScenario(L"quib_invitation_test_child.exe", L"scenario-" + scenario);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(result.values, expected) << "The scenario printed:\n" << result.output;
}

TEST(SharedBufferProcessTest, ChildrenReadTheBufferAndDieWritingAReadOnlyOne) {
  const Values expected = {{"sent_read", 1},
                           {"sent_write", 1},
                           {"child_read", 0},
                           {"child_write", 0xC0000005},
                           {"unchanged", 1}};
  ExpectBufferScenario(L"buffers", expected);
}

TEST(SharedBufferProcessTest, AChildsBufferComesFromItsBroker) {
  const Values expected = {{"size", 1 << 20}, {"pattern", 1}, {"child", 0}};
  ExpectBufferScenario(L"child-buffer", expected);
}

TEST(SharedBufferProcessTest, IntroducedChildrenPassAWrappedEvent) {
  const Values expected = {{"sent_a", 1}, {"sent_b", 1}, {"child_a", 0}, {"child_b", 0}};
  ExpectBufferScenario(L"wrapped-event", expected);
}

}  // namespace
}  // namespace quib
