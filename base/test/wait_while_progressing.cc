#include "base/test/wait_while_progressing.h"

#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

#include "base/win/owned_handle.h"

namespace base::test {
namespace {

// What a waiting thread's description reads while it waits.
constexpr wchar_t kWaitingMark[] = L"waits on a test's progress";

// NtQueryInformationThread's class for a thread's description.
constexpr THREADINFOCLASS kThreadNameInformation = static_cast<THREADINFOCLASS>(38);

// How often a wait on the test's processes looks at their work: each look
// asks the wine server about every thread of theirs.
constexpr ULONGLONG kWorkLookMs = 250;

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, const wchar_t* description);

// SetThreadDescription, where the system has it; looked up as the program
// loads, for a dying process's wait must not take the loader's lock.
const SetThreadDescriptionFunction g_set_thread_description =
    reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));

// Copies the description of `thread` into `out` (of `count` characters,
// the end mark included); false, with `out` empty, when it cannot be read
// or does not fit. Allocates nothing.
bool ReadThreadDescription(HANDLE thread, wchar_t* out, size_t count) {
  out[0] = L'\0';
  alignas(UNICODE_STRING) unsigned char buffer[sizeof(UNICODE_STRING) + 256];
  ULONG length = 0;
  if (::NtQueryInformationThread(thread, kThreadNameInformation, buffer, sizeof(buffer),
                                 &length) != 0) {
    return false;
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  const size_t chars = name->Length / sizeof(wchar_t);
  if (chars >= count) return false;
  if (chars > 0) std::memcpy(out, name->Buffer, chars * sizeof(wchar_t));
  out[chars] = L'\0';
  return true;
}

// Whether `thread` waits in a ScopedWaitingThread.
bool IsWaitingThread(HANDLE thread) {
  wchar_t description[std::size(kWaitingMark)];
  return ReadThreadDescription(thread, description, std::size(description)) &&
         std::wcscmp(description, kWaitingMark) == 0;
}

// The processor time of the threads in `snapshot` that belong to the
// processes `process_ids` and do not wait.
uint64_t WorkingThreadsTime(HANDLE snapshot, std::span<const DWORD> process_ids) {
  uint64_t used = 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (std::find(process_ids.begin(), process_ids.end(), entry.th32OwnerProcessID) ==
        process_ids.end()) {
      continue;
    }
    OwnedHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    if (thread.IsValid() && !IsWaitingThread(thread.get())) {
      used += ThreadProcessorTime(thread.get());
    }
  }
  return used;
}

// A process as a snapshot lists it.
struct ListedProcess {
  DWORD id;
  DWORD parent;
};

std::vector<ListedProcess> ListProcesses(HANDLE snapshot) {
  std::vector<ListedProcess> processes;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
  }
  return processes;
}

// When `process` was started, in 100 ns units; 0 when that cannot be read.
uint64_t CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Whether `process` runs a program of the system's (the service manager,
// the COM launcher...), which starts the processes of many tests.
bool IsSystemProgram(HANDLE process) {
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(process, 0, image, &size)) return true;
  wchar_t windows[MAX_PATH];
  const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
  return length > 0 && length < size && ::_wcsnicmp(image, windows, length) == 0 &&
         image[length] == L'\\';
}

// The test program this process belongs to: its farthest ancestor that
// still runs, is no system program, and started before its child (a
// process id is soon given again).
DWORD FindTestProgram() {
  const OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.IsValid()) return ::GetCurrentProcessId();
  const std::vector<ListedProcess> processes = ListProcesses(snapshot.get());
  DWORD id = ::GetCurrentProcessId();
  uint64_t created = CreationTime(::GetCurrentProcess());
  for (;;) {
    const auto listed = std::find_if(processes.begin(), processes.end(),
                                     [id](const ListedProcess& p) { return p.id == id; });
    if (listed == processes.end() || listed->parent == 0 || listed->parent == id) return id;
    const OwnedHandle parent(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, listed->parent));
    if (!parent.IsValid() || IsSystemProgram(parent.get())) return id;
    const uint64_t parent_created = CreationTime(parent.get());
    if (parent_created == 0 || parent_created > created) return id;
    id = listed->parent;
    created = parent_created;
  }
}

// `root` and every process in `processes` descended from it.
std::vector<DWORD> Descendants(DWORD root, const std::vector<ListedProcess>& processes) {
  std::vector<DWORD> family = {root};
  for (size_t grown = 1; grown > 0;) {
    grown = 0;
    for (const ListedProcess& process : processes) {
      const bool in = std::find(family.begin(), family.end(), process.id) != family.end();
      if (in || std::find(family.begin(), family.end(), process.parent) == family.end()) continue;
      family.push_back(process.id);
      ++grown;
    }
  }
  return family;
}

}  // namespace

ScopedWaitingThread::ScopedWaitingThread() {
  if (g_set_thread_description == nullptr) return;
  ReadThreadDescription(::GetCurrentThread(), saved_, std::size(saved_));
  g_set_thread_description(::GetCurrentThread(), kWaitingMark);
}

ScopedWaitingThread::~ScopedWaitingThread() {
  if (g_set_thread_description != nullptr) g_set_thread_description(::GetCurrentThread(), saved_);
}

uint64_t ThreadProcessorTime(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
  return ((uint64_t{kernel.dwHighDateTime} << 32) | kernel.dwLowDateTime) +
         ((uint64_t{user.dwHighDateTime} << 32) | user.dwLowDateTime);
}

uint64_t ProcessorTimeOf(std::span<const DWORD> process_ids) {
  const OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  return snapshot.IsValid() ? WorkingThreadsTime(snapshot.get(), process_ids) : 0;
}

uint64_t TestProcessorTime() {
  static const DWORD test_program = FindTestProgram();
  const OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0));
  if (!snapshot.IsValid()) return 0;
  return WorkingThreadsTime(snapshot.get(),
                            Descendants(test_program, ListProcesses(snapshot.get())));
}

bool WaitWhileTestRuns(const std::function<bool()>& done, Duration stall,
                       const std::function<uint64_t()>& more, Duration poll) {
  // Most waits find `done` at once, and then ask the wine server nothing.
  if (done()) return true;
  // The first look at the work, too, comes only once a look is due.
  ULONGLONG looked = ::GetTickCount64();
  uint64_t seen = 0;
  const auto progress = [&] {
    const ULONGLONG now = ::GetTickCount64();
    if (now - looked >= kWorkLookMs) {
      seen = TestProcessorTime() + (more ? more() : 0);
      looked = now;
    }
    return seen;
  };
  return WaitWhileProgressing(progress, [&](uint64_t) { return done(); }, stall, poll);
}

bool SpinThenWaitWhileTestRuns(const std::function<bool()>& done, int spins) {
  for (int tries = 0; tries < spins; ++tries) {
    if (done()) return true;
    ::SwitchToThread();
  }
  return WaitWhileTestRuns(done);
}

bool WaitForObjectWhileTestRuns(HANDLE object, Duration stall) {
  DWORD waited = ::WaitForSingleObject(object, 0);
  if (waited != WAIT_TIMEOUT) return waited == WAIT_OBJECT_0;
  // Each look waits for the object up to the next look at the work.
  WaitWhileTestRuns(
      [&] {
        waited = ::WaitForSingleObject(object, static_cast<DWORD>(kWorkLookMs));
        return waited != WAIT_TIMEOUT;
      },
      stall);
  return waited == WAIT_OBJECT_0;
}

}  // namespace base::test
