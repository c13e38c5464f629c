/*
 * Starts a scenario program from the test executable's directory and turns its "name=value" output
 * lines into named numbers, keeping the exit code and the raw output alongside.
 */
#include "quib/core/scenario_test_support.h"

#include <sstream>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace quib::test {

namespace {

std::wstring CommandLine(const std::wstring& program, const std::wstring& arguments) {
  // The quotes keep a directory path with spaces as one argument.
  return L"\"" + base::test::CurrentExecutableDirectory() + L"\\" + program + L"\" " + arguments;
}

// The values a scenario printed, one "name=value" line each.
ScenarioResult ResultOf(const base::test::ChildProcessResult& child) {
  ScenarioResult result;
  EXPECT_TRUE(child.started);
  result.exit_code = child.exit_code;
  result.output = child.output;
  std::istringstream lines(child.output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    // Skips lines without '=' and lines with a space before it, such as "begin x=1". "count=3"
    // stores 3 under "count".
    if (equals == std::string::npos || line.find(' ') < equals) continue;
    result.values[line.substr(0, equals)] = std::stoull(line.substr(equals + 1));
  }
  return result;
}

}  // namespace

ScenarioResult RunScenario(const std::wstring& program, const std::wstring& arguments,
                           base::Duration stall) {
  return ResultOf(base::test::RunChildProcess(CommandLine(program, arguments), stall));
}

}  // namespace quib::test
