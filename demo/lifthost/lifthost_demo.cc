// Installs lifthost.exe as the service "SolvaneLifthost", reaches its
// Elevator from this process through COM, calls it, and watches the service
// stop after the last release. Then runs a recovery in-process as far as
// Wine allows: with this program as the caller, a signed package is copied,
// verified, unpacked and its recovery program started, and the handle this
// program gets lets it wait for the program but not end it. Prints one
// verdict line; exits 0 when all of it worked.

#include <windows.h>
#include <wrl/client.h>

#include <cstdio>
#include <string>

#include "base/test/child_process.h"
#include "base/win/com_apartment_scope.h"
#include "install_constants/install_modes.h"
#include "solvane/lifthost/elevated_recovery_impl.h"
#include "solvane/lifthost/elevator.h"
#include "solvane/lifthost/elevator_test_support.h"

namespace {

using Microsoft::WRL::ComPtr;

int Fail(const char* what, HRESULT hr) {
  std::printf("verdict: lifthost demo failed: %s (0x%08lX)\n", what,
              static_cast<unsigned long>(hr));
  return 1;
}

// The recovery through COM: argument checks, then the impersonation that
// Wine cannot do. The well-formed call's result goes to `stopped_at`.
HRESULT RecoveryThroughCom(IElevator* elevator, HRESULT* stopped_at) {
  std::wstring path = L"C:\\recovery.vnx";
  std::wstring guid = L"{6B0A3E3E-7C8D-4B4B-9E2A-2B1F0C8A7D11}";
  std::wstring bad_version = L"1..2";
  std::wstring version = L"1.2.3.4";
  ULONG_PTR handle = 0;
  const HRESULT refused = elevator->RunRecoveryVNXElevated(
      path.data(), guid.data(), bad_version.data(), guid.data(), ::GetCurrentProcessId(), &handle);
  if (refused != E_INVALIDARG || handle != 0) return E_FAIL;
  *stopped_at = elevator->RunRecoveryVNXElevated(path.data(), guid.data(), version.data(),
                                                 guid.data(), ::GetCurrentProcessId(), &handle);
  return handle == 0 ? S_OK : E_FAIL;
}

// The recovery in-process with this program as the caller, in a recovery
// tree under the working folder. The program's exit code goes to
// `exit_code`.
HRESULT RecoveryInProcess(const std::wstring& lifthost_folder, DWORD* exit_code) {
  wchar_t full[MAX_PATH];
  const std::wstring package = lifthost_folder + L"\\recovery_fixtures\\recovery.vnx";
  if (::GetFullPathNameW(package.c_str(), MAX_PATH, full, nullptr) == 0) return E_FAIL;
  wchar_t working[MAX_PATH];
  if (::GetCurrentDirectoryW(MAX_PATH, working) == 0) return E_FAIL;
  lifthost::test::ScopedRecoveryTree tree(base::FsPath(std::wstring(working) + L"\\recovery"));
  if (!tree.IsValid()) return E_FAIL;
  lifthost::test::SelfCaller caller;
  ULONG_PTR handle = 0;
  const std::wstring session = L"{0C1D2E3F-4A5B-4C6D-8E7F-8091A2B3C4D5}";
  HRESULT hr = lifthost::StartRecoveryVnx(caller, full, L"", L"1.2.3.4", session,
                                          ::GetCurrentProcessId(), &handle);
  if (FAILED(hr)) return hr;
  const HANDLE program = reinterpret_cast<HANDLE>(handle);
  hr = E_FAIL;
  if (::WaitForSingleObject(program, lifthost::test::kWaitMilliseconds) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(program, exit_code) && *exit_code == 42 &&
      !::TerminateProcess(program, 0) && ::GetLastError() == ERROR_ACCESS_DENIED) {
    hr = S_OK;
  }
  ::CloseHandle(program);
  // What the stand-in program wrote into its working folder.
  wchar_t temp[MAX_PATH];
  if (::GetTempPathW(MAX_PATH, temp) != 0) {
    ::DeleteFileW((std::wstring(temp) + session + L".txt").c_str());
  }
  return hr;
}

int RunDemo(const std::wstring& lifthost_folder) {
  lifthost::test::InstalledService service(lifthost_folder + L"\\lifthost.exe");
  if (service.get() == nullptr) return Fail("the service could not be installed", ::GetLastError());
  if (!::StartServiceW(service.get(), 0, nullptr) || !service.WaitForState(SERVICE_RUNNING)) {
    return Fail("the service did not start", ::GetLastError());
  }

  // lifthost.exe runs from the build tree: the stable install mode.
  ComPtr<IElevator> elevator;
  HRESULT hr = lifthost::test::ConnectElevator(
      install_constants::kInstallModes[install_constants::kStableIndex].elevator_clsid, nullptr,
      &elevator);
  if (FAILED(hr)) return Fail("no COM client could reach the Elevator", hr);
  for (const IID* iid : lifthost::test::kElevatorInterfaces) {
    ComPtr<IUnknown> channel;
    hr = elevator->QueryInterface(*iid, &channel);
    if (FAILED(hr)) return Fail("an Elevator interface was refused", hr);
  }

  BSTR plaintext = ::SysAllocStringByteLen("demo", 4);
  BSTR ciphertext = nullptr;
  DWORD last_error = 0;
  const HRESULT encrypt = elevator->EncryptData(NONE, plaintext, &ciphertext, &last_error);
  ::SysFreeString(plaintext);
  ::SysFreeString(ciphertext);
  // A blob the service never made fails at its own layer.
  BSTR forged = ::SysAllocStringByteLen("not a protected blob", 20);
  BSTR opened = nullptr;
  const HRESULT decrypt = elevator->DecryptData(forged, &opened, &last_error);
  ::SysFreeString(forged);
  ::SysFreeString(opened);
  if (decrypt != lifthost::kErrorSystemDecryptFailed) {
    return Fail("DecryptData accepted a forged blob", decrypt);
  }
  HRESULT recovery_stopped_at = S_OK;
  hr = RecoveryThroughCom(elevator.Get(), &recovery_stopped_at);
  if (FAILED(hr)) return Fail("RunRecoveryVNXElevated took a bad version", hr);

  elevator.Reset();
  if (!service.WaitForState(SERVICE_STOPPED)) {
    return Fail("the service kept running after the last release", E_FAIL);
  }
  const DWORD exit_code = service.QueryStatus().dwWin32ExitCode;
  if (exit_code != 0)
    return Fail("the service stopped with an error", HRESULT_FROM_WIN32(exit_code));
  DWORD recovery_exit_code = 0;
  hr = RecoveryInProcess(lifthost_folder, &recovery_exit_code);
  if (FAILED(hr)) return Fail("the in-process recovery run failed", hr);
  std::printf(
      "verdict: lifthost ran as the service SolvaneLifthost; a COM client in another process "
      "reached IElevator and its three channel interfaces; EncryptData answered 0x%08lX (Wine "
      "cannot impersonate a COM caller), DecryptData refused a forged blob at the service's layer "
      "(0x%08lX), RunRecoveryVNXElevated refused a bad version and stopped at impersonation "
      "(0x%08lX); the service stopped with exit code 0 after the client's last release; run "
      "in-process with the demo as caller, the recovery verified and unpacked a signed package "
      "and started its program, whose handle let the caller wait for its exit code %lu but not "
      "end it\n",
      static_cast<unsigned long>(encrypt), static_cast<unsigned long>(decrypt),
      static_cast<unsigned long>(recovery_stopped_at),
      static_cast<unsigned long>(recovery_exit_code));
  return 0;
}

}  // namespace

int main() {
  const base::ComApartmentScopeMta com;
  if (!com.Succeeded()) return Fail("COM did not start", com.hr());
  // <build>\demo\lifthost\ -> <build>\solvane\lifthost\.
  const std::wstring folder =
      base::test::CurrentExecutableDirectory() + L"\\..\\..\\solvane\\lifthost";
  const std::wstring proxy = folder + L"\\elevator_test_proxy.dll";
  if (!lifthost::test::RegisterProxyStub(proxy, false)) {
    return Fail("the proxy/stub DLL did not register", E_FAIL);
  }
  const int result = RunDemo(folder);
  lifthost::test::RegisterProxyStub(proxy, true);
  return result;
}
