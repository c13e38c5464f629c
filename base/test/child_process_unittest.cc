#include "base/test/child_process.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "base/immediate_crash.h"
#include "base/test/bounded_wait.h"
#include "base/test/exit_code.h"
#include "base/test/wait_while_progressing.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace base::test {
namespace {

std::wstring ProbeCommandLine(const wchar_t* arguments) {
  return L"\"" + CurrentExecutableDirectory() + L"\\child_process_probe.exe\" " + arguments;
}

TEST(ChildProcessTest, ReportsExactExitCodeAndOutput) {
  const ChildProcessResult result =
      RunChildProcess(L"cmd.exe /c \"echo hello from child && exit 1234567\"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 1234567u);
  EXPECT_NE(result.output.find("hello from child"), std::string::npos);
}

TEST(ChildProcessTest, MissingProgramIsNotStarted) {
  EXPECT_FALSE(RunChildProcess(L"Z:\\no\\such\\program.exe").started);
}

bool IsSignalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A process a probe left behind, as its LeftProcessLine gave it.
struct LeftProcess {
  DWORD id = 0;
  uint64_t created = 0;
};

// The process a probe's output names; id 0 when it names none.
LeftProcess LeftProcessOf(const ChildProcessResult& result) {
  LeftProcess left;
  const size_t found = result.output.find("left=");
  if (found == std::string::npos) return left;
  char* end = nullptr;
  left.id = static_cast<DWORD>(std::strtoul(result.output.c_str() + found + 5, &end, 10));
  if (std::strncmp(end, " created=", 9) == 0) left.created = std::strtoull(end + 9, nullptr, 10);
  return left;
}

// The process `left` if it still runs; nothing once it has ended, even when
// its id now belongs to another process (ids are reused quickly under load,
// and that process must not be waited for or ended).
OwnedHandle OpenLeftProcess(const LeftProcess& left) {
  OwnedHandle process(::OpenProcess(
      SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, left.id));
  if (!process.IsValid()) return process;
  ChildProcessResult line;
  line.output = LeftProcessLine(process.get());
  if (LeftProcessOf(line).created != left.created) return OwnedHandle();
  return process;
}

// Expects the process `left` to end within a generous wait; ends it
// otherwise.
void ExpectProcessEnds(const LeftProcess& left) {
  const OwnedHandle process = OpenLeftProcess(left);
  if (!process.IsValid()) return;
  const DWORD waited = ::WaitForSingleObject(process.get(), 30000);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 1);
  EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "process " << left.id << " still ran";
}

// A left process is known by its id and its creation time: a process given
// the same id later is neither waited for nor ended.
TEST(ChildProcessTest, ALeftProcessIsToldApartFromALaterOneWithItsId) {
  const OwnedProcess running = StartChildProcess(ProbeCommandLine(L"wait"));
  ASSERT_TRUE(running.IsValid());
  ChildProcessResult line;
  line.output = LeftProcessLine(running.Handle());
  const LeftProcess left = LeftProcessOf(line);
  ASSERT_EQ(left.id, ::GetProcessId(running.Handle())) << line.output;

  EXPECT_TRUE(OpenLeftProcess(left).IsValid());
  const LeftProcess later = {left.id, left.created + 1};
  EXPECT_FALSE(OpenLeftProcess(later).IsValid());
  ExpectProcessEnds(later);
  EXPECT_EQ(::WaitForSingleObject(running.Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "a process with the left one's id but started later was ended";
  EXPECT_TRUE(TerminateChildProcess(running, 0));
}

// A failing child says where it failed, and what it got there, in what
// its parent reads of it.
TEST(ChildProcessTest, AFailingChildSaysWhereAndWhatItGot) {
  const ChildProcessResult result = RunChildProcess(ProbeCommandLine(L"fail-with got-this"));
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 5u);
  const std::string output = OutputWithUnixLineEnds(result);
  EXPECT_NE(output.find("failed in int main"), std::string::npos) << output;
  EXPECT_NE(output.find("(child_process_probe.cc:"), std::string::npos) << output;
  EXPECT_NE(output.find("): got-this\n"), std::string::npos) << output;
}

// How a wait for a child tells one that works from one that stands still:
// a suite of its own, whose tests wait out stalls on purpose.
TEST(ChildProcessWaitTest, AnOverrunningChildIsEndedAndFailsTheTest) {
  ChildProcessResult result;
  EXPECT_NONFATAL_FAILURE(
      result = RunChildProcess(ProbeCommandLine(L"wait"), Duration::FromSeconds(1)),
      "stood still for 1 s");
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, kChildTimedOutExitCode);
}

// A child that prints as it goes is waited for past the stall it is
// allowed, and ended once it prints nothing for that long.
TEST(ChildProcessWaitTest, APrintingChildIsWaitedForUntilItStopsPrinting) {
  ChildProcessResult result;
  EXPECT_NONFATAL_FAILURE(
      result = RunChildProcess(ProbeCommandLine(L"print-then-wait 15"), Duration::FromSeconds(10)),
      "stood still for 10 s");
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, kChildTimedOutExitCode);
  EXPECT_NE(result.output.find("\n1 to go"), std::string::npos) << result.output;
}

// The stall that the tests of the waits allow: well beyond the seconds for
// which a loaded machine has been seen to give a busy process no processor
// time, and short enough to wait out. Work meant to outlast it takes twice
// as long.
constexpr Duration kTestStall = Duration::FromSeconds(5);

// How long a wait given kTestStall may take to give up before the test
// fails: far beyond the stall and the few windows it must see, well inside
// the suite's limit.
constexpr Duration kGiveUpBound = Duration::FromSeconds(90);

// Expects `wait` for `child`, which waits for nothing, to give up within
// kGiveUpBound, returning what it returned; ends the child otherwise.
template <typename Result>
Result ExpectGivesUp(const OwnedProcess& child, const std::function<Result()>& wait) {
  Result result{};
  BoundedWait bounded(
      [&](HANDLE) {
        result = wait();
        return true;
      },
      [&] { TerminateChildProcess(child, 0); });
  EXPECT_TRUE(bounded.ReturnedWithin(kGiveUpBound))
      << "a wait with a stall of " << kTestStall.InSeconds() << " s behind a child that waits "
      << "for nothing still waited after " << kGiveUpBound.InSeconds() << " s";
  return result;
}

// The probe's arguments to spin for twice kTestStall, then exit with
// `exit_code`.
std::wstring SpinPastTheStall(int exit_code) {
  return L"spin " + std::to_wstring(2 * kTestStall.InSeconds()) + L" " +
         std::to_wstring(exit_code);
}

// Starts the probe with `arguments` and a fresh event, which it sets once
// it runs its own code, and waits for that (a start alone can stand still
// for seconds beside load): a wait that begins then sees the probe's work
// at once. Invalid when it did not get there.
OwnedProcess StartRunningProbe(const std::wstring& arguments) {
  OwnedHandle running(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!running.IsValid()) return {};
  const HANDLE handles[] = {running.get()};
  OwnedProcess probe = StartChildProcess(ProbeCommandLine(arguments.c_str()), handles);
  if (!probe.IsValid()) return probe;
  if (WaitWhileChildRuns(probe, [&] { return IsSignalled(running.get()); })) return probe;
  TerminateChildProcess(probe, 0);
  return {};
}

// A child that works without a word (symbol lookup for a report, say) is
// waited for as long as it uses the processor, however far past the stall
// load stretches its work; one that waits for nothing is not. The stall
// counts only once the child runs its own code: its start may stand still
// longer beside load.
TEST(ChildProcessWaitTest, ASilentChildIsWaitedForWhileItWorks) {
  // Here the start counts too, so the stall is one that covers it.
  const ChildProcessResult result =
      RunChildProcess(ProbeCommandLine(L"spin 20 7"), Duration::FromSeconds(10));
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 7u) << result.output;

  const OwnedProcess working = StartRunningProbe(SpinPastTheStall(7));
  ASSERT_TRUE(working.IsValid());
  EXPECT_EQ(WaitForChildExitWhileRunning(working, kTestStall), std::optional<uint32_t>(7));
  const OwnedProcess waiting = StartChildProcess(ProbeCommandLine(L"wait"));
  ASSERT_TRUE(waiting.IsValid());
  EXPECT_EQ(ExpectGivesUp<std::optional<uint32_t>>(
                waiting, [&] { return WaitForChildExitWhileRunning(waiting, kTestStall); }),
            std::nullopt);
  EXPECT_TRUE(TerminateChildProcess(waiting, 0));
}

// A child that gets ready behind work of its own is waited for while it
// works; one that ends first, or stands still, is not.
TEST(ChildProcessWaitTest, AWaitForAChildToGetReadyEndsWhenItEndsOrStandsStill) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  const HANDLE handles[] = {event.get()};
  const OwnedProcess signalling = StartChildProcess(ProbeCommandLine(L"signal 0"), handles);
  ASSERT_TRUE(signalling.IsValid());
  // The whole start counts here: the default stall covers it.
  EXPECT_TRUE(WaitWhileChildRuns(signalling, [&] { return IsSignalled(event.get()); }));

  // A child that gets ready and ends between two looks is ready all the
  // same: here the first look comes just before it is, the next after it
  // ended.
  ASSERT_TRUE(::ResetEvent(event.get()));
  const OwnedProcess quick = StartChildProcess(ProbeCommandLine(L"signal 0"), handles);
  ASSERT_TRUE(quick.IsValid());
  bool looked = false;
  const auto ready_once_it_ended = [&] {
    if (looked) return IsSignalled(event.get());
    looked = true;
    EXPECT_EQ(WaitForChildExitWhileRunning(quick), std::optional<uint32_t>(0));
    return false;
  };
  EXPECT_TRUE(WaitWhileChildRuns(quick, ready_once_it_ended))
      << "a child that got ready and then ended was taken for one that ended first";

  auto never = [] { return false; };
  const OwnedProcess working = StartRunningProbe(SpinPastTheStall(0));
  ASSERT_TRUE(working.IsValid());
  EXPECT_FALSE(WaitWhileChildRuns(working, never, kTestStall));
  EXPECT_EQ(WaitForChildExit(working, Duration()), std::optional<uint32_t>(0))
      << "the wait gave up while the child worked";

  const OwnedProcess waiting = StartChildProcess(ProbeCommandLine(L"wait"));
  ASSERT_TRUE(waiting.IsValid());
  EXPECT_FALSE(ExpectGivesUp<bool>(
      waiting, [&] { return WaitWhileChildRuns(waiting, never, kTestStall); }));
  EXPECT_EQ(WaitForChildExit(waiting, Duration()), std::nullopt);
  EXPECT_TRUE(TerminateChildProcess(waiting, 0));
}

// A thread that waits counts as no work, however much processor time its
// looks take: two processes waiting on each other do not keep each other
// waiting. The spinning probe that counts as waiting shows nothing, while
// the plain one beside it does.
TEST(ChildProcessWaitTest, AWaitingThreadIsNoWork) {
  const OwnedProcess waiting = StartRunningProbe(L"spin-as-waiting");
  ASSERT_TRUE(waiting.IsValid());
  OwnedHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(stop.IsValid());
  OwnedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(ready.IsValid());
  const HANDLE handles[] = {ready.get(), stop.get()};
  const OwnedProcess working = StartChildProcess(ProbeCommandLine(L"spin-until-set"), handles);
  ASSERT_TRUE(working.IsValid());
  ASSERT_TRUE(WaitWhileChildRuns(working, [&] { return IsSignalled(ready.get()); }));

  const DWORD waiting_id[] = {::GetProcessId(waiting.Handle())};
  const DWORD working_id[] = {::GetProcessId(working.Handle())};
  const uint64_t waited_before = ProcessorTimeOf(waiting_id);
  const uint64_t worked_before = ProcessorTimeOf(working_id);
  // A third of a second of the spinner's processor time, which the one that
  // waits spins through too.
  EXPECT_TRUE(WaitWhileChildRuns(working, [&] {
    return ProcessorTimeOf(working_id) >= worked_before + 3'000'000;
  }));
  EXPECT_EQ(ProcessorTimeOf(waiting_id), waited_before);
  EXPECT_TRUE(::SetEvent(stop.get()));
  EXPECT_EQ(WaitForChildExitWhileRunning(working), std::optional<uint32_t>(0));
  EXPECT_TRUE(TerminateChildProcess(waiting, 0));
}

// A wait inside a child sees the work of every process of the test: of its
// parent, and of the processes its parent started beside it. It holds past
// its stall while a sibling works, and gives up once nothing does.
TEST(ChildProcessWaitTest, AWaitInAChildWatchesItsSiblings) {
  const std::wstring wait_in_child =
      L"wait-while-test-runs " + std::to_wstring(kTestStall.InSeconds());
  OwnedHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(stop.IsValid() && ready.IsValid());
  const HANDLE sibling_handles[] = {ready.get(), stop.get()};
  const OwnedProcess sibling =
      StartChildProcess(ProbeCommandLine(L"spin-until-set"), sibling_handles);
  ASSERT_TRUE(sibling.IsValid());
  ASSERT_TRUE(WaitWhileChildRuns(sibling, [&] { return IsSignalled(ready.get()); }));

  OwnedHandle waiting(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnedHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(waiting.IsValid() && go.IsValid());
  const HANDLE handles[] = {waiting.get(), go.get()};
  const OwnedProcess child = StartChildProcess(ProbeCommandLine(wait_in_child.c_str()), handles);
  ASSERT_TRUE(child.IsValid());
  ASSERT_TRUE(WaitWhileChildRuns(child, [&] { return IsSignalled(waiting.get()); }));
  // Two of its stalls go by with this thread blocked: the sibling's work
  // alone keeps the child waiting.
  EXPECT_EQ(::WaitForSingleObject(child.Handle(), static_cast<DWORD>(2 * kTestStall.InMilliseconds())),
            static_cast<DWORD>(WAIT_TIMEOUT))
      << "the child gave up while its sibling worked";
  EXPECT_TRUE(::SetEvent(go.get()));
  EXPECT_EQ(WaitForChildExitWhileRunning(child), std::optional<uint32_t>(0));

  EXPECT_TRUE(::SetEvent(stop.get()));
  EXPECT_EQ(WaitForChildExitWhileRunning(sibling), std::optional<uint32_t>(0));
  ASSERT_TRUE(::ResetEvent(waiting.get()) && ::ResetEvent(go.get()));
  const OwnedProcess alone = StartChildProcess(ProbeCommandLine(wait_in_child.c_str()), handles);
  ASSERT_TRUE(alone.IsValid());
  const std::optional<uint32_t> gave_up = WaitForChildExit(alone, kGiveUpBound);
  if (!gave_up.has_value()) TerminateChildProcess(alone, 0);
  EXPECT_EQ(gave_up, std::optional<uint32_t>(1))
      << "the child did not give up once nothing worked (within " << kGiveUpBound.InSeconds()
      << " s)";
}

// Every looker of the test support counts as waiting while it waits,
// however it looks, so that no wait of the test takes its looks for work.
TEST(ChildProcessWaitTest, EveryLookerCountsAsWaiting) {
  const auto ended = [](const OwnedProcess& child) { return IsSignalled(child.Handle()); };
  const struct {
    const char* name;
    std::function<void(const OwnedProcess& child)> wait;
  } lookers[] = {
      {"WaitForChildExit",
       [](const OwnedProcess& child) { WaitForChildExit(child, Duration::Max()); }},
      {"WaitForChildExitWhileRunning",
       [](const OwnedProcess& child) { WaitForChildExitWhileRunning(child); }},
      {"WaitWhileChildRuns",
       [](const OwnedProcess& child) { WaitWhileChildRuns(child, [] { return false; }); }},
      {"WaitForObjectWhileTestRuns",
       [](const OwnedProcess& child) { WaitForObjectWhileTestRuns(child.Handle()); }},
      {"WaitWhileTestRuns",
       [&](const OwnedProcess& child) { WaitWhileTestRuns([&] { return ended(child); }); }},
      {"SpinThenWaitWhileTestRuns",
       [&](const OwnedProcess& child) {
         SpinThenWaitWhileTestRuns([&] { return ended(child); }, 1000);
       }},
  };
  for (const auto& looker : lookers) {
    SCOPED_TRACE(looker.name);
    const OwnedProcess child = StartChildProcess(ProbeCommandLine(L"wait"));
    ASSERT_TRUE(child.IsValid());
    BoundedWait looking(
        [&](HANDLE) {
          looker.wait(child);
          return true;
        },
        [&] { TerminateChildProcess(child, 0); });
    ASSERT_NE(looking.thread(), nullptr);
    EXPECT_TRUE(WaitWhileTestRuns([&] { return internal::IsWaitingThread(looking.thread()); },
                                  kTestStall))
        << "its thread never counted as waiting";
    EXPECT_TRUE(TerminateChildProcess(child, 0));
    EXPECT_TRUE(looking.ReturnedWithin(kGiveUpBound));
  }
}

// A child that ends but leaves a process holding its output open has not
// finished: the wait fails, and the process it left is ended too. The wait
// always runs out here, yet must cover two process starts on a loaded
// machine, which have taken more than 5 s.
TEST(ChildProcessWaitTest, AProcessLeftHoldingTheOutputIsEndedAndFailsTheTest) {
  ChildProcessResult result;
  EXPECT_NONFATAL_FAILURE(
      result = RunChildProcess(ProbeCommandLine(L"leave-waiting-child"), Duration::FromSeconds(20)),
      "left a process holding its output");
  ASSERT_TRUE(result.started);
  const LeftProcess left = LeftProcessOf(result);
  ASSERT_NE(left.id, 0u) << result.output;
  ExpectProcessEnds(left);
}

// A test program's children end with it, those it leaves behind too.
TEST(ChildProcessTest, AChildATestProgramLeftEndsWithIt) {
  const ChildProcessResult result =
      RunChildProcess(L"\"" + CurrentExecutableDirectory() +
                      L"\\test_main_probe.exe\" --gtest_filter=TestMainProbe.LeavesAWaitingChild");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  const LeftProcess left = LeftProcessOf(result);
  ASSERT_NE(left.id, 0u) << result.output;
  ExpectProcessEnds(left);
}

// Debian's Wine has no preloader to reserve low memory before Linux lays
// out the process: with address randomization the program break starts
// anywhere in the gigabyte above the loader, and now and then its heap
// covers the fixed address of the shared user data page. Such a start
// fails (status 1, or CreateProcessW with 1359) before any of our code
// runs. Every Wine process of a run must inherit a fixed layout.
TEST(ChildProcessTest, WineProcessesRunWithoutAddressRandomization) {
  const ChildProcessResult result = RunChildProcess(ProbeCommandLine(L"layout"));
  ASSERT_TRUE(result.started);
  if (result.exit_code == 5) GTEST_SKIP() << "not under Wine";
  EXPECT_EQ(result.exit_code, 0u)
      << "the child runs with address randomization: wine64 must start with a fixed "
         "layout (setarch -R), which every process it starts inherits";
}

TEST(StartChildProcessTest, ChildSignalsAnInheritedEventAndExitsWithItsCode) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  // A second inheritable event the child is not given must stay unset.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  OwnedHandle other(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  const HANDLE handles[] = {event.get()};
  OwnedProcess child = StartChildProcess(ProbeCommandLine(L"signal 1234567"), handles);
  ASSERT_TRUE(child.IsValid());
  ASSERT_TRUE(WaitForObjectWhileTestRuns(event.get()));
  EXPECT_EQ(WaitForChildExit(child, Duration::Max()), std::optional<uint32_t>(1234567));
  EXPECT_EQ(::WaitForSingleObject(other.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(StartChildProcessTest, RunningChildIsTerminatedWithTheGivenCode) {
  OwnedProcess child = StartChildProcess(ProbeCommandLine(L"wait"));
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(WaitForChildExit(child, Duration::FromMilliseconds(50)), std::nullopt);
  ASSERT_TRUE(TerminateChildProcess(child, 7));
  EXPECT_EQ(WaitForChildExit(child, Duration::FromSeconds(0)), std::optional<uint32_t>(7));
}

// Under Wine a child ending itself can stall for ever in the ending (its
// last thread waits on a lock a killed thread held); the code it chose
// must still reach its parent, and the child must not stay.
TEST(StartChildProcessTest, AChildStalledInItsEndingGivesItsCodeAndIsEnded) {
  OwnedProcess child = StartChildProcess(ProbeCommandLine(L"post-and-stall 4242"));
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(WaitForChildExit(child, Duration::FromSeconds(30)), std::optional<uint32_t>(4242));
  EXPECT_EQ(::WaitForSingleObject(child.Handle(), 0), WAIT_OBJECT_0);
}

TEST(StartChildProcessTest, MissingProgramGivesNoProcess) {
  OwnedProcess child = StartChildProcess(L"Z:\\no\\such\\program.exe");
  EXPECT_FALSE(child.IsValid());
  EXPECT_EQ(WaitForChildExit(child, Duration::Max()), std::nullopt);
  EXPECT_FALSE(TerminateChildProcess(child, 7));
}

TEST(ChildProcessTest, ExecutableDirectoryHoldsTheTestExecutable) {
  const std::wstring path = CurrentExecutablePath();
  const std::wstring directory = CurrentExecutableDirectory();
  ASSERT_LT(directory.size(), path.size());
  EXPECT_EQ(path.compare(0, directory.size(), directory), 0);
  EXPECT_EQ(path[directory.size()], L'\\');
}

// The full 32-bit code survives, where Wine's own exit status keeps one byte.
TEST(ExitCodeDeathTest, TrapAndOutOfMemoryCodesAreReadExactly) {
  EXPECT_TRAP(ImmediateCrash());
  EXPECT_EXIT_CODE(::RaiseException(kOutOfMemoryExitCode, EXCEPTION_NONCONTINUABLE, 0, nullptr),
                   kOutOfMemoryExitCode);
  EXPECT_EXIT_CODE(::ExitProcess(0x12345678), 0x12345678u);
}

}  // namespace
}  // namespace base::test
