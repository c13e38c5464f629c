/*
 * Tests InstallerConfig against its defaults, real command lines, the machine-install environment
 * variable, the cleanup registry value and the previous-version resource. Each test builds fresh
 * configurations and compares each field with what the case expects. Every test owns a
 * test::ScopedUpdaterState for its whole run.
 */
#include "bootpack/installer_config.h"

#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bootpack/test/bootpack_test_util.h"
#include "gtest/gtest.h"

namespace bootpack {
namespace {

using test::ScopedEnvironmentVariable;

// The fixture member lives for each test; the cleanup-setting test writes its registry value
// through it.
class InstallerConfigTest : public ::testing::Test {
 protected:
  test::ScopedUpdaterState updater_state_;
};

TEST_F(InstallerConfigTest, DefaultState) {
  InstallerConfig config;
  EXPECT_EQ(nullptr, config.argv);
  EXPECT_STREQ(kStableAppGuid, config.app_guid);
  EXPECT_EQ(nullptr, config.command_line);
  EXPECT_EQ(0, config.argument_count);
  EXPECT_FALSE(config.system_level);
  EXPECT_FALSE(config.has_invalid_switch);
  EXPECT_TRUE(config.delete_extracted_files);
  EXPECT_EQ(nullptr, config.previous_version);
  // With system_level false the root must be HKEY_CURRENT_USER.
  EXPECT_EQ(HKEY_CURRENT_USER, config.RegistryRoot());
}

// A switch counts only as a whole argument: "--system-level=1" is not equal to the switch, while
// "\"--system-level\"" is, because the split removes the quotes.
TEST_F(InstallerConfigTest, RecognisesWholeSwitchesInAnyCase) {
  struct Case {
    const wchar_t* command_line;
    bool system_level;
    bool beta;
    bool invalid;
  } cases[] = {
      {L"bootpack.exe", false, false, false},
      {L"bootpack.exe --system-level", true, false, false},
      {L"bootpack.exe --SYSTEM-LEVEL", true, false, false},
      {L"bootpack.exe --system-level=1", false, false, false},
      {L"bootpack.exe -system-level /system-level", false, false, false},
      {L"bootpack.exe \"--system-level\"", true, false, false},
      {L"bootpack.exe --orvane-beta", false, true, false},
      {L"bootpack.exe --Orvane-Beta --system-level", true, true, false},
      {L"bootpack.exe --cleanup", false, false, true},
      {L"bootpack.exe --SOLVANE-FRAME", false, false, true},
      {L"bootpack.exe --cleanup=1 --solvane-frame-x", false, false, false},
      {L"bootpack.exe \"--cleanup\" --system-level", true, false, true},
      // The program's own name is no switch.
      {L"--cleanup --system-level", true, false, false},
      {L"\"--system-level\"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.command_line)));
    InstallerConfig config;
    ASSERT_TRUE(config.ParseCommandLine(c.command_line));
    // Compares pointers: the configuration keeps the caller's text itself, not a copy.
    EXPECT_EQ(c.command_line, config.command_line);
    EXPECT_EQ(c.system_level, config.system_level);
    EXPECT_EQ(c.system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, config.RegistryRoot());
    EXPECT_STREQ(c.beta ? kBetaAppGuid : kStableAppGuid, config.app_guid);
    EXPECT_EQ(c.invalid, config.has_invalid_switch);
  }
}

// A buffer of two units holds "1" and its terminator. Then the call returns 1. Values such as "10"
// do not fit, so the call returns the size they would need instead.
TEST_F(InstallerConfigTest, MachineInstallFromTheEnvironmentOnlyForExactlyOne) {
  struct Case {
    std::optional<std::wstring> value;
    bool system_level;
  } cases[] = {
      {L"1", true},   {std::nullopt, false}, {L"", false},   {L"0", false},
      {L"10", false}, {L"true", false},      {L" 1", false}, {L"1 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value.value_or(L"(unset)")));
    ScopedEnvironmentVariable variable(kIsMachineVariable, c.value);
    InstallerConfig config;
    ASSERT_TRUE(config.ParseCommandLine(L"bootpack.exe"));
    EXPECT_EQ(c.system_level, config.system_level);
  }
  // The switch wins whatever the variable says.
  ScopedEnvironmentVariable variable(kIsMachineVariable, L"0");
  InstallerConfig config;
  ASSERT_TRUE(config.ParseCommandLine(L"bootpack.exe --system-level"));
  EXPECT_TRUE(config.system_level);
}

// The split drops the quotes and keeps "b c" as one argument. Clear then frees it and resets the
// count and the text.
TEST_F(InstallerConfigTest, KeepsTheSplitArguments) {
  InstallerConfig config;
  ASSERT_TRUE(config.ParseCommandLine(L"\"C:\\dir with space\\bootpack.exe\" a \"b c\""));
  ASSERT_EQ(3, config.argument_count);
  EXPECT_STREQ(L"C:\\dir with space\\bootpack.exe", config.argv[0]);
  EXPECT_STREQ(L"b c", config.argv[2]);
  config.Clear();
  EXPECT_EQ(nullptr, config.argv);
  EXPECT_EQ(0, config.argument_count);
  EXPECT_EQ(nullptr, config.command_line);
}

// Command lines put together from pieces that sit near the switches: any
// argument that equals a switch, ignoring case, is recognised, and nothing
// else is.
TEST_F(InstallerConfigTest, MutatedCommandLines) {
  // With no space drawn between them, pieces join: "--system", "-" and "level" make
  // "--system-level", which must be recognised.
  const std::vector<std::wstring> pieces = {
      L"--system-level",
      L"--SYSTEM-level",
      L"--orvane-beta",
      L"--cleanup",
      L"--solvane-frame",
      L"--CLEANUP",
      L"-",
      L"--",
      L"=1",
      L"\"",
      L"\\",
      L" ",
      L"\t",
      L"x",
      L"\u00E9",
      L"level",
      L"--system",
      L"beta",
      L"frame",
      L"\\\"",
  };
  // Folds only A to Z, as a simple reference for the case-ignoring match.
  const auto lower = [](std::wstring text) {
    for (wchar_t& unit : text) {
      if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
    }
    return text;
  };
  // A fixed seed gives the same 500 lines on every run, so a failing line comes back.
  std::mt19937 random(12345);
  for (int round = 0; round < 500; ++round) {
    std::wstring line = L"bootpack.exe";
    // Between zero and seven pieces, each preceded by a space half the time.
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      if (random() % 2) line += L' ';
      line += pieces[random() % pieces.size()];
    }
    SCOPED_TRACE(testing::PrintToString(line));
    int argc = 0;
    // The expected flags come from the same split the parser uses, so quoting and backslash rules
    // match on both sides.
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(nullptr, argv);
    bool system_level = false;
    bool beta = false;
    bool invalid = false;
    // Starts at 1 like the parser, since the program name is never a switch.
    for (int i = 1; i < argc; ++i) {
      const std::wstring argument = lower(argv[i]);
      system_level |= argument == L"--system-level";
      beta |= argument == L"--orvane-beta";
      invalid |= argument == L"--cleanup" || argument == L"--solvane-frame";
    }
    ::LocalFree(argv);

    InstallerConfig config;
    ASSERT_TRUE(config.ParseCommandLine(line.c_str()));
    EXPECT_EQ(argc, config.argument_count);
    EXPECT_EQ(system_level, config.system_level);
    // Compares addresses, which holds because the parser assigns kBetaAppGuid itself.
    EXPECT_EQ(beta, config.app_guid == kBetaAppGuid);
    EXPECT_EQ(invalid, config.has_invalid_switch);
  }
}

TEST_F(InstallerConfigTest, CleanupSettingKeepsFilesOnlyForZero) {
  struct Case {
    std::optional<std::wstring> value;
    bool delete_files;
  } cases[] = {
      {L"0", false}, {L"1", true}, {L"00", true}, {L"", true}, {std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value.value_or(L"(missing)")));
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kUninstallKey, kCleanupValueName);
    if (c.value) updater_state_.SetCleanupValue(*c.value);
    InstallerConfig config;
    // A null module looks in the test program, which has no version resource. Load still succeeds
    // because only the command line split can fail it.
    ASSERT_TRUE(config.Load(nullptr));
    EXPECT_EQ(c.delete_files, config.delete_extracted_files);
  }
}

TEST_F(InstallerConfigTest, PreviousVersionOnlyFromWellFormedResource) {
  struct Case {
    const wchar_t* module;
    const wchar_t* version;
  } cases[] = {
      {L"previous_version_valid.dll", L"12.0.6099.71"},
      {L"previous_version_odd_size.dll", nullptr},
      {L"previous_version_empty.dll", nullptr},
      {L"previous_version_unterminated.dll", nullptr},
      // The test program itself has no such resource.
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.module ? c.module : L"(self)")));
    HMODULE module = nullptr;
    if (c.module) {
      module = ::LoadLibraryW(test::BuildOutputPath(c.module).c_str());
      ASSERT_NE(nullptr, module);
    }
    InstallerConfig config;
    ASSERT_TRUE(config.Load(module));
    if (c.version) {
      ASSERT_NE(nullptr, config.previous_version);
      EXPECT_STREQ(c.version, config.previous_version);
    } else {
      EXPECT_EQ(nullptr, config.previous_version);
    }
    // Load reads the real command line of this test program.
    EXPECT_STREQ(::GetCommandLineW(), config.command_line);
    // previous_version points into the module's mapped resource, so it is dropped before the
    // module is freed.
    config.Clear();
    if (module) ::FreeLibrary(module);
  }
}

}  // namespace
}  // namespace bootpack
