/*
 * Tests the client-state functions against real registry keys, through ClientStateKey helpers for
 * the stable and beta app keys and a ScopedUpdaterState held by each fixture. The ap tests show
 * which key the parsed config selects, how the suffix is added, and when a value is left as it
 * was. The result tests show when a failure may overwrite what is stored and how the success code
 * is built. Table-driven tests delete the key at the start of each case, so no case sees values
 * left by another.
 */
#include "bootpack/client_state.h"

#include <optional>
#include <string>

#include "bootpack/installer_config.h"
#include "bootpack/test/bootpack_test_util.h"
#include "gtest/gtest.h"

namespace bootpack {
namespace {

using test::ClientStateKey;

class ApSuffixTest : public ::testing::Test {
 protected:
  test::ScopedUpdaterState updater_state_;
  // A default config selects this key, the stable app under the current user; the beta test
  // changes the config with command-line switches.
  ClientStateKey stable_{HKEY_CURRENT_USER, kStableAppGuid};
  ClientStateKey beta_{HKEY_CURRENT_USER, kBetaAppGuid};
  InstallerConfig config_;
};

// The length cases are set by kApUnits of 128: 122 units plus the 5 of "-full" is 127, which
// leaves room for the terminator, while 123 would need 129.
TEST_F(ApSuffixTest, AppendsFullUnlessPresentOrTooLong) {
  struct Case {
    const char* label;
    std::optional<std::wstring> before;
    std::wstring after;
  } cases[] = {
      {"absent", std::nullopt, L"-full"},
      {"empty", L"", L"-full"},
      {"a channel", L"x64-stable", L"x64-stable-full"},
      {"already full, other case", L"x64-stable-FULL", L"x64-stable-FULL"},
      {"already full", L"-full", L"-full"},
      {"122 units: fits exactly", std::wstring(122, L'a'), std::wstring(122, L'a') + L"-full"},
      {"123 units: one too many", std::wstring(123, L'a'), std::wstring(123, L'a')},
      {"124 units", std::wstring(124, L'a'), std::wstring(124, L'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, stable_.subkey().c_str(), KEY_WOW64_32KEY, 0);
    // An unrelated value keeps the key present when "ap" is absent, because AppendFullSuffixToAp
    // only opens an existing key and never creates one.
    stable_.SetString(L"other", L"keeps the key");
    if (c.before) stable_.SetString(L"ap", *c.before);
    AppendFullSuffixToAp(config_);
    EXPECT_EQ(c.after, stable_.GetString(L"ap"));
  }
}

TEST_F(ApSuffixTest, LeavesAnUnreadableValueAlone) {
  // A DWORD "ap" cannot be read as a string, so the function returns without writing anything.
  stable_.SetDword(L"ap", 7);
  AppendFullSuffixToAp(config_);
  EXPECT_EQ(7u, stable_.GetDword(L"ap"));
  // Too long to read into 128 units: no partial text is written back.
  const std::wstring long_ap(200, L'a');
  stable_.SetString(L"ap", long_ap);
  AppendFullSuffixToAp(config_);
  EXPECT_EQ(long_ap, stable_.GetString(L"ap"));
}

TEST_F(ApSuffixTest, CreatesNoKey) {
  AppendFullSuffixToAp(config_);
  // With no key there is nothing to open, so nothing is written and no key appears.
  EXPECT_TRUE(stable_.IsEmpty());
  EXPECT_EQ(std::nullopt, stable_.GetString(L"ap"));
}

TEST_F(ApSuffixTest, FollowsTheBetaAppAndTheMachineRoot) {
  stable_.SetString(L"ap", L"stable");
  beta_.SetString(L"ap", L"beta");
  ClientStateKey machine_beta(HKEY_LOCAL_MACHINE, kBetaAppGuid);
  machine_beta.SetString(L"ap", L"machine-beta");

  // --orvane-beta switches to the beta app's key, and --system-level switches to the machine root;
  // each call changes only the key that the config selects.
  ASSERT_TRUE(config_.ParseCommandLine(L"bootpack.exe --orvane-beta"));
  AppendFullSuffixToAp(config_);
  EXPECT_EQ(L"beta-full", beta_.GetString(L"ap"));
  EXPECT_EQ(L"stable", stable_.GetString(L"ap"));

  ASSERT_TRUE(config_.ParseCommandLine(L"bootpack.exe --orvane-beta --system-level"));
  AppendFullSuffixToAp(config_);
  EXPECT_EQ(L"machine-beta-full", machine_beta.GetString(L"ap"));
  EXPECT_EQ(L"beta-full", beta_.GetString(L"ap"));
}

class InstallerResultTest : public ::testing::Test {
 protected:
  test::ScopedUpdaterState updater_state_;
  ClientStateKey stable_{HKEY_CURRENT_USER, kStableAppGuid};
  InstallerConfig config_;
};

TEST_F(InstallerResultTest, FailureIsRecordedUnlessSetupRecordedOne) {
  struct Case {
    const char* label;
    std::optional<uint32_t> result_before;
    bool recorded;
  } cases[] = {
      {"no result yet", std::nullopt, true},
      {"result 0", 0u, true},
      {"result left by setup", 7u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, stable_.subkey().c_str(), KEY_WOW64_32KEY, 0);
    // The "ap" value only makes the key exist, since RecordInstallerFailure never creates it.
    stable_.SetString(L"ap", L"x64-stable");
    if (c.result_before) stable_.SetDword(L"InstallerResult", *c.result_before);
    // This outcome has exit code 3 and extra code 0x12345.
    RecordInstallerFailure(config_, {3, 0x12345});
    if (c.recorded) {
      EXPECT_EQ(1u, stable_.GetDword(L"InstallerResult"));
      EXPECT_EQ(3u, stable_.GetDword(L"InstallerError"));
      EXPECT_EQ(0x12345u, stable_.GetDword(L"InstallerExtraCode1"));
    } else {
      // A nonzero result stays as it was, and no error or extra code is added next to it.
      EXPECT_EQ(c.result_before, stable_.GetDword(L"InstallerResult"));
      EXPECT_EQ(std::nullopt, stable_.GetDword(L"InstallerError"));
      EXPECT_EQ(std::nullopt, stable_.GetDword(L"InstallerExtraCode1"));
    }
  }
  // A result of the wrong type cannot be read, so it is replaced.
  stable_.SetString(L"InstallerResult", L"7");
  RecordInstallerFailure(config_, {112, 15106});
  EXPECT_EQ(1u, stable_.GetDword(L"InstallerResult"));
  EXPECT_EQ(112u, stable_.GetDword(L"InstallerError"));
}

TEST_F(InstallerResultTest, NothingIsRecordedWithoutTheKeyOrForSuccess) {
  // The key is absent here, so neither call can write anything.
  RecordInstallerFailure(config_, {3, 0});
  RecordInstallerSuccess(config_, 1);
  EXPECT_TRUE(stable_.IsEmpty());
  stable_.SetString(L"ap", L"x64-stable");
  // Exit code 0 counts as success even with a nonzero extra code, so no failure is recorded.
  RecordInstallerFailure(config_, {0, 5});
  EXPECT_EQ(std::nullopt, stable_.GetDword(L"InstallerResult"));
}

TEST_F(InstallerResultTest, SuccessCarriesTheRetriesOfTheRemovals) {
  stable_.SetString(L"ap", L"x64-stable");
  struct Case {
    uint32_t attempts;
    uint32_t extra_code;
  } cases[] = {
      {0, 0x30000}, {1, 0x30000}, {2, 0x30001}, {4, 0x30003}, {100, 0x30063}, {0x12345, 0x32344},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    RecordInstallerSuccess(config_, c.attempts);
    EXPECT_EQ(c.extra_code, stable_.GetDword(L"InstallerExtraCode1"));
    // A success writes only the extra code, never a result or an error.
    EXPECT_EQ(std::nullopt, stable_.GetDword(L"InstallerResult"));
    EXPECT_EQ(std::nullopt, stable_.GetDword(L"InstallerError"));
  }
}

}  // namespace
}  // namespace bootpack
