// Helpers of the installer stub's tests.

#include "bootpack/test/bootpack_test_util.h"

#include <algorithm>
#include <atomic>

#include "base/test/child_process.h"
#include "bootpack/client_state.h"
#include "bootpack/installer_config.h"

namespace bootpack::test {
namespace {

// Process-wide and atomic, so each ScopedTempFolder in one process gets a distinct number. The
// process id and tick count in the name keep concurrent test processes apart.
std::atomic<uint32_t> g_folder_counter{0};

std::wstring ClientStateSubkey(const wchar_t* app_guid) {
  // For example, the prefix followed by an app GUID gives that app's client-state subkey under
  // whichever root the caller opens.
  return std::wstring(kClientStateKeyPrefix) + app_guid;
}

}  // namespace

std::wstring BuildOutputPath(const wchar_t* name) {
  return base::test::CurrentExecutableDirectory() + L"\\" + name;
}

ScopedTempFolder::ScopedTempFolder() {
  wchar_t temp[MAX_PATH];
  // GetTempPathW returns the length without the terminator, and the path normally ends in a
  // backslash, which is stripped below so that path_ has none.
  const DWORD length = ::GetTempPathW(MAX_PATH, temp);
  std::wstring base(temp, length);
  if (!base.empty() && base.back() == L'\\') base.pop_back();
  // The loop repeats until CreateDirectoryW succeeds; a name that already exists just moves on to
  // the next counter value.
  for (;;) {
    path_ = base + L"\\bootpack_test_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(g_folder_counter++) + L"_" + std::to_wstring(::GetTickCount64());
    if (::CreateDirectoryW(path_.c_str(), nullptr)) return;
  }
}

ScopedTempFolder::~ScopedTempFolder() { RemoveTree(path_); }

void RemoveTree(const std::wstring& path) {
  for (const std::wstring& name : ListFolder(path)) {
    const std::wstring child = path + L"\\" + name;
    const DWORD attributes = ::GetFileAttributesW(child.c_str());
    // Reparse points are neither entered nor deleted, so a link inside the tree never leads the
    // removal outside it. Entries whose attributes cannot be read are skipped too.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      RemoveTree(child);
    } else {
      ::DeleteFileW(child.c_str());
    }
  }
  ::RemoveDirectoryW(path.c_str());
}

namespace {

// Runs the host program `program` (a Unix path) with `arguments` in
// `folder`. Wine does not wait for host programs: the caller awaits the
// effect.
bool RunHostProgram(const std::wstring& program, const std::wstring& arguments,
                    const std::wstring& folder) {
  // The command line repeats the program path as its first word. It is kept in a non-const string
  // because CreateProcessW may write into that buffer.
  std::wstring command = program + L" " + arguments;
  // Z: is the drive Wine maps to the host's root by default, so "/bin/ln" becomes "Z:/bin/ln".
  const std::wstring image = L"Z:" + program;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(image.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, folder.c_str(), &startup, &process)) {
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
  // 600 tries with 50 ms between them make the 30 s. The check after the loop covers a change
  // during the last sleep.
  for (int tries = 0; tries < 600; ++tries) {
    if (done()) return true;
    ::Sleep(50);
  }
  return done();
}

// True when `path` names an entry of its folder, whatever it leads to.
bool EntryExists(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  // FindFirstFileW reports the directory entry itself. Wildcard characters in `path` would match
  // other names.
  const HANDLE find = ::FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  ::FindClose(find);
  return true;
}

}  // namespace

bool MakeHostLink(const std::wstring& folder, const std::wstring& target,
                  const std::wstring& name) {
  const std::wstring link = folder + L"\\" + name;
  // Windows makes the link itself (where links may be made); Wine reports
  // success and makes nothing.
  std::wstring windows_target = target;
  // The target is given "/"-separated for the host's ln. Windows wants backslashes.
  std::replace(windows_target.begin(), windows_target.end(), L'/', L'\\');
  // The target is relative to `folder`, so its attributes are looked up there. For example, target
  // "../out" is checked as folder\..\out, and a folder target gets the directory flag.
  const DWORD target_attributes = ::GetFileAttributesW((folder + L"\\" + windows_target).c_str());
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                      (target_attributes != INVALID_FILE_ATTRIBUTES &&
                               (target_attributes & FILE_ATTRIBUTE_DIRECTORY)
                           ? SYMBOLIC_LINK_FLAG_DIRECTORY
                           : 0);
  // Success also needs the entry to appear, because Wine's CreateSymbolicLinkW succeeds without
  // making anything.
  if (::CreateSymbolicLinkW(link.c_str(), windows_target.c_str(), flags) && EntryExists(link)) {
    return true;
  }
  // The arguments are joined without quoting, so `target` and `name` must not contain spaces.
  if (!RunHostProgram(L"/bin/ln", L"-s " + target + L" " + name, folder)) return false;
  // The link leads somewhere once its target's attributes show through it.
  return AwaitCondition([&] { return PathExists(link); });
}

bool RemoveHostLink(const std::wstring& folder, const std::wstring& name) {
  const std::wstring link = folder + L"\\" + name;
  // Under Wine only the host's rm removes a link (Wine's own calls go
  // through it); where there is no host program, Windows removes the link
  // itself.
  if (!RunHostProgram(L"/bin/rm", L"-f " + name, folder) && !::RemoveDirectoryW(link.c_str()) &&
      !::DeleteFileW(link.c_str())) {
    return false;
  }
  // Wine does not wait for rm, so the removal is confirmed by polling for the entry.
  return AwaitCondition([&] { return !EntryExists(link); });
}

std::vector<std::wstring> ListFolder(const std::wstring& path) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
  // A missing or unreadable folder gives an empty list rather than a failure.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  // Sorted so tests can compare listings without depending on the order the file system returns
  // them in.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> ReadFileBytes(const std::wstring& path) {
  // Every kind of sharing is granted so the read does not fail against other handles that allow
  // it.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  // Reading stops at end of file (zero bytes read) or on a failing ReadFile. In the second case
  // the bytes read so far are returned, not nullopt.
  while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  ::CloseHandle(file);
  return bytes;
}

std::vector<std::wstring> RecordedLines(const std::wstring& record_path) {
  std::vector<std::wstring> lines;
  const std::optional<std::string> bytes = ReadFileBytes(record_path);
  if (!bytes) return lines;
  // The bytes are taken as UTF-16 units, and an odd trailing byte is dropped by the division.
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes->data()),
                          bytes->size() / sizeof(wchar_t));
  size_t start = 0;
  // Only lines ended by '\n' are kept. For example, "a\nb" gives just {"a"}, since "b" has no
  // newline after it.
  for (size_t end = text.find(L'\n'); end != std::wstring::npos;
       start = end + 1, end = text.find(L'\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::wstring RecordedCommandLine(const std::wstring& record_path) {
  const std::vector<std::wstring> lines = RecordedLines(record_path);
  return lines.empty() ? std::wstring() : lines[0];
}

std::optional<uint32_t> RunProgram(const std::wstring& program, const std::wstring& command_line) {
  // Copied because CreateProcessW needs a writable command-line buffer.
  std::wstring command = command_line;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
    return std::nullopt;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hProcess);
  return exit_code;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  // No sharing is allowed, and CREATE_ALWAYS truncates an existing file.
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  ::CloseHandle(file);
  return ok;
}

bool PathExists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const wchar_t* name,
                                                     std::optional<std::wstring> value)
    : name_(name) {
  wchar_t buffer[1024];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 1024);
  // A result of 1024 or more is the size GetEnvironmentVariableW needs, not a value read. In that
  // case, and when the variable is unset (0), saved_ stays empty and the destructor removes the
  // variable.
  if (length > 0 && length < 1024) saved_ = std::wstring(buffer, length);
  ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  ::SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr);
}

ClientStateKey::ClientStateKey(HKEY root, const wchar_t* app_guid)
    : root_(root), subkey_(ClientStateSubkey(app_guid)) {}

void ClientStateKey::SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) const {
  HKEY key = nullptr;
  // The key is created if missing. KEY_WOW64_32KEY writes the 32-bit view that GetString and
  // GetDword read through RRF_SUBKEY_WOW6432KEY. If the key cannot be created, nothing is written.
  if (::RegCreateKeyExW(root_, subkey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  ::RegCloseKey(key);
}

void ClientStateKey::SetString(const wchar_t* name, const std::wstring& text) const {
  // The size counts the terminator: "ab" is 3 units, so 6 bytes.
  SetRaw(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void ClientStateKey::SetDword(const wchar_t* name, uint32_t value) const {
  SetRaw(name, REG_DWORD, &value, sizeof(value));
}

std::optional<std::wstring> ClientStateKey::GetString(const wchar_t* name) const {
  wchar_t buffer[2048];
  DWORD bytes = sizeof(buffer);
  DWORD type = 0;
  // RRF_RT_REG_SZ makes a value of any other type fail. A string longer than the 2048-unit buffer
  // fails too. Both give nullopt.
  if (::RegGetValueW(root_, subkey_.c_str(), name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, &type,
                     buffer, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // On success RegGetValueW leaves a terminated string in the buffer, so the terminator marks the
  // end.
  return std::wstring(buffer);
}

std::optional<uint32_t> ClientStateKey::GetDword(const wchar_t* name) const {
  DWORD value = 0;
  DWORD bytes = sizeof(value);
  if (::RegGetValueW(root_, subkey_.c_str(), name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY,
                     nullptr, &value, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool ClientStateKey::IsEmpty() const {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root_, subkey_.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
      ERROR_SUCCESS) {
    return true;
  }
  // Only values are counted; subkeys do not make the key non-empty.
  DWORD values = 0;
  ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
  ::RegCloseKey(key);
  return values == 0;
}

// Constructing the variable with nullopt removes it for the owner's lifetime, and its destructor
// restores it after the final Clear.
ScopedUpdaterState::ScopedUpdaterState() : machine_variable_(kIsMachineVariable, std::nullopt) {
  Clear();
}

ScopedUpdaterState::~ScopedUpdaterState() { Clear(); }

void ScopedUpdaterState::SetCleanupValue(const std::wstring& text) const {
  ::RegSetKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValueName, REG_SZ, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void ScopedUpdaterState::Clear() const {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const wchar_t* app_guid : {kStableAppGuid, kBetaAppGuid}) {
      ::RegDeleteKeyExW(root, ClientStateSubkey(app_guid).c_str(), KEY_WOW64_32KEY, 0);
    }
  }
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValueName);
}

CuedRacer::CuedRacer(const std::wstring& arguments)
    : cue_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      acted_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // If any event is missing, no racer is started and IsStarted reports false.
  if (!cue_.IsValid() || !acted_event_.IsValid() || !stop_.IsValid()) return;
  const HANDLE inherited[] = {cue_.get(), acted_event_.get(), stop_.get()};
  process_ = base::test::StartChildProcess(
      L"\"" + BuildOutputPath(L"work_folder_racer.exe") + L"\" " + arguments, inherited);
}

CuedRacer::~CuedRacer() {
  // Finish signals stop and waits. Only when that yields no exit code is the racer terminated.
  if (process_.IsValid() && !Finish().has_value()) base::test::TerminateChildProcess(process_, 0);
}

void CuedRacer::OnNamed(const wchar_t* path, void* context) {
  auto* racer = static_cast<CuedRacer*>(context);
  // The path is recorded before the racer is checked, so named_paths lists every hook call, even
  // without a racer.
  racer->named_paths_.push_back(path);
  if (!racer->process_.IsValid() || !::SetEvent(racer->cue_.get())) return;
  // It may end without acting (bad arguments): its exit code says so.
  racer->acted_ = base::test::WaitWhileChildRuns(racer->process_, [racer] {
    return ::WaitForSingleObject(racer->acted_event_.get(), 0) == WAIT_OBJECT_0;
  });
}

std::optional<uint32_t> CuedRacer::Finish() {
  ::SetEvent(stop_.get());
  return base::test::WaitForChildExitWhileRunning(process_);
}

}  // namespace bootpack::test
