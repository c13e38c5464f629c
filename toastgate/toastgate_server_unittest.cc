// toastgate.exe started as COM starts it, in install layouts with the
// stand-in browser, reached from this process as Windows reaches it.

#include <windows.h>

#include <tlhelp32.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "base/test/child_process.h"
#include "base/test/scoped_environment_variable.h"
#include "base/time/time.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "solvane/lifthost/elevator_test_support.h"
#include "toastgate/notification_activator.h"
#include "toastgate/test/toastgate_test_support.h"

namespace toastgate {
namespace {

using Microsoft::WRL::ComPtr;

// The count of threads of process `process_id`; -1 when it cannot be told.
int ThreadCount(DWORD process_id) {
  const base::OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot.IsValid()) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == process_id) ++count;
  }
  return count;
}

class ToastgateServerTest : public testing::Test {
 protected:
  static std::wstring BuildFolder() { return base::test::CurrentExecutableDirectory(); }
  static void SetUpTestSuite() {
    ASSERT_TRUE(lifthost::test::RegisterProxyStub(test::ProxyStubPath(BuildFolder()), false));
  }
  static void TearDownTestSuite() {
    lifthost::test::RegisterProxyStub(test::ProxyStubPath(BuildFolder()), true);
  }

  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    ASSERT_TRUE(layout_.valid());
    ASSERT_TRUE(::CreateDirectoryW(records_.c_str(), nullptr));
  }

  // Starts the server with `arguments` and connects an activator.
  void StartAndConnect(const std::wstring& arguments,
                       ComPtr<INotificationActivationCallback>* activator) {
    server_ = test::StartServer(layout_.toastgate(), arguments);
    ASSERT_TRUE(server_.IsValid());
    ASSERT_EQ(test::ConnectActivator(server_.Handle(), activator), S_OK);
  }

  // Waits for the server's end; its exit code, or none when it runs on,
  // then failing the test with what the server had got to.
  std::optional<uint32_t> WaitForServerExit() {
    const std::optional<uint32_t> code = base::test::WaitForChildExitWhileRunning(server_);
    if (!code.has_value()) ADD_FAILURE() << "the server runs on: " << ServerState();
    return code;
  }

  // What tells a server that does not end from one stalled in its ending:
  // its thread count, and whether it wrote its metrics file with its
  // runtime, which it does only once it stopped serving, just before
  // returning from its entry.
  std::string ServerState() const {
    const DWORD id = ::GetProcessId(server_.Handle());
    int with_runtime = 0;
    const std::vector<std::wstring> files = test::MetricsFiles(UserDataFolder());
    for (const std::wstring& file : files) {
      if (test::MetricsFileSamples(file, "Notifications.Toastgate.ServerRuntime") != nullptr) {
        ++with_runtime;
      }
    }
    return "process " + std::to_string(id) + ", " + std::to_string(ThreadCount(id)) +
           " threads; metrics files: " + std::to_string(files.size()) +
           ", with the server's runtime: " + std::to_string(with_runtime);
  }

  void TearDown() override {
    // A server left running would keep the class unreachable for the next.
    if (server_.IsValid() && !base::test::WaitForChildExit(server_, base::Duration())) {
      base::test::TerminateChildProcess(server_, 1);
    }
  }

  // The default user data folder under the test's LOCALAPPDATA.
  std::wstring UserDataFolder() const {
    return folder_.path().value() + L"\\local\\Orvane\\Browser\\User Data";
  }

  // The count of `value` in histogram `name` of the run's one metrics file;
  // -1 without exactly one file or without the histogram.
  int32_t MetricsCount(const char* name, int32_t value) const {
    const std::vector<std::wstring> files = test::MetricsFiles(UserDataFolder());
    if (files.size() != 1) return -1;
    const auto samples = test::MetricsFileSamples(files[0], name);
    return samples == nullptr ? -1 : samples->GetCount(value);
  }

  std::wstring Browser() const { return layout_.application_folder() + L"\\browser.exe"; }

  base::ComApartmentScopeMta com_;
  base::test::TestFolder folder_;
  test::InstallLayout layout_{folder_.path().value(), BuildFolder()};
  std::wstring records_ = folder_.path().value() + L"\\records";
  base::test::ScopedEnvironmentVariable record_variable_{test::kRecordDirVariable,
                                                         records_.c_str()};
  base::test::ScopedEnvironmentVariable local_app_data_{
      L"LOCALAPPDATA", (folder_.path().value() + L"\\local").c_str()};
  base::OwnedProcess server_;
};

TEST_F(ToastgateServerTest, WithoutEmbeddingExitsAtOnce) {
  ASSERT_TRUE(layout_.AddBrowser(layout_.application_folder()));
  for (const wchar_t* arguments : {L"", L"--embed", L"embedding", L"--notification-launch-id=x"}) {
    server_ = test::StartServer(layout_.toastgate(), arguments);
    ASSERT_TRUE(server_.IsValid());
    EXPECT_EQ(WaitForServerExit(), 0u) << testing::PrintToString(std::wstring(arguments));
  }
  EXPECT_TRUE(test::ReadBrowserStarts(base::FsPath(records_)).empty());
  EXPECT_FALSE(base::PathExists(base::FsPath(UserDataFolder())));
}

TEST_F(ToastgateServerTest, EverySwitchFormServes) {
  for (const wchar_t* arguments : {L"-Embedding", L"--embedding", L"/EMBEDDING"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(arguments)));
    ComPtr<INotificationActivationCallback> activator;
    StartAndConnect(arguments, &activator);
    activator.Reset();
    EXPECT_EQ(WaitForServerExit(), 0u);
  }
}

TEST_F(ToastgateServerTest, ActivationStartsTheBrowser) {
  ASSERT_TRUE(layout_.AddBrowser(layout_.application_folder()));
  ComPtr<INotificationActivationCallback> activator;
  StartAndConnect(L"-Embedding", &activator);
  const NOTIFICATION_USER_INPUT_DATA inputs[] = {
      {L"UserResponse", L"wrong case"},
      {L"userResponse", L"hi \"there\""},
      {L"userResponse", L"second"},
  };
  ASSERT_EQ(activator->Activate(L"aumid", L"id \"q\"\tx", inputs, 3), S_OK);
  activator.Reset();
  EXPECT_EQ(WaitForServerExit(), 0u);

  // The crash handler (the browser executable too) and the browser.
  const std::vector<test::BrowserStart> starts = test::WaitForReadableStarts(records_, 2);
  ASSERT_EQ(starts.size(), 2u);
  const bool handler_first = test::IsCrashHandlerStart(starts[0]);
  const test::BrowserStart& handler = starts[handler_first ? 0 : 1];
  const test::BrowserStart& browser = starts[handler_first ? 1 : 0];
  ASSERT_TRUE(test::IsCrashHandlerStart(handler));
  ASSERT_FALSE(test::IsCrashHandlerStart(browser));
  std::string handler_pipe;
  for (const std::string& arg : handler.args) {
    if (arg.starts_with("--pipe-name=")) handler_pipe = arg.substr(12);
  }
  EXPECT_FALSE(handler_pipe.empty());
  const auto browser_pipe = browser.environment.find("SOLVANE_CRASHPAD_PIPE_NAME");
  ASSERT_NE(browser_pipe, browser.environment.end());
  EXPECT_EQ(browser_pipe->second, handler_pipe);
  EXPECT_EQ(test::Argv(browser),
            (std::vector<std::wstring>{Browser(), L"--notification-launch-id=id \"q\"\tx",
                                       L"--notification-inline-reply=hi \"there\""}));

  // The run's metrics file holds the server's and the activator's records.
  const std::vector<std::wstring> files = test::MetricsFiles(UserDataFolder());
  ASSERT_EQ(files.size(), 1u);
  const auto runtime = test::MetricsFileSamples(files[0], "Notifications.Toastgate.ServerRuntime");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->TotalCount(), 1);
  EXPECT_EQ(MetricsCount("Notifications.Toastgate.ComServerModuleStatus", 0), 1);
  EXPECT_EQ(MetricsCount("Notifications.Toastgate.NotificationActivatorPrimaryStatus", 0), 1);
  // A launch id, the foreground allowed and a process handle: no bit set.
  EXPECT_EQ(MetricsCount("Notifications.Toastgate.NotificationActivatorSecondaryStatus", 0), 1);
}

TEST_F(ToastgateServerTest, EmptyArgumentsGiveTheBareSwitch) {
  ASSERT_TRUE(layout_.AddBrowser(layout_.application_folder()));
  ASSERT_TRUE(layout_.AddBrowser(layout_.version_folder()));
  ComPtr<INotificationActivationCallback> activator;
  StartAndConnect(L"-Embedding", &activator);
  // The array is never null across processes; Windows passes one with no
  // entries.
  const NOTIFICATION_USER_INPUT_DATA no_inputs[1] = {{L"", L""}};
  ASSERT_EQ(activator->Activate(L"", L"", no_inputs, 0), S_OK);
  activator.Reset();
  EXPECT_EQ(WaitForServerExit(), 0u);

  // The crash handler and the browser.
  const std::vector<test::BrowserStart> starts = test::WaitForReadableStarts(records_, 2);
  ASSERT_EQ(starts.size(), 2u);
  const test::BrowserStart& browser = starts[test::IsCrashHandlerStart(starts[0]) ? 1 : 0];
  // The browser in the parent folder wins over the one beside toastgate.
  EXPECT_EQ(test::Argv(browser),
            (std::vector<std::wstring>{Browser(), L"--notification-launch-id"}));
}

TEST_F(ToastgateServerTest, WithoutBrowserActivationsFailAndTheServerServesOn) {
  ComPtr<INotificationActivationCallback> activator;
  StartAndConnect(L"-Embedding", &activator);
  const NOTIFICATION_USER_INPUT_DATA no_inputs[1] = {{L"", L""}};
  EXPECT_EQ(activator->Activate(L"aumid", L"id", no_inputs, 0), static_cast<HRESULT>(0x80070002));
  ComPtr<INotificationActivationCallback> second;
  ASSERT_EQ(test::ConnectActivator(server_.Handle(), &second), S_OK);
  EXPECT_EQ(second->Activate(L"aumid", L"id", no_inputs, 0), static_cast<HRESULT>(0x80070002));
  activator.Reset();
  EXPECT_FALSE(base::test::WaitForChildExit(server_, base::Duration::FromMilliseconds(300)));
  second.Reset();
  EXPECT_EQ(WaitForServerExit(), 0u);
  EXPECT_TRUE(test::ReadBrowserStarts(base::FsPath(records_)).empty());
  EXPECT_EQ(
      MetricsCount("Notifications.Toastgate.NotificationActivatorPrimaryStatus", kBrowserNotFound),
      2);
  EXPECT_EQ(MetricsCount("Notifications.Toastgate.ComServerModuleStatus", 0), 1);
}

}  // namespace
}  // namespace toastgate
