/*
 * Test helpers around the lifthost service. RunToEnd runs a child to its end and can capture its
 * output, and RegisterProxyStub and ConnectElevator build on it and on CoCreateInstance.
 * InstalledService installs the service under kServiceName for one test and stops and deletes it
 * again. SelfCaller impersonates the test itself and never names a caller process.
 * MakeDirectoryLink and ScopedRecoveryTree prepare an install tree whose executable folder the
 * path service reports while the tree lives.
 */
#include "solvane/lifthost/elevator_test_support.h"

#include "solvane/lifthost/service_main.h"

#include "base/files/base_paths.h"
#include "base/files/file_util.h"
#include "base/test/wait_while_progressing.h"

namespace lifthost::test {

bool RunToEnd(std::wstring command_line, DWORD* exit_code, std::string* output) {
  // Output goes to a temporary file rather than a pipe: a system process
  // that the child starts on the way (rpcss under Wine) inherits the handle
  // and would keep a pipe open for good.
  HANDLE file = INVALID_HANDLE_VALUE;
  wchar_t file_path[MAX_PATH] = {};
  if (output != nullptr) {
    wchar_t folder[MAX_PATH];
    // GetTempFileNameW with 0 creates the file. CREATE_ALWAYS reopens it with an inheritable
    // handle, and FILE_FLAG_DELETE_ON_CLOSE removes it at the last close.
    if (!::GetTempPathW(MAX_PATH, folder) || !::GetTempFileNameW(folder, L"lho", 0, file_path)) {
      return false;
    }
    // Inheritable because CreateProcessW inherits handles exactly when output is captured.
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    file = ::CreateFileW(file_path, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  if (output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
  }
  PROCESS_INFORMATION info = {};
  const bool started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                                        output != nullptr, 0, nullptr, nullptr, &startup, &info);
  bool ended = false;
  if (started) {
    ::CloseHandle(info.hThread);
    // True only if the child ended while the test ran and its exit code could be read; otherwise
    // *exit_code is left as it was.
    ended = base::test::WaitForObjectWhileTestRuns(info.hProcess) &&
            ::GetExitCodeProcess(info.hProcess, exit_code);
    ::CloseHandle(info.hProcess);
  }
  if (output != nullptr) {
    // The child wrote through the inherited handle, which shares this handle's file position, so
    // reading starts again at the beginning. The output is read even when the child did not end.
    output->clear();
    ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
      output->append(buffer, read);
    }
    ::CloseHandle(file);
  }
  // The captured output is kept even when this is false.
  return ended;
}

bool RegisterProxyStub(const std::wstring& proxy_path, bool unregister) {
  DWORD exit_code = 1;
  // For example, unregistering gives `regsvr32.exe /s /u "<proxy_path>"`; /s suppresses regsvr32's
  // message box.
  return RunToEnd(std::wstring(L"regsvr32.exe /s ") + (unregister ? L"/u " : L"") + L"\"" +
                      proxy_path + L"\"",
                  &exit_code, nullptr) &&
         exit_code == 0;
}

HRESULT ConnectElevator(const CLSID& clsid, HANDLE server,
                        Microsoft::WRL::ComPtr<IElevator>* elevator) {
  HRESULT hr = E_FAIL;
  base::test::WaitWhileTestRuns(
      [&] {
        hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&*elevator));
        // Attempts stop on success or once `server` has exited. A null `server` only retries, and
        // `hr` holds the last attempt's result.
        return SUCCEEDED(hr) ||
               (server != nullptr && ::WaitForSingleObject(server, 0) == WAIT_OBJECT_0);
      },
      base::test::kStandstill, nullptr, base::Duration::FromMilliseconds(50));
  return hr;
}

InstalledService::InstalledService(const std::wstring& binary) {
  // Without the service manager nothing is installed and service_ stays as it was.
  manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager_ == nullptr) return;
  const std::wstring command_line = L"\"" + binary + L"\"";
  // The service an earlier test deleted goes only once its process has
  // ended and every handle to it is closed, which a loaded machine may
  // take a while to get to: until then its name cannot be taken again.
  // This thread's looks meanwhile are no work of the test's.
  const base::test::ScopedWaitingThread waiting;
  const ULONGLONG deadline = ::GetTickCount64() + kWaitMilliseconds;
  do {
    // In each round any service of the same name is stopped and deleted before the name is taken.
    if (SC_HANDLE old = ::OpenServiceW(manager_, kServiceName, SERVICE_ALL_ACCESS)) {
      SERVICE_STATUS status;
      ::ControlService(old, SERVICE_CONTROL_STOP, &status);
      ::DeleteService(old);
      ::CloseServiceHandle(old);
    }
    service_ = ::CreateServiceW(manager_, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr,
                                nullptr, nullptr, nullptr);
    if (service_ != nullptr) return;
    const DWORD error = ::GetLastError();
    // Only the two errors that mean the name is still in use are retried, every 20 ms until
    // kWaitMilliseconds; any other error leaves service_ null.
    if (error != ERROR_SERVICE_MARKED_FOR_DELETE && error != ERROR_SERVICE_EXISTS) return;
    ::Sleep(20);
  } while (::GetTickCount64() < deadline);
}

InstalledService::~InstalledService() {
  if (service_ != nullptr) {
    // A failed query returns an all-zero status, whose state is not SERVICE_STOPPED, so a stop is
    // then tried.
    if (QueryStatus().dwCurrentState != SERVICE_STOPPED) {
      SERVICE_STATUS status;
      ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
      WaitForState(SERVICE_STOPPED);
    }
    ::DeleteService(service_);
    ::CloseServiceHandle(service_);
  }
  if (manager_ != nullptr) ::CloseServiceHandle(manager_);
}

// Returns an all-zero status when the query fails.
SERVICE_STATUS_PROCESS InstalledService::QueryStatus() const {
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  ::QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof(status), &needed);
  return status;
}

bool InstalledService::WaitForState(DWORD state) const {
  // The service manager starts the service's process: no process of the
  // test's, so it is watched by itself.
  return base::test::WaitWhileTestRuns(
      [&] { return QueryStatus().dwCurrentState == state; }, base::test::kStandstill,
      [&] {
        const DWORD id[] = {QueryStatus().dwProcessId};
        return base::test::ProcessorTimeOf(id);
      },
      base::Duration::FromMilliseconds(20));
}

HRESULT SelfCaller::Impersonate() {
  return ::ImpersonateSelf(SecurityImpersonation) ? S_OK : HRESULT_FROM_WIN32(::GetLastError());
}

void SelfCaller::Revert() { ::RevertToSelf(); }

// Never names a caller, so EncryptData and DecryptData return kErrorCallerProcessUnavailable once
// they reach the step that opens the caller.
base::OwnedProcess SelfCaller::OpenCallerProcess() {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return base::OwnedProcess();
}

namespace {

bool IsReparsePoint(const base::FsPath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// An existing link is kept. Otherwise a Windows symbolic link is tried, and failing that `/bin/ln`
// is started through the Z: drive, which under Wine maps the Unix root. The target then keeps its
// forward slashes.
bool MakeDirectoryLink(const base::FsPath& folder, const std::wstring& name,
                       const std::wstring& target) {
  const base::FsPath link = folder.Append(name);
  if (IsReparsePoint(link)) return true;
  std::wstring windows_target = target;
  // Only the Windows call gets backslashes; `ln` receives `target` as given.
  for (wchar_t& c : windows_target) {
    if (c == L'/') c = L'\\';
  }
  ::CreateSymbolicLinkW(
      link.value().c_str(), windows_target.c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (IsReparsePoint(link)) return true;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  std::wstring command = L"/bin/ln -s " + target + L" " + name;
  if (!::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, folder.value().c_str(), &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, kWaitMilliseconds);
  ::CloseHandle(process.hProcess);
  const base::test::ScopedWaitingThread waiting;
  // The `ln` process is waited on for at most kWaitMilliseconds. The link may show on the Windows
  // side only later, so it is polled for up to the same time.
  const ULONGLONG deadline = ::GetTickCount64() + kWaitMilliseconds;
  while (!IsReparsePoint(link) && ::GetTickCount64() < deadline) ::Sleep(50);
  return IsReparsePoint(link);
}

namespace {

constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

// Opening the key for writing needs rights under HKEY_LOCAL_MACHINE; without them nothing changes.
void WritePendingRenames(const std::wstring& value) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  // Empty means the value was absent when read, so it is deleted rather than written as an empty
  // list.
  if (value.empty()) {
    ::RegDeleteValueW(key, kPendingRenames);
  } else {
    ::RegSetValueExW(key, kPendingRenames, 0, REG_MULTI_SZ,
                     reinterpret_cast<const BYTE*>(value.data()),
                     static_cast<DWORD>(value.size() * sizeof(wchar_t)));
  }
  ::RegCloseKey(key);
}

// The executable folder that the path service reports for the live tree.
base::FsPath g_exe_directory;

// Answers only kDirExe and leaves every other key to other providers.
bool TreeExeDirectory(int key, base::FsPath* path) {
  if (key != base::kDirExe) return false;
  *path = g_exe_directory;
  return true;
}

}  // namespace

// Returns empty when the value is absent or cannot be read, including when it grows between the
// size query and the read.
std::wstring ReadPendingRenames() {
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManagerKey, kPendingRenames, RRF_RT_REG_MULTI_SZ,
                     nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::wstring();
  }
  // `size` is in bytes, and the result keeps the list's terminating nulls.
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManagerKey, kPendingRenames, RRF_RT_REG_MULTI_SZ,
                     nullptr, value.data(), &size) != ERROR_SUCCESS) {
    return std::wstring();
  }
  // The second read may report fewer bytes than the first.
  value.resize(size / sizeof(wchar_t));
  return value;
}

ScopedRecoveryTree::ScopedRecoveryTree(const base::FsPath& root)
    : root_(root), install_(root.Append(L"X")), pending_renames_(ReadPendingRenames()) {
  base::DeletePathRecursively(root_);
  g_exe_directory = install_.Append(L"Application").Append(L"1.2.3.4");
  valid_ = base::CreateDirectory(g_exe_directory);
  provider_.emplace(&TreeExeDirectory);
}

// The provider goes first, so the path service stops reporting the folder before the tree is
// deleted. Then the pending renames are set back to the value read at construction.
ScopedRecoveryTree::~ScopedRecoveryTree() {
  provider_.reset();
  WritePendingRenames(pending_renames_);
  base::DeletePathRecursively(root_);
}

// The folder lives in a single global, so a second live tree would replace the first tree's
// folder.
const base::FsPath& ScopedRecoveryTree::exe_directory() const { return g_exe_directory; }

base::FsPath ScopedRecoveryTree::recovery_directory() const {
  return install_.Append(L"OrvaneRecovery");
}

}  // namespace lifthost::test
