// Ending a core, its node controller and its I/O thread in either order
// touches no freed memory, with connections still waiting in the
// controller's tables. Each order runs in a fresh process whose exit code
// tells whether the allocator caught a use of freed memory.

#include <string>

#include "gtest/gtest.h"
#include "quib/core/scenario_test_support.h"

namespace quib {
namespace {

// Enough rounds that a controller reached after its end stops the process
// in practice every time.
constexpr int kRounds = 40;

TEST(CoreTeardownTest, EitherOrderOfEndingACoreAndItsIOThreadIsSafe) {
  for (const wchar_t* order : {L"core-first", L"io-thread-first"}) {
    SCOPED_TRACE(testing::Message() << order);
    const test::ScenarioResult result = test::RunScenario(
        L"quib_core_teardown_test_child.exe", std::wstring(order) + L" " + std::to_wstring(kRounds));
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    EXPECT_EQ(result.values, (std::map<std::string, uint64_t>{{"rounds", kRounds}}))
        << result.output;
  }
}

}  // namespace
}  // namespace quib
