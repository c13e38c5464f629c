// Installs lifthost.exe as the service "SolvaneLifthost", reaches its
// Elevator from this process through COM, calls it, and watches the service
// stop after the last release. Prints one verdict line; exits 0 when all of
// it worked.

#include <windows.h>
#include <wrl/client.h>

#include <cstdio>
#include <string>

#include "base/test/child_process.h"
#include "base/win/com_apartment_scope.h"
#include "install_constants/install_modes.h"
#include "solvane/lifthost/elevator.h"
#include "solvane/lifthost/elevator_test_support.h"

namespace {

using Microsoft::WRL::ComPtr;

int Fail(const char* what, HRESULT hr) {
  std::printf("verdict: lifthost demo failed: %s (0x%08lX)\n", what,
              static_cast<unsigned long>(hr));
  return 1;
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

  elevator.Reset();
  if (!service.WaitForState(SERVICE_STOPPED)) {
    return Fail("the service kept running after the last release", E_FAIL);
  }
  const DWORD exit_code = service.QueryStatus().dwWin32ExitCode;
  if (exit_code != 0)
    return Fail("the service stopped with an error", HRESULT_FROM_WIN32(exit_code));
  std::printf(
      "verdict: lifthost ran as the service SolvaneLifthost; a COM client in another process "
      "reached IElevator and its three channel interfaces; EncryptData answered 0x%08lX (Wine "
      "cannot impersonate a COM caller), DecryptData refused a forged blob at the service's layer "
      "(0x%08lX); the service stopped with exit code 0 after the client's last release\n",
      static_cast<unsigned long>(encrypt), static_cast<unsigned long>(decrypt));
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
