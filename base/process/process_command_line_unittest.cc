/*
 * Tests how ProcessCommandLine parses command lines. It covers text split as the shell does
 * (ParseFromString), ready argument vectors (ResetFromArgs), and lines built with AppendSwitch and
 * AddArgument. The checks cover lowering and keying of switch names, repeated switches, the --
 * that ends switches, and the single-argument rule, which takes the rest of the raw text. They
 * also cover the module fallback of SplitCommandLine. Finally, a probe program is run as a child
 * process so that the process-wide instance is checked against a real command line, including one
 * whose program path holds the switch text.
 */
#include "base/process/process_command_line.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "base/test/child_process.h"
#include "base/test/exit_code.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

ProcessCommandLine Parse(const wchar_t* line) {
  ProcessCommandLine command_line;
  command_line.ParseFromString(line);
  return command_line;
}

ProcessCommandLine FromArgs(std::vector<std::wstring> args) {
  ProcessCommandLine command_line;
  command_line.ResetFromArgs(args);
  return command_line;
}

TEST(ProcessCommandLineTest, SwitchesThenArgumentsAndDoubleDashEndsSwitches) {
  const ProcessCommandLine cl = Parse(L"prog --Foo=Bar -x /y=1 -- --z w");
  // Names are lowered in argv as well as in the map, but values keep their case. The -- stays in
  // argv as the first plain argument.
  EXPECT_THAT(cl.argv(), ElementsAre(L"prog", L"--foo=Bar", L"-x", L"/y=1", L"--", L"--z", L"w"));
  // Index 4 is the --: the program and three switches come before it.
  EXPECT_EQ(cl.begin_args(), 4u);
  // std::map iterates keys in sorted order, which here matches the argv order.
  EXPECT_THAT(cl.switches(), ElementsAre(Pair("foo", L"Bar"), Pair("x", L""), Pair("y", L"1")));
  EXPECT_THAT(cl.GetArgs(), ElementsAre(L"--z", L"w"));
  EXPECT_EQ(cl.GetProgram().value(), L"prog");
  EXPECT_TRUE(cl.HasSwitch("foo"));
  EXPECT_TRUE(cl.HasSwitch("x"));
  // Look-ups are exact: no prefix, no case folding.
  EXPECT_FALSE(cl.HasSwitch("Foo"));
  EXPECT_FALSE(cl.HasSwitch("--foo"));
  // --z follows the --, so it was never entered as a switch.
  EXPECT_FALSE(cl.HasSwitch("z"));
  EXPECT_EQ(cl.GetSwitchValueWide("foo"), L"Bar");
  EXPECT_EQ(cl.GetSwitchValueWide("z"), L"");
  EXPECT_FALSE(cl.took_single_argument());
}

TEST(ProcessCommandLineTest, SwitchForms) {
  struct Case {
    const wchar_t* arg;
    const char* name;  // null: a plain argument
    const wchar_t* value;
    const wchar_t* stored;
  };
  // Cases worth tracing: --k= has an empty value and is stored without the =. --=v gives an empty
  // key. ---k strips only the two-dash prefix, keying -k. The padded case is trimmed of both ASCII
  // and non-ASCII whitespace. In the non-ASCII name only the ASCII letter is lowered. A bare -, or
  // a bare /, stays a plain argument.
  const Case kCases[] = {
      {L"--k", "k", L"", L"--k"},
      {L"--k=", "k", L"", L"--k"},
      {L"--k=a=b", "k", L"a=b", L"--k=a=b"},
      {L"--=v", "", L"v", L"--=v"},
      {L"-X=Val", "x", L"Val", L"-x=Val"},
      {L"/Y", "y", L"", L"/y"},
      {L"---k", "-k", L"", L"---k"},
      {L" \t--pad=v \u3000", "pad", L"v", L"--pad=v"},
      {L"--\u00C4B=\u00C4",
       "\xC3\x84"
       "b",
       L"\u00C4", L"--\u00C4b=\u00C4"},
      {L"-", nullptr, nullptr, L"-"},
      {L"/", nullptr, nullptr, L"/"},
      {L"plain", nullptr, nullptr, L"plain"},
      {L"  spaced  ", nullptr, nullptr, L"spaced"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.arg)));
    // ResetFromArgs trims each entry, which is why stored forms lack the padding.
    const ProcessCommandLine cl = FromArgs({L"prog", c.arg});
    ASSERT_EQ(cl.argv().size(), 2u);
    EXPECT_EQ(cl.argv()[1], c.stored);
    if (c.name) {
      // A switch is placed before the plain arguments and moves begin_args past itself; a plain
      // argument leaves it at 1.
      EXPECT_EQ(cl.begin_args(), 2u);
      EXPECT_THAT(cl.switches(), ElementsAre(Pair(c.name, c.value)));
    } else {
      EXPECT_EQ(cl.begin_args(), 1u);
      EXPECT_THAT(cl.switches(), IsEmpty());
    }
  }
}

TEST(ProcessCommandLineTest, RepeatedSwitchKeepsEveryEntryAndLastValue) {
  // --A lowers to the same key as --a, so the map keeps 2 while argv keeps both entries. Both
  // switches are placed before arg, even though arg stood between them in the text.
  const ProcessCommandLine cl = Parse(L"prog --a=1 arg --A=2");
  EXPECT_THAT(cl.argv(), ElementsAre(L"prog", L"--a=1", L"--a=2", L"arg"));
  EXPECT_THAT(cl.switches(), ElementsAre(Pair("a", L"2")));
  EXPECT_EQ(cl.begin_args(), 3u);
}

TEST(ProcessCommandLineTest, AppendSwitchInsertsBeforePlainArguments) {
  ProcessCommandLine cl;
  cl.AddArgument(L"first");
  // AppendSwitch inserts at begin_args, ahead of first, and moves begin_args up. The program slot
  // stays empty because none was set.
  cl.AppendSwitch("Bare");
  // The single-dash prefix is kept in argv but not in the key.
  cl.AppendSwitch("-v", L"2");
  // AddArgument does no trimming, unlike ResetFromArgs.
  cl.AddArgument(L" kept as is ");
  EXPECT_THAT(cl.argv(), ElementsAre(L"", L"--bare", L"-v=2", L"first", L" kept as is "));
  EXPECT_EQ(cl.begin_args(), 3u);
  EXPECT_THAT(cl.switches(), ElementsAre(Pair("bare", L""), Pair("v", L"2")));
}

TEST(ProcessCommandLineTest, QuotedArgumentsKeepTheirSpaces) {
  const ProcessCommandLine cl =
      Parse(L"  \"C:\\Program Files\\prog.exe\" \"--path=C:\\a b\\c\" \"x y\" z  ");
  EXPECT_THAT(cl.argv(),
              ElementsAre(L"C:\\Program Files\\prog.exe", L"--path=C:\\a b\\c", L"x y", L"z"));
  EXPECT_EQ(cl.GetSwitchValueWide("path"), L"C:\\a b\\c");
}

TEST(ProcessCommandLineTest, BlankLineChangesNothing) {
  ProcessCommandLine cl = Parse(L"prog --a b");
  // The third entry holds only non-ASCII blanks, which also count as whitespace and so leave the
  // line untouched.
  for (const wchar_t* blank : {L"", L" \t\r\n", L"\u3000\u00A0"}) {
    cl.ParseFromString(blank);
    EXPECT_THAT(cl.argv(), ElementsAre(L"prog", L"--a", L"b"));
    EXPECT_THAT(cl.switches(), ElementsAre(Pair("a", L"")));
  }
}

TEST(ProcessCommandLineTest, ResetReplacesEverything) {
  ProcessCommandLine cl = Parse(L"prog --single-argument a b");
  ASSERT_TRUE(cl.took_single_argument());
  // The reset also clears took_single_argument.
  cl.ResetFromArgs({L" other ", L"--k"});
  EXPECT_THAT(cl.argv(), ElementsAre(L"other", L"--k"));
  EXPECT_FALSE(cl.took_single_argument());
  // An empty vector still leaves one empty program entry in argv, which GetProgram reads.
  cl.ResetFromArgs({});
  EXPECT_THAT(cl.argv(), ElementsAre(L""));
  EXPECT_THAT(cl.switches(), IsEmpty());
  EXPECT_EQ(cl.begin_args(), 1u);
  cl.SetProgram(FsPath(WideSpan(L"\u2003 C:\\p.exe \t")));
  EXPECT_EQ(cl.GetProgram().value(), L"C:\\p.exe");
}

TEST(ProcessCommandLineTest, SingleArgumentTakesTheRestOfTheLine) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> argv;
    bool took;
  };
  // In the first case the switch is argument 1. The raw text after it and the one unit that
  // follows is x y  z, and it becomes one argument with its double blank kept. Quotes survive too,
  // as the second case shows, because that text is taken raw rather than split.
  const Case kCases[] = {
      {L"prog --single-argument x y  z", {L"prog", L"x y  z"}, true},
      {L"prog --single-argument \"C:\\a b\\c.html\"", {L"prog", L"\"C:\\a b\\c.html\""}, true},
      // Earlier switches stay; earlier plain arguments are dropped.
      {L"prog before --k=v --single-argument after all", {L"prog", L"--k=v", L"after all"}, true},
      // The argument starts exactly one unit after the switch.
      {L"prog --single-argument  two", {L"prog", L" two"}, true},
      {L"prog --single-argument=v rest", {L"prog", L"v rest"}, true},
      {L"prog /single-argument a", {L"prog", L"a"}, true},
      // Nothing after the switch: no argument at all.
      {L"prog --single-argument", {L"prog"}, false},
      {L"prog x --single-argument   ", {L"prog"}, false},
      // The switch's name is matched exactly, before case folding.
      {L"prog --Single-Argument a b", {L"prog", L"--single-argument", L"a", L"b"}, false},
      {L"prog -- --single-argument a b", {L"prog", L"--", L"--single-argument", L"a", L"b"}, false},
      // The program path may contain the switch's text; the search starts
      // after the program name.
      {L"\"C:\\x --single-argument y\\prog.exe\" --single-argument a b",
       {L"C:\\x --single-argument y\\prog.exe", L"a b"},
       true},
      {L"C:\\x--single-argument\\prog.exe --single-argument a b",
       {L"C:\\x--single-argument\\prog.exe", L"a b"},
       true},
      {L"\"C:\\x --single-argument\\prog.exe\" --single-argument",
       {L"C:\\x --single-argument\\prog.exe"},
       false},
      // So may an earlier switch's value or a quoted argument: the rest is
      // taken after the switch where it stands as its own argument.
      {L"p.exe --foo=--single-argument --single-argument x",
       {L"p.exe", L"--foo=--single-argument", L"x"},
       true},
      {L"p.exe \"--name=a --single-argument b\" --single-argument real/url",
       {L"p.exe", L"--name=a --single-argument b", L"real/url"},
       true},
      {L"p.exe \"a\\\" --single-argument b\" --single-argument c", {L"p.exe", L"c"}, true},
      {L"p.exe x --single-argument\t\"a b\"", {L"p.exe", L"\"a b\""}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
    const ProcessCommandLine cl = Parse(c.line);
    EXPECT_EQ(cl.argv(), c.argv);
    EXPECT_EQ(cl.took_single_argument(), c.took);
    // The rule consumes the switch; only an ordinary one is entered.
    const auto switches_end = cl.argv().begin() + cl.begin_args();
    EXPECT_EQ(cl.HasSwitch("single-argument"),
              std::find(cl.argv().begin(), switches_end, L"--single-argument") != switches_end);
  }
}

// A vector has no raw line to take the rest from, so the switch is stored like any other.
TEST(ProcessCommandLineTest, SingleArgumentFromArgumentVectorIsOrdinary) {
  const ProcessCommandLine cl = FromArgs({L"prog", L"--single-argument", L"a", L"b"});
  EXPECT_THAT(cl.argv(), ElementsAre(L"prog", L"--single-argument", L"a", L"b"));
  EXPECT_TRUE(cl.HasSwitch("single-argument"));
  EXPECT_FALSE(cl.took_single_argument());
}

TEST(ProcessCommandLineTest, SwitchValueAscii) {
  const ProcessCommandLine cl = FromArgs({L"prog", L"--a=plain", L"--w=caf\u00E9", L"--e="});
  EXPECT_EQ(cl.GetSwitchValueAscii("a"), "plain");
  // The accented letter makes the value non-ASCII, so the ASCII getter returns empty though the
  // wide value is there.
  EXPECT_EQ(cl.GetSwitchValueAscii("w"), "");
  EXPECT_EQ(cl.GetSwitchValueWide("w"), L"caf\u00E9");
  // --e= stores an empty value, which reads the same as an absent switch.
  EXPECT_EQ(cl.GetSwitchValueAscii("e"), "");
  EXPECT_EQ(cl.GetSwitchValueAscii("absent"), "");
}

TEST(ProcessCommandLineDeathTest, NullSwitchNameTraps) {
  const ProcessCommandLine cl = FromArgs({L"prog", L"--a"});
  // The cast selects the const char* form, so a null name reaches the look-up.
  EXPECT_TRAP(cl.HasSwitch(static_cast<const char*>(nullptr)));
}

TEST(SplitCommandLineTest, LooksUpTheFunctionOrFallsBackToShell32) {
  // The quoted program path holds a blank, so every module that splits must honour quotes to give
  // the expected three parts.
  const wchar_t kLine[] = L"\"C:\\a b\\p.exe\" x \"y z\"";
  const std::vector<std::wstring> expected = {L"C:\\a b\\p.exe", L"x", L"y z"};
  EXPECT_EQ(internal::SplitCommandLine(kLine, internal::kDownlevelShellModule), expected);
  // A module that loads and exports the function (Wine lacks the downlevel
  // module, so this is the only run of the look-up path there).
  EXPECT_EQ(internal::SplitCommandLine(kLine, L"shell32.dll"), expected);
  // A module that does not load: shell32's own function is used.
  EXPECT_EQ(internal::SplitCommandLine(kLine, L"no-such-module-for-tests.dll"), expected);
  // A module that loads but lacks the function gives nothing.
  EXPECT_THAT(internal::SplitCommandLine(kLine, L"version.dll"), IsEmpty());
}

// The probe's report for a command line, with line ends normalised.
std::string RunProbe(const std::wstring& program, const std::wstring& arguments) {
  const test::ChildProcessResult result =
      test::RunChildProcess(L"\"" + program + L"\" " + arguments);
  EXPECT_TRUE(result.started);
  // A nonzero exit code marks a failure inside the probe.
  EXPECT_EQ(result.exit_code, 0u);
  return test::OutputWithUnixLineEnds(result);
}

std::wstring ProbePath() {
  return test::CurrentExecutableDirectory() + L"\\command_line_probe.exe";
}

TEST(ProcessCommandLineProcessTest, ParsesTheRealCommandLine) {
  const std::string program = WideToUtf8(ProbePath());
  struct Case {
    const wchar_t* arguments;
    std::string report;  // after the init and program lines
  };
  // The second case shows that the real split removes the quotes. --A and --a share key a with the
  // last value 2, and switch lines are listed in key order, so a comes before path. In the third
  // case, dropped is lost and the quotes inside the rest are kept.
  const Case kCases[] = {
      {L"--Foo=Bar -x /y=1 -- --z w",
       "argv --foo=Bar\nargv -x\nargv /y=1\nargv --\nargv --z\nargv w\n"
       "switch foo=Bar\nswitch x=\nswitch y=1\nbegin_args 4\ntook_single_argument 0\n"},
      {L"\"--Path=C:\\Program Files\\x\" \"plain arg\"  --A=1 --a=2",
       "argv --path=C:\\Program Files\\x\nargv --a=1\nargv --a=2\nargv plain arg\n"
       "switch a=2\nswitch path=C:\\Program Files\\x\nbegin_args 4\ntook_single_argument 0\n"},
      {L"--keep dropped --single-argument C:\\My Files\\a \"b\".html",
       "argv --keep\nargv C:\\My Files\\a \"b\".html\n"
       "switch keep=\nbegin_args 2\ntook_single_argument 1\n"},
      {L"", "begin_args 1\ntook_single_argument 0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.arguments)));
    // Every report starts with the same init line and the probe's own path, so each case lists
    // only what follows.
    EXPECT_EQ(RunProbe(ProbePath(), c.arguments), "init 1 0\nargv " + program + "\n" + c.report);
  }
}

// Runs the probe from a folder whose name holds the single-argument switch.
TEST(ProcessCommandLineProcessTest, ProgramPathHoldingTheSwitchText) {
  wchar_t temp[MAX_PATH];
  ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
  // The process id makes the folder name distinct for each running test process.
  const std::wstring folder =
      std::wstring(temp) + L"probe --single-argument " + std::to_wstring(::GetCurrentProcessId());
  const std::wstring copy = folder + L"\\command_line_probe.exe";
  // A folder left by an earlier run that died here is reused.
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr) ||
              ::GetLastError() == ERROR_ALREADY_EXISTS);
  // FALSE lets the copy overwrite a probe left in a reused folder.
  ASSERT_TRUE(::CopyFileW(ProbePath().c_str(), copy.c_str(), FALSE));

  // The quoted program path itself contains --single-argument. The rule must search after the
  // program, so the rest, a  b, is taken with its double blank.
  const std::string report = RunProbe(copy, L"--single-argument a  b");
  EXPECT_EQ(report, "init 1 0\nargv " + WideToUtf8(copy) +
                        "\nargv a  b\nbegin_args 1\ntook_single_argument 1\n");

  EXPECT_TRUE(::DeleteFileW(copy.c_str()));
  // RemoveDirectoryW succeeds only on an empty folder, so the copy is deleted first.
  EXPECT_TRUE(::RemoveDirectoryW(folder.c_str()));
}

}  // namespace
}  // namespace base
