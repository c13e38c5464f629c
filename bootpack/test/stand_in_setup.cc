// A stand-in for the browser's setup program, which the stub tests and the
// demo pack into the stub. What it does is steered by its environment:
//
//   BOOTPACK_TEST_RECORD     a file that receives, one per line (UTF-16),
//                            its command line, its current folder, its own
//                            path and the size of its archive (-1 when the
//                            archive cannot be read)
//   BOOTPACK_TEST_EXIT_CODE  its exit code (decimal; 0 when unset)
//   BOOTPACK_TEST_ACTION     "readonly-archive": makes the archive read-only;
//                            "hold-archive": leaves a helper process that
//                            holds the archive open for 300 ms;
//                            "leave-file": leaves a file in the archive's
//                            folder; "swap-work-folder": moves the
//                            archive's folder away and puts a link to the
//                            folder BOOTPACK_TEST_OUTSIDE (a sibling) in its
//                            place, recording each step in the record file
//                            + ".swap"
//
// Asked to patch itself (--new-setup-exe=PATH), it copies itself to PATH.
// Started with --hold=PATH it is that helper: it opens PATH without sharing
// deletion, signals the event named by --ready=NAME and waits 300 ms.

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 1024);
  return length > 0 && length < 1024 ? std::wstring(buffer, length) : std::wstring();
}

// The value of the first argument "--NAME=VALUE", or empty.
std::wstring SwitchValue(int argc, wchar_t** argv, const std::wstring& name) {
  const std::wstring prefix = L"--" + name + L"=";
  for (int i = 1; i < argc; ++i) {
    const std::wstring argument = argv[i];
    if (argument.compare(0, prefix.size(), prefix) == 0) return argument.substr(prefix.size());
  }
  return std::wstring();
}

std::wstring OwnPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

// The size of the file at `path`, or -1.
long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path.empty() || !::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return -1;
  }
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void Record(const std::wstring& path, const std::wstring& archive) {
  wchar_t folder[MAX_PATH];
  const DWORD folder_length = ::GetCurrentDirectoryW(MAX_PATH, folder);
  const std::wstring text = std::wstring(::GetCommandLineW()) + L"\n" +
                            std::wstring(folder, folder_length) + L"\n" + OwnPath() + L"\n" +
                            std::to_wstring(FileSize(archive)) + L"\n";
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
              nullptr);
  ::CloseHandle(file);
}

int Hold(const std::wstring& path, const std::wstring& ready_event) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_event.c_str());
  if (ready != nullptr) {
    ::SetEvent(ready);
    ::CloseHandle(ready);
  }
  if (file == INVALID_HANDLE_VALUE) return 1;
  ::Sleep(300);
  ::CloseHandle(file);
  return 0;
}

// Starts a copy of this program that holds `path` open, and returns once it
// has opened it, or has ended without.
void StartHolder(const std::wstring& path) {
  const std::wstring event_name = L"bootpack_test_hold_" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  std::wstring command =
      L"\"" + OwnPath() + L"\" --hold=\"" + path + L"\" --ready=\"" + event_name + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &process)) {
    const HANDLE either[] = {ready, process.hProcess};
    ::WaitForMultipleObjects(2, either, FALSE, INFINITE);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(ready);
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t separator = path.find_last_of(L'\\');
  return separator == std::wstring::npos ? std::wstring(L".") : path.substr(0, separator);
}

// Runs the host program `program` (a Unix path, present only under Wine)
// in `folder`; false when it cannot be started. Wine does not wait for it:
// the caller awaits the effect.
bool RunHostProgram(const std::wstring& program, const std::wstring& arguments,
                    const std::wstring& folder) {
  std::wstring command = program + L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW((L"Z:" + program).c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, folder.c_str(), &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, 30000);
  ::CloseHandle(process.hProcess);
  return true;
}

// Waits up to 30 s for `done`.
template <typename Condition>
bool AwaitCondition(Condition done) {
  for (int tries = 0; tries < 600; ++tries) {
    if (done()) return true;
    ::Sleep(50);
  }
  return done();
}

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// What another process with write access beside the stub would do while
// setup runs: move the work folder away and put a link to `outside` in its
// place. Windows' own rename comes first; where it is refused, the host's
// (under Wine only, which no Windows hold stops) stands in for a platform
// that would allow it. Each step's outcome goes to `record`.
void SwapWorkFolder(const std::wstring& work, const std::wstring& outside,
                    const std::wstring& record) {
  const size_t separator = work.find_last_of(L'\\');
  const std::wstring parent = work.substr(0, separator);
  const std::wstring name = work.substr(separator + 1);
  const std::wstring moved = work + L".moved";
  std::wstring steps;
  if (::MoveFileW(work.c_str(), moved.c_str())) {
    steps += L"rename: done\n";
  } else {
    steps += L"rename: refused " + std::to_wstring(::GetLastError()) + L"\n";
    const bool host_moved = RunHostProgram(L"/bin/mv", name + L" " + name + L".moved", parent) &&
                            AwaitCondition([&] { return !Exists(work) && Exists(moved); });
    steps += host_moved ? L"host rename: done\n" : L"host rename: failed\n";
  }
  const std::wstring target = outside.substr(outside.find_last_of(L'\\') + 1);
  // Wine's own link call makes nothing and succeeds; the host's ln makes it.
  const auto leads_outside = [&] { return Exists(work + L"\\setup.exe"); };
  const bool linked =
      !Exists(work) && ((::CreateSymbolicLinkW(work.c_str(), outside.c_str(),
                                               SYMBOLIC_LINK_FLAG_DIRECTORY |
                                                   SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                         leads_outside()) ||
                        (RunHostProgram(L"/bin/ln", L"-s " + target + L" " + name, parent) &&
                         AwaitCondition(leads_outside)));
  steps += linked ? L"link: done\n" : L"link: failed\n";
  const HANDLE file =
      ::CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, steps.data(), static_cast<DWORD>(steps.size() * sizeof(wchar_t)), &written,
              nullptr);
  ::CloseHandle(file);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  const std::wstring hold = SwitchValue(argc, argv, L"hold");
  if (!hold.empty()) return Hold(hold, SwitchValue(argc, argv, L"ready"));

  const std::wstring archive = SwitchValue(argc, argv, L"install-archive");
  const std::wstring new_setup = SwitchValue(argc, argv, L"new-setup-exe");
  const std::wstring record = Environment(L"BOOTPACK_TEST_RECORD");
  if (!record.empty()) {
    // A patching run and the run that follows it record separately.
    Record(new_setup.empty() ? record : record + L".patch", archive);
  }
  if (!new_setup.empty()) {
    return ::CopyFileW(OwnPath().c_str(), new_setup.c_str(), FALSE) ? 0 : 2;
  }
  const std::wstring action = Environment(L"BOOTPACK_TEST_ACTION");
  if (action == L"readonly-archive") {
    ::SetFileAttributesW(archive.c_str(), FILE_ATTRIBUTE_READONLY);
  } else if (action == L"hold-archive") {
    StartHolder(archive);
  } else if (action == L"swap-work-folder") {
    SwapWorkFolder(FolderOf(archive), Environment(L"BOOTPACK_TEST_OUTSIDE"), record + L".swap");
  } else if (action == L"leave-file") {
    const HANDLE file = ::CreateFileW((FolderOf(archive) + L"\\left.txt").c_str(), GENERIC_WRITE, 0,
                                      nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
  ::LocalFree(argv);
  return static_cast<int>(
      std::wcstoul(Environment(L"BOOTPACK_TEST_EXIT_CODE").c_str(), nullptr, 10));
}
