// Lays out an install with toastgate.exe and a stand-in browser.exe, starts
// toastgate as COM starts it, plays Windows by activating a toast
// notification with a launch id and an inline reply, and checks the command
// line the browser was started with. Prints one verdict line; exits 0 when
// all of it worked.

#include <windows.h>
#include <wrl/client.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/win/com_apartment_scope.h"
#include "solvane/lifthost/elevator_test_support.h"
#include "toastgate/install_util.h"
#include "toastgate/test/toastgate_test_support.h"

namespace {

using Microsoft::WRL::ComPtr;

int Fail(const char* what, HRESULT hr) {
  std::printf("verdict: toastgate demo failed: %s (0x%08lX)\n", what,
              static_cast<unsigned long>(hr));
  return 1;
}

int RunDemo(const std::wstring& build_folder, const std::wstring& root) {
  toastgate::test::InstallLayout layout(root, build_folder);
  if (!layout.valid() || !layout.AddBrowser(layout.application_folder())) {
    return Fail("the install layout could not be made", HRESULT_FROM_WIN32(::GetLastError()));
  }
  // These variables are set before the server starts, so toastgate and the processes it starts
  // inherit them. Browser starts are recorded under `records`, and LOCALAPPDATA stays inside the
  // scratch root.
  const std::wstring records = root + L"\\records";
  ::CreateDirectoryW(records.c_str(), nullptr);
  ::SetEnvironmentVariableW(toastgate::test::kRecordDirVariable, records.c_str());
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", (root + L"\\local").c_str());

  // -Embedding is the argument COM passes when it launches a local server.
  const base::OwnedProcess server = toastgate::test::StartServer(layout.toastgate(), L"-Embedding");
  if (!server.IsValid()) return Fail("toastgate.exe did not start", ::GetLastError());
  ComPtr<INotificationActivationCallback> activator;
  HRESULT hr = toastgate::test::ConnectActivator(server.Handle(), &activator);
  if (FAILED(hr)) return Fail("no COM client could reach the notification activator", hr);

  // The quotes and the tab check that the id reaches the browser as one intact argument.
  const wchar_t kLaunchId[] = L"launch=\"tab 7\"\tgroup";
  const wchar_t kReply[] = L"see you at \"noon\"";
  const NOTIFICATION_USER_INPUT_DATA inputs[] = {{L"userResponse", kReply}};
  hr = activator->Activate(L"Orvane.Browser", kLaunchId, inputs, 1);
  if (FAILED(hr)) return Fail("Activate failed", hr);
  // Dropping the last reference is what should let toastgate exit on its own.
  activator.Reset();
  const std::optional<uint32_t> exit_code = base::test::WaitForChildExitWhileRunning(server);
  if (exit_code != 0u) return Fail("toastgate did not exit with 0 after the last release", E_FAIL);

  // The browser executable runs twice: as toastgate's crash handler, then as
  // the browser.
  const std::vector<toastgate::test::BrowserStart> starts =
      toastgate::test::WaitForReadableStarts(records, 2);
  if (starts.size() != 2) return Fail("the browser executable was not started twice", E_FAIL);
  const toastgate::test::BrowserStart& browser =
      starts[toastgate::test::IsCrashHandlerStart(starts[0]) ? 1 : 0];
  // This guards the case where both records are crash-handler starts.
  if (toastgate::test::IsCrashHandlerStart(browser)) {
    return Fail("the crash handler was started twice", E_FAIL);
  }
  const std::vector<std::wstring> expected = {
      layout.application_folder() + L"\\browser.exe",
      std::wstring(L"--notification-launch-id=") + kLaunchId,
      std::wstring(L"--notification-inline-reply=") + kReply};
  // The whole argv must match, including the executable path, argument order and unchanged text.
  if (toastgate::test::Argv(browser) != expected) {
    // The raw command line is printed before failing so the mismatch can be seen.
    std::printf("browser command line: %s\n", browser.command_line.c_str());
    return Fail("the browser's arguments differ from the notification's", E_FAIL);
  }
  std::printf(
      "verdict: toastgate started by COM with -Embedding started its crash handler and served a "
      "toast activation from another process; the stand-in browser above it got exactly "
      "[browser.exe, "
      "--notification-launch-id=<id with quotes and a tab>, --notification-inline-reply=<reply>] "
      "and toastgate exited with 0 after the last release\n");
  return 0;
}

}  // namespace

int main() {
  const base::ComApartmentScopeMta com;
  if (!com.Succeeded()) return Fail("COM did not start", com.hr());
  // <build>\demo\toastgate\ -> <build>\toastgate\.
  const std::wstring build_folder =
      base::test::CurrentExecutableDirectory() + L"\\..\\..\\toastgate";
  // The proxy/stub is registered before any COM call and unregistered after RunDemo, whatever its
  // result.
  const std::wstring proxy = toastgate::test::ProxyStubPath(build_folder);
  if (!lifthost::test::RegisterProxyStub(proxy, false)) {
    return Fail("the proxy/stub DLL did not register", E_FAIL);
  }
  wchar_t scratch[MAX_PATH];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, scratch);
  // A length of MAX_PATH or more is the size the buffer would need, so the folder was not read.
  const int result = length == 0 || length >= MAX_PATH
                         ? Fail("no working folder", HRESULT_FROM_WIN32(::GetLastError()))
                         : RunDemo(build_folder, std::wstring(scratch, length));
  lifthost::test::RegisterProxyStub(proxy, true);
  return result;
}
