// Helpers of the installer stub's tests: temporary folders, fixture paths,
// file contents, environment variables and the updater's registry keys.

#ifndef BOOTPACK_TEST_BOOTPACK_TEST_UTIL_H_
#define BOOTPACK_TEST_BOOTPACK_TEST_UTIL_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/win/owned_handle.h"
#include "base/win/owned_process.h"
#include "bootpack/work_folder.h"

namespace bootpack::test {

// A fixture or helper built beside the test executable.
std::wstring BuildOutputPath(const wchar_t* name);

// A fresh folder under the temporary folder, removed with all it holds
// (read-only files too) when the owner goes.
class ScopedTempFolder {
 public:
  ScopedTempFolder();
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
  ~ScopedTempFolder();

  // Without a trailing backslash.
  const std::wstring& path() const { return path_; }
  std::wstring Child(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// Removes a folder tree, clearing read-only attributes on the way. Links
// are not entered.
void RemoveTree(const std::wstring& path);

// Makes `name` in `folder` a symbolic link to `target` (relative to
// `folder`, "/"-separated) and waits (bounded) until it leads there; false
// when it does not. Windows makes it itself; Wine makes no links of its own
// (its CreateSymbolicLinkW does nothing and succeeds) but runs host
// programs, so there the host's ln makes it.
bool MakeHostLink(const std::wstring& folder, const std::wstring& target, const std::wstring& name);

// Removes the link `name` in `folder`, not what it leads to (under Wine
// with the host's rm: a Wine program cannot remove a host link), and waits
// (bounded) until it is gone.
bool RemoveHostLink(const std::wstring& folder, const std::wstring& name);

// The names of the entries of a folder, sorted; "." and ".." left out.
std::vector<std::wstring> ListFolder(const std::wstring& path);

std::optional<std::string> ReadFileBytes(const std::wstring& path);
// The lines the stand-in setup program recorded: its command line, its
// current folder and its own path. Empty when it recorded nothing.
std::vector<std::wstring> RecordedLines(const std::wstring& record_path);
std::wstring RecordedCommandLine(const std::wstring& record_path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool PathExists(const std::wstring& path);

// Starts `program` with `command_line` as its whole command line and waits
// for it; its exact exit code, or nullopt when it could not be started.
std::optional<uint32_t> RunProgram(const std::wstring& program, const std::wstring& command_line);

// Sets an environment variable (or removes it, for nullopt) and restores
// its former state when the owner goes.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const wchar_t* name, std::optional<std::wstring> value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable();

 private:
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

// The updater's client-state key of one app, in the 32-bit view, as the
// tests see it.
class ClientStateKey {
 public:
  ClientStateKey(HKEY root, const wchar_t* app_guid);

  void SetString(const wchar_t* name, const std::wstring& text) const;
  // Writes raw bytes with any type, for values the stub must refuse.
  void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) const;
  void SetDword(const wchar_t* name, uint32_t value) const;
  std::optional<std::wstring> GetString(const wchar_t* name) const;
  std::optional<uint32_t> GetDword(const wchar_t* name) const;
  // True when the key holds no values at all (or does not exist).
  bool IsEmpty() const;

  const std::wstring& subkey() const { return subkey_; }

 private:
  HKEY root_;
  std::wstring subkey_;
};

// Clears the keys the stub reads and writes (both apps, both roots, and the
// cleanup setting) and the machine-install variable, on construction and
// again when the owner goes.
class ScopedUpdaterState {
 public:
  ScopedUpdaterState();
  ScopedUpdaterState(const ScopedUpdaterState&) = delete;
  ScopedUpdaterState& operator=(const ScopedUpdaterState&) = delete;
  ~ScopedUpdaterState();

  // Sets "BrowserInstallerCleanup" in the uninstall key.
  void SetCleanupValue(const std::wstring& text) const;

 private:
  void Clear() const;
  ScopedEnvironmentVariable machine_variable_;
};

// The race tests' second process (test/work_folder_racer.cc) in one of its
// cued modes: started ahead, it acts only when cued at a set point of the
// stub's run (MakeWorkDirectory's hook), not by chance.
class CuedRacer {
 public:
  // Starts the racer with `arguments` (its folder and mode).
  explicit CuedRacer(const std::wstring& arguments);
  CuedRacer(const CuedRacer&) = delete;
  CuedRacer& operator=(const CuedRacer&) = delete;
  ~CuedRacer();

  bool IsStarted() const { return process_.IsValid(); }

  // Hooks that cue the racer once the work folder exists under its name,
  // and wait until it has acted, while it works at it.
  WorkFolderHooks Hooks() { return {&CuedRacer::OnNamed, this}; }

  // The paths the hook was called with.
  const std::vector<std::wstring>& named_paths() const { return named_paths_; }

  // The racer acted when cued (or ended without acting: see its exit code).
  bool acted() const { return acted_; }

  // Tells the racer to end and returns its exit code; none when it did not
  // end.
  std::optional<uint32_t> Finish();

 private:
  static void OnNamed(const wchar_t* path, void* context);

  base::OwnedHandle cue_;
  base::OwnedHandle acted_event_;
  base::OwnedHandle stop_;
  base::OwnedProcess process_;
  std::vector<std::wstring> named_paths_;
  bool acted_ = false;
};

}  // namespace bootpack::test

#endif  // BOOTPACK_TEST_BOOTPACK_TEST_UTIL_H_
