/*
 * Tests the install details against paths and updater registry values. The path parsers come
 * first, then BuildInstallDetails over crafted paths, then channel resolution with values written
 * under HKCU or HKLM through UpdaterKeys. After that come the process-wide instance, and last a
 * copy of the probe program run from a real folder under Program Files with values written by
 * reg.exe. The registry and SetForProcess tests change shared machine or process state, so each
 * removes its keys through scoped objects and leaves the process-wide instance null when it ends.
 */
#include "install_constants/install_details.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>

#include "base/strings/string_split.h"
#include "base/test/child_process.h"
#include "base/test/scoped_environment_variable.h"
#include "gtest/gtest.h"
#include "install_constants/scoped_test_key.h"

namespace install_constants {
namespace {

using base::test::ScopedEnvironmentVariable;
using test::ScopedTestKey;

// The three paths share the version folder and executable name; only the mode folder and the root
// differ, so mode and system level are the only things that vary between them.
constexpr wchar_t kBetaPath[] =
    L"C:\\Program Files\\Orvane\\Browser Beta\\Application\\1.2.3.4\\lifthost.exe";
constexpr wchar_t kStableUserPath[] =
    L"C:\\users\\me\\AppData\\Local\\Orvane\\Browser\\Application\\1.2.3.4\\lifthost.exe";
constexpr wchar_t kStableMachinePath[] =
    L"C:\\Program Files\\Orvane\\Browser\\Application\\1.2.3.4\\lifthost.exe";

// Matching on "Browser" and "Application" ignores case, as the lower- and upper-case cases show,
// while the returned suffix keeps the path's own spelling, so " dev" and " Dev" both come back as
// written.
TEST(InstallDetailsTest, ExtractInstallSuffix) {
  const struct {
    const wchar_t* path;
    const wchar_t* suffix;
  } kCases[] = {
      {kBetaPath, L" Beta"},
      {kStableMachinePath, L""},
      {L"C:\\Program Files\\Orvane\\Browser Canary\\Application\\1.0\\x.exe", L" Canary"},
      {L"C:\\x\\browser dev\\APPLICATION", L" dev"},
      {L"C:\\x\\Browser Dev\\Application\\", L" Dev"},
      // Followed by something other than "\".
      {L"C:\\x\\Browser Dev\\Applications\\x.exe", L""},
      // Not a Browser folder.
      {L"C:\\x\\Orvane Beta\\Application\\x.exe", L""},
      {L"Browser Beta\\Application", L" Beta"},
      // Too short to be looked at.
      {L"Browser\\Application", L""},
      {L"C:\\a\\Application", L""},
      {L"", L""},
      // Only the last "\Application" counts, even when it is no folder name.
      {L"C:\\Browser Beta\\Application\\Application2\\x", L""},
      {L"C:\\Browser Dev\\Application\\Browser Beta\\Application", L" Beta"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ExtractInstallSuffix(c.path), c.suffix)
        << testing::PrintToString(std::wstring(c.path));
  }
}

// PROGRAMFILES(X86) and PROGRAMW6432 stay set for the whole test while PROGRAMFILES changes per
// case, so each case sees all three variables; the doubled separator at the end of the X86 value
// checks that more than one trailing separator is dropped.
TEST(InstallDetailsTest, IsInProgramFilesDirectory) {
  ScopedEnvironmentVariable x86(L"PROGRAMFILES(X86)", L"D:\\Apps (x86)\\\\");
  ScopedEnvironmentVariable w6432(L"PROGRAMW6432", L"\\");
  const struct {
    const wchar_t* program_files;
    const wchar_t* path;
    bool expected;
  } kCases[] = {
      {L"C:\\Program Files", L"C:\\Program Files\\Orvane\\x.exe", true},
      {L"C:\\Program Files", L"c:\\program files\\Orvane\\x.exe", true},
      {L"C:\\Program Files", L"C:\\Program Files", true},
      {L"C:\\Program Files\\", L"C:\\Program Files\\x", true},
      {L"C:\\Program Files", L"C:\\Program FilesX\\x", false},
      {L"C:\\Program Files", L"C:\\Program", false},
      // The next variable; trailing separators dropped.
      {L"C:\\Program Files", L"D:\\Apps (x86)\\x", true},
      // A value of only "\" is skipped rather than matching every rooted path.
      {L"C:\\Program Files", L"\\x", false},
      {nullptr, L"C:\\Program Files\\x", false},
  };
  for (const auto& c : kCases) {
    // Each case sets PROGRAMFILES only for its own scope; with a null value the last case expects
    // no match even for a path under C:\Program Files, since neither of the other two variables
    // names that folder.
    ScopedEnvironmentVariable program_files(L"PROGRAMFILES", c.program_files);
    EXPECT_EQ(IsInProgramFilesDirectory(c.path), c.expected)
        << testing::PrintToString(std::wstring(c.path));
  }
  // A value of 260 characters or more is skipped.
  const std::wstring long_folder = L"C:\\" + std::wstring(257, L'a');
  // "C:\" plus 257 letters is 3 + 257 = 260 characters, the length the comment above names as too
  // long, so the folder is skipped and even a path inside it is not matched.
  ScopedEnvironmentVariable program_files(L"PROGRAMFILES", long_folder.c_str());
  EXPECT_FALSE(IsInProgramFilesDirectory(long_folder + L"\\x"));
}

// No mode carries the suffix " Canary", so that folder falls back to stable, the same mode an
// empty path gets; system level follows the folder's place under Program Files unless the mode
// does not support per-machine installs, as with dev.
TEST(InstallDetailsTest, ModeAndSystemLevelFromThePath) {
  const struct {
    const wchar_t* path;
    size_t mode;
    bool system_level;
  } kCases[] = {
      {kBetaPath, kBetaIndex, true},
      {kStableMachinePath, kStableIndex, true},
      {L"C:\\Program Files\\Orvane\\Browser Canary\\Application\\1.2.3.4\\lifthost.exe",
       kStableIndex, true},
      {L"C:\\Users\\me\\Orvane\\browser dev\\APPLICATION", kDevIndex, false},
      // The dev mode never installs per machine.
      {L"C:\\Program Files\\Orvane\\Browser Dev\\Application\\1.2.3.4\\lifthost.exe", kDevIndex,
       false},
      {kStableUserPath, kStableIndex, false},
      // What a failed GetModuleFileNameW leaves.
      {L"", kStableIndex, false},
  };
  for (const auto& c : kCases) {
    const std::unique_ptr<PrimaryInstallDetails> details = BuildInstallDetails(c.path);
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    // The mode is compared by address, so the details must point at the shared record in
    // kInstallModes, not at a copy of it.
    EXPECT_EQ(&details->mode(), &kInstallModes[c.mode]);
    EXPECT_EQ(details->system_level(), c.system_level);
    // Every built payload carries size 80, the struct size the header's static_assert fixes, and
    // this build's version text.
    EXPECT_EQ(details->payload().size, 80);
    EXPECT_STREQ(details->payload().product_version, kProductVersion);
  }
}

// The updater keys of one mode under one root, deleted afterwards.
struct UpdaterKeys {
  // Clients holds the channel value, ClientState the "ap" value and its cohort subkey the cohort
  // "name". Members are destroyed in reverse order, so the cohort subkey goes before its
  // ClientState parent.
  UpdaterKeys(HKEY root, size_t mode)
      : clients(root, ClientsKeyPathFor(kInstallModes[mode].app_guid)),
        client_state(root, ClientStateKeyPathFor(kInstallModes[mode].app_guid)),
        cohort(root, ClientStateKeyPathFor(kInstallModes[mode].app_guid) + L"\\cohort") {}
  ScopedTestKey clients;
  ScopedTestKey client_state;
  ScopedTestKey cohort;
};

// The stable mode takes its channel from the value: any case of "extended" gives the stable
// channel with the extended flag, "" and "Stable" give stable, and "Beta" comes back lowered to
// "beta". Each of these counts as registry origin and keeps the raw text as override. An unknown
// name such as "canary", or no value at all, falls back to the default with no override. Fixed
// modes ignore the value entirely, even "extended".
TEST(InstallDetailsTest, ChannelFromTheUpdatersValue) {
  const struct {
    size_t mode;
    const wchar_t* value;
    const wchar_t* channel;
    ChannelOrigin origin;
    bool extended;
  } kCases[] = {
      {kStableIndex, L"Extended", L"", kChannelOriginRegistry, true},
      {kStableIndex, L"EXTENDED", L"", kChannelOriginRegistry, true},
      {kStableIndex, L"", L"", kChannelOriginRegistry, false},
      {kStableIndex, L"Stable", L"", kChannelOriginRegistry, false},
      {kStableIndex, L"Beta", L"beta", kChannelOriginRegistry, false},
      {kStableIndex, L"dev", L"dev", kChannelOriginRegistry, false},
      {kStableIndex, L"canary", L"", kChannelOriginDefault, false},
      {kStableIndex, nullptr, L"", kChannelOriginDefault, false},
      {kBetaIndex, L"dev", L"beta", kChannelOriginDefault, false},
      {kBetaIndex, L"extended", L"beta", kChannelOriginDefault, false},
      {kBetaIndex, nullptr, L"beta", kChannelOriginDefault, false},
      {kDevIndex, L"stable", L"dev", kChannelOriginDefault, false},
  };
  // Indexed by mode, so the order must stay stable, beta, dev to match kStableIndex, kBetaIndex
  // and kDevIndex; all three are per-user paths, so the values are read from HKEY_CURRENT_USER.
  const wchar_t* const kPaths[] = {
      kStableUserPath,
      L"C:\\users\\me\\AppData\\Local\\Orvane\\Browser Beta\\Application\\1\\lifthost.exe",
      L"C:\\users\\me\\AppData\\Local\\Orvane\\Browser Dev\\Application\\1\\lifthost.exe",
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << c.mode << " value "
                 << testing::PrintToString(std::wstring(c.value ? c.value : L"(none)")));
    // The keys live for one case only, so a value written here is gone before the next case writes
    // or omits its own.
    UpdaterKeys keys(HKEY_CURRENT_USER, c.mode);
    ASSERT_TRUE(keys.clients.valid());
    if (c.value != nullptr) {
      ASSERT_TRUE(keys.clients.SetString(L"channel", c.value));
    }
    const std::unique_ptr<PrimaryInstallDetails> details = BuildInstallDetails(kPaths[c.mode]);
    const InstallDetailsPayload& payload = details->payload();
    EXPECT_EQ(details->channel(), c.channel);
    // channel_length is checked on its own because channel() builds its view from it, not from a
    // terminator.
    EXPECT_EQ(payload.channel_length, std::wstring(c.channel).size());
    EXPECT_EQ(payload.channel_origin, c.origin);
    EXPECT_EQ(payload.is_extended_stable, c.extended);
    if (c.origin == kChannelOriginRegistry) {
      ASSERT_NE(payload.channel_override, nullptr);
      EXPECT_STREQ(payload.channel_override, c.value);
    } else {
      EXPECT_EQ(payload.channel_override, nullptr);
    }
  }
}

// A DWORD under the name "channel" is handled like the missing value in the table above: default
// origin, no override.
TEST(InstallDetailsTest, ChannelValueOfAnotherTypeIsIgnored) {
  UpdaterKeys keys(HKEY_CURRENT_USER, kStableIndex);
  ASSERT_TRUE(keys.clients.SetDword(L"channel", 1));
  const std::unique_ptr<PrimaryInstallDetails> details = BuildInstallDetails(kStableUserPath);
  EXPECT_EQ(details->payload().channel_origin, kChannelOriginDefault);
  EXPECT_EQ(details->payload().channel_override, nullptr);
}

// "ap" and the cohort name come from the root the system level picks.
TEST(InstallDetailsTest, UpdateValuesFromTheInstallsRoot) {
  UpdaterKeys machine(HKEY_LOCAL_MACHINE, kStableIndex);
  UpdaterKeys user(HKEY_CURRENT_USER, kStableIndex);
  ASSERT_TRUE(machine.client_state.SetString(L"ap", L"machine-ap"));
  ASSERT_TRUE(machine.cohort.SetString(L"name", L"machine-cohort"));
  // The channel is written only under HKLM, so the per-user build below, reading HKCU, finds none
  // and falls back to the default, showing that the two roots are not mixed.
  ASSERT_TRUE(machine.clients.SetString(L"channel", L"beta"));
  ASSERT_TRUE(user.client_state.SetString(L"ap", L"user-ap"));
  ASSERT_TRUE(user.cohort.SetString(L"name", L"user-cohort"));

  const std::unique_ptr<PrimaryInstallDetails> system = BuildInstallDetails(kStableMachinePath);
  EXPECT_STREQ(system->payload().update_ap, L"machine-ap");
  EXPECT_STREQ(system->payload().update_cohort_name, L"machine-cohort");
  EXPECT_EQ(system->channel(), L"beta");

  const std::unique_ptr<PrimaryInstallDetails> per_user = BuildInstallDetails(kStableUserPath);
  EXPECT_STREQ(per_user->payload().update_ap, L"user-ap");
  EXPECT_STREQ(per_user->payload().update_cohort_name, L"user-cohort");
  EXPECT_EQ(per_user->channel(), L"");
  EXPECT_EQ(per_user->payload().channel_origin, kChannelOriginDefault);
}

// The dev mode is fixed, so the "beta" value passed in is ignored; the null cohort pointer means
// only "ap" is read, and "old" is replaced by what the key holds.
TEST(InstallDetailsTest, ResolveChannelReadsOnlyWhatIsAskedFor) {
  UpdaterKeys keys(HKEY_CURRENT_USER, kDevIndex);
  ASSERT_TRUE(keys.client_state.SetString(L"ap", L"x64-dev"));
  std::wstring ap = L"old";
  const ResolvedChannel resolved =
      ResolveChannel(kInstallModes[kDevIndex], false, std::wstring(L"beta"), &ap, nullptr);
  EXPECT_EQ(ap, L"x64-dev");
  EXPECT_EQ(resolved.channel, L"dev");
  EXPECT_EQ(resolved.origin, kChannelOriginDefault);
  // Nothing is there to read: the output is emptied.
  std::wstring cohort = L"old";
  ResolveChannel(kInstallModes[kDevIndex], false, std::nullopt, nullptr, &cohort);
  EXPECT_EQ(cohort, L"");
}

// Counts its own destructions through a caller-owned int, so the test can see SetForProcess
// destroying the instance it replaces. Its payload is all zero and lives inside the object; the
// base keeps only its address.
class CountingDetails : public InstallDetails {
 public:
  explicit CountingDetails(int* destroyed) : InstallDetails(&payload_), destroyed_(destroyed) {}
  ~CountingDetails() override { ++*destroyed_; }

 private:
  InstallDetailsPayload payload_ = {};
  int* destroyed_;
};

TEST(InstallDetailsTest, SetForProcessReplacesAndDestroys) {
  int destroyed = 0;
  InstallDetails::SetForProcess(std::make_unique<CountingDetails>(&destroyed));
  const InstallDetails* first = InstallDetails::Get();
  ASSERT_NE(first, nullptr);
  // Replacing the first instance destroys it before this call returns.
  InstallDetails::SetForProcess(std::make_unique<CountingDetails>(&destroyed));
  EXPECT_EQ(destroyed, 1);
  EXPECT_NE(InstallDetails::Get(), nullptr);
  // Passing null destroys the current instance and leaves Get null, so no instance pointing at
  // this test's local counter outlives the test.
  InstallDetails::SetForProcess(nullptr);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(InstallDetails::Get(), nullptr);
}

TEST(InstallDetailsTest, ElevatorClsidOfTheProcessMode) {
  // GetElevatorClsid reads the process-wide instance, so setting beta details here is what selects
  // the beta record.
  InstallDetails::SetForProcess(BuildInstallDetails(kBetaPath));
  EXPECT_TRUE(IsEqualGUID(*GetElevatorClsid(), kInstallModes[kBetaIndex].elevator_clsid));
  // The test program lies outside any install folder.
  InitInstallDetailsFromModule();
  ASSERT_NE(InstallDetails::Get(), nullptr);
  EXPECT_EQ(&InstallDetails::Get()->mode(), &kInstallModes[kStableIndex]);
  EXPECT_FALSE(InstallDetails::Get()->system_level());
  EXPECT_TRUE(IsEqualGUID(*GetElevatorClsid(), kInstallModes[kStableIndex].elevator_clsid));
  // Cleared so the instance built from the test program's path does not stay in place for other
  // tests in this process.
  InstallDetails::SetForProcess(nullptr);
}

// A copy of the probe program in an install folder under Program Files,
// removed again with its folders.
class InstalledProbe {
 public:
  // Builds the folder chain from PROGRAMFILES down to a version folder, the layout that
  // ExtractInstallSuffix and the Program Files check read; a missing or too long variable leaves
  // path_ empty, which the test asserts on.
  explicit InstalledProbe(const std::wstring& mode_folder) {
    wchar_t program_files[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"PROGRAMFILES", program_files, MAX_PATH);
    // GetEnvironmentVariableW returns 0 when the variable is missing and the needed size, at least
    // MAX_PATH, when the buffer is too small.
    if (length == 0 || length >= MAX_PATH) return;
    folders_.push_back(std::wstring(program_files, length) + L"\\Orvane");
    folders_.push_back(folders_.back() + L"\\" + mode_folder);
    folders_.push_back(folders_.back() + L"\\Application");
    folders_.push_back(folders_.back() + L"\\1.2.3.4");
    // Results are not checked: an existing folder is fine, and a real failure shows up as a failed
    // copy below.
    for (const std::wstring& folder : folders_) ::CreateDirectoryW(folder.c_str(), nullptr);
    path_ = folders_.back() + L"\\install_details_probe.exe";
    const std::wstring source =
        base::test::CurrentExecutableDirectory() + L"\\install_details_probe.exe";
    // On a failed copy path_ is cleared, so the destructor skips the delete and the test stops at
    // its assertion.
    if (!::CopyFileW(source.c_str(), path_.c_str(), FALSE)) path_.clear();
  }
  ~InstalledProbe() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
    // Deepest folder first, since RemoveDirectoryW removes only empty folders; a folder that still
    // holds anything else stays.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::RemoveDirectoryW(it->c_str());
  }

  const std::wstring& path() const { return path_; }

  // Runs the probe and returns its "name value" lines as a map.
  std::map<std::string, std::string> Run() const {
    const base::test::ChildProcessResult result =
        base::test::RunChildProcess(L"\"" + path_ + L"\"");
    std::map<std::string, std::string> items;
    // A probe that could not start or exited non-zero, for example with 2 when no details were
    // set, yields an empty map, so every item check fails.
    if (!result.started || result.exit_code != 0) return items;
    for (const base::StringSpan piece : base::SplitStringSpans(
             result.output, "\r\n", base::PieceTrim::kKeepPiece, base::PieceFilter::kDropEmpty)) {
      const std::string line = piece.ToString();
      const size_t blank = line.find(' ');
      // Split at the first blank only: "channel beta" gives "channel" mapped to "beta", and a line
      // "channel " gives an empty value.
      if (blank != std::string::npos) items[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return items;
  }

 private:
  std::vector<std::wstring> folders_;
  std::wstring path_;
};

// Writes a value the way an administrator or the updater would.
bool RegAdd(const std::wstring& key, const wchar_t* name, const wchar_t* data) {
  // /reg:32 writes to the 32-bit view, the one ResolveChannel reads, and /f overwrites without a
  // prompt; the data is passed unquoted, so it must contain no blanks.
  const base::test::ChildProcessResult result = base::test::RunChildProcess(
      L"reg.exe add \"" + key + L"\" /v " + name + L" /d " + data + L" /f /reg:32");
  return result.started && result.exit_code == 0;
}

// Both modes support per-machine installs and the probe sits under Program Files, so system_level
// must be 1. The beta mode ignores its "stable" value and keeps its default channel, while stable
// turns "Extended" into an empty channel from the registry with the extended flag.
TEST(InstallDetailsTest, InstalledProgramReadsItsOwnDetails) {
  const struct {
    const wchar_t* folder;
    size_t mode;
    const wchar_t* channel_value;
    const char* channel;
    const char* origin;
    const char* extended;
  } kCases[] = {
      {L"Browser Beta", kBetaIndex, L"stable", "beta", "0", "0"},
      {L"Browser", kStableIndex, L"Extended", "", "1", "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.folder)));
    // Holds the HKLM keys that reg.exe fills below, so they are removed when the case ends.
    UpdaterKeys keys(HKEY_LOCAL_MACHINE, c.mode);
    const std::wstring app_guid = kInstallModes[c.mode].app_guid;
    ASSERT_TRUE(
        RegAdd(L"HKLM\\" + ClientsKeyPathFor(app_guid.c_str()), L"channel", c.channel_value));
    ASSERT_TRUE(RegAdd(L"HKLM\\" + ClientStateKeyPathFor(app_guid.c_str()), L"ap", L"probe-ap"));
    ASSERT_TRUE(RegAdd(L"HKLM\\" + ClientStateKeyPathFor(app_guid.c_str()) + L"\\cohort", L"name",
                       L"probe-cohort"));
    InstalledProbe probe(c.folder);
    ASSERT_FALSE(probe.path().empty());
    std::map<std::string, std::string> items = probe.Run();
    EXPECT_EQ(items["mode"], std::to_string(c.mode));
    EXPECT_EQ(items["system_level"], "1");
    EXPECT_EQ(items["channel"], c.channel);
    EXPECT_EQ(items["origin"], c.origin);
    EXPECT_EQ(items["extended"], c.extended);
    EXPECT_EQ(items["ap"], "probe-ap");
    EXPECT_EQ(items["cohort"], "probe-cohort");
  }
}

}  // namespace
}  // namespace install_constants
