#include "base/process/termination_handlers.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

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

using internal::InvalidParameterHandlerFunction;
using internal::PureCallHandlerFunction;
using internal::SetInvalidParameterHandlerFunction;
using internal::SetPureCallHandlerFunction;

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

// A stand-in runtime: its setters record the handlers they are given.
InvalidParameterHandlerFunction g_invalid_parameter_set = nullptr;
PureCallHandlerFunction g_purecall_set = nullptr;
int g_setter_calls = 0;

InvalidParameterHandlerFunction FakeSetInvalidParameter(InvalidParameterHandlerFunction handler) {
  ++g_setter_calls;
  std::swap(g_invalid_parameter_set, handler);
  return handler;
}

PureCallHandlerFunction FakeSetPureCall(PureCallHandlerFunction handler) {
  ++g_setter_calls;
  std::swap(g_purecall_set, handler);
  return handler;
}

internal::RuntimeFunction FakeRuntimeWithSetters(const char* name) {
  if (std::strcmp(name, "_set_invalid_parameter_handler") == 0) {
    return reinterpret_cast<internal::RuntimeFunction>(&FakeSetInvalidParameter);
  }
  if (std::strcmp(name, "_set_purecall_handler") == 0) {
    return reinterpret_cast<internal::RuntimeFunction>(&FakeSetPureCall);
  }
  return nullptr;
}

internal::RuntimeFunction FakeRuntimeWithoutSetters(const char*) { return nullptr; }

internal::RuntimeFunction FakeRuntimeWithPureCallSetterOnly(const char* name) {
  return std::strcmp(name, "_set_purecall_handler") == 0
             ? reinterpret_cast<internal::RuntimeFunction>(&FakeSetPureCall)
             : nullptr;
}

TEST(TerminationHandlersTest, RegisteringSetsEachHandlerTheRuntimeHasASetterFor) {
  const struct {
    const char* name;
    internal::RuntimeLookup lookup;
    bool invalid_parameter_set;
    bool purecall_set;
  } kCases[] = {
      {"both setters", &FakeRuntimeWithSetters, true, true},
      {"no setter", &FakeRuntimeWithoutSetters, false, false},
      {"pure-call setter only", &FakeRuntimeWithPureCallSetterOnly, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    g_invalid_parameter_set = nullptr;
    g_purecall_set = nullptr;
    g_setter_calls = 0;
    internal::RegisterInvalidParamHandlerWith(c.lookup);
    EXPECT_EQ(g_invalid_parameter_set,
              c.invalid_parameter_set ? &InvalidParameterHandler : nullptr);
    EXPECT_EQ(g_purecall_set, c.purecall_set ? &PureCallHandler : nullptr);
    EXPECT_EQ(g_setter_calls, int{c.invalid_parameter_set} + int{c.purecall_set});
  }
}

// The real runtime: where it exports the setters (Windows' msvcrt) the
// handlers are in place afterwards; where it lacks them (Wine's) the
// registration still returns and the process goes on.
TEST(TerminationHandlersTest, RegisteringIsHarmlessWhereTheRuntimeLacksSetters) {
  EnableTerminationOnHeapCorruption();
  RegisterInvalidParamHandler();
  RegisterInvalidParamHandler();
  const HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
  ASSERT_NE(runtime, nullptr);
  if (auto set_invalid_parameter =
          reinterpret_cast<SetInvalidParameterHandlerFunction>(reinterpret_cast<void (*)()>(
              ::GetProcAddress(runtime, "_set_invalid_parameter_handler")))) {
    const InvalidParameterHandlerFunction installed = set_invalid_parameter(nullptr);
    set_invalid_parameter(installed);
    EXPECT_EQ(installed, &InvalidParameterHandler);
  }
  if (auto set_purecall = reinterpret_cast<SetPureCallHandlerFunction>(
          reinterpret_cast<void (*)()>(::GetProcAddress(runtime, "_set_purecall_handler")))) {
    const PureCallHandlerFunction installed = set_purecall(nullptr);
    set_purecall(installed);
    EXPECT_EQ(installed, &PureCallHandler);
  }
  void* memory = std::malloc(64);
  EXPECT_NE(memory, nullptr);
  std::free(memory);
}

}  // namespace
}  // namespace base
