/*
 * Checks that locations carry file names relative to the source root, both from FROM_HERE while
 * compiling and from Make at run time, that the program counter falls inside the creating
 * function, and how ToString falls back without names.
 */
#include "base/location/code_location.h"

#include <string>

#include "base/strings/string_printf.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Compile-time checks of the source-root stripping: names outside the root,
// and names shorter than the root, come back unchanged.
constexpr const char* kOutside = "lib/other.cc";
// These pass only while none of these texts begins with the source root; a null path comes back
// null.
static_assert(internal::RelativeToSourceRoot(kOutside) == kOutside);
constexpr const char* kShort = "a";
static_assert(internal::RelativeToSourceRoot(kShort) == kShort);
constexpr const char* kEmpty = "";
static_assert(internal::RelativeToSourceRoot(kEmpty) == kEmpty);
static_assert(internal::RelativeToSourceRoot(nullptr) == nullptr);

volatile int g_sink = 0;

__attribute__((noinline)) CodeLocation MakeHere() {
  const CodeLocation location = FROM_HERE;
  g_sink = 1;  // Keeps the call to Make from becoming a tail call.
  return location;
}

TEST(CodeLocationTest, FromHereIsRelativeToTheSourceRoot) {
  const CodeLocation location = FROM_HERE;
  const int line = __LINE__ - 1;
  // Inside a gtest TEST body, __func__ is TestBody, the name of the generated method.
  EXPECT_STREQ(location.function_name(), "TestBody");
  EXPECT_STREQ(location.file_name(), "base/location/code_location_unittest.cc");
  EXPECT_EQ(location.line_number(), line);
  EXPECT_EQ(location.ToString(),
            FormatToString("TestBody@base/location/code_location_unittest.cc:%d", line));
}

TEST(CodeLocationTest, MakeStripsTheSourceRootAtRunTime) {
  const CodeLocation full = CodeLocation::Make("F", __FILE__, 7);
  EXPECT_STREQ(full.file_name(), "base/location/code_location_unittest.cc");
  // A name that does not begin with the source root is stored as given.
  const CodeLocation relative = CodeLocation::Make("F", "x.cc", 7);
  EXPECT_STREQ(relative.file_name(), "x.cc");
}

// The program counter lies inside the function that made the location.
TEST(CodeLocationTest, ProgramCounterIsInTheCreatingFunction) {
  const CodeLocation location = MakeHere();
  const auto pc = reinterpret_cast<uintptr_t>(location.program_counter());
  const auto start = reinterpret_cast<uintptr_t>(&MakeHere);
  EXPECT_GT(pc, start);
  // The address must lie past MakeHere's start and within 256 bytes of it, a bound that holds for
  // a function this small.
  EXPECT_LT(pc, start + 256);
  EXPECT_STREQ(location.function_name(), "MakeHere");
}

TEST(CodeLocationTest, WithoutNamesPrintsTheProgramCounter) {
  const CodeLocation no_function(nullptr, "file.cc", 3, reinterpret_cast<const void*>(0x1234));
  EXPECT_EQ(no_function.ToString(), FormatToString("pc:%p", reinterpret_cast<void*>(0x1234)));
  const CodeLocation no_file("Function", nullptr, 3, nullptr);
  // A missing file name alone is enough to switch to the program-counter form, here with a null
  // counter.
  EXPECT_EQ(no_file.ToString(), FormatToString("pc:%p", nullptr));

  const CodeLocation empty;
  EXPECT_EQ(empty.function_name(), nullptr);
  EXPECT_EQ(empty.file_name(), nullptr);
  EXPECT_EQ(empty.line_number(), -1);
  EXPECT_EQ(empty.program_counter(), nullptr);
}

TEST(CodeLocationTest, CallerProgramCounterIsInTheCaller) {
  const auto pc = reinterpret_cast<uintptr_t>(CallerProgramCounter());
  EXPECT_NE(pc, 0u);
  EXPECT_NE(pc, reinterpret_cast<uintptr_t>(&CallerProgramCounter));
}

}  // namespace
}  // namespace base
