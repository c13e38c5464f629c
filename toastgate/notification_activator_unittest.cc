/*
 * Tests the toast activator's helpers and its COM behaviour: turning launch errors into HRESULTs,
 * building the browser's launch parameters and parsing them back with the shell, finding the
 * browser executable, the class factory's creation rules and reference-count saturation. The
 * ActivateInProcessTest fixture points the executable folder at a temporary install layout through
 * a path provider and names a records folder in an environment variable. Activate then starts a
 * real browser.exe, and the tests read its start back from that folder. Histograms live for the
 * whole test process, so each test compares counts with values read before it acts, never with
 * absolute numbers.
 */
#include "toastgate/notification_activator.h"

#include <windows.h>

#include <shellapi.h>
#include <wrl/client.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files/base_paths.h"
#include "base/files/path_service.h"
#include "base/files/test_folder.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/child_process.h"
#include "base/test/scoped_environment_variable.h"
#include "base/win/com_apartment_scope.h"
#include "gtest/gtest.h"
#include "toastgate/notification_activator_factory.h"
#include "toastgate/test/toastgate_test_support.h"

namespace toastgate {
namespace {

using Microsoft::WRL::ComPtr;

constexpr char kPrimaryStatus[] = "Notifications.Toastgate.NotificationActivatorPrimaryStatus";
constexpr char kSecondaryStatus[] = "Notifications.Toastgate.NotificationActivatorSecondaryStatus";

// The count of `value` in histogram `name`; 0 while it does not exist.
int32_t SampleCount(const char* name, int32_t value) {
  base::HistogramBase* histogram = base::StatisticsRecorder::FindHistogram(name);
  // Reads a snapshot, so a later sample is only seen by a later call; callers take a count before
  // acting and compare afterwards.
  return histogram == nullptr ? 0 : histogram->SnapshotSamples()->GetCount(value);
}

TEST(NotificationActivatorTest, LaunchErrorsAreFailures) {
  const struct {
    DWORD error;
    HRESULT hr;
  } kCases[] = {
      {0, E_FAIL},
      {ERROR_FILE_NOT_FOUND, static_cast<HRESULT>(0x80070002)},
      {ERROR_INVALID_WINDOW_HANDLE, static_cast<HRESULT>(0x80070578)},
      {0x80004005, static_cast<HRESULT>(0x80004005)},
      {0x12345, static_cast<HRESULT>(0x80072345)},
  };
  // 0 must map to E_FAIL, so a launch that reports no error still counts as a failure. 0x80004005
  // already has its high bit set and passes through unchanged. 0x12345 expects only its low 16
  // bits under the 0x8007 prefix, giving 0x80072345.
  for (const auto& c : kCases) {
    EXPECT_EQ(internal::HresultFromLaunchError(c.error), c.hr) << c.error;
  }
}

TEST(NotificationActivatorTest, LaunchParameters) {
  // Only the exact key "userResponse" counts. The capitalised key and the null key are skipped,
  // and of the two matches the first is used, as the fourth case's expected reply shows.
  const NOTIFICATION_USER_INPUT_DATA kReplies[] = {
      {L"UserResponse", L"not this"},
      {nullptr, L"nor this"},
      {L"userResponse", L"hi \"there\""},
      {L"userResponse", L"second"},
  };
  // A key with a trailing blank and an unrelated key both miss, so no reply switch is added.
  const NOTIFICATION_USER_INPUT_DATA kOther[] = {{L"userResponse ", L"x"}, {L"reply", L"y"}};
  const struct {
    const wchar_t* invoked_args;
    const NOTIFICATION_USER_INPUT_DATA* data;
    ULONG count;
    const wchar_t* parameters;
  } kCases[] = {
      {L"", nullptr, 0, L" --notification-launch-id"},
      {nullptr, nullptr, 0, L" --notification-launch-id"},
      {L"plain", nullptr, 0, L" --notification-launch-id=plain"},
      {L"id \"q\"\tx", kReplies, 4,
       L" --notification-launch-id=\"id \\\"q\\\"\tx\" "
       L"--notification-inline-reply=\"hi \\\"there\\\"\""},
      // The count bounds the walk.
      {L"a", kReplies, 2, L" --notification-launch-id=a"},
      {L"a", kOther, 2, L" --notification-launch-id=a"},
      {L"C:\\dir\\", nullptr, 0, L" --notification-launch-id=\"C:\\dir\\\\\""},
  };
  // An empty and a null launch id both give the bare switch without "=". A value with blanks or
  // quotes is quoted and its inner quotes are backslash-escaped. The path ending in a backslash is
  // quoted and that backslash doubled, so the closing quote still closes.
  for (const auto& c : kCases) {
    EXPECT_EQ(internal::BuildLaunchParameters(c.invoked_args, c.data, c.count), c.parameters)
        << testing::PrintToString(std::wstring(c.parameters));
  }
}

TEST(NotificationActivatorTest, LaunchParametersParseBack) {
  // Backslashes before quotes, a trailing backslash and a tab in the id exercise every escaping
  // rule at once. Splitting the result with CommandLineToArgvW must give back the exact id and
  // reply.
  const NOTIFICATION_USER_INPUT_DATA reply[] = {{L"userResponse", L"a \\\" b\\\\ \"c\\"}};
  const std::wstring command_line =
      L"browser.exe" + internal::BuildLaunchParameters(L"x\\\"y \t\"", reply, 1);
  int count = 0;
  LPWSTR* arguments = ::CommandLineToArgvW(command_line.c_str(), &count);
  ASSERT_NE(arguments, nullptr);
  const std::vector<std::wstring> argv(arguments, arguments + count);
  ::LocalFree(arguments);
  EXPECT_EQ(argv,
            (std::vector<std::wstring>{L"browser.exe", L"--notification-launch-id=x\\\"y \t\"",
                                       L"--notification-inline-reply=a \\\" b\\\\ \"c\\"}));
}

TEST(NotificationActivatorTest, LocatesTheBrowserAboveThenBeside) {
  base::test::TestFolder folder;
  test::InstallLayout layout(folder.path().value(), base::test::CurrentExecutableDirectory());
  ASSERT_TRUE(layout.valid());
  const base::FsPath version_folder(layout.version_folder());
  // The fresh layout has no browser.exe in either folder, so the search comes back empty.
  EXPECT_TRUE(internal::LocateBrowserExecutableIn(version_folder).empty());

  ASSERT_TRUE(layout.AddBrowser(layout.version_folder()));
  EXPECT_EQ(internal::LocateBrowserExecutableIn(version_folder).value(),
            layout.version_folder() + L"\\browser.exe");

  // Once browser.exe sits in both folders, the application folder above the version folder wins,
  // so that folder is searched first.
  ASSERT_TRUE(layout.AddBrowser(layout.application_folder()));
  EXPECT_EQ(internal::LocateBrowserExecutableIn(version_folder).value(),
            layout.application_folder() + L"\\browser.exe");
}

TEST(NotificationActivatorFactoryTest, CreatesActivatorsAndRefusesAggregation) {
  base::ComApartmentScopeMta com;
  ComPtr<IClassFactory> factory;
  // mingw's ComPtr::Attach adds a reference; this takes the creation one over.
  *factory.ReleaseAndGetAddressOf() = new NotificationActivatorFactory();

  // Seeded with a non-null value to show that CreateInstance clears the out pointer even when it
  // fails.
  void* object = reinterpret_cast<void*>(1);
  // Any non-null outer is refused; the factory itself serves as one here.
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<void*>(1);
  // The activator does not expose IClassFactory, so QueryInterface fails and the following Release
  // destroys the new object.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  ComPtr<INotificationActivationCallback> activator;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&activator)), S_OK);
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(activator.As(&unknown), S_OK);
  // Both interface pointers must be the same address, so COM identity comparisons hold.
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(activator.Get()));
  ComPtr<IClassFactory> not_a_factory;
  EXPECT_EQ(activator.As(&not_a_factory), E_NOINTERFACE);
  EXPECT_EQ(not_a_factory, nullptr);
}

TEST(NotificationActivatorTest, ReferenceCountSaturates) {
  auto* activator = new NotificationActivator();
  // Once the count reaches 0x7FFFFFFF, further AddRefs report that same value. Each Release then
  // reports 0x7FFFFFFE without lowering the count further, as the two pairs of calls expect.
  // Resetting the count to 2 lets the last two releases reach 0 and free the object.
  activator->SetReferenceCountForTesting(0x7FFFFFFE);
  EXPECT_EQ(activator->AddRef(), 0x7FFFFFFFu);
  EXPECT_EQ(activator->AddRef(), 0x7FFFFFFFu);
  EXPECT_EQ(activator->Release(), 0x7FFFFFFEu);
  EXPECT_EQ(activator->Release(), 0x7FFFFFFEu);
  activator->SetReferenceCountForTesting(2);
  EXPECT_EQ(activator->Release(), 1u);
  EXPECT_EQ(activator->Release(), 0u);
}

// In-process activations with the executable's folder pointed at a layout.
class ActivateInProcessTest : public testing::Test {
 protected:
  // Answers only the executable-folder key, giving the folder chosen in SetUp, and declines every
  // other key.
  static bool Provider(int key, base::FsPath* path) {
    if (key != base::kDirExe) return false;
    *path = base::FsPath(exe_folder_);
    return true;
  }

  void SetUp() override {
    ASSERT_TRUE(layout_.valid());
    // Making the version folder the executable folder means the browser search looks there and in
    // the application folder above it.
    exe_folder_ = layout_.version_folder();
    // The records folder must exist before any activation so the started browser can write its
    // record there.
    ASSERT_TRUE(::CreateDirectoryW(records_.c_str(), nullptr));
  }

  base::test::TestFolder folder_;
  // Members initialise in declaration order, so folder_ exists before the layout, the records path
  // and the provider are built from it.
  test::InstallLayout layout_{folder_.path().value(), base::test::CurrentExecutableDirectory()};
  std::wstring records_ = folder_.path().value() + L"\\records";
  base::test::ScopedEnvironmentVariable record_variable_{test::kRecordDirVariable,
                                                         records_.c_str()};
  base::internal::ScopedPathProviderForTesting provider_{&Provider};
  // Static because Provider is a plain function pointer and cannot reach the fixture instance.
  static inline std::wstring exe_folder_;
};

TEST_F(ActivateInProcessTest, WithoutBrowserNothingStarts) {
  const int32_t not_found = SampleCount(kPrimaryStatus, kBrowserNotFound);
  ComPtr<NotificationActivator> activator;
  *activator.ReleaseAndGetAddressOf() = new NotificationActivator();
  // With browser.exe in neither folder, Activate returns the HRESULT for ERROR_FILE_NOT_FOUND and
  // records kBrowserNotFound exactly once.
  EXPECT_EQ(activator->Activate(L"aumid", L"id", nullptr, 0), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(SampleCount(kPrimaryStatus, kBrowserNotFound), not_found + 1);
  EXPECT_TRUE(test::ReadBrowserStarts(base::FsPath(records_)).empty());
}

TEST_F(ActivateInProcessTest, StartsTheBrowserAndRecordsStatuses) {
  ASSERT_TRUE(layout_.AddBrowser(layout_.application_folder()));
  const int32_t succeeded = SampleCount(kPrimaryStatus, kLaunchSucceeded);
  const int32_t empty_id = SampleCount(kSecondaryStatus, kLaunchIdEmpty);
  ComPtr<NotificationActivator> activator;
  *activator.ReleaseAndGetAddressOf() = new NotificationActivator();
  // An empty launch id still starts the browser; the id switch is then passed without a value.
  ASSERT_EQ(activator->Activate(L"aumid", L"", nullptr, 0), S_OK);

  // The browser starts asynchronously, so its record is polled for rather than read once.
  const std::vector<test::BrowserStart> starts = test::WaitForReadableStarts(records_, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(test::Argv(starts[0]),
            (std::vector<std::wstring>{layout_.application_folder() + L"\\browser.exe",
                                       L"--notification-launch-id"}));
  EXPECT_EQ(SampleCount(kPrimaryStatus, kLaunchSucceeded), succeeded + 1);
  // Wine lets the process take the foreground and hands its handle back.
  EXPECT_EQ(SampleCount(kSecondaryStatus, kLaunchIdEmpty), empty_id + 1);
}

// A launch id or reply that the browser's command line cannot hold whole is
// refused and recorded as such, the browser not started; one that fills the
// command line to its last unit reaches the browser whole.
TEST_F(ActivateInProcessTest, LaunchThatWouldBeCutIsRefused) {
  ASSERT_TRUE(layout_.AddBrowser(layout_.application_folder()));
  const std::wstring browser = layout_.application_folder() + L"\\browser.exe";
  const std::wstring id_switch = L"--notification-launch-id=";
  // The quoted path, a blank, the parameters' own blank and the switch.
  const size_t fitting = internal::kMaxCommandLineUnits - (browser.size() + 4) - id_switch.size();
  const std::wstring fitting_id(fitting, L'i');
  const std::wstring long_reply_text(fitting, L'r');
  const NOTIFICATION_USER_INPUT_DATA long_reply[] = {{L"userResponse", long_reply_text.c_str()}};
  // Each refused case crosses the limit a different way. One is a single unit too long, one far
  // too long. "a " plus the id shortened by 3 is fitting - 1 units, but its blank forces two
  // quotes, making fitting + 1. The last fits its id but adds a reply switch of fitting units.
  const struct {
    const char* what;
    std::wstring id;
    const NOTIFICATION_USER_INPUT_DATA* data;
    ULONG count;
  } kRefused[] = {
      {"id one unit too long", fitting_id + L"i", nullptr, 0},
      {"id far too long", std::wstring(100000, L'i'), nullptr, 0},
      {"quotes push the id past", L"a " + fitting_id.substr(3), nullptr, 0},
      {"reply pushes past", L"id", long_reply, 1},
  };
  const int32_t succeeded = SampleCount(kPrimaryStatus, kLaunchSucceeded);
  const int32_t too_long = SampleCount(kPrimaryStatus, kLaunchTooLong);
  int32_t refusals = 0;
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    ComPtr<NotificationActivator> activator;
    *activator.ReleaseAndGetAddressOf() = new NotificationActivator();
    EXPECT_EQ(activator->Activate(L"aumid", c.id.c_str(), c.data, c.count), E_INVALIDARG);
    // Pre-incrementing refusals keeps the expected total in step, so each refusal must add exactly
    // one kLaunchTooLong.
    EXPECT_EQ(SampleCount(kPrimaryStatus, kLaunchTooLong), too_long + ++refusals);
  }
  // No refused case may count as a success or start the browser.
  EXPECT_EQ(SampleCount(kPrimaryStatus, kLaunchSucceeded), succeeded);
  EXPECT_TRUE(test::ReadBrowserStarts(base::FsPath(records_)).empty());

  ComPtr<NotificationActivator> activator;
  *activator.ReleaseAndGetAddressOf() = new NotificationActivator();
  // An id of exactly fitting units needs no quotes, fills the command line to
  // kMaxCommandLineUnits, and must still start the browser with the id intact.
  ASSERT_EQ(activator->Activate(L"aumid", fitting_id.c_str(), nullptr, 0), S_OK);
  const std::vector<test::BrowserStart> starts = test::WaitForReadableStarts(records_, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(test::Argv(starts[0]), (std::vector<std::wstring>{browser, id_switch + fitting_id}));
  EXPECT_EQ(SampleCount(kPrimaryStatus, kLaunchSucceeded), succeeded + 1);
}

}  // namespace
}  // namespace toastgate
