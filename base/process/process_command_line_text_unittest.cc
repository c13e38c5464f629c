/*
 * Checks that the text built from a ProcessCommandLine splits back into the same arguments when
 * read by the system's own CommandLineToArgvW. QuoteForCommandLine is tested two ways: against
 * fixed expected texts, and by a round trip through SplitLikeWindows. The ProcessCommandLine tests
 * build lines with the constructor, AppendSwitch, ParseArgv and AppendArguments. They compare
 * GetCommandLineString and GetArgumentsString with expected text, and often parse that text again
 * with FromString to check that argv comes back unchanged.
 */
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "base/process/process_command_line.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// `line` split as every Windows program splits its command line.
std::vector<std::wstring> SplitLikeWindows(const std::wstring& line) {
  int count = 0;
  // The returned array is one allocation released by LocalFree below, so each string is copied
  // into the vector before that call.
  wchar_t** parts = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> result(parts, parts + count);
  ::LocalFree(parts);
  return result;
}

TEST(QuoteForCommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct QuoteCase {
    const wchar_t* argument;
    const wchar_t* quoted;
  };
  const QuoteCase kCases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"C:\\Program Files\\a", L"\"C:\\Program Files\\a\""},
      {L"C:\\a b\\", L"\"C:\\a b\\\\\""},
      {L"C:\\x", L"\"C:\\x\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"x\t--flag", L"\"x\t--flag\""},
  };
  for (const QuoteCase& c : kCases) {
    // Labels any failure with the argument that was being quoted.
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.argument)));
    EXPECT_EQ(QuoteForCommandLine(c.argument), c.quoted);
  }
}

// A round trip rather than fixed text. Each argument, quoted and placed after a program name, must
// come back from CommandLineToArgvW as exactly the second element. The list mixes backslash runs
// before quotes and at the end, leading double backslashes, a switch-like text, non-ASCII letters
// and the empty string.
TEST(QuoteForCommandLineTest, EveryArgumentSplitsBackUnchanged) {
  const std::wstring kArguments[] = {
      L"plain",         L"a b",         L"tab\there",
      L"x\t--flag",     L"trailing\\",  L"two\\\\",
      L"a b\\",         L"a b\\\\",     L"\"",
      L"\\\"",          L"a\\\"b",      L"a\\\\\"b c",
      L"\\\\server\\s", L"--not-a=sw",  L"\u00e9 \u00e8",
      L"\"quoted\" \\", L"x\\y\\\\z w", L"",
  };
  for (const std::wstring& argument : kArguments) {
    SCOPED_TRACE(testing::PrintToString(argument));
    const std::vector<std::wstring> split =
        SplitLikeWindows(L"p.exe " + QuoteForCommandLine(argument));
    // ASSERT ends the case when the split gives another count, since split[1] could otherwise be
    // out of range.
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[1], argument);
  }
}

TEST(ProcessCommandLineTextTest, BuiltCommandLineReadsBack) {
  ProcessCommandLine command(FsPath(L"C:\\x\\p.exe"));
  command.AppendSwitchAscii("system");
  // The program holds backslashes, so it is quoted even without blanks. The switch had no prefix,
  // so AppendSwitch stored it as --system.
  EXPECT_EQ(command.GetCommandLineString(), L"\"C:\\x\\p.exe\" --system");
  EXPECT_EQ(command.GetArgumentsString(), L"--system");
  EXPECT_EQ(command.GetProgram().value(), L"C:\\x\\p.exe");

  // The constructor trims the blanks at both ends. The blank inside the path still forces quotes.
  ProcessCommandLine spaced(FsPath(L"  C:\\Program Files\\b.exe "));
  EXPECT_EQ(spaced.GetCommandLineString(), L"\"C:\\Program Files\\b.exe\"");
  // The empty program keeps its place too.
  EXPECT_EQ(ProcessCommandLine().GetCommandLineString(), L"\"\"");
}

// An empty argument stays an argument: dropped, every later one would move
// up a place.
TEST(ProcessCommandLineTextTest, EmptyArgumentsKeepTheirPlace) {
  ProcessCommandLine command(FsPath(L"p.exe"));
  // ParseArgv skips args[0], so the first empty string never reaches argv. The result is p.exe, an
  // empty argument, second, --, and another empty argument. The -- needs no quoting and is written
  // bare.
  command.ParseArgv({L"", L"", L"second", L"--", L""});
  EXPECT_EQ(command.GetCommandLineString(), L"p.exe \"\" second -- \"\"");
  EXPECT_EQ(SplitLikeWindows(command.GetCommandLineString()),
            (std::vector<std::wstring>{L"p.exe", L"", L"second", L"--", L""}));
  // The text parsed back with FromString must give the same argv, which needs the shell split to
  // keep the quoted empty arguments.
  EXPECT_EQ(ProcessCommandLine::FromString(command.GetCommandLineString()).argv(), command.argv());
}

TEST(ProcessCommandLineTextTest, ArgumentsStringQuotesValuesAndArgumentsOnly) {
  ProcessCommandLine command(FsPath(L"p.exe"));
  // The value holds a blank, so only the part after = is quoted and the switch text before it
  // stays bare.
  command.AppendSwitch("mode", L"a b");
  command.AppendSwitch("Flag");
  // The value ends in a backslash, which is doubled before the closing quote in the expected text
  // below.
  command.AppendSwitch("path", L"C:\\a b\\");
  EXPECT_EQ(command.GetArgumentsString(), L"--mode=\"a b\" --flag --path=\"C:\\a b\\\\\"");

  ProcessCommandLine parsed =
      ProcessCommandLine::FromString(L"p.exe --a=1 plain \"two words\" -- --b \"-c=x y\" /d");
  // After the --, GetArgumentsString stops splitting switches. So -c=x y is quoted whole as a
  // plain argument rather than written as -c="x y", and /d stays bare.
  EXPECT_EQ(parsed.GetArgumentsString(), L"--a=1 plain \"two words\" -- --b \"-c=x y\" /d");
  // GetArgs drops the first --, giving the plain arguments before it followed by everything after
  // it.
  EXPECT_EQ(parsed.GetArgs(),
            (std::vector<std::wstring>{L"plain", L"two words", L"--b", L"-c=x y", L"/d"}));
  EXPECT_TRUE(parsed.HasSwitch("a"));
  EXPECT_FALSE(parsed.HasSwitch("b"));

  // The text splits back into the same command line.
  const ProcessCommandLine again = ProcessCommandLine::FromString(parsed.GetCommandLineString());
  EXPECT_EQ(again.argv(), parsed.argv());
}

TEST(ProcessCommandLineTextTest, ValuesWithTabsStayOneArgument) {
  ProcessCommandLine command(FsPath(L"browser.exe"));
  // The value holds a tab followed by switch-like text. Quoting keeps the child's split from
  // turning --flag into a separate argument.
  command.AppendSwitch("notification-inline-reply", L"x\t--flag");
  const std::vector<std::wstring> split = SplitLikeWindows(command.GetCommandLineString());
  EXPECT_EQ(split,
            (std::vector<std::wstring>{L"browser.exe", L"--notification-inline-reply=x\t--flag"}));
}

TEST(ProcessCommandLineTextTest, AppendArgumentsTakesSwitchesArgumentsAndMaybeTheProgram) {
  ProcessCommandLine command(FsPath(L"a.exe"));
  command.AppendSwitch("first");
  // ParseArgv ignores the first entry, so only one is added, as a plain argument.
  command.ParseArgv({L"", L"one"});
  const ProcessCommandLine other =
      ProcessCommandLine::FromString(L"b.exe --second=2 two -- --three");

  ProcessCommandLine without_program = command;
  // Other's argv goes through ParseArgv: --second is inserted among the switches ahead of the
  // existing plain argument one. Then two, -- and --three are appended after it, as the expected
  // string shows.
  without_program.AppendArguments(other, false);
  EXPECT_EQ(without_program.GetProgram().value(), L"a.exe");
  EXPECT_EQ(without_program.GetCommandLineString(), L"a.exe --first --second=2 one two -- --three");
  EXPECT_TRUE(without_program.HasSwitch("second"));
  // --three came after -- in other's argv, and ParseArgv keeps that rule, so it is a plain
  // argument here too.
  EXPECT_FALSE(without_program.HasSwitch("three"));

  // With include_program, SetProgram replaces a.exe with other's program before the arguments are
  // added.
  command.AppendArguments(other, true);
  EXPECT_EQ(command.GetProgram().value(), L"b.exe");
  EXPECT_EQ(command.GetArgs(), (std::vector<std::wstring>{L"one", L"two", L"--three"}));
}

}  // namespace
}  // namespace base
