// Runs a helper program beside the test executable in one scenario and
// reads back what it printed, one "name=value" line per value, so that
// every scenario starts from a fresh process.

#ifndef QUIB_CORE_SCENARIO_TEST_SUPPORT_H_
#define QUIB_CORE_SCENARIO_TEST_SUPPORT_H_

#include <cstdint>
#include <map>
#include <string>

#include "base/test/child_process.h"
#include "base/time/time.h"

namespace quib::test {

struct ScenarioResult {
  uint32_t exit_code = 0;
  std::map<std::string, uint64_t> values;
  // Everything the program printed.
  std::string output;
};

// Runs `program` (a file name beside this executable) with `arguments` and
// waits for it while it works. A test fails when the program cannot be
// started or stands still (prints nothing and uses no processor time, nor
// do the processes it started) for `stall`.
ScenarioResult RunScenario(const std::wstring& program, const std::wstring& arguments,
                           base::Duration stall = base::test::kChildProcessTimeout);

}  // namespace quib::test

#endif  // QUIB_CORE_SCENARIO_TEST_SUPPORT_H_
