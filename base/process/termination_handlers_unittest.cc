#include "base/process/termination_handlers.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <new>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {

// Calls a pure virtual function the way a use-after-destruction bug does:
// through the object while its base part runs. The classes have external
// linkage, so that the compiler cannot know every class derived from Base
// and call Derived::Run directly.
class PureCallBase {
 public:
  PureCallBase();
  virtual ~PureCallBase() = default;
  virtual void Run() = 0;
};

class PureCallDerived : public PureCallBase {
 public:
  void Run() override;
};

// Out of line and through a volatile pointer, so the compiler cannot see the
// call's target.
__attribute__((noinline)) void RunThrough(PureCallBase* object) {
  PureCallBase* volatile hidden = object;
  hidden->Run();
}

PureCallBase::PureCallBase() { RunThrough(this); }
void PureCallDerived::Run() {}

namespace {

void MakeDerived() { PureCallDerived derived; }

// Prints the out-of-memory exception's size argument, then lets it end the
// process.
LONG CALLBACK PrintOutOfMemorySize(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode == 0xE0000008 && record->NumberParameters >= 1) {
    std::fprintf(stderr, "out of memory: %llu\n",
                 static_cast<unsigned long long>(record->ExceptionInformation[0]));
    std::fflush(stderr);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void AllocateTooMuch() {
  ::AddVectoredExceptionHandler(1, &PrintOutOfMemorySize);
  EnableTerminationOnOutOfMemory();
  void* memory = ::operator new (size_t{1} << 40);
  std::printf("got %p\n", memory);
}

void MallocTooMuch() {
  ::AddVectoredExceptionHandler(1, &PrintOutOfMemorySize);
  EnableTerminationOnOutOfMemory();
  void* volatile memory = std::malloc(size_t{1} << 41);
  std::printf("got %p\n", memory);
}

TEST(TerminationHandlersDeathTest, PureVirtualCallTraps) {
  EXPECT_EXIT_CODE(
      {
        RegisterInvalidParamHandler();
        MakeDerived();
      },
      test::kBreakpointExitCode);
  // Without any registration too: the call target itself traps.
  EXPECT_EXIT_CODE(MakeDerived(), test::kBreakpointExitCode);
}

TEST(TerminationHandlersDeathTest, HandlersTrapAtOnce) {
  EXPECT_EXIT_CODE(PureCallHandler(), test::kBreakpointExitCode);
  EXPECT_EXIT_CODE(InvalidParameterHandler(L"x", L"f", L"file.cc", 1, 0),
                   test::kBreakpointExitCode);
}

TEST(TerminationHandlersDeathTest, RefusedAllocationEndsWithItsSize) {
  EXPECT_EXIT(AllocateTooMuch(), test::ExitedWithExactCode(test::kOutOfMemoryExitCode),
              "out of memory: 1099511627776");
  EXPECT_EXIT(MallocTooMuch(), test::ExitedWithExactCode(test::kOutOfMemoryExitCode),
              "out of memory: 2199023255552");
  // Without a reservation to give back there is no retry.
  EXPECT_EXIT(ReleaseReservationOrTerminate(12345),
              test::ExitedWithExactCode(test::kOutOfMemoryExitCode), "");
}

TEST(TerminationHandlersTest, RegisteringIsHarmlessWhereTheRuntimeLacksSetters) {
  EnableTerminationOnHeapCorruption();
  RegisterInvalidParamHandler();
  RegisterInvalidParamHandler();
  void* memory = std::malloc(64);
  EXPECT_NE(memory, nullptr);
  std::free(memory);
}

}  // namespace
}  // namespace base
