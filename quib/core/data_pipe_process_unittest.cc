// Data pipes between real processes: each scenario runs in a fresh process
// that loads quibcore.dll, invites a copy of itself and sends it a consumer.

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
void ExpectDataPipeScenario(const std::wstring& arguments, const Values& expected) {
  const test::ScenarioResult result =
      test::RunScenario(L"quib_data_pipe_test_child.exe", L"scenario-" + arguments);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(result.values, expected) << "The scenario printed:\n" << result.output;
}

TEST(DataPipeProcessTest, AConsumerMovedToAChildKeepsItsUnreadBytes) {
  const Values expected = {{"read_here", 1}, {"sent", 1},   {"wrote_after", 1},
                           {"closed", 1},    {"report", 1}, {"child_read_all", 1},
                           {"child", 0}};
  ExpectDataPipeScenario(L"moved-consumer", expected);
}

// A stream of many times a ring's capacity keeps its SHA-256: 16 MiB
// through a 64 KiB ring, written two-phase and read plain, and through a
// 1 MiB ring the other way round.
TEST(DataPipeProcessTest, AStreamKeepsItsDigest) {
  const Values expected = {{"wrote_all", 1}, {"report", 1}, {"digest_match", 1}, {"child", 0}};
  ExpectDataPipeScenario(L"stream 65536 two-phase 16", expected);
  ExpectDataPipeScenario(L"stream 1048576 plain 16", expected);
}

}  // namespace
}  // namespace quib
