/*
 * Starts Windows processes from a command-line string and ProcessLaunchOptions. LaunchProcess
 * builds a STARTUPINFOEXW with an attribute list sized for the handle list and the CET mitigation
 * policy. It merges environment changes through BuildEnvironmentBlock, creates the process (as a
 * given user or not), optionally places it in a job, and can wait for it to end. Elevated launches
 * go through ShellExecuteExW with the "runas" verb instead. Error states are kept through cleanup
 * so callers can read the launch failure from GetLastError.
 */
#include <windows.h>

#include <shellapi.h>
#include <userenv.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/location/code_location.h"
#include "base/logging/logging.h"
#include "base/process/launch.h"
#include "base/saved_error_state.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"
#include "base/win/owned_handle.h"
#include "base/win/windows_version.h"

namespace base {
namespace {

// How long a child that could not join its job may take to die.
constexpr DWORD kTerminateWaitMs = 60 * 1000;

// Not declared by the mingw-w64 headers: the CET user shadow stacks
// always-off bit of the second 64-bit word of the mitigation policy.
constexpr uint64_t kCetUserShadowStacksAlwaysOff = uint64_t{2} << 28;

// The first Windows version whose children take the CET policy.
constexpr WindowsVersion kFirstCetVersion = WindowsVersion::kWin10_20H1;

// A STARTUPINFOEXW with an owned attribute list for a given number of
// attributes.
class StartupInformation {
 public:
  // cb carries the size of the extended structure so CreateProcess reads the attribute list when
  // EXTENDED_STARTUPINFO_PRESENT is set.
  StartupInformation() { info_.StartupInfo.cb = sizeof(info_); }
  StartupInformation(const StartupInformation&) = delete;
  StartupInformation& operator=(const StartupInformation&) = delete;
  // The body runs before buffer_ is freed, so the list is deleted while its memory still exists;
  // nothing is deleted if the list was never initialized.
  ~StartupInformation() {
    if (info_.lpAttributeList) ::DeleteProcThreadAttributeList(info_.lpAttributeList);
  }

  bool InitializeAttributeList(DWORD count) {
    // The first call is a size query only: with a null list it fails and fills in the bytes needed
    // for count attributes.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_ = std::make_unique<char[]>(size);
    std::fill_n(buffer_.get(), size, 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    if (!::InitializeProcThreadAttributeList(list, count, 0, &size)) return false;
    info_.lpAttributeList = list;
    return true;
  }

  // Each attribute must fit one of the slots counted by InitializeAttributeList; value must stay
  // alive until the process is created.
  bool UpdateAttribute(DWORD_PTR attribute, void* value, size_t size) {
    return ::UpdateProcThreadAttribute(info_.lpAttributeList, 0, attribute, value, size, nullptr,
                                       nullptr) != 0;
  }

  STARTUPINFOEXW* info() { return &info_; }
  STARTUPINFOW* startup_info() { return &info_.StartupInfo; }

 private:
  STARTUPINFOEXW info_ = {};
  // Backing memory for the attribute list that info_ points into.
  std::unique_ptr<char[]> buffer_;
};

// The handles of a started process and its first thread.
struct ProcessInformationHolder {
  explicit ProcessInformationHolder(const PROCESS_INFORMATION& information)
      : process(information.hProcess),
        thread(information.hThread),
        process_id(information.dwProcessId),
        thread_id(information.dwThreadId) {}

  // Both handles are owned; the thread handle closes when the holder goes out of scope, and the
  // process handle is taken out for the caller.
  OwnedHandle process;
  OwnedHandle thread;
  DWORD process_id;
  DWORD thread_id;
};

struct EnvironmentBlockDestroyer {
  void operator()(void* block) const {
    // Keeps the last error from a failed CreateProcessAsUserW intact while the user block is freed
    // on that return path.
    SavedErrorState saved;
    ::DestroyEnvironmentBlock(block);
  }
};

struct EnvironmentStringsFreer {
  void operator()(wchar_t* strings) const { ::FreeEnvironmentStringsW(strings); }
};

// The name of one "name=value" string: the text before its first "=";
// empty for strings that begin with "=".
std::wstring VariableName(const wchar_t* variable) {
  const wchar_t* equals = wcschr(variable, L'=');
  // "B=2=3" gives "B"; "=C:=C:\x" gives an empty name; a string with no "=" is all name.
  return equals ? std::wstring(variable, equals) : std::wstring(variable);
}

// Whether `changes` holds `name`. Windows matches variable names without
// regard to case: a change to "PATH" replaces "Path".
bool IsChanged(const std::map<std::wstring, std::wstring>& changes, const std::wstring& name) {
  // Linear scan, because the map's own ordering is case-sensitive and cannot find "Path" when
  // given "PATH".
  for (const auto& change : changes) {
    if (::CompareStringOrdinal(change.first.data(), static_cast<int>(change.first.size()),
                               name.data(), static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::wstring BuildEnvironmentBlock(const wchar_t* source,
                                   const std::map<std::wstring, std::wstring>& changes) {
  std::wstring block;
  // A block is a run of NUL-terminated strings ended by an empty one, so stepping past each
  // terminator and stopping at an empty string walks it.
  for (const wchar_t* variable = source; *variable != L'\0'; variable += wcslen(variable) + 1) {
    // Changed variables are left out here whether they are replaced or removed; replacements are
    // added below.
    if (IsChanged(changes, VariableName(variable))) continue;
    block.append(variable);
    block += L'\0';
  }
  // Changes are appended in the map's key order, after all kept variables.
  for (const auto& [name, value] : changes) {
    if (value.empty()) continue;
    block += name + L'=' + value;
    block += L'\0';
  }
  // Ends the block; as a std::wstring it carries its own NUL after this one, so data() ends with
  // two zero units.
  block += L'\0';
  return block;
}

OwnedProcess LaunchProcessForCommandLine(const ProcessCommandLine& command_line,
                                         const ProcessLaunchOptions& options) {
  // The elevated path uses only start_hidden and wait from the options.
  if (options.elevated) {
    return LaunchElevatedProcess(command_line, options.start_hidden, options.wait);
  }
  return LaunchProcess(command_line.GetCommandLineString(), options);
}

OwnedProcess LaunchProcess(const std::wstring& command_line, const ProcessLaunchOptions& options) {
  internal::LocationTraceScope trace("LaunchProcess", FROM_HERE);
  ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, nullptr);
  if (options.elevated) {
    return LaunchElevatedProcess(ProcessCommandLine::FromString(command_line), options.start_hidden,
                                 options.wait);
  }

  // On versions before the first one with the CET policy, the attribute is left out entirely
  // rather than passed.
  const bool disable_cet = options.disable_cet && GetWindowsVersion() >= kFirstCetVersion;
  // One attribute slot each for the handle list and the mitigation policy; with neither, no list
  // is built and plain STARTUPINFOW is used.
  const DWORD attribute_count =
      (options.handles_to_inherit.empty() ? 0 : 1) + (disable_cet ? 1 : 0);
  StartupInformation startup;
  DWORD flags = 0;
  if (attribute_count > 0) {
    if (!startup.InitializeAttributeList(attribute_count)) return OwnedProcess();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // Two 64-bit words as the policy attribute takes them; only the second word carries the
  // shadow-stack bit.
  uint64_t mitigation_policy[2] = {0, kCetUserShadowStacksAlwaysOff};
  if (disable_cet && !startup.UpdateAttribute(PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                              mitigation_policy, sizeof(mitigation_policy))) {
    return OwnedProcess();
  }

  BOOL inherit_handles = options.inherit_mode == ProcessLaunchOptions::kInheritAll;
  // A copy, because its storage must outlive UpdateAttribute until CreateProcess reads the list.
  std::vector<HANDLE> handles = options.handles_to_inherit;
  if (!handles.empty()) {
    for (HANDLE handle : handles) {
      // Each listed handle must be inheritable for the handle list to pass it, so this sets the
      // flag on the caller's handles and leaves it set.
      SYSTEM_CHECK(::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    }
    const size_t bytes = handles.size() * sizeof(HANDLE);
    // The byte count goes into SIZE_T; the check bounds it so a huge list traps.
    CHECK(bytes <= std::numeric_limits<uint32_t>::max());
    if (!startup.UpdateAttribute(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(), bytes)) {
      return OwnedProcess();
    }
    // The handle list only applies when bInheritHandles is TRUE, and then it limits inheritance to
    // the listed handles even under kInheritAll.
    inherit_handles = TRUE;
  }

  STARTUPINFOW* startup_info = startup.startup_info();
  if (options.feedback_cursor_off) startup_info->dwFlags |= STARTF_FORCEOFFFEEDBACK;
  // A writable array because lpDesktop is a non-const pointer; it lives until CreateProcess in
  // this scope.
  wchar_t empty_desktop[] = L"";
  if (options.empty_desktop_name) startup_info->lpDesktop = empty_desktop;
  // Always set, so wShowWindow below decides whether the window starts hidden.
  startup_info->dwFlags |= STARTF_USESHOWWINDOW;
  startup_info->wShowWindow = options.start_hidden ? SW_HIDE : SW_SHOWNORMAL;
  // Setting any one standard handle sets all three, so the ones not given are passed as null.
  if (options.stdin_handle || options.stdout_handle || options.stderr_handle) {
    startup_info->dwFlags |= STARTF_USESTDHANDLES;
    startup_info->hStdInput = options.stdin_handle;
    startup_info->hStdOutput = options.stdout_handle;
    startup_info->hStdError = options.stderr_handle;
  }

  // Before Windows 8 a process belongs to at most one job, so the child breaks away from this
  // process's job to be assignable below.
  if (options.force_breakaway_from_job ||
      (options.job_handle && GetWindowsVersion() < WindowsVersion::kWin8)) {
    flags |= CREATE_BREAKAWAY_FROM_JOB;
  }

  // CreateProcess may write into the command line.
  std::wstring writable_command_line = command_line;
  // An empty directory passes null, so the child starts in this process's current directory.
  const wchar_t* current_directory =
      options.current_directory.empty() ? nullptr : options.current_directory.value().c_str();
  PROCESS_INFORMATION information = {};
  if (options.as_user) {
    void* raw_block = nullptr;
    // The user's environment comes from the token; options.environment and clear_environment are
    // not used on this path.
    if (!::CreateEnvironmentBlock(&raw_block, options.as_user, FALSE)) return OwnedProcess();
    std::unique_ptr<void, EnvironmentBlockDestroyer> user_block(raw_block);
    if (!::CreateProcessAsUserW(options.as_user, nullptr, writable_command_line.data(), nullptr,
                                nullptr, inherit_handles, flags | CREATE_UNICODE_ENVIRONMENT,
                                user_block.get(), current_directory, startup_info, &information)) {
      return OwnedProcess();
    }
  } else {
    std::wstring block;
    // Clearing starts from an empty source: no changes yield a block of just the terminator, which
    // is not empty and so still replaces the inherited environment.
    if (options.clear_environment) {
      block = BuildEnvironmentBlock(L"", options.environment);
    } else if (!options.environment.empty()) {
      // Without clearing, the current environment is the source only when there are changes; with
      // none, block stays empty and the child inherits.
      std::unique_ptr<wchar_t, EnvironmentStringsFreer> strings(::GetEnvironmentStringsW());
      if (!strings) return OwnedProcess();
      block = BuildEnvironmentBlock(strings.get(), options.environment);
    }
    // The merged block is wide strings, which CreateProcessW needs this flag to read.
    if (!block.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    if (!::CreateProcessW(nullptr, writable_command_line.data(), nullptr, nullptr, inherit_handles,
                          flags, block.empty() ? nullptr : block.data(), current_directory,
                          startup_info, &information)) {
      return OwnedProcess();
    }
  }
  ProcessInformationHolder process(information);

  // Assignment happens after creation, so a child that cannot join its job has already started and
  // must be killed.
  if (options.job_handle &&
      !::AssignProcessToJobObject(options.job_handle, process.process.get())) {
    // Keeps the AssignProcessToJobObject error for the caller through terminate, wait and close.
    SavedErrorState saved;
    ::TerminateProcess(process.process.get(), 1);
    ::WaitForSingleObject(process.process.get(), kTerminateWaitMs);
    // Closed while the error is kept: closing goes through the handle
    // verifier, which may touch the last error.
    process.thread.Close();
    process.process.Close();
    return OwnedProcess();
  }
  // Lets the child take the foreground, which this process may otherwise keep.
  if (options.grant_foreground_privilege) ::AllowSetForegroundWindow(process.process_id);
  // The process handle stays open after the wait so the caller can still read the exit code.
  if (options.wait) {
    ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kWillBlock);
    ::WaitForSingleObject(process.process.get(), INFINITE);
  }
  // Only the process handle goes to the caller; the thread handle closes with the holder.
  return OwnedProcess(process.process.Take());
}

OwnedProcess LaunchElevatedProcess(const ProcessCommandLine& command_line, bool start_hidden,
                                   bool wait) {
  internal::LocationTraceScope trace("LaunchElevatedProcess", FROM_HERE);
  const std::wstring program = command_line.GetProgram().value();
  const std::wstring arguments = command_line.GetArgumentsString();
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // Without this flag ShellExecuteExW does not return the process handle that is waited on and
  // returned.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  // The active window parents any prompt the shell shows.
  info.hwnd = ::GetActiveWindow();
  // The "runas" verb asks the shell to start the program elevated.
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = arguments.c_str();
  info.nShow = start_hidden ? SW_HIDE : SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return OwnedProcess();
  if (wait) {
    ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kWillBlock);
    ::WaitForSingleObject(info.hProcess, INFINITE);
  }
  // Ownership of the handle from ShellExecuteExW passes to the caller.
  return OwnedProcess(info.hProcess);
}

uint32_t GetProcId(HANDLE process) {
  // A null handle has no id and is not treated as an error.
  if (process == nullptr) return 0;
  const DWORD id = ::GetProcessId(process);
  // A non-zero id is returned as is; zero falls through to the check on why it failed.
  if (id != 0) return id;
  // A handle that names nothing is a caller's bug, not a state to report.
  CHECK(::GetLastError() != ERROR_INVALID_HANDLE);
  // Any failure other than an invalid handle is reported as id 0.
  return 0;
}

}  // namespace base
