/*
 * Tests the install helpers against process-wide install details that each test installs itself,
 * and against registry values written under scoped test keys. Each table case writes only the
 * values it names and keeps their keys alive until its expectation runs. When the case's iteration
 * ends, the keys are dropped, so every case starts from an empty registry. Cases cover each lookup
 * order, value type and boundary that the helpers decide by.
 */
#include "toastgate/install_util.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/test/scoped_environment_variable.h"
#include "gtest/gtest.h"
#include "install_constants/install_details.h"
#include "install_constants/scoped_test_key.h"

namespace toastgate {
namespace {

using install_constants::ClientStateKeyPathFor;
using install_constants::ClientStateMediumKeyPathFor;
using install_constants::InstallDetails;
using install_constants::kInstallModes;
using install_constants::NativeRoot;
using install_constants::PrimaryInstallDetails;
using install_constants::test::ScopedTestKey;

// The unsuffixed policy path that every install mode reads.
constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Orvane\\Browser";

// Makes details of `mode_index` the process-wide ones.
PrimaryInstallDetails* SetDetails(size_t mode_index, bool system_level, std::wstring channel,
                                  bool extended_stable = false) {
  // Each call replaces the previous process-wide details. The returned pointer stays owned by them
  // and is valid only until the next call.
  auto details = std::make_unique<PrimaryInstallDetails>();
  details->set_mode(&kInstallModes[mode_index]);
  details->set_system_level(system_level);
  details->set_channel(std::move(channel));
  details->set_is_extended_stable(extended_stable);
  PrimaryInstallDetails* raw = details.get();
  InstallDetails::SetForProcess(std::move(details));
  return raw;
}

TEST(InstallUtilTest, AccessorsFollowTheDetails) {
  SetDetails(install_constants::kBetaIndex, true, L"beta");
  EXPECT_TRUE(IsSystemLevelInstall());
  EXPECT_EQ(*ToastActivatorClsid(),
            kInstallModes[install_constants::kBetaIndex].toast_activator_clsid);
  EXPECT_EQ(InstallDetails::Get()->ClientStateKeyPath(),
            L"Software\\Orvane\\Update\\ClientState\\{BE20D92B-3A9F-4447-9F6F-A418C28B2B49}");
  EXPECT_EQ(InstallDetails::Get()->ClientStateMediumKeyPath(),
            L"Software\\Orvane\\Update\\ClientStateMedium\\{BE20D92B-3A9F-4447-9F6F-A418C28B2B49}");

  std::wstring path(L"Software\\");
  AppendProductRegistryPath(true, &path);
  // The beta mode appends its suffix when asked.
  EXPECT_EQ(path, L"Software\\Orvane\\Browser Beta");
  path = L"x\\";
  AppendProductRegistryPath(false, &path);
  // Without the suffix, only "Orvane\Browser" is appended, after whatever `path` already held.
  EXPECT_EQ(path, L"x\\Orvane\\Browser");

  SetDetails(install_constants::kStableIndex, false, L"");
  EXPECT_FALSE(IsSystemLevelInstall());
  path.clear();
  AppendProductRegistryPath(true, &path);
  // The stable mode's suffix is empty, so asking for it changes nothing.
  EXPECT_EQ(path, L"Orvane\\Browser");
}

TEST(InstallUtilTest, ChannelKindAndReportName) {
  const struct {
    const wchar_t* channel;
    ChannelKind kind;
  } kCases[] = {
      {L"", kChannelStable},       {L"beta", kChannelBeta},    {L"dev", kChannelDev},
      {L"canary", kChannelCanary}, {L"Beta", kChannelUnknown}, {L"stable", kChannelUnknown},
      {L"beta ", kChannelUnknown},
  };
  for (const auto& c : kCases) {
    SetDetails(install_constants::kStableIndex, false, c.channel);
    EXPECT_EQ(GetChannelKind(), c.kind) << testing::PrintToString(std::wstring(c.channel));
  }

  SetDetails(install_constants::kStableIndex, false, L"", /*extended_stable=*/true);
  // The modifier alone decides whether extended stable is reported as "extended" or as its empty
  // channel text.
  EXPECT_EQ(ChannelNameForReports(true), L"extended");
  EXPECT_EQ(ChannelNameForReports(false), L"");
  SetDetails(install_constants::kStableIndex, false, L"");
  // Without extended stable, the modifier has no effect.
  EXPECT_EQ(ChannelNameForReports(true), L"");
  SetDetails(install_constants::kBetaIndex, false, L"beta");
  EXPECT_EQ(ChannelNameForReports(true), L"beta");
}

// A value to write, or none.
struct Dword {
  DWORD value;
  // A `type` of REG_SZ stores the number as decimal text, which the DWORD reader must refuse.
  DWORD type = REG_DWORD;
};

// Writes `value` under `root\path` in `view` when there is one; the key goes
// away with the holder.
std::unique_ptr<ScopedTestKey> WriteValue(HKEY root, const std::wstring& path, REGSAM view,
                                          const wchar_t* name, const std::optional<Dword>& value) {
  // No value means no key is created at all.
  if (!value) return nullptr;
  auto key = std::make_unique<ScopedTestKey>(root, path, view);
  EXPECT_TRUE(key->valid());
  if (value->type == REG_SZ) {
    EXPECT_TRUE(key->SetString(name, std::to_wstring(value->value)));
  } else {
    EXPECT_TRUE(key->SetDword(name, value->value));
  }
  return key;
}

TEST(InstallUtilTest, UsageStatsConsent) {
  const struct {
    const char* name;
    bool system_level;
    std::optional<Dword> machine_policy;
    std::optional<Dword> user_policy;
    std::optional<Dword> medium;
    std::optional<Dword> machine_state;
    std::optional<Dword> user_state;
    bool consent;
  } kCases[] = {
      {"nothing written", false, {}, {}, {}, {}, {}, false},
      {"user consent", false, {}, {}, {}, {}, Dword{1}, true},
      {"user consent of 2", false, {}, {}, {}, {}, Dword{2}, false},
      {"machine policy 0 beats consent", false, Dword{0}, {}, {}, {}, Dword{1}, false},
      {"machine policy 7 without consent", false, Dword{7}, {}, {}, {}, {}, true},
      {"user policy without machine policy", false, {}, Dword{1}, {}, {}, {}, true},
      {"user policy 0 beats consent", false, {}, Dword{0}, {}, {}, Dword{1}, false},
      {"machine policy before user policy", false, Dword{0}, Dword{1}, {}, {}, {}, false},
      {"machine policy 1 before user policy 0", false, Dword{1}, Dword{0}, {}, {}, {}, true},
      {"policy as text is no policy", false, Dword{0, REG_SZ}, {}, {}, {}, Dword{1}, true},
      {"consent as text is none", false, {}, {}, {}, {}, Dword{1, REG_SZ}, false},
      {"per-user ignores the machine", false, {}, {}, Dword{1}, Dword{1}, {}, false},
      {"medium 0 ends the search", true, {}, {}, Dword{0}, Dword{1}, {}, false},
      {"medium 1", true, {}, {}, Dword{1}, {}, {}, true},
      {"machine state without medium", true, {}, {}, {}, Dword{1}, {}, true},
      {"medium as text falls through", true, {}, {}, Dword{0, REG_SZ}, Dword{1}, {}, true},
      {"system level ignores the user", true, {}, {}, {}, {}, Dword{1}, false},
      {"policy before medium", true, Dword{0}, {}, Dword{1}, {}, {}, false},
  };
  const std::wstring guid = kInstallModes[install_constants::kStableIndex].app_guid;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetDetails(install_constants::kStableIndex, c.system_level, L"");
    // The array keeps every written key alive until the expectation has run. The policies go in
    // the 64-bit view and the updater values in the 32-bit view.
    const std::unique_ptr<ScopedTestKey> keys[] = {
        WriteValue(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_WOW64_64KEY, L"MetricsReportingEnabled",
                   c.machine_policy),
        WriteValue(HKEY_CURRENT_USER, kPolicyKey, KEY_WOW64_64KEY, L"MetricsReportingEnabled",
                   c.user_policy),
        WriteValue(HKEY_LOCAL_MACHINE, ClientStateMediumKeyPathFor(guid.c_str()), KEY_WOW64_32KEY,
                   L"usagestats", c.medium),
        WriteValue(HKEY_LOCAL_MACHINE, ClientStateKeyPathFor(guid.c_str()), KEY_WOW64_32KEY,
                   L"usagestats", c.machine_state),
        WriteValue(HKEY_CURRENT_USER, ClientStateKeyPathFor(guid.c_str()), KEY_WOW64_32KEY,
                   L"usagestats", c.user_state),
    };
    EXPECT_EQ(HasUsageStatsConsent(), c.consent);
  }
}

TEST(InstallUtilTest, MetricsReportingPolicyValue) {
  SetDetails(install_constants::kStableIndex, false, L"");
  // Starts true so that the reads below must actually set `enabled` to false.
  bool enabled = true;
  EXPECT_FALSE(ReadMetricsReportingPolicy(&enabled));
  {
    ScopedTestKey key(HKEY_CURRENT_USER, kPolicyKey, KEY_WOW64_64KEY);
    ASSERT_TRUE(key.SetDword(L"MetricsReportingEnabled", 0));
    ASSERT_TRUE(ReadMetricsReportingPolicy(&enabled));
    EXPECT_FALSE(enabled);
    // A value whose low byte is zero still counts as enabled, because the reader tests the whole
    // DWORD.
    ASSERT_TRUE(key.SetDword(L"MetricsReportingEnabled", 0x100));
    ASSERT_TRUE(ReadMetricsReportingPolicy(&enabled));
    EXPECT_TRUE(enabled);
  }
}

TEST(InstallUtilTest, UsageStatsSample) {
  const struct {
    const char* name;
    size_t mode;
    std::optional<Dword> value;
    bool in_sample;
  } kCases[] = {
      {"missing", install_constants::kStableIndex, {}, true},
      {"zero", install_constants::kStableIndex, Dword{0}, false},
      {"one", install_constants::kStableIndex, Dword{1}, true},
      {"two", install_constants::kStableIndex, Dword{2}, false},
      {"text cannot be read", install_constants::kStableIndex, Dword{0, REG_SZ}, true},
      {"under the mode's suffix", install_constants::kDevIndex, Dword{0}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetDetails(c.mode, false, L"");
    // The key is built from the mode's own suffix, the same way the reader builds it.
    std::wstring path(L"Software\\Orvane\\Browser");
    path.append(kInstallModes[c.mode].install_suffix);
    const auto key =
        WriteValue(HKEY_CURRENT_USER, path, KEY_WOW64_32KEY, L"UsageStatsInSample", c.value);
    EXPECT_EQ(IsInUsageStatsSample(), c.in_sample);
  }
  // Another mode's value is not looked at.
  SetDetails(install_constants::kStableIndex, false, L"");
  // A stable install ignores a value written for the dev mode and stays in the sample.
  const auto dev_key = WriteValue(HKEY_CURRENT_USER, L"Software\\Orvane\\Browser Dev",
                                  KEY_WOW64_32KEY, L"UsageStatsInSample", Dword{0});
  EXPECT_TRUE(IsInUsageStatsSample());
}

TEST(InstallUtilTest, QueryNativeDwordValueNeedsFourBytesOfDword) {
  constexpr wchar_t kPath[] = L"Software\\Orvane\\ToastgateDwordTest";
  ScopedTestKey key(HKEY_CURRENT_USER, kPath);
  ASSERT_TRUE(key.valid());
  ASSERT_TRUE(key.SetDword(L"dword", 0x12345678));
  // Three bytes of DWORD type are too short to read.
  ASSERT_TRUE(key.SetBytes(L"short", REG_DWORD, {1, 2, 3}));
  // Six bytes of DWORD type read as their first four.
  ASSERT_TRUE(key.SetBytes(L"long", REG_DWORD, {1, 0, 0, 0, 9, 9}));
  // The right size with the wrong type is refused, for binary and qword values alike.
  ASSERT_TRUE(key.SetBytes(L"binary", REG_BINARY, {1, 0, 0, 0}));
  ASSERT_TRUE(key.SetBytes(L"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}));

  const struct {
    const wchar_t* name;
    std::optional<DWORD> value;
  } kCases[] = {
      {L"dword", 0x12345678},   {L"long", 1},
      {L"short", std::nullopt}, {L"binary", std::nullopt},
      {L"qword", std::nullopt}, {L"missing", std::nullopt},
  };
  for (const auto& c : kCases) {
    // The read value is compared only when the read succeeds.
    DWORD value = 0xDEAD;
    const bool read =
        QueryNativeDwordValue(NativeRoot::kCurrentUser, KEY_WOW64_32KEY, kPath, c.name, &value);
    EXPECT_EQ(read, c.value.has_value()) << testing::PrintToString(std::wstring(c.name));
    if (c.value) {
      EXPECT_EQ(value, *c.value);
    }
  }
  DWORD value = 0;
  // A key that does not exist fails at the open, before any value is read.
  EXPECT_FALSE(QueryNativeDwordValue(NativeRoot::kCurrentUser, KEY_WOW64_32KEY,
                                     L"Software\\Orvane\\NoSuchToastgateKey", L"dword", &value));
}

TEST(InstallUtilTest, WideToUtf8Text) {
  EXPECT_EQ(WideToUtf8Text(L""), "");
  EXPECT_EQ(WideToUtf8Text(L"User Data"), "User Data");
  // Characters outside the Basic Multilingual Plane arrive as surrogate pairs and must convert to
  // a single four-byte UTF-8 sequence.
  EXPECT_EQ(WideToUtf8Text(L"caf\u00e9 \u20ac \U0001F600"),
            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  // An embedded NUL is part of the text.
  EXPECT_EQ(WideToUtf8Text(std::wstring_view(L"a\0b", 3)), std::string("a\0b", 3));
}

TEST(InstallUtilTest, ReadEnvironmentString) {
  constexpr wchar_t kName[] = L"TOASTGATE_INSTALL_UTIL_TEST";
  {
    // Passing nullptr removes the variable for the scope.
    base::test::ScopedEnvironmentVariable unset(kName, nullptr);
    EXPECT_EQ(ReadEnvironmentString(kName), L"");
  }
  {
    base::test::ScopedEnvironmentVariable set(kName, L"C:\\users\\x y");
    EXPECT_EQ(ReadEnvironmentString(kName), L"C:\\users\\x y");
  }
  // A value far longer than a short buffer must come back whole through the two-call sizing.
  const std::wstring long_value(20000, L'v');
  base::test::ScopedEnvironmentVariable set(kName, long_value.c_str());
  EXPECT_EQ(ReadEnvironmentString(kName), long_value);
}

}  // namespace
}  // namespace toastgate
