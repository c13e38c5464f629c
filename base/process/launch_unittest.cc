/*
 * Tests the Windows process launcher by starting launch_test_child.exe, a helper program next to
 * the test binary. The helper writes a report file of "arg:", "env:", "cwd:" and "handle:" lines,
 * which ReadReport parses into a ChildReport. RunChild forces a waited launch so the report is
 * complete before it is read, then compares what the child saw with the options given. Further
 * tests drive OwnedProcess Terminate, Open and Current, and call BuildEnvironmentBlock directly on
 * hand-written blocks.
 */
#include "base/process/launch.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// What launch_test_child.exe wrote about itself.
struct ChildReport {
  // Only the extra arguments the child was asked to report, in order, so a test can compare them
  // index by index with what it passed.
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::string folder;
  // "value:0" or "value:1" for each handle it was asked about.
  std::vector<std::string> handles;

  // Exact match of a whole "name=value" string, so "LAUNCH_TEST_KEEP=kept" does not match
  // "LAUNCH_TEST_KEEP=kept2".
  bool HasVariable(const std::string& text) const {
    for (const std::string& variable : environment) {
      if (variable == text) return true;
    }
    return false;
  }
  bool HasVariableNamed(const std::string& name) const {
    for (const std::string& variable : environment) {
      // Compares the first size+1 characters with "name=", so asking for "A" matches "A=1" but not
      // "AB=1"; a variable shorter than that simply compares unequal.
      if (variable.compare(0, name.size() + 1, name + "=") == 0) return true;
    }
    return false;
  }
};

// Wine's loader adds its own variables (WINE..., SystemDrive, SystemRoot) to
// every process, even one started with an empty environment.
std::vector<std::string> WithoutWineVariables(const std::vector<std::string>& environment) {
  std::vector<std::string> kept;
  for (const std::string& variable : environment) {
    // rfind(prefix, 0) == 0 is a prefix test: it only looks for a match starting at position 0.
    if (variable.rfind("WINE", 0) == 0 || variable.rfind("SystemDrive=", 0) == 0 ||
        variable.rfind("SystemRoot=", 0) == 0) {
      continue;
    }
    kept.push_back(variable);
  }
  return kept;
}

FsPath ChildProgram() {
  wchar_t program[MAX_PATH];
  // With a null module this is the running test executable's own path, whose folder is expected to
  // hold the child program.
  const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  return FsPath(WideSpan(program, length)).DirName().Append(L"launch_test_child.exe");
}

ChildReport ReadReport(const FsPath& path) {
  ChildReport report;
  // If the child never wrote the report, the stream fails, the loop does not run, and an empty
  // report comes back, so the assertions that follow fail instead of crashing.
  std::ifstream in(path.value().c_str(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("arg:", 0) == 0) report.args.push_back(line.substr(4));
    if (line.rfind("env:", 0) == 0) report.environment.push_back(line.substr(4));
    if (line.rfind("cwd:", 0) == 0) report.folder = line.substr(4);
    if (line.rfind("handle:", 0) == 0) report.handles.push_back(line.substr(7));
  }
  return report;
}

// A command line for the child that reports into `report` with `extra`
// arguments after it.
ProcessCommandLine ChildCommandLine(const FsPath& report,
                                    const std::vector<std::wstring>& extra = {}) {
  ProcessCommandLine command(ChildProgram());
  // The leading empty string fills the program slot that ParseArgv skips. "--" stops switch
  // parsing, so extras such as "--exit-code=7" stay plain arguments after the report path, in the
  // order given.
  std::vector<std::wstring> args = {L"", L"--", report.value()};
  args.insert(args.end(), extra.begin(), extra.end());
  ProcessCommandLine more;
  more.ParseArgv(args);
  command.AppendArguments(more, false);
  return command;
}

uint32_t ExitCodeOf(const OwnedProcess& process) {
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(process.Handle(), &code));
  return code;
}

class LaunchProcessTest : public testing::Test {
 protected:
  // Runs the child with `options` plus wait, and returns its report.
  ChildReport RunChild(ProcessLaunchOptions options, const std::vector<std::wstring>& extra = {}) {
    const FsPath report = folder_.Child(L"report.txt");
    // A report left by an earlier run would otherwise be read back if this launch failed before
    // the child wrote anything.
    DeleteFile(report);
    // The child must have ended, and so finished writing its report, before ReadReport opens the
    // file.
    options.wait = true;
    OwnedProcess child = LaunchProcessForCommandLine(ChildCommandLine(report, extra), options);
    EXPECT_TRUE(child.IsValid()) << ::GetLastError();
    return ReadReport(report);
  }

  test::TestFolder folder_;
};

TEST_F(LaunchProcessTest, ArgumentsArriveAsGiven) {
  // Spaces, tabs, a trailing backslash, embedded quotes, backslashes before a quote and non-ASCII
  // text all need quoting. Each must reach the child unchanged after it splits its own command
  // line.
  const std::vector<std::wstring> kArgs = {
      L"plain",    L"two words", L"tab\there",  L"trailing\\",    L"with \"quote\"",
      L"a\\\\\"b", L"C:\\a b\\", L"--mode=a b", L"\u00e9t\u00e9",
  };
  const ChildReport report = RunChild(ProcessLaunchOptions(), kArgs);
  ASSERT_EQ(report.args.size(), kArgs.size());
  // The expected value goes through WideToUtf8 because the parsed report holds narrow strings.
  for (size_t i = 0; i < kArgs.size(); ++i) EXPECT_EQ(report.args[i], WideToUtf8(kArgs[i]));
}

TEST_F(LaunchProcessTest, WaitReturnsTheEndedProcessStillOpen) {
  ProcessLaunchOptions options;
  options.wait = true;
  OwnedProcess child = LaunchProcess(
      ChildCommandLine(folder_.Child(L"r.txt"), {L"--exit-code=7"}).GetCommandLineString(),
      options);
  ASSERT_TRUE(child.IsValid());
  // A zero timeout still reports signalled, which shows LaunchProcess returned only after the
  // child ended while leaving the handle open for reading its exit code and id.
  EXPECT_EQ(::WaitForSingleObject(child.Handle(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCodeOf(child), 7u);
  EXPECT_EQ(GetProcId(child.Handle()), ::GetProcessId(child.Handle()));
  EXPECT_NE(GetProcId(child.Handle()), 0u);
  EXPECT_EQ(GetProcId(nullptr), 0u);
}

TEST_F(LaunchProcessTest, HandleListBeatsInheritMode) {
  // Created without security attributes, so not inheritable; only the handle list can hand it to
  // the child.
  OwnedHandle listed(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
  OwnedHandle other(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
  ASSERT_TRUE(::SetHandleInformation(other.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  auto value = [](const OwnedHandle& handle) {
    // Inherited handles keep their value in the child, so the decimal value of the handle is what
    // the child is asked to look up.
    return std::to_wstring(reinterpret_cast<uintptr_t>(handle.get()));
  };
  const std::vector<std::wstring> kAsk = {L"--handle=" + value(listed),
                                          L"--handle=" + value(other)};
  const std::string listed_open = WideToUtf8(value(listed)) + ":1";
  const std::string other_open = WideToUtf8(value(other)) + ":1";
  const std::string other_closed = WideToUtf8(value(other)) + ":0";

  ProcessLaunchOptions options;
  options.inherit_mode = ProcessLaunchOptions::kInheritAll;
  options.handles_to_inherit = {listed.get()};
  // Even with inherit-all, a handle list limits inheritance to the listed handles, so the
  // inheritable "other" arrives closed.
  EXPECT_EQ(RunChild(options, kAsk).handles, (std::vector<std::string>{listed_open, other_closed}));
  // The listed handle was made inheritable for the launch.
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(listed.get(), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);

  ProcessLaunchOptions all;
  all.inherit_mode = ProcessLaunchOptions::kInheritAll;
  // The listed handle stayed inheritable after the first launch, so without a list both handles
  // arrive open.
  EXPECT_EQ(RunChild(all, kAsk).handles, (std::vector<std::string>{listed_open, other_open}));
  ProcessLaunchOptions none;
  // Default options; only the unlisted handle's state is checked here.
  const std::vector<std::string> handles = RunChild(none, kAsk).handles;
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[1], other_closed);
}

TEST_F(LaunchProcessTest, EnvironmentChangesAddReplaceAndRemove) {
  // These change this process's own environment, which LaunchProcess reads as the source block
  // when changes are given.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LAUNCH_TEST_KEEP", L"kept"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LAUNCH_TEST_REPLACE", L"old"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LAUNCH_TEST_REMOVE", L"doomed"));
  ProcessLaunchOptions options;
  options.environment = {{L"LAUNCH_TEST_ADD", L"new"},
                         {L"LAUNCH_TEST_REPLACE", L"replaced"},
                         {L"LAUNCH_TEST_REMOVE", L""}};
  const ChildReport report = RunChild(options);
  EXPECT_TRUE(report.HasVariable("LAUNCH_TEST_KEEP=kept"));
  EXPECT_TRUE(report.HasVariable("LAUNCH_TEST_ADD=new"));
  EXPECT_TRUE(report.HasVariable("LAUNCH_TEST_REPLACE=replaced"));
  EXPECT_FALSE(report.HasVariableNamed("LAUNCH_TEST_REMOVE"));

  ProcessLaunchOptions cleared;
  cleared.clear_environment = true;
  // Clearing builds the block from an empty source, so with no changes only the loader's own
  // variables remain.
  EXPECT_EQ(WithoutWineVariables(RunChild(cleared).environment), std::vector<std::string>{});
  // The empty "NOT" entry has nothing to remove in an empty source and is not added, leaving only
  // "ONLY=this".
  cleared.environment = {{L"ONLY", L"this"}, {L"NOT", L""}};
  EXPECT_EQ(WithoutWineVariables(RunChild(cleared).environment),
            std::vector<std::string>{"ONLY=this"});
  // Passing nullptr deletes each variable so later tests start from the previous environment.
  for (const wchar_t* name : {L"LAUNCH_TEST_KEEP", L"LAUNCH_TEST_REPLACE", L"LAUNCH_TEST_REMOVE"}) {
    ::SetEnvironmentVariableW(name, nullptr);
  }
}

TEST_F(LaunchProcessTest, StartsInTheGivenFolder) {
  ProcessLaunchOptions options;
  options.current_directory = folder_.path();
  EXPECT_EQ(RunChild(options).folder, WideToUtf8(folder_.path().value()));
}

TEST_F(LaunchProcessTest, StandardHandlesAreHandedOver) {
  // The pipe must be inheritable for the child to receive the write end as its standard output.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inheritable, 0));
  OwnedHandle read_end(read);
  OwnedHandle write_end(write);
  ProcessLaunchOptions options;
  options.stdout_handle = write;
  // Listed as well, so the handle list passes the write end even though no inherit mode is set.
  options.handles_to_inherit = {write};
  RunChild(options);
  // With the child gone and this end closed, ReadFile cannot block forever on an empty pipe; it
  // returns what was written or fails.
  write_end.Close();
  char buffer[64];
  DWORD got = 0;
  // A single read of up to 64 bytes is expected to return the whole message.
  ASSERT_TRUE(::ReadFile(read, buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "child says hi");
}

// The number of running processes of `program` started by this process.
int RunningChildren() {
  OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  int count = 0;
  // Walks a snapshot of all processes and keeps those whose parent is this process and whose
  // executable name matches, compared without regard to case.
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId() &&
        _wcsicmp(entry.szExeFile, L"launch_test_child.exe") == 0) {
      ++count;
    }
  }
  return count;
}

TEST_F(LaunchProcessTest, ChildThatCannotJoinItsJobIsKilled) {
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.IsValid());
  HANDLE query_only = nullptr;
  // The duplicate has only JOB_OBJECT_QUERY, so AssignProcessToJobObject on it fails with access
  // denied.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), job.get(), ::GetCurrentProcess(),
                                &query_only, JOB_OBJECT_QUERY, FALSE, 0));
  OwnedHandle query_job(query_only);
  ProcessLaunchOptions options;
  options.job_handle = query_job.get();
  OwnedProcess child = LaunchProcessForCommandLine(
      ChildCommandLine(folder_.Child(L"r.txt"), {L"--wait-forever"}), options);
  // The assignment error survives the cleanup inside LaunchProcess, which terminates the child and
  // waits for it.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(child.IsValid());
  // The child was started and then killed; none of this process's children may still be running.
  EXPECT_EQ(RunningChildren(), 0);

  // With assign access the child runs in the job.
  options.job_handle = job.get();
  child = LaunchProcessForCommandLine(
      ChildCommandLine(folder_.Child(L"r.txt"), {L"--wait-forever"}), options);
  ASSERT_TRUE(child.IsValid());
  BOOL in_job = FALSE;
  EXPECT_TRUE(::IsProcessInJob(child.Handle(), job.get(), &in_job));
  EXPECT_TRUE(in_job);
  // Terminate with wait set, so the exit code read next is the final one.
  EXPECT_TRUE(child.Terminate(3, true));
  EXPECT_EQ(ExitCodeOf(child), 3u);
}

TEST_F(LaunchProcessTest, FailedStartLeavesTheReason) {
  // The quoted path names a file that is never created, so CreateProcessW fails and its error is
  // left as the last error.
  OwnedProcess child =
      LaunchProcess(L"\"" + folder_.Child(L"missing.exe").value() + L"\"", ProcessLaunchOptions());
  EXPECT_FALSE(child.IsValid());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(LaunchProcessTest, ElevatedLaunchGoesThroughTheShell) {
  ProcessLaunchOptions options;
  options.elevated = true;
  // The elevated path hands ShellExecuteExW the program and the argument string separately;
  // arguments with spaces must still split back correctly in the child.
  const ChildReport report = RunChild(options, {L"two words", L"--mode=a b"});
  ASSERT_EQ(report.args.size(), 2u);
  EXPECT_EQ(report.args[0], "two words");
  EXPECT_EQ(report.args[1], "--mode=a b");
}

TEST(OwnedProcessControlTest, TerminateEndsARunningProcessOrReadsTheRealExitCode) {
  test::TestFolder folder;
  OwnedProcess running = LaunchProcessForCommandLine(
      ChildCommandLine(folder.Child(L"r.txt"), {L"--wait-forever"}), ProcessLaunchOptions());
  ASSERT_TRUE(running.IsValid());
  uint32_t exit_code = 0;
  // A running child is terminated with the requested code, and that code is reported back.
  EXPECT_TRUE(running.Terminate(5, true, &exit_code));
  EXPECT_EQ(exit_code, 5u);
  EXPECT_EQ(ExitCodeOf(running), 5u);

  ProcessLaunchOptions wait;
  wait.wait = true;
  OwnedProcess ended = LaunchProcessForCommandLine(
      ChildCommandLine(folder.Child(L"r.txt"), {L"--exit-code=9"}), wait);
  ASSERT_TRUE(ended.IsValid());
  // The child already exited with 9, so Terminate skips TerminateProcess, finds the handle
  // signalled and reads the real code 9 instead of 1.
  EXPECT_TRUE(ended.Terminate(1, false, &exit_code));
  EXPECT_EQ(exit_code, 9u);
  EXPECT_EQ(ExitCodeOf(ended), 9u);
}

TEST(OwnedProcessControlTest, OpenByIdAndCurrent) {
  test::TestFolder folder;
  OwnedProcess child = LaunchProcessForCommandLine(
      ChildCommandLine(folder.Child(L"r.txt"), {L"--wait-forever"}), ProcessLaunchOptions());
  ASSERT_TRUE(child.IsValid());
  const uint32_t id = GetProcId(child.Handle());
  // A second handle to the same process; terminating through it ends the process that child also
  // names.
  OwnedProcess opened = OwnedProcess::Open(id, PROCESS_TERMINATE | SYNCHRONIZE);
  ASSERT_TRUE(opened.IsValid());
  EXPECT_TRUE(opened.Terminate(4, true));
  EXPECT_EQ(ExitCodeOf(child), 4u);
  EXPECT_FALSE(OwnedProcess::Open(0xFFFFFFF0, SYNCHRONIZE).IsValid());

  const OwnedProcess current = OwnedProcess::Current();
  EXPECT_TRUE(current.IsValid());
  EXPECT_EQ(GetProcId(current.Handle()), ::GetCurrentProcessId());
}

// A block written as one literal, embedded zero units and all (without the
// literal's own terminator).
template <size_t N>
std::wstring Block(const wchar_t (&text)[N]) {
  // N - 1 drops the literal's own terminator, so L"X=1\0\0" (N = 6) yields five units including
  // both zero units written.
  return std::wstring(text, N - 1);
}

TEST(BuildEnvironmentBlockTest, ChangesKeepOrderAndNamesBeforeTheFirstEquals) {
  const std::wstring source = Block(L"=C:=C:\\x\0A=1\0B=2=3\0C=\0\0");
  // No changes reproduces the source exactly, including its final empty string.
  EXPECT_EQ(BuildEnvironmentBlock(source.c_str(), {}), source);
  // Removed and replaced names drop out while the other strings keep their order. Changes are
  // appended in map order ("0" before "A" before "B"); "A" is skipped for its empty value, giving
  // "0=z" then "B=new".
  EXPECT_EQ(BuildEnvironmentBlock(source.c_str(), {{L"B", L"new"}, {L"A", L""}, {L"0", L"z"}}),
            Block(L"=C:=C:\\x\0C=\0"
                  L"0=z\0B=new\0\0"));
  // The empty name of "=C:" strings is a name like any other.
  EXPECT_EQ(BuildEnvironmentBlock(source.c_str(), {{L"", L""}}), Block(L"A=1\0B=2=3\0C=\0\0"));
  // An empty source with no changes still yields the single terminating zero unit.
  EXPECT_EQ(BuildEnvironmentBlock(L"", {}), Block(L"\0"));
  EXPECT_EQ(BuildEnvironmentBlock(L"", {{L"X", L"1"}}), Block(L"X=1\0\0"));
}

// Windows matches variable names without regard to case: a change replaces
// or removes the variable however either spells it, leaving no duplicate.
TEST(BuildEnvironmentBlockTest, NamesMatchWhateverTheirCase) {
  const std::wstring source = Block(L"Path=C:\\a\0windir=C:\\w\0\xE9t\xE9=1\0Keep=k\0\0");
  // Each case pairs the changes with the block expected from the shared source.
  const struct {
    std::map<std::wstring, std::wstring> changes;
    std::wstring block;
  } kCases[] = {
      {{{L"PATH", L"C:\\b"}}, Block(L"windir=C:\\w\0\xE9t\xE9=1\0Keep=k\0PATH=C:\\b\0\0")},
      {{{L"path", L""}}, Block(L"windir=C:\\w\0\xE9t\xE9=1\0Keep=k\0\0")},
      {{{L"WINDIR", L""}, {L"keep", L"K"}}, Block(L"Path=C:\\a\0\xE9t\xE9=1\0keep=K\0\0")},
      // Beyond ASCII as well, as Windows folds case.
      {{{L"\xC9T\xC9", L"2"}}, Block(L"Path=C:\\a\0windir=C:\\w\0Keep=k\0\xC9T\xC9=2\0\0")},
      // Names that only begin alike stay.
      {{{L"PAT", L"x"}, {L"Paths", L""}},
       Block(L"Path=C:\\a\0windir=C:\\w\0\xE9t\xE9=1\0Keep=k\0PAT=x\0\0")},
  };
  for (const auto& c : kCases) {
    // Prints the expected block so a failure shows which case it was.
    SCOPED_TRACE(testing::PrintToString(c.block));
    EXPECT_EQ(BuildEnvironmentBlock(source.c_str(), c.changes), c.block);
  }
}

}  // namespace
}  // namespace base
