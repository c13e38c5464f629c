// Death tests that check a child's exact Windows exit code.
//
// gtest runs the statement in a re-started copy of the test executable and
// reads GetExitCodeProcess, so the whole 32-bit code is compared.
//
//   EXPECT_EXIT_CODE(ImmediateCrash(), base::test::kBreakpointExitCode);
//   EXPECT_TRAP(span[10]);

#ifndef BASE_TEST_EXIT_CODE_H_
#define BASE_TEST_EXIT_CODE_H_

#include <cstdint>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base::test {

// A gtest exit predicate that holds for exactly one Windows exit code.
class ExitedWithExactCode {
 public:
  explicit ExitedWithExactCode(uint32_t code) : code_(code) {}
  bool operator()(int status) const { return static_cast<uint32_t>(status) == code_; }

 private:
  uint32_t code_;
};

}  // namespace base::test

#define EXPECT_EXIT_CODE(statement, code) \
  EXPECT_EXIT(statement, ::base::test::ExitedWithExactCode(code), "")
#define ASSERT_EXIT_CODE(statement, code) \
  ASSERT_EXIT(statement, ::base::test::ExitedWithExactCode(code), "")

// A failed check: the process dies on its breakpoint instruction.
#define EXPECT_TRAP(statement) EXPECT_EXIT_CODE(statement, ::base::test::kBreakpointExitCode)

#endif  // BASE_TEST_EXIT_CODE_H_
