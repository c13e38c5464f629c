// Starting the programs the installer stub runs.

#include "bootpack/process_launch.h"

#include "bootpack/bounded_text.h"
#include "bootpack/installer_config.h"
#include "bootpack/scoped_handle.h"

namespace bootpack {
namespace {

// Only a space or a tab ends an unquoted argument; other whitespace stays part of it.
bool IsBlank(wchar_t unit) { return unit == L' ' || unit == L'\t'; }

// Where the first argument of `command_line` ends, or null when a quoted
// first argument is never closed.
const wchar_t* EndOfFirstArgument(const wchar_t* command_line) {
  // A quoted first argument runs to the next quotation mark, with no escapes, and ends just after
  // it, so "a.exe"--a yields a pointer at the hyphen; an unquoted one runs to the first blank or
  // the terminator, so an empty line yields the terminator itself.
  const wchar_t* end = command_line;
  if (*end == L'"') {
    ++end;
    while (*end != L'\0' && *end != L'"') ++end;
    return *end == L'"' ? end + 1 : nullptr;
  }
  while (*end != L'\0' && !IsBlank(*end)) ++end;
  return end;
}

}  // namespace

bool AppendQuoted(wchar_t* dest, size_t capacity, const wchar_t* text) {
  return BoundedStrAppend(dest, capacity, L"\"") && BoundedStrAppend(dest, capacity, text) &&
         BoundedStrAppend(dest, capacity, L"\"");
}

void AppendOwnArguments(const wchar_t* own_command_line, wchar_t* command, size_t capacity) {
  if (own_command_line == nullptr) return;
  const wchar_t* rest = EndOfFirstArgument(own_command_line);
  if (rest == nullptr || *rest == L'\0') return;
  // The length before appending is kept so that a failed append can be undone completely.
  const size_t length = BoundedStrLen(command, capacity);
  // Text glued to a closing quote still is an argument of its own.
  const bool appended = (IsBlank(*rest) || BoundedStrAppend(command, capacity, L" ")) &&
                        BoundedStrAppend(command, capacity, rest);
  // Rewriting the terminator at the old length drops the inserted blank and any text the failed
  // append left, so the arguments go in whole or not at all.
  if (!appended) command[length] = L'\0';
}

ExitOutcome LaunchAndAwaitProcess(const wchar_t* program, wchar_t* command, uint32_t file_not_found,
                                  uint32_t path_not_found, uint32_t other_failure) {
  STARTUPINFOW startup;
  FillBytes(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process;
  FillBytes(&process, 0, sizeof(process));
  if (!::CreateProcessW(program, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    // The error is read before GetFileAttributesW can replace it; in the two not-found cases the
    // attributes become the extra code, INVALID_FILE_ATTRIBUTES when the path is absent.
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(program);
    if (error == ERROR_FILE_NOT_FOUND) return {file_not_found, attributes};
    if (error == ERROR_PATH_NOT_FOUND) return {path_not_found, attributes};
    return {other_failure, error};
  }
  // The process handle is closed on every return; the thread handle is not needed and is closed at
  // once.
  ScopedHandle process_handle(process.hProcess);
  ::CloseHandle(process.hThread);
  DWORD exit_code = 0;
  if (::WaitForSingleObject(process_handle.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(process_handle.get(), &exit_code)) {
    return {kProcessWaitFailed, ::GetLastError()};
  }
  return {exit_code, 0};
}

ExitOutcome LaunchSetup(const InstallerConfig& config, const wchar_t* archive_path,
                        const wchar_t* setup_path, const HeldFolder* folder) {
  // Setup is started, and told where the archive is, by the held folder's
  // own name: no link above it can lead either elsewhere.
  wchar_t held_setup[kFinalPathUnits];
  wchar_t held_archive[kFinalPathUnits];
  // Either lookup failing stops the launch before any command is built, with that lookup's Windows
  // error.
  if (folder != nullptr) {
    if (!folder->EntryFinalPath(FileNameOf(setup_path), held_setup, kFinalPathUnits) ||
        !folder->EntryFinalPath(FileNameOf(archive_path), held_archive, kFinalPathUnits)) {
      return {kSetupLaunchFailed, ::GetLastError()};
    }
    setup_path = held_setup;
    archive_path = held_archive;
  }
  wchar_t command[kMaxCommandUnits] = {};
  bool fits = AppendQuoted(command, kMaxCommandUnits, setup_path) &&
              BoundedStrAppend(command, kMaxCommandUnits, L" --install-archive=") &&
              AppendQuoted(command, kMaxCommandUnits, archive_path);
  if (fits && config.previous_version != nullptr) {
    fits = BoundedStrAppend(command, kMaxCommandUnits, L" --previous-version=") &&
           AppendQuoted(command, kMaxCommandUnits, config.previous_version);
  }
  // A command that cannot hold the paths and the version is refused before anything runs; the
  // stub's own arguments, added next, are dropped instead when they do not fit.
  if (!fits) return {kCommandTooLong, 0};
  AppendOwnArguments(config.command_line, command, kMaxCommandUnits);
  return LaunchAndAwaitProcess(setup_path, command, kSetupNotFound, kSetupPathNotFound,
                               kSetupLaunchFailed);
}

}  // namespace bootpack
