/*
 * Checks how the stub passes its own arguments on and how it starts and awaits programs. The
 * argument tests build commands in buffers guarded past their capacity and compare the results
 * with the way CommandLineToArgvW splits command lines. The launch tests run a helper program from
 * the build output inside a temporary folder, with its exit code and recorded command line steered
 * through environment variables.
 */
#include "bootpack/process_launch.h"

#include <shellapi.h>

#include <random>
#include <string>
#include <vector>

#include "bootpack/bounded_text.h"
#include "bootpack/installer_config.h"
#include "bootpack/test/bootpack_test_util.h"
#include "gtest/gtest.h"

namespace bootpack {
namespace {

using test::ScopedTempFolder;

std::wstring WithOwnArguments(const wchar_t* own_command_line, const std::wstring& command,
                              size_t capacity = kMaxCommandUnits) {
  // One unit past the capacity holds '#', so any write beyond the allowed units is caught by the
  // check after the call.
  std::vector<wchar_t> buffer(capacity + 1, L'#');
  std::copy(command.begin(), command.end(), buffer.begin());
  buffer[command.size()] = L'\0';
  AppendOwnArguments(own_command_line, buffer.data(), capacity);
  EXPECT_EQ(L'#', buffer[capacity]);
  return buffer.data();
}

// Text glued to a closing quotation mark gets a blank inserted, a tab after the first argument is
// kept as the separator, an unclosed quotation mark appends nothing, and a lone trailing blank is
// passed on.
TEST(OwnArgumentsTest, FollowTheFirstArgument) {
  struct Case {
    const wchar_t* own;
    const wchar_t* appended;
  } cases[] = {
      {L"\"C:\\dl\\bootpack.exe\" --a \"b c\"", L" --a \"b c\""},
      {L"\"C:\\dl\\bootpack.exe\"--a", L" --a"},
      {L"\"C:\\dl\\bootpack.exe\"\t--a", L"\t--a"},
      {L"\"C:\\dl\\bootpack.exe --a", L""},
      {L"\"C:\\dl\\bootpack.exe\"", L""},
      {L"bootpack.exe --a", L" --a"},
      {L"bootpack.exe\t--a", L"\t--a"},
      {L"bootpack.exe", L""},
      {L"bootpack.exe ", L" "},
      {L"\"\" --a", L" --a"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.own)));
    EXPECT_EQ(std::wstring(L"\"setup.exe\"") + c.appended,
              WithOwnArguments(c.own, L"\"setup.exe\""));
  }
  // A null command line leaves the command untouched.
  EXPECT_EQ(L"x", WithOwnArguments(nullptr, L"x"));
}

TEST(OwnArgumentsTest, TooLongForTheCommandAreDroppedWhole) {
  const std::wstring own = L"bootpack.exe " + std::wstring(30, L'a');
  // 12 units used: 18 free for 31 units and a terminator.
  EXPECT_EQ(L"\"setup.exe\"", WithOwnArguments(own.c_str(), L"\"setup.exe\"", 30));
  // The inserted blank is taken back too.
  const std::wstring glued = L"\"bootpack.exe\"" + std::wstring(18, L'a');
  EXPECT_EQ(L"\"setup.exe\"", WithOwnArguments(glued.c_str(), L"\"setup.exe\"", 30));
  // With 17 units the result takes 11 units of command, the blank, 17 units and the terminator:
  // exactly the 30 units of capacity.
  const std::wstring fits = L"\"bootpack.exe\"" + std::wstring(17, L'a');
  EXPECT_EQ(L"\"setup.exe\" " + std::wstring(17, L'a'),
            WithOwnArguments(fits.c_str(), L"\"setup.exe\"", 30));
}

std::vector<std::wstring> SplitArguments(const std::wstring& line) {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> arguments;
  // No arguments come back when the line cannot be split; the array is freed with LocalFree as
  // CommandLineToArgvW requires.
  if (argv == nullptr) return arguments;
  arguments.assign(argv, argv + count);
  ::LocalFree(argv);
  return arguments;
}

// Whatever the stub's command line, the program it starts sees the stub's
// own arguments after its own, split the same way.
TEST(OwnArgumentsTest, MutatedCommandLinesReachTheProgramUnchanged) {
  const std::vector<std::wstring> pieces = {
      L"\"", L" ", L"\t", L"\\", L"\\\"", L"--x", L"a b", L"=", L"\u00E9", L"\"\"", L"c:\\p q\\",
  };
  // A fixed seed makes every run try the same 400 command lines; the pieces mix quotation marks,
  // backslashes and blanks, which CommandLineToArgvW treats specially, with plain text and a
  // non-ASCII letter.
  std::mt19937 random(99);
  const std::wstring command = L"\"C:\\work\\setup.exe\" --install-archive=\"C:\\work\\a.7z\"";
  const size_t setup_arguments = SplitArguments(command).size();
  for (int round = 0; round < 400; ++round) {
    std::wstring own = (random() % 2) ? L"\"C:\\dl dir\\bootpack.exe\"" : L"bootpack.exe";
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) own += pieces[random() % pieces.size()];
    SCOPED_TRACE(testing::PrintToString(own));
    const std::wstring result = WithOwnArguments(own.c_str(), command);
    const std::vector<std::wstring> own_arguments = SplitArguments(own);
    const std::vector<std::wstring> seen = SplitArguments(result);
    ASSERT_GE(seen.size(), setup_arguments);
    // The stub's arguments after its own program name must equal what the started program sees
    // after the setup command's arguments, two here.
    EXPECT_EQ(std::vector<std::wstring>(own_arguments.begin() + 1, own_arguments.end()),
              std::vector<std::wstring>(seen.begin() + setup_arguments, seen.end()));
  }
}

class LaunchTest : public ::testing::Test {
 protected:
  std::wstring StandIn() const { return test::BuildOutputPath(L"stand_in_setup.exe"); }

  ScopedTempFolder folder_;
};

// A missing file and a missing folder report their own codes with the attributes of the absent
// path; a text file named .exe fails to start for another reason, reported with a nonzero Windows
// error.
TEST_F(LaunchTest, ProgramThatCannotStart) {
  const std::wstring missing_file = folder_.Child(L"setup.exe");
  const std::wstring missing_folder = folder_.Child(L"gone\\setup.exe");
  const std::wstring text = folder_.Child(L"text.exe");
  ASSERT_TRUE(test::WriteFileBytes(text, "not a program\r\n"));
  struct Case {
    std::wstring program;
    uint32_t exit_code;
  } cases[] = {
      {missing_file, kSetupNotFound},
      {missing_folder, kSetupPathNotFound},
      {text, kSetupLaunchFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.program));
    std::wstring command = L"\"" + c.program + L"\"";
    const ExitOutcome outcome = LaunchAndAwaitProcess(
        c.program.c_str(), command.data(), kSetupNotFound, kSetupPathNotFound, kSetupLaunchFailed);
    EXPECT_EQ(c.exit_code, outcome.exit_code);
    if (c.exit_code == kSetupLaunchFailed) {
      EXPECT_NE(0u, outcome.extra_code);
    } else {
      EXPECT_EQ(INVALID_FILE_ATTRIBUTES, outcome.extra_code);
    }
  }
}

TEST_F(LaunchTest, PassesTheExitCodeOnExactly) {
  // 0xC0000005 shows that the full 32-bit exit code comes back unchanged; the failure codes 1, 2
  // and 3 are never expected.
  for (const uint32_t code : {0u, 3u, 122u, 0xC0000005u}) {
    SCOPED_TRACE(code);
    test::ScopedEnvironmentVariable exit_code(L"BOOTPACK_TEST_EXIT_CODE", std::to_wstring(code));
    std::wstring command = L"\"" + StandIn() + L"\"";
    const ExitOutcome outcome = LaunchAndAwaitProcess(StandIn().c_str(), command.data(), 1, 2, 3);
    EXPECT_EQ(code, outcome.exit_code);
    EXPECT_EQ(0u, outcome.extra_code);
  }
}

TEST_F(LaunchTest, SetupCommandCarriesArchiveVersionAndOwnArguments) {
  const std::wstring record = folder_.Child(L"record.txt");
  test::ScopedEnvironmentVariable record_variable(L"BOOTPACK_TEST_RECORD", record);
  InstallerConfig config;
  // The stub's arguments after its program name, --system-level and --x="1 2", must reach setup
  // unchanged after the archive.
  ASSERT_TRUE(config.ParseCommandLine(L"\"C:\\dl\\bootpack.exe\" --system-level --x=\"1 2\""));
  const std::wstring archive = folder_.Child(L"BROWSER.PACKED.7Z");
  EXPECT_TRUE(LaunchSetup(config, archive.c_str(), StandIn().c_str()).succeeded());
  EXPECT_EQ(
      L"\"" + StandIn() + L"\" --install-archive=\"" + archive + L"\" --system-level --x=\"1 2\"",
      test::RecordedCommandLine(record));

  config.previous_version = L"12.0.6099.71";
  EXPECT_TRUE(LaunchSetup(config, archive.c_str(), StandIn().c_str()).succeeded());
  EXPECT_EQ(L"\"" + StandIn() + L"\" --install-archive=\"" + archive +
                L"\" --previous-version=\"12.0.6099.71\" --system-level --x=\"1 2\"",
            test::RecordedCommandLine(record));

  // A version that leaves no room for the command.
  const std::wstring long_version(1000, L'9');
  config.previous_version = long_version.c_str();
  // Deleting the record first lets its absence show that setup never started.
  ASSERT_TRUE(::DeleteFileW(record.c_str()));
  const ExitOutcome outcome = LaunchSetup(config, archive.c_str(), StandIn().c_str());
  EXPECT_EQ(static_cast<uint32_t>(kCommandTooLong), outcome.exit_code);
  EXPECT_FALSE(test::PathExists(record));
}

}  // namespace
}  // namespace bootpack
