// The function table as an embedder sees it: each scenario runs in a fresh
// embedder process, which prints what it saw.

#include <map>
#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"
#include "quib/core/scenario_test_support.h"

namespace quib {
namespace {

using test::ScenarioResult;

// The scenario name and any extra switches are joined into one command line for the embedder, so
// `extra` has to begin with its own separating space, as the feature test's does.
ScenarioResult RunScenario(const std::wstring& scenario, const std::wstring& extra = L"") {
  return test::RunScenario(L"quibcore_embedder.exe", scenario + extra);
}

// The embedder prints "size" as the DLL wrote it back: 368 is 8 bytes of size field plus 45 slots
// of 8 bytes each. All 45 slots come back filled, and of the 512 bytes the embedder prefilled, the
// 144 past byte 368 still hold the fill byte.
TEST(QuibcoreDllTest, LargerRequestReadsBackTheWholeTable) {
  const ScenarioResult result = RunScenario(L"table400");
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(result.values.at("size"), 368u);
  EXPECT_EQ(result.values.at("non_null"), 45u);
  EXPECT_EQ(result.values.at("untouched_after"), 512u - 368u);
}

// At 336 bytes the request has room for (336 - 8) / 8 = 41 slots. All 41 are filled, and nothing
// past byte 336 is written, even though the full table is larger.
TEST(QuibcoreDllTest, SmallestRequestLeavesTheRestUntouched) {
  const ScenarioResult result = RunScenario(L"table336");
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(result.values.at("non_null"), 41u);
  EXPECT_EQ(result.values.at("untouched_after"), 512u - 336u);
}

// One byte short of 41 whole slots, the request stops the process at a breakpoint before the
// embedder prints anything, so no "size" line exists.
TEST(QuibcoreDllTest, TooSmallRequestStopsTheProcess) {
  const ScenarioResult result = RunScenario(L"table335");
  EXPECT_EQ(result.exit_code, base::test::kBreakpointExitCode) << result.output;
  EXPECT_EQ(result.values.count("size"), 0u);
}

// Zero is success; the nonzero values are the results that the refused calls return, and each must
// match exactly. Thread counts show the IPC thread starting, surviving a refused shutdown,
// stopping and starting again.
TEST(QuibcoreDllTest, InitializeAndShutdown) {
  const ScenarioResult result = RunScenario(L"lifecycle");
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  const std::map<std::string, uint64_t> expected = {
      {"threads_before", 0},
      {"init_null", 0},
      {"threads_running", 1},
      {"init_again", 9},
      {"init_again_load_only", 9},
      {"handler_set", 0},
      {"shutdown_short", 3},
      {"threads_after_short", 1},
      {"shutdown", 0},
      {"threads_after_shutdown", 0},
      {"shutdown_again", 9},
      {"reinit", 0},
      {"threads_reinit", 1},
      {"new_thread", 1},
      {"handler_set_new_core", 0},
      {"final_shutdown", 0},
  };
  EXPECT_EQ(result.values, expected) << result.output;
}

// A second load-only call is refused, but a full start after load-only succeeds and starts one IPC
// thread.
TEST(QuibcoreDllTest, LoadOnlySetsUpTheFoundationOnce) {
  const ScenarioResult result = RunScenario(L"load-only");
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  const std::map<std::string, uint64_t> expected = {
      {"load_only", 0}, {"threads_load_only", 0}, {"load_only_again", 6},
      {"full", 0},      {"threads_full", 1},      {"shutdown", 0},
  };
  EXPECT_EQ(result.values, expected) << result.output;
}

// Clearing when no handler is set succeeds, setting twice is refused, and clearing makes room to
// set again.
TEST(QuibcoreDllTest, DefaultProcessErrorHandler) {
  const ScenarioResult result = RunScenario(L"default-handler");
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  const std::map<std::string, uint64_t> expected = {
      {"clear_none", 0},      {"set", 0},      {"set_again", 6}, {"clear", 0},
      {"set_after_clear", 0}, {"shutdown", 0},
  };
  EXPECT_EQ(result.values, expected) << result.output;
}

// "first_handle" is 1 because the first handle this fresh process gets from the DLL has value 1.
// "same_bytes" is 1 only when the five bytes come back unchanged.
TEST(QuibcoreDllTest, MessagesTravelThroughAPipeOfTheDll) {
  const ScenarioResult result = RunScenario(L"pipe");
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  const std::map<std::string, uint64_t> expected = {
      {"init", 0}, {"create_pipe", 0}, {"first_handle", 1}, {"write", 0},
      {"read", 0}, {"same_bytes", 1},  {"close", 0},        {"shutdown", 0},
  };
  EXPECT_EQ(result.values, expected) << result.output;
}

// The same scenario runs twice, with and without the switch, so the result must come from the
// command line each process was started with.
TEST(QuibcoreDllTest, FeatureSwitchesOfTheCommandLineApply) {
  const ScenarioResult on = RunScenario(L"features", L" --enable-features=Foo");
  ASSERT_EQ(on.exit_code, 0u) << on.output;
  EXPECT_EQ(on.values.at("init"), 0u);
  EXPECT_EQ(on.values.at("foo_enabled"), 1u);
  const ScenarioResult off = RunScenario(L"features");
  ASSERT_EQ(off.exit_code, 0u) << off.output;
  EXPECT_EQ(off.values.at("foo_enabled"), 0u);
}

}  // namespace
}  // namespace quib
