#include "bootpack/client_state.h"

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
  ClientStateKey stable_{HKEY_CURRENT_USER, kStableAppGuid};
  ClientStateKey beta_{HKEY_CURRENT_USER, kBetaAppGuid};
  InstallerConfig config_;
};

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
    stable_.SetString(L"other", L"keeps the key");
    if (c.before) stable_.SetString(L"ap", *c.before);
    AppendFullSuffixToAp(config_);
    EXPECT_EQ(c.after, stable_.GetString(L"ap"));
  }
}

TEST_F(ApSuffixTest, LeavesAnUnreadableValueAlone) {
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
  EXPECT_TRUE(stable_.IsEmpty());
  EXPECT_EQ(std::nullopt, stable_.GetString(L"ap"));
}

TEST_F(ApSuffixTest, FollowsTheBetaAppAndTheMachineRoot) {
  stable_.SetString(L"ap", L"stable");
  beta_.SetString(L"ap", L"beta");
  ClientStateKey machine_beta(HKEY_LOCAL_MACHINE, kBetaAppGuid);
  machine_beta.SetString(L"ap", L"machine-beta");

  ASSERT_TRUE(config_.ParseCommandLine(L"bootpack.exe --orvane-beta"));
  AppendFullSuffixToAp(config_);
  EXPECT_EQ(L"beta-full", beta_.GetString(L"ap"));
  EXPECT_EQ(L"stable", stable_.GetString(L"ap"));

  ASSERT_TRUE(config_.ParseCommandLine(L"bootpack.exe --orvane-beta --system-level"));
  AppendFullSuffixToAp(config_);
  EXPECT_EQ(L"machine-beta-full", machine_beta.GetString(L"ap"));
  EXPECT_EQ(L"beta-full", beta_.GetString(L"ap"));
}

}  // namespace
}  // namespace bootpack
