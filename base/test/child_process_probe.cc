// A child for the child-process runner's tests.
//
//   child_process_probe.exe signal EXIT_CODE --inherited-handles=H1,...
//       sets every inherited event, then exits with EXIT_CODE (decimal).
//   child_process_probe.exe wait
//       waits until it is terminated.
//   child_process_probe.exe leave-waiting-child
//       starts "child_process_probe.exe wait" with our output, prints
//       LeftProcessLine of it and exits with 0.
//   child_process_probe.exe post-and-stall EXIT_CODE
//       posts EXIT_CODE as EndThisProcessNow does, then never ends: an
//       ending stalled under Wine.
//   child_process_probe.exe print-then-wait COUNT
//       prints COUNT lines, one a second, then waits until it is
//       terminated.
//   child_process_probe.exe spin SECONDS EXIT_CODE --inherited-handles=...
//       sets every inherited event, then keeps the processor busy for
//       SECONDS, printing nothing, and exits with EXIT_CODE.
//   child_process_probe.exe spin-until-set --inherited-handles=READY,STOP
//       sets READY, then keeps the processor busy until STOP is set, and
//       exits with 0.
//   child_process_probe.exe spin-as-waiting --inherited-handles=READY
//       counts as a waiting thread (ScopedWaitingThread), sets READY, then
//       keeps the processor busy until it is terminated.
//   child_process_probe.exe wait-while-test-runs STALL_SECONDS
//           --inherited-handles=WAITING,GO
//       sets WAITING, then waits for GO while the test's processes work
//       (WaitForObjectWhileTestRuns with a stall of STALL_SECONDS); exits
//       with 0 once GO is set, 1 once they stood still first.
//   child_process_probe.exe fail-with GOT
//       fails as a test child does (ReportChildFailure), having got GOT:
//       exits with 5.
//   child_process_probe.exe layout
//       exits with 0 when the Linux process under it runs without address
//       randomization, 4 when it runs with it, 5 outside Wine.
//
// Exit code 2: bad arguments; 3: an inherited handle could not be set, or
// the child could not be started.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"

namespace {

int LeaveWaitingChild() {
  std::wstring line =
      L"\"" + base::test::CurrentExecutableDirectory() + L"\\child_process_probe.exe\" wait";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return 3;
  }
  std::printf("%s\n", base::test::LeftProcessLine(process.hProcess).c_str());
  std::fflush(stdout);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return 0;
}

// Sets every inherited event; false when one cannot be set.
bool SetInheritedEvents() {
  for (HANDLE event : base::test::InheritedHandlesFromCommandLine()) {
    if (!::SetEvent(event)) return false;
  }
  return true;
}

bool IsSet(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Keeps the processor busy while `go_on` holds.
template <typename GoOn>
void SpinWhile(const GoOn& go_on) {
  volatile uint64_t sum = 0;
  while (go_on()) sum = sum + 1;
}

// Wine's own export that runs a Linux program, forked from this process,
// and returns its exit status when `wait` is set.
using UnixSpawnFunction = LONG(CDECL*)(char* const argv[], int wait);

// Files this process opens are opened by the Wine server, so its
// personality must be read by a Linux program forked from it.
int CheckFixedLayout() {
  const auto spawn = reinterpret_cast<UnixSpawnFunction>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (spawn == nullptr) return 5;
  // ADDR_NO_RANDOMIZE is 0x0040000.
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char script[] = "exit $(( 0x$(cat /proc/self/personality) & 0x40000 ? 0 : 4 ))";
  char* const argv[] = {shell, option, script, nullptr};
  return static_cast<int>(spawn(argv, 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "wait") == 0) {
    ::Sleep(INFINITE);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "leave-waiting-child") == 0) return LeaveWaitingChild();
  if (argc >= 2 && std::strcmp(argv[1], "layout") == 0) return CheckFixedLayout();
  if (argc >= 3 && std::strcmp(argv[1], "print-then-wait") == 0) {
    for (unsigned long i = std::strtoul(argv[2], nullptr, 10); i > 0; --i) {
      std::printf("%lu to go\n", i);
      std::fflush(stdout);
      ::Sleep(1000);
    }
    ::Sleep(INFINITE);
  }
  if (argc >= 4 && std::strcmp(argv[1], "spin") == 0) {
    if (!SetInheritedEvents()) return 3;
    const ULONGLONG end = ::GetTickCount64() + 1000 * std::strtoul(argv[2], nullptr, 10);
    SpinWhile([end] { return ::GetTickCount64() < end; });
    return static_cast<int>(std::strtoul(argv[3], nullptr, 10));
  }
  if (argc >= 2 && std::strcmp(argv[1], "spin-until-set") == 0) {
    const std::vector<HANDLE> events = base::test::InheritedHandlesFromCommandLine();
    if (events.size() != 2 || !::SetEvent(events[0])) return 3;
    // Each look at STOP asks the wine server, and its time is the server's:
    // looked at seldom, the probe's own work is all but the whole of it.
    ULONGLONG next_look = 0;
    SpinWhile([&] {
      const ULONGLONG now = ::GetTickCount64();
      if (now < next_look) return true;
      next_look = now + 10;
      return !IsSet(events[1]);
    });
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "spin-as-waiting") == 0) {
    const base::test::ScopedWaitingThread waiting;
    if (!SetInheritedEvents()) return 3;
    SpinWhile([] { return true; });
  }
  if (argc >= 3 && std::strcmp(argv[1], "wait-while-test-runs") == 0) {
    const std::vector<HANDLE> events = base::test::InheritedHandlesFromCommandLine();
    if (events.size() != 2 || !::SetEvent(events[0])) return 3;
    const auto stall = base::Duration::FromSeconds(std::strtol(argv[2], nullptr, 10));
    return base::test::WaitForObjectWhileTestRuns(events[1], stall) ? 0 : 1;
  }
  if (argc >= 3 && std::strcmp(argv[1], "post-and-stall") == 0) {
    base::test::internal::PostExitCode(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    ::Sleep(INFINITE);
  }
  if (argc >= 3 && std::strcmp(argv[1], "fail-with") == 0) {
    return base::test::ReportChildFailure(5, argv[2]);
  }
  if (argc < 3 || std::strcmp(argv[1], "signal") != 0) return 2;
  const auto exit_code = static_cast<UINT>(std::strtoul(argv[2], nullptr, 10));
  return SetInheritedEvents() ? static_cast<int>(exit_code) : 3;
}
