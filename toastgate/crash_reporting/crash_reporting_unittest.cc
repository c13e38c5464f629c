/*
 * Tests crash-reporting set-up in two ways. Most tests run the probe executable as a child, with
 * the browser from test::StandInBrowser as handler. They parse what the probe printed and read the
 * handler's recorded start arguments from a folder made for each run. Other tests call
 * internal::UploadsEnabled and CollectCrashAnnotations directly with small delegates, and death
 * tests check how Abseil raw-logging aborts end. Registry values and environment variables are set
 * for each case through scoped objects, so each probe run inherits only that case's settings.
 */
#include "toastgate/crash_reporting/crash_reporting.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "base/debug/crash_keys.h"
#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "base/logging/log_settings.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/child_process.h"
#include "base/test/exit_code.h"
#include "base/test/scoped_environment_variable.h"
#include "gtest/gtest.h"
#include "install_constants/install_details.h"
#include "install_constants/install_modes.h"
#include "install_constants/scoped_test_key.h"
#include "toastgate/crash_client/stand_in_browser_records.h"
#include "toastgate/crash_reporting/toastgate_crash_reporting_delegate.h"

namespace toastgate {
namespace {

using base::test::ScopedEnvironmentVariable;
using install_constants::test::ScopedTestKey;

// These arguments must appear in this relative order, though other arguments may sit between them.
// The test appends the user data folder to "--user-data-dir=" before looking it up.
constexpr const char* kOrderedArguments[] = {
    "--type=crashpad-handler", "--user-data-dir=", "/prefetch:7", "--no-upload-gzip",
    "--monitor-self-annotation=ptype=crashpad-handler"};

// What a run of the probe printed, by name; the crash keys under "keys".
std::map<std::string, std::string> ParseProbeOutput(const std::string& output) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line with no newline still counts; start then moves past the end and the loop stops.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // Line endings of "\r\n" are cut to the bare value, so "limit=16384\r" still compares equal to
    // "16384".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The crash keys come last in the output. From the "Crash keys:" line on, everything, header
    // included, is kept whole under "keys", because key lines such as "ptype" = "toastgate"
    // contain '=' too.
    if (line == "Crash keys:") {
      values["keys"] = output.substr(start);
      break;
    }
    // Only the first '=' splits, so a value may itself contain '='. Lines without '=' are skipped,
    // and a repeated name keeps its last value. For example, "limit=16384" gives values["limit"] =
    // "16384".
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return values;
}

// One run of the probe with the stand-in browser as handler, recording into
// its own folder.
struct ProbeRun {
  std::map<std::string, std::string> printed;
  std::vector<test::BrowserStart> starts;
  uint32_t exit_code = 0;
};

// Waits for `starts` handler starts (1 or 0).
ProbeRun RunProbe(const std::wstring& switches, size_t starts) {
  base::test::TestFolder records;
  // Points the handler's start records at this run's own folder, so each run reads only the starts
  // it caused.
  ScopedEnvironmentVariable record_dir(test::kRecordDirVariable, records.path().value().c_str());
  const base::test::ChildProcessResult result = base::test::RunChildProcess(
      L"\"" + base::test::BesideTestExecutable(L"crash_reporting_probe.exe").value() +
      L"\" \"--handler=" + test::StandInBrowser().value() + L"\" " + switches);
  ProbeRun run;
  // A child that never started is reported as 0xFFFFFFFF, so the callers' exit-code assertions
  // fail instead of passing on 0.
  run.exit_code = result.started ? result.exit_code : 0xFFFFFFFF;
  run.printed = ParseProbeOutput(result.output);
  // With 0 expected starts, the records are read at once rather than waited for.
  run.starts = starts == 0 ? test::ReadBrowserStarts(records.path())
                           : test::WaitForBrowserStarts(records.path(), starts);
  return run;
}

std::wstring UserDataSwitch(const base::FsPath& folder) {
  // The switch is quoted because folder names may contain spaces, as "User Data" does.
  return L"\"--user-data-dir=" + folder.value() + L"\"";
}

// The index of `argument` in `args`, or -1.
int IndexOf(const std::vector<std::string>& args, const std::string& argument) {
  const auto found = std::find(args.begin(), args.end(), argument);
  return found == args.end() ? -1 : static_cast<int>(found - args.begin());
}

TEST(CrashReportingTest, StartsTheBrowserAsHandlerWithTheFixedArgumentsInOrder) {
  base::test::TestFolder folder;
  const base::FsPath user_data = folder.Child(L"User Data");
  const std::string user_data_utf8 = base::WideToUtf8(user_data.value());
  const ProbeRun run = RunProbe(UserDataSwitch(user_data), 1);
  ASSERT_EQ(run.exit_code, 0u);
  ASSERT_EQ(run.starts.size(), 1u);
  const std::vector<std::string>& args = run.starts[0].args;

  // previous starts at -1, so a missing argument (index -1) fails EXPECT_GT just as one found out
  // of order does.
  int previous = -1;
  for (const char* expected : kOrderedArguments) {
    const std::string argument =
        std::string(expected) == "--user-data-dir=" ? expected + user_data_utf8 : expected;
    const int index = IndexOf(args, argument);
    EXPECT_GT(index, previous) << argument;
    previous = index;
  }
  // The database is the "Crashpad" folder under the user data folder, while the metrics folder is
  // the user data folder itself.
  EXPECT_EQ(IndexOf(args, "--database=" + user_data_utf8 + "\\Crashpad") >= 0, true);
  EXPECT_GE(IndexOf(args, "--metrics-dir=" + user_data_utf8), 0);
  EXPECT_GE(IndexOf(args, std::string("--url=") + CrashReportingDelegate::kDefaultUploadEndpoint),
            0);
  EXPECT_GE(IndexOf(args, "--annotation=prod=Orvane"), 0);
  EXPECT_GE(IndexOf(args, "--annotation=ver=0.0.0.0-devel"), 0);
  // Stable mode has empty channel text, so the annotation is present with an empty value.
  EXPECT_GE(IndexOf(args, "--annotation=channel="), 0);
  EXPECT_GE(IndexOf(args, "--annotation=plat=Win64"), 0);

  // The handler's pipe is published for the processes toastgate starts.
  const std::string pipe = run.printed.at("client_pipe");
  EXPECT_FALSE(pipe.empty());
  // The probe reads SOLVANE_CRASHPAD_PIPE_NAME from its own environment. Equality therefore shows
  // the handler's pipe name was published there during set-up.
  EXPECT_EQ(run.printed.at("pipe_env"), pipe);
  EXPECT_GE(IndexOf(args, "--pipe-name=" + pipe), 0);
  // Stable: small dumps.
  EXPECT_EQ(run.printed.at("limit"), "16384");
  EXPECT_EQ(run.printed.at("database"), "1");
  EXPECT_TRUE(base::DirectoryExists(user_data.Append(L"Crashpad")));
  EXPECT_EQ(run.printed.at("crash_key"), "1");
  const std::string& keys = run.printed.at("keys");
  // Keys print as "name" = "value". ptype is "toastgate" because SetUpToastgateCrashReporting uses
  // that process type.
  EXPECT_NE(keys.find("\"ptype\" = \"toastgate\""), std::string::npos) << keys;
  EXPECT_NE(keys.find("\"osarch\" = \"x86_64\""), std::string::npos) << keys;
  EXPECT_NE(keys.find("\"pid\" = \""), std::string::npos) << keys;
}

TEST(CrashReportingTest, TheServerVariableReplacesTheUploadAddress) {
  base::test::TestFolder folder;
  // The variable is set in the test process before the probe starts, so the probe inherits it and
  // must pass it as --url instead of the delegate's endpoint.
  ScopedEnvironmentVariable url(L"SOLVANE_CRASHPAD_SERVER_URL", L"https://upload.test/x");
  const ProbeRun run = RunProbe(UserDataSwitch(folder.Child(L"udd")), 1);
  ASSERT_EQ(run.starts.size(), 1u);
  EXPECT_GE(IndexOf(run.starts[0].args, "--url=https://upload.test/x"), 0);
  EXPECT_EQ(IndexOf(run.starts[0].args,
                    std::string("--url=") + CrashReportingDelegate::kDefaultUploadEndpoint),
            -1);
}

TEST(CrashReportingTest, ChannelsSetTheDumpSizeAndTheChannelAnnotation) {
  struct Case {
    const wchar_t* switches;
    const char* limit;
    std::vector<std::string> annotations;
  };
  // Beta and dev raise the indirect-memory limit to 4194304. An extended stable install keeps
  // 16384, leaves the channel annotation empty and adds extended_stable_channel=true.
  const Case kCases[] = {
      {L"--mode=beta --channel=beta", "4194304", {"--annotation=channel=beta"}},
      {L"--mode=dev --channel=dev", "4194304", {"--annotation=channel=dev"}},
      {L"--extended-stable",
       "16384",
       {"--annotation=channel=", "--annotation=extended_stable_channel=true"}},
  };
  for (const Case& c : kCases) {
    // Each case gets a fresh user data folder, so no report database from an earlier case is
    // reused.
    base::test::TestFolder folder;
    const ProbeRun run =
        RunProbe(UserDataSwitch(folder.Child(L"udd")) + L" " + std::wstring(c.switches), 1);
    ASSERT_EQ(run.starts.size(), 1u) << c.switches;
    EXPECT_EQ(run.printed.at("limit"), c.limit) << c.switches;
    for (const std::string& annotation : c.annotations) {
      EXPECT_GE(IndexOf(run.starts[0].args, annotation), 0) << c.switches << " " << annotation;
    }
  }
}

// The upload choice a probe run recorded in <udd>\Crashpad; "none" when
// there is no settings file.
std::string RecordedUploadChoice(const base::FsPath& user_data) {
  const std::string text =
      base::test::ReadFileToString(user_data.Append(L"Crashpad\\settings.txt"));
  if (text == "uploads_enabled=1\n") return "on";
  if (text == "uploads_enabled=0\n") return "off";
  // Any other text, including an empty read when no file exists, comes back after "none: " so the
  // failure message shows what was read.
  return "none: " + text;
}

TEST(CrashReportingTest, UploadsFollowPolicyConsentAttendanceAndSample) {
  const std::wstring guid =
      install_constants::kInstallModes[install_constants::kStableIndex].app_guid;
  struct Case {
    const char* name;
    int policy;  // -1: none
    int consent;
    int sample;  // -1: missing
    bool headless;
    const char* expected;
  };
  // These cases mirror UploadRuleTable through the registry and environment. Policy comes from the
  // machine policy key, consent from usagestats under the stable mode's ClientState, the sample
  // from UsageStatsInSample and attendance from SOLVANE_HEADLESS. A missing sample value counts as
  // inside the sample, as the two rows with -1 show.
  const Case kCases[] = {
      {"policy 0 beats consent", 0, 1, 1, false, "off"},
      {"policy 1 in the sample", 1, 0, -1, true, "on"},
      {"policy 1 outside the sample", 1, 1, 0, false, "off"},
      {"consent in the sample", -1, 1, -1, false, "on"},
      {"consent but headless", -1, 1, 1, true, "off"},
      {"consent outside the sample", -1, 1, 0, false, "off"},
      {"no consent", -1, 0, 1, false, "off"},
  };
  for (const Case& c : kCases) {
    // This stays null when the case has no policy, so no policy value exists during that run.
    std::unique_ptr<ScopedTestKey> policy;
    if (c.policy >= 0) {
      policy = std::make_unique<ScopedTestKey>(HKEY_LOCAL_MACHINE,
                                               L"SOFTWARE\\Policies\\Orvane\\Browser",
                                               KEY_WOW64_64KEY);
      ASSERT_TRUE(policy->SetDword(L"MetricsReportingEnabled", static_cast<DWORD>(c.policy)));
    }
    // The probe picks the stable mode when --mode is absent, which is why the stable GUID is used
    // here.
    ScopedTestKey state(HKEY_CURRENT_USER, L"Software\\Orvane\\Update\\ClientState\\" + guid);
    ASSERT_TRUE(state.SetDword(L"usagestats", static_cast<DWORD>(c.consent)));
    ScopedTestKey product(HKEY_CURRENT_USER, L"Software\\Orvane\\Browser");
    if (c.sample >= 0) {
      ASSERT_TRUE(product.SetDword(L"UsageStatsInSample", static_cast<DWORD>(c.sample)));
    }
    // An empty value counts as headless.
    ScopedEnvironmentVariable headless(L"SOLVANE_HEADLESS", c.headless ? L"" : nullptr);
    base::test::TestFolder folder;
    const base::FsPath user_data = folder.Child(L"udd");
    const ProbeRun run = RunProbe(UserDataSwitch(user_data), 1);
    ASSERT_EQ(run.exit_code, 0u) << c.name;
    EXPECT_EQ(RecordedUploadChoice(user_data), c.expected) << c.name;
  }
}

TEST(CrashReportingTest, AnUnknownUserDataFolderOpensNoDatabase) {
  // A LOCALAPPDATA too long for a full path makes the user data folder
  // unknown.
  base::test::TestFolder folder;
  ScopedEnvironmentVariable local_app_data(
      L"LOCALAPPDATA", (folder.path().value() + L"\\" + std::wstring(280, L'x')).c_str());
  // "\Crashpad" would be a folder at the root of the current drive.
  wchar_t current[MAX_PATH];
  // More than 2 characters ensures the drive prefix is there for the 3-character copy below; for
  // example, "C:\work" gives "C:\Crashpad".
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, current), 2u);
  const base::FsPath root_crashpad(std::wstring(current, 3) + L"Crashpad");
  const bool root_crashpad_before = base::PathExists(root_crashpad);
  // There is no --user-data-dir switch, so the folder can only come from LOCALAPPDATA.
  const ProbeRun run = RunProbe(L"", 1);
  const bool root_crashpad_after = base::PathExists(root_crashpad);
  // The folder is deleted only when this run created it, so one that existed before is left alone.
  // The EXPECT below still reports whether it appeared.
  if (!root_crashpad_before) base::DeletePathRecursively(root_crashpad);
  EXPECT_EQ(root_crashpad_after, root_crashpad_before);
  ASSERT_EQ(run.exit_code, 0u);
  ASSERT_EQ(run.starts.size(), 1u);
  for (const std::string& argument : run.starts[0].args) {
    // rfind with position 0 tests for a prefix: the result is 0 only when the argument starts with
    // the text.
    EXPECT_NE(argument.rfind("--database=", 0), 0u) << argument;
    EXPECT_NE(argument.rfind("--user-data-dir=", 0), 0u) << argument;
    EXPECT_NE(argument.rfind("--metrics-dir=", 0), 0u) << argument;
  }
  EXPECT_EQ(run.printed.at("database"), "0");
  // Crash reporting runs all the same.
  EXPECT_EQ(run.printed.at("crash_key"), "1");
  EXPECT_EQ(run.printed.at("pipe_env"), run.printed.at("client_pipe"));
}

TEST(CrashReportingTest, WithoutAHandlerNothingIsSetUp) {
  base::test::TestFolder folder;
  // RunProbe already passes the recording browser as --handler, and this later switch names a path
  // that does not exist. The expected output shows the later switch is the one used, so no start
  // is awaited.
  const ProbeRun run = RunProbe(UserDataSwitch(folder.Child(L"udd")) +
                                    L" --handler=C:\\no\\such\\browser.exe",
                                0);
  ASSERT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.printed.at("client_pipe"), "");
  EXPECT_EQ(run.printed.at("pipe_env"), "(none)");
  EXPECT_EQ(run.printed.at("crash_key"), "0");
  EXPECT_EQ(run.printed.at("database"), "0");
  // In this case the probe printed no "Crash keys:" line at all.
  EXPECT_EQ(run.printed.count("keys"), 0u);
}

// Answers as the test sets it.
class FakeDelegate : public CrashReportingDelegate {
 public:
  bool ReportingPolicy(bool* enabled) override {
    // A negative policy means no policy decides, and enabled is left untouched.
    if (policy < 0) return false;
    *enabled = policy != 0;
    return true;
  }
  bool HasStatsConsent() override { return consent; }
  bool IsUnattended() override { return unattended; }
  bool IsInStatsSample() override { return in_sample; }

  int policy = -1;
  bool consent = false;
  bool unattended = false;
  // in_sample defaults to true, so rows that are not about the sample are not blocked by it.
  bool in_sample = true;
};

TEST(CrashReportingTest, UploadRuleTable) {
  struct Case {
    int policy;
    bool consent;
    bool unattended;
    bool in_sample;
    bool enabled;
  };
  // Rows read {policy, consent, unattended, in_sample, enabled}. For example, {1, false, true,
  // true} gives true: a policy of 1 wins over missing consent and an unattended run, and the
  // sample still admits the run.
  const Case kCases[] = {
      {0, true, false, true, false},   {1, false, true, true, true},
      {1, true, false, false, false},  {-1, true, false, true, true},
      {-1, true, true, true, false},   {-1, false, false, true, false},
      {-1, true, false, false, false},
  };
  for (const Case& c : kCases) {
    FakeDelegate delegate;
    delegate.policy = c.policy;
    delegate.consent = c.consent;
    delegate.unattended = c.unattended;
    delegate.in_sample = c.in_sample;
    EXPECT_EQ(internal::UploadsEnabled(&delegate), c.enabled)
        << c.policy << c.consent << c.unattended << c.in_sample;
  }
}

TEST(CrashReportingTest, AnnotationsOfTheDescribedProduct) {
  class Describing : public CrashReportingDelegate {
   public:
    void DescribeProduct(const std::wstring&, std::wstring* product, std::wstring* version,
                         std::wstring* special_build, std::wstring* channel) override {
      *product = L"Orvane";
      *version = L"1.2.3.4";
      *special_build = special;
      *channel = channel_name;
    }
    std::string UserId() override { return user_id; }
    std::wstring special;
    std::wstring channel_name;
    std::string user_id;
  };
  Describing delegate;
  delegate.channel_name = L"beta";
  // With an empty special build and user id, "special" and "user_id" are left out. The channel
  // name "extended" turns into an empty "channel" plus "extended_stable_channel" = "true".
  EXPECT_EQ(CollectCrashAnnotations(&delegate),
            (std::map<std::string, std::string>{
                {"prod", "Orvane"}, {"ver", "1.2.3.4"}, {"channel", "beta"}, {"plat", "Win64"}}));
  delegate.channel_name = L"extended";
  delegate.special = L"sb";
  delegate.user_id = "u1";
  EXPECT_EQ(CollectCrashAnnotations(&delegate), (std::map<std::string, std::string>{
                                                    {"prod", "Orvane"},
                                                    {"ver", "1.2.3.4"},
                                                    {"channel", ""},
                                                    {"extended_stable_channel", "true"},
                                                    {"special", "sb"},
                                                    {"plat", "Win64"},
                                                    {"user_id", "u1"},
                                                }));
}

TEST(CrashReportingTest, ToastgateDescribesTheVersionResource) {
  auto details = std::make_unique<install_constants::PrimaryInstallDetails>();
  details->set_mode(&install_constants::kInstallModes[install_constants::kStableIndex]);
  details->set_channel(L"");
  details->set_is_extended_stable(true);
  // The stable mode with the extended-stable flag is what the expected channel "extended" below
  // depends on.
  install_constants::InstallDetails::SetForProcess(std::move(details));
  ToastgateCrashReportingDelegate delegate;
  std::wstring product;
  std::wstring version;
  std::wstring special;
  std::wstring channel;
  // A program built with a version resource, beside the foundation's tests.
  delegate.DescribeProduct(
      base::test::BesideTestExecutable(L"..\\..\\base\\version_info_versioned.exe").value(),
      &product, &version, &special, &channel);
  EXPECT_EQ(product, L"Orvane");
  EXPECT_EQ(version, L"1.2.3.4");
  EXPECT_EQ(special, L"special-1");
  EXPECT_EQ(channel, L"extended");
  // This test program has none.
  delegate.DescribeProduct(base::test::BesideTestExecutable(L"x.exe").value(), &product,
                           &version, &special, &channel);
  EXPECT_EQ(version, L"0.0.0.0-devel");
  EXPECT_EQ(special, L"");
  // The stable mode gives no larger dumps, which matches the 16384 limit the probe tests expect.
  EXPECT_FALSE(delegate.WantsLargerDumps());
}

// The line of the fatal raw-log message below; the tests expect it in the
// fatal line.
constexpr int kRawLogLine = __LINE__ + 3;

// Reports a fatal message through Abseil's raw logging.
void LogFatalThroughRawLogging() { ABSL_RAW_LOG(FATAL, "raw logging gave up: %d", 42); }

// Installs a delegate and starts a (non-initial) client with the stand-in
// browser as handler, as a death test's child does before its fatal message.
// Logs to stderr only, which gtest reads.
bool StartClientInChild(const base::FsPath& handler) {
  base::InitLogging({base::kLogToStderr, nullptr});
  // Install fails its CHECK on a second call, so a delegate is installed only when none is there
  // yet.
  if (CrashReportingDelegate::Get() == nullptr) {
    CrashReportingDelegate::Install(std::make_unique<CrashReportingDelegate>());
  }
  // With false as initial client and an empty user data folder, no report database is opened. Only
  // the handler, crash keys, annotations and abort hook are set up.
  return StartCrashReportingClient(false, "renderer", "", handler, {});
}

// A hook someone installed before crash reporting: it says so and exits.
void EarlierAbortHook(const char* /*file*/, int /*line*/, const char* /*buf_start*/,
                      const char* prefix_end, const char* /*buf_end*/) {
  std::fprintf(stderr, "earlier hook: %s", prefix_end);
  std::fflush(stderr);
  // _Exit ends the process at once without atexit handlers, so exit code 7 shows this hook ran
  // rather than a check failure.
  std::_Exit(7);
}

// What the fatal line of a raw-log abort turned into a check failure reads.
std::string RawLogCheckFailurePattern() {
  // The text is a regex with escaped parentheses and dots. Its line number is kRawLogLine, so the
  // failure must be reported at the raw log's own place, not inside the hook.
  return R"(FATAL:crash_reporting_unittest\.cc\()" + std::to_string(kRawLogLine) +
         R"(\)\] Check failed: false\. raw logging gave up: 42)";
}

TEST(CrashReportingDeathTest, RawLogAbortEndsAsAFatalCheckFailureAtItsPlace) {
  // _Exit(1) is reached only if the handler did not start or the fatal log returned. Either way
  // the code is 1, which fails the expected breakpoint code.
  EXPECT_EXIT(
      {
        if (StartClientInChild(test::StandInBrowser())) LogFatalThroughRawLogging();
        std::_Exit(1);
      },
      base::test::ExitedWithExactCode(base::test::kBreakpointExitCode),
      RawLogCheckFailurePattern());
}

TEST(CrashReportingDeathTest, AnAbortHookInstalledBeforeIsKept) {
  EXPECT_EXIT(
      {
        absl::raw_logging_internal::RegisterAbortHook(&EarlierAbortHook);
        if (StartClientInChild(test::StandInBrowser())) LogFatalThroughRawLogging();
        std::_Exit(1);
      },
      testing::ExitedWithCode(7), "earlier hook: raw logging gave up: 42");
}

TEST(CrashReportingDeathTest, WithoutAHandlerNoAbortHookIsInstalled) {
  // The raw-log abort then ends the process as raw logging does by itself:
  // its own line, and no check failure.
  EXPECT_EXIT(
      {
        if (!StartClientInChild(base::FsPath(L"C:\\no\\such\\browser.exe"))) {
          // The hook is registered only after a failed start. The expected code 7 and message show
          // it is the hook that handles the abort.
          absl::raw_logging_internal::RegisterAbortHook(&EarlierAbortHook);
          LogFatalThroughRawLogging();
        }
        std::_Exit(1);
      },
      testing::ExitedWithCode(7), "earlier hook: raw logging gave up: 42");
}

}  // namespace
}  // namespace toastgate
