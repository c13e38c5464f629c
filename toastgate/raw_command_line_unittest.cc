/*
 * Checks TokenizeCommandLine against the shell's own CommandLineToArgvW for blanks, quoting, runs
 * of backslashes, doubled quotes and empty arguments, then pins a few results directly. It also
 * fixes FindSwitchValue's rules: an exact lowercase "--name=" prefix, the first match wins, the
 * search stops at a whole "--" argument, and the program name is searched too.
 */
#include "toastgate/raw_command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace toastgate {
namespace {

// What the shell makes of `command_line`.
std::vector<std::wstring> ShellSplit(const std::wstring& command_line) {
  int count = 0;
  LPWSTR* arguments = ::CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::wstring> result;
  // A failed split gives an empty vector. That never equals a tokenizer result, which always holds
  // at least the program, so a failure shows up as a mismatch.
  if (arguments == nullptr) return result;
  for (int i = 0; i < count; ++i) result.emplace_back(arguments[i]);
  ::LocalFree(arguments);
  return result;
}

TEST(RawCommandLineTest, TokenizeAgreesWithTheShell) {
  const wchar_t* kCases[] = {
      L"prog",
      L"prog a b",
      L"C:\\x\\prog.exe  \t a\t\tb  ",
      L"\"C:\\Program Files\\prog.exe\" a",
      // The program's closing quote is missing.
      L"\"C:\\Program Files\\prog.exe a b",
      L"\"C:\\Program Files\\prog.exe\"",
      L"prog \"a b\" c",
      // Runs of backslashes before quotes and elsewhere.
      L"prog a\\\\\\\"b",
      L"prog a\\\\\"b c\"",
      L"prog a\\\"b",
      L"prog a\\\\b \\\\server\\share\\",
      L"prog \"C:\\dir\\\\\" next",
      L"prog \"C:\\dir\\\" next\"",
      // Two quotes inside quotes.
      L"prog \"a\"\"b\" c",
      L"prog \"\"\"\" x",
      L"prog \"a\"\"\" b",
      // Empty arguments.
      L"prog \"\" x",
      L"prog \"\"",
      L"prog x \"\"",
      L"prog a\"\"b",
      L"prog \"unclosed arg",
      L"prog --user-data-dir=\"C:\\a b\\\\\" -- x",
  };
  for (const wchar_t* c : kCases) {
    EXPECT_EQ(TokenizeCommandLine(c), ShellSplit(c)) << testing::PrintToString(std::wstring(c));
  }
}

TEST(RawCommandLineTest, TokenizeEscapes) {
  // a, three backslashes, a quote and b: one backslash and the quote stay.
  EXPECT_EQ(TokenizeCommandLine(L"p a\\\\\\\"b"), (std::vector<std::wstring>{L"p", L"a\\\"b"}));
  // Inside quotes, two quotes give one quote and also end the quoted part, so the following blank
  // splits: x"y, then z.
  EXPECT_EQ(TokenizeCommandLine(L"p \"x\"\"y z"), (std::vector<std::wstring>{L"p", L"x\"y", L"z"}));
  // Each pair of quotes marks an argument as present, so two empty arguments follow the program.
  EXPECT_EQ(TokenizeCommandLine(L"p \"\" \"\""), (std::vector<std::wstring>{L"p", L"", L""}));
  // An empty line still yields one empty program name.
  EXPECT_EQ(TokenizeCommandLine(L""), (std::vector<std::wstring>{L""}));
}

TEST(RawCommandLineTest, FindSwitchValue) {
  const struct {
    const wchar_t* command_line;
    const wchar_t* value;
  } kCases[] = {
      {L"prog --user-data-dir=C:\\u", L"C:\\u"},
      {L"prog --user-data-dir=\"C:\\a b\\\\\" x", L"C:\\a b\\"},
      {L"prog --other --user-data-dir=first --user-data-dir=second", L"first"},
      {L"prog --user-data-dir=", L""},
      {L"prog -user-data-dir=C:\\u", L""},
      {L"prog /user-data-dir=C:\\u", L""},
      {L"prog --user-data-dir C:\\u", L""},
      {L"prog --USER-DATA-DIR=C:\\u", L""},
      {L"prog --user-data-directory=C:\\u", L""},
      {L"prog -- --user-data-dir=C:\\u", L""},
      {L"prog --user-data-dir=C:\\u -- --user-data-dir=C:\\v", L"C:\\u"},
      // "--" only ends the search as a whole argument.
      {L"prog --x -- --user-data-dir=C:\\u", L""},
      {L"prog \"--\"x --user-data-dir=C:\\u", L"C:\\u"},
      // The program is searched too.
      {L"--user-data-dir=C:\\p x", L"C:\\p"},
  };
  // Quoted dashes join the next characters into "--x", which is not a whole "--" argument, so the
  // search goes on past it.
  for (const auto& c : kCases) {
    EXPECT_EQ(FindSwitchValue(c.command_line, L"user-data-dir"), c.value)
        << testing::PrintToString(std::wstring(c.command_line));
  }
}

}  // namespace
}  // namespace toastgate
