// The main function of every test executable.

#include <cstring>

#include "base/test/death_reporter.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

// gtest's death-test child, whose death is expected: its report needs no stack.
bool IsDeathTestChild(int argc, char** argv) {
  constexpr char kDeathTestFlag[] = "--gtest_internal_run_death_test";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kDeathTestFlag, sizeof(kDeathTestFlag) - 1) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  base::test::InstallDeathReporter(!IsDeathTestChild(argc, argv));
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
