// lifthost.exe as a real process: refused command lines, the console
// server, and the service under the service control manager, reached by
// COM clients through the test proxy/stub DLL.

#include "solvane/lifthost/service_main.h"

#include <wrl/client.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/files/base_paths.h"
#include "base/files/path_service.h"
#include "base/logging/log_settings.h"
#include "base/logging/logging.h"
#include "base/test/child_process.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "install_constants/install_details.h"
#include "install_constants/install_modes.h"
#include "solvane/lifthost/elevated_recovery_impl.h"
#include "solvane/lifthost/elevator.h"
#include "solvane/lifthost/elevator_interface.h"
#include "solvane/lifthost/elevator_test_support.h"

namespace lifthost {
namespace {

using Microsoft::WRL::ComPtr;

using test::kWaitMilliseconds;

std::wstring LifthostPath() { return base::test::CurrentExecutableDirectory() + L"\\lifthost.exe"; }

using test::kElevatorInterfaces;

// Answers the executable's folder with nothing, so the recovery directory
// cannot be resolved.
bool NoExeFolder(int key, base::FsPath* path) {
  if (key != base::kDirExe) return false;
  *path = base::FsPath();
  return true;
}

// The lines logged while the server ran: severity and source file.
std::vector<std::pair<int, std::string>>* g_logged = nullptr;

bool KeepLogged(int severity, const char* file, int, size_t, const std::string&) {
  g_logged->emplace_back(severity, file);
  return true;
}

// Runs the server in this process with the recovery directory out of reach
// and ends the process: 0 when the purge's failure was the one line logged,
// a WARNING from service_main.cc, and the server then ran (registered its
// class, found the exit event signalled, revoked the class); else 1, after
// saying what was seen.
void RunServerWithoutRecoveryDirectory() {
  base::internal::ScopedPathProviderForTesting no_exe_folder(&NoExeFolder);
  install_constants::InitInstallDetailsFromModule();
  std::vector<std::pair<int, std::string>> logged;
  g_logged = &logged;
  base::SetLogMessageHandler(&KeepLogged);
  HRESULT hr = E_FAIL;
  {
    base::ComApartmentScopeMta com;
    // The exit event, once signalled, stays so: the server returns as soon
    // as its class is registered.
    ServiceMain::SignalExit();
    hr = ServiceMain::GetInstance()->RunComServer();
  }
  base::SetLogMessageHandler(nullptr);
  const bool purge_failed = FAILED(PurgeRecoveryDirectory());
  std::fprintf(stderr, "purge failed %d, hr %08lx, lines %zu\n", purge_failed,
               static_cast<unsigned long>(hr), logged.size());
  for (const auto& [severity, file] : logged) {
    std::fprintf(stderr, "severity %d from %s\n", severity, file.c_str());
  }
  const bool as_wanted = purge_failed && hr == S_OK && logged.size() == 1 &&
                         logged[0].first == base::kLogWarning &&
                         logged[0].second.find("service_main.cc") != std::string::npos;
  std::fflush(stderr);
  std::_Exit(as_wanted ? 0 : 1);
}

// In a child process of its own: COM security and the release notifier can
// be set once a process.
TEST(RunComServerDeathTest, FailedPurgeIsLoggedAsAWarning) {
  EXPECT_EXIT(RunServerWithoutRecoveryDirectory(), testing::ExitedWithCode(0), "");
}

TEST(LifthostProcessTest, RefusesPlainArguments) {
  DWORD exit_code = 0;
  std::string output;
  ASSERT_TRUE(test::RunToEnd(L"\"" + LifthostPath() + L"\" x", &exit_code, &output));
  EXPECT_EQ(exit_code, 0xFFFFFFFFu);
  EXPECT_NE(output.find("No positional parameters expected."), std::string::npos) << output;
}

TEST(LifthostProcessTest, WithoutConsoleNeedsTheServiceManager) {
  DWORD exit_code = 0;
  std::string output;
  ASSERT_TRUE(test::RunToEnd(L"\"" + LifthostPath() + L"\"", &exit_code, &output));
  EXPECT_EQ(exit_code, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_NE(output.find("Failed to connect to the service control manager"), std::string::npos)
      << output;
}

// Registers the test proxy/stub DLL for the suite, so that clients can
// marshal the Elevator interfaces.
class ElevatorClientTest : public testing::Test {
 protected:
  static std::wstring ProxyPath() {
    return base::test::CurrentExecutableDirectory() + L"\\elevator_test_proxy.dll";
  }
  static void SetUpTestSuite() { ASSERT_TRUE(test::RegisterProxyStub(ProxyPath(), false)); }
  static void TearDownTestSuite() { test::RegisterProxyStub(ProxyPath(), true); }

  // Queries all four interfaces through each of them.
  static void ExpectAllInterfaces(IElevator* elevator) {
    for (const IID* from_iid : kElevatorInterfaces) {
      ComPtr<IUnknown> from;
      ASSERT_EQ(elevator->QueryInterface(*from_iid, &from), S_OK);
      for (const IID* iid : kElevatorInterfaces) {
        ComPtr<IUnknown> result;
        EXPECT_EQ(from->QueryInterface(*iid, &result), S_OK);
      }
    }
  }

  base::ComApartmentScopeMta com_;
};

// lifthost.exe --console --elevator-clsid-for-testing, started and ended by
// the test.
class ConsoleServer {
 public:
  explicit ConsoleServer(const std::wstring& program = LifthostPath()) {
    std::wstring command_line = L"\"" + program + L"\" --console --elevator-clsid-for-testing";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_.Set(info.hProcess);
    }
  }
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  HANDLE process() const { return process_.get(); }
  bool HasExited() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
  // Waits for the server to end while the test's processes (it among them)
  // work; false once they stood still first.
  bool WaitForExit() const { return base::test::WaitForObjectWhileTestRuns(process_.get()); }
  DWORD ExitCode() const {
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  base::OwnedHandle process_;
};

TEST_F(ElevatorClientTest, ConsoleServerServesTheTestClassUntilItsLastRelease) {
  ConsoleServer server;
  ASSERT_NE(server.process(), nullptr);
  ComPtr<IElevator> elevator;
  ASSERT_EQ(test::ConnectElevator(kTestElevatorClsid, server.process(), &elevator), S_OK);
  ExpectAllInterfaces(elevator.Get());

  // Only the testing class id is served.
  ComPtr<IElevator> stable;
  EXPECT_TRUE(FAILED(::CoCreateInstance(install_constants::kInstallModes[0].elevator_clsid, nullptr,
                                        CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&stable))));

  EXPECT_FALSE(server.HasExited());
  elevator.Reset();
  ASSERT_TRUE(server.WaitForExit());
  EXPECT_EQ(server.ExitCode(), 0u);
}

// BSTR marshalling under Wine rounds odd byte lengths up: even lengths only.
TEST_F(ElevatorClientTest, DataMethodsThroughCom) {
  ConsoleServer server;
  ASSERT_NE(server.process(), nullptr);
  ComPtr<IElevator> elevator;
  ASSERT_EQ(test::ConnectElevator(kTestElevatorClsid, server.process(), &elevator), S_OK);

  BSTR two_bytes = ::SysAllocStringByteLen("ab", 2);
  BSTR empty = ::SysAllocStringByteLen("", 0);
  BSTR ciphertext = nullptr;
  DWORD last_error = 0;
  EXPECT_EQ(
      elevator->EncryptData(static_cast<ProtectionLevel>(2), two_bytes, &ciphertext, &last_error),
      E_INVALIDARG);
  EXPECT_EQ(elevator->EncryptData(NONE, empty, &ciphertext, &last_error), E_INVALIDARG);
  // Wine cannot impersonate a COM caller: the call stops there.
  EXPECT_EQ(elevator->EncryptData(PATH_VALIDATION, two_bytes, &ciphertext, &last_error),
            RPC_E_CALL_COMPLETE);
  EXPECT_EQ(ciphertext, nullptr);

  BSTR plaintext = nullptr;
  EXPECT_EQ(elevator->DecryptData(empty, &plaintext, &last_error), E_INVALIDARG);
  char random[32];
  for (size_t i = 0; i < sizeof(random); ++i) random[i] = static_cast<char>(i * 37 + 11);
  BSTR forged = ::SysAllocStringByteLen(random, sizeof(random));
  last_error = 0;
  EXPECT_EQ(elevator->DecryptData(forged, &plaintext, &last_error), kErrorSystemDecryptFailed);
  EXPECT_NE(last_error, 0u);
  EXPECT_EQ(plaintext, nullptr);
  ::SysFreeString(forged);
  ::SysFreeString(empty);
  ::SysFreeString(two_bytes);

  elevator.Reset();
  ASSERT_TRUE(server.WaitForExit());
  EXPECT_EQ(server.ExitCode(), 0u);
}

TEST_F(ElevatorClientTest, RecoveryThroughComStopsAtImpersonation) {
  ConsoleServer server;
  ASSERT_NE(server.process(), nullptr);
  ComPtr<IElevator> elevator;
  ASSERT_EQ(test::ConnectElevator(kTestElevatorClsid, server.process(), &elevator), S_OK);

  IID iid;
  const HRESULT bad_guid = ::IIDFromString(L"x", &iid);
  const HRESULT empty_guid = ::IIDFromString(L"", &iid);
  std::wstring path = L"C:\\recovery.vnx";
  std::wstring empty;
  std::wstring guid = L"{6B0A3E3E-7C8D-4B4B-9E2A-2B1F0C8A7D11}";
  std::wstring x = L"x";
  std::wstring version = L"1.2.3.4";
  std::wstring bad_version = L"1..2";
  std::wstring dotless_version = L"\u0131.2.3.4";
  const DWORD pid = ::GetCurrentProcessId();
  struct Case {
    std::wstring* path;
    std::wstring* app_id;
    std::wstring* version;
    std::wstring* session;
    DWORD pid;
    HRESULT result;
  };
  const Case kCases[] = {
      {&empty, &guid, &version, &guid, pid, E_INVALIDARG},
      {&path, &guid, &version, &guid, 0, E_INVALIDARG},
      {&path, &guid, &bad_version, &guid, pid, E_INVALIDARG},
      {&path, &guid, &dotless_version, &guid, pid, E_INVALIDARG},
      {&path, &x, &version, &guid, pid, bad_guid},
      {&path, &guid, &version, &empty, pid, empty_guid},
      // Wine cannot impersonate a COM caller: a well-formed call stops there.
      {&path, &guid, &version, &guid, pid, RPC_E_CALL_COMPLETE},
  };
  for (const Case& c : kCases) {
    ULONG_PTR handle = 0xBAD;
    EXPECT_EQ(elevator->RunRecoveryVNXElevated(c.path->data(), c.app_id->data(), c.version->data(),
                                               c.session->data(), c.pid, &handle),
              c.result);
    EXPECT_EQ(handle, 0u);
  }
  elevator.Reset();
  ASSERT_TRUE(server.WaitForExit());
}

// A copy of lifthost.exe in X\Application\1.2.3.4 empties X\OrvaneRecovery
// when its server starts, and touches nothing beside it.
TEST_F(ElevatorClientTest, ConsoleServerPurgesTheRecoveryDirectoryAtStart) {
  wchar_t temp[MAX_PATH];
  ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring root =
      std::wstring(temp) + L"purge_test_" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring install = root + L"\\X";
  const std::wstring exe_folder = install + L"\\Application\\1.2.3.4";
  const std::wstring recovery = install + L"\\OrvaneRecovery";
  for (const std::wstring& folder : {root, install, install + L"\\Application", exe_folder,
                                     recovery, recovery + L"\\scoped_dir1_2"}) {
    ::CreateDirectoryW(folder.c_str(), nullptr);
  }
  const std::wstring program = exe_folder + L"\\lifthost.exe";
  ASSERT_TRUE(::CopyFileW(LifthostPath().c_str(), program.c_str(), FALSE));
  const std::wstring files[] = {recovery + L"\\stray.txt", recovery + L"\\scoped_dir1_2\\inner.txt",
                                install + L"\\keep.txt"};
  for (const std::wstring& file : files) {
    base::OwnedHandle created(
        ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(created.IsValid());
  }

  {
    ConsoleServer server(program);
    ASSERT_NE(server.process(), nullptr);
    ComPtr<IElevator> elevator;
    ASSERT_EQ(test::ConnectElevator(kTestElevatorClsid, server.process(), &elevator), S_OK);
    EXPECT_EQ(::GetFileAttributesW(files[0].c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW((recovery + L"\\scoped_dir1_2").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(::GetFileAttributesW(recovery.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(::GetFileAttributesW(files[2].c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(::GetFileAttributesW(program.c_str()), INVALID_FILE_ATTRIBUTES);
    elevator.Reset();
    ASSERT_TRUE(server.WaitForExit());
  }
  ::DeleteFileW(program.c_str());
  ::DeleteFileW(files[2].c_str());
  for (const std::wstring& folder :
       {recovery, exe_folder, install + L"\\Application", install, root}) {
    ::RemoveDirectoryW(folder.c_str());
  }
}

TEST_F(ElevatorClientTest, ServiceStopsOnStop) {
  test::InstalledService service(LifthostPath());
  ASSERT_NE(service.get(), nullptr);
  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));

  SERVICE_STATUS status = {};
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
              status.dwCurrentState == SERVICE_STOPPED)
      << status.dwCurrentState;
  ASSERT_TRUE(service.WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(service.QueryStatus().dwWin32ExitCode, 0u);
  EXPECT_EQ(service.QueryStatus().dwServiceSpecificExitCode, 0u);
}

// Only STOP is acted on: PAUSE and INTERROGATE leave the service running
// and serving, with no report of another state.
TEST_F(ElevatorClientTest, ServiceIgnoresPauseAndInterrogate) {
  test::InstalledService service(LifthostPath());
  ASSERT_NE(service.get(), nullptr);
  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));

  for (const DWORD control : {DWORD{SERVICE_CONTROL_PAUSE}, DWORD{SERVICE_CONTROL_INTERROGATE}}) {
    SCOPED_TRACE(control);
    SERVICE_STATUS status = {};
    // The manager may refuse PAUSE itself, as the service does not accept
    // it; either way the service must not act on it.
    if (::ControlService(service.get(), control, &status)) {
      EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    }
    const SERVICE_STATUS_PROCESS after = service.QueryStatus();
    EXPECT_EQ(after.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(after.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  }
  // Still serving: a client gets an Elevator, and its release ends the run.
  ComPtr<IElevator> elevator;
  ASSERT_EQ(
      test::ConnectElevator(install_constants::kInstallModes[0].elevator_clsid, nullptr, &elevator),
      S_OK);
  EXPECT_EQ(service.QueryStatus().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  elevator.Reset();
  ASSERT_TRUE(service.WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(service.QueryStatus().dwWin32ExitCode, 0u);
}

TEST_F(ElevatorClientTest, ServiceServesItsModeAndStopsAfterTheLastRelease) {
  test::InstalledService service(LifthostPath());
  ASSERT_NE(service.get(), nullptr);
  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING));

  // lifthost.exe runs from the build tree: the stable mode.
  ComPtr<IElevator> elevator;
  ASSERT_EQ(
      test::ConnectElevator(install_constants::kInstallModes[0].elevator_clsid, nullptr, &elevator),
      S_OK);
  ExpectAllInterfaces(elevator.Get());
  EXPECT_EQ(service.QueryStatus().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  elevator.Reset();
  ASSERT_TRUE(service.WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(service.QueryStatus().dwWin32ExitCode, 0u);
}

}  // namespace
}  // namespace lifthost
