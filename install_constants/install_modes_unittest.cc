/*
 * Checks the mode table against fixed expectations: record size and index order, each GUID field
 * against its braced registry text, and the suffixes, default channels, strategies and
 * system-level flags read elsewhere. The expected values are written out rather than derived, so a
 * changed record must be matched here.
 */
#include "install_constants/install_modes.h"

#include <objbase.h>

#include <string>

#include "gtest/gtest.h"

namespace install_constants {
namespace {

// StringFromGUID2 returns the characters written including the terminator, 39 for the braced
// 38-character form, and 0 when the buffer is too small; any other result gives an empty string,
// so a failure shows as a mismatch.
std::wstring GuidText(const GUID& guid) {
  wchar_t text[39];
  return ::StringFromGUID2(guid, text, 39) == 39 ? std::wstring(text) : std::wstring();
}

TEST(InstallModesTest, RecordsAreInIndexOrder) {
  for (size_t i = 0; i < kNumInstallModes; ++i) {
    EXPECT_EQ(kInstallModes[i].size, 184u);
    EXPECT_EQ(kInstallModes[i].index, i);
  }
}

// The class and interface ids against their registry text.
TEST(InstallModesTest, ClassIds) {
  const struct {
    const wchar_t* toast_activator;
    const wchar_t* elevator;
    const wchar_t* elevator_iid;
  } kExpected[] = {
      {L"{8F03CB3C-E473-404E-9CE1-1227A49FDE3D}", L"{77358251-489E-46F6-AAD6-1D41B89FEF01}",
       L"{0E9BCC98-8138-417A-83C3-4D4AAFED6316}"},
      {L"{AE9AD886-3603-44B4-A55B-564FAE067A52}", L"{541BACDD-3F08-41D6-A066-9D8B9246E0F1}",
       L"{A2721D66-376E-4D2F-9F0F-9070E9A42B5F}"},
      {L"{6CF18DFC-F1A0-4069-95C3-4C3C59AF742A}", L"{BDD421BB-AAF9-47E5-AF55-B5873C60AFF8}",
       L"{60457EC2-1619-4E2D-9A67-0EBCE39251F9}"},
  };
  for (size_t i = 0; i < kNumInstallModes; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(GuidText(kInstallModes[i].toast_activator_clsid), kExpected[i].toast_activator);
    EXPECT_EQ(GuidText(kInstallModes[i].elevator_clsid), kExpected[i].elevator);
    EXPECT_EQ(GuidText(kInstallModes[i].elevator_iid), kExpected[i].elevator_iid);
  }
  // The dev toast activator id is compared as text with the active-setup GUID string, so the two
  // fields must keep the same value and the same upper-case spelling that StringFromGUID2
  // produces.
  EXPECT_EQ(GuidText(kInstallModes[kDevIndex].toast_activator_clsid),
            kInstallModes[kDevIndex].active_setup_guid);
}

TEST(InstallModesTest, WhatTheServiceReads) {
  EXPECT_STREQ(kInstallModes[kStableIndex].install_suffix, L"");
  EXPECT_STREQ(kInstallModes[kBetaIndex].install_suffix, L" Beta");
  EXPECT_STREQ(kInstallModes[kDevIndex].install_suffix, L" Dev");
  EXPECT_STREQ(kInstallModes[kStableIndex].default_channel, L"");
  EXPECT_STREQ(kInstallModes[kBetaIndex].default_channel, L"beta");
  EXPECT_STREQ(kInstallModes[kDevIndex].default_channel, L"dev");
  EXPECT_EQ(kInstallModes[kStableIndex].channel_strategy, kChannelFromRegistry);
  EXPECT_EQ(kInstallModes[kBetaIndex].channel_strategy, kChannelFixed);
  EXPECT_TRUE(kInstallModes[kBetaIndex].supports_system_level);
  EXPECT_FALSE(kInstallModes[kDevIndex].supports_system_level);
  EXPECT_STREQ(kInstallModes[kDevIndex].app_guid, L"{931514B7-A3A0-4EA1-8078-63C8EE6208F1}");
}

}  // namespace
}  // namespace install_constants
