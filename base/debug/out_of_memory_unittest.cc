/*
 * Checks that both out-of-memory exits end the process with the out-of-memory exit code. It also
 * checks that the raised exception carries the size as its one argument.
 */
#include "base/debug/out_of_memory.h"

#include <windows.h>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(OutOfMemoryTest, EndsWithTheOutOfMemoryCode) {
  EXPECT_EXIT_CODE(TerminateBecauseOutOfMemory(12345), test::kOutOfMemoryExitCode);
  EXPECT_EXIT_CODE(TerminateOnOutOfMemory(1), test::kOutOfMemoryExitCode);
}

// Exits with the exception's one argument when the exception is the
// non-continuable out-of-memory exception, else with 1.
LONG CALLBACK ExitWithSizeArgument(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  const bool expected = record->ExceptionCode == kOutOfMemoryExceptionCode &&
                        (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) &&
                        record->NumberParameters == 1;
  // When the record matches, the exit code is the size, so the test expects 4321; any mismatch
  // gives 1.
  ExitProcess(expected ? static_cast<UINT>(record->ExceptionInformation[0]) : 1);
}

TEST(OutOfMemoryTest, ExceptionCarriesTheSize) {
  EXPECT_EXIT_CODE(
      {
        AddVectoredExceptionHandler(1, ExitWithSizeArgument);
        TerminateBecauseOutOfMemory(4321);
      },
      4321u);
}

}  // namespace
}  // namespace base
