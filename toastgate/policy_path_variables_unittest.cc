/*
 * Checks SubstitutePathVariables against the live system. The expected user name, machine name and
 * local application-data folder are read directly and compared with the expansions. Cases cover
 * quote stripping, first-occurrence replacement, and unknown or differently cased variables left
 * as text.
 */
#include "toastgate/policy_path_variables.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"
#include "toastgate/install_util.h"

namespace toastgate {
namespace {

std::wstring UserName() {
  wchar_t name[257];
  DWORD length = 257;
  EXPECT_TRUE(::GetUserNameW(name, &length));
  return name;
}

std::wstring MachineName() {
  wchar_t name[256];
  DWORD length = 256;
  EXPECT_TRUE(::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &length));
  // On success the length excludes the terminator, so the string is built from it.
  return std::wstring(name, length);
}

TEST(PolicyPathVariablesTest, Substitutes) {
  const std::wstring local = ReadEnvironmentString(L"LOCALAPPDATA");
  ASSERT_FALSE(local.empty());
  // The expected text joins local and "\x" with one separator; this only matches the expansion if
  // local has no trailing backslash.
  ASSERT_NE(local.back(), L'\\');
  const std::wstring user = UserName();
  const std::wstring machine = MachineName();
  ASSERT_FALSE(user.empty());
  ASSERT_FALSE(machine.empty());

  const struct {
    std::wstring policy;
    std::wstring expanded;
  } kCases[] = {
      {L"", L""},
      {L"C:\\plain", L"C:\\plain"},
      {L"${local_app_data}\\x", local + L"\\x"},
      {L"\"${local_app_data}\\x\"", local + L"\\x"},
      {L"'${local_app_data}\\x'", local + L"\\x"},
      // Mismatched or lone quotes stay.
      {L"\"${local_app_data}\\x'", L"\"" + local + L"\\x'"},
      {L"\"", L"\""},
      {L"\"\"", L""},
      // Only the first occurrence is replaced.
      {L"${local_app_data}\\${local_app_data}", local + L"\\${local_app_data}"},
      {L"D:\\${user_name}\\${machine_name}", L"D:\\" + user + L"\\" + machine},
      {L"${user_name}${user_name}", user + L"${user_name}"},
      {L"${unknown}\\${LOCAL_APP_DATA}", L"${unknown}\\${LOCAL_APP_DATA}"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SubstitutePathVariables(c.policy), c.expanded) << testing::PrintToString(c.policy);
  }
}

TEST(PolicyPathVariablesTest, EveryFolderVariableIsAnAbsoluteFolder) {
  for (const wchar_t* variable :
       {L"${windows}", L"${program_files}", L"${global_app_data}", L"${profile}",
        L"${local_app_data}", L"${roaming_app_data}", L"${documents}"}) {
    const std::wstring expanded = SubstitutePathVariables(variable);
    EXPECT_EQ(expanded.find(L"${"), std::wstring::npos) << testing::PrintToString(expanded);
    EXPECT_GE(expanded.size(), 3u);
    if (expanded.size() >= 3) {
      EXPECT_EQ(expanded.substr(1, 2), L":\\");
    }
  }
}

}  // namespace
}  // namespace toastgate
