#include "bootpack/installer.h"

#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "bootpack/bounded_text.h"
#include "bootpack/installer_config.h"
#include "bootpack/test/bootpack_test_util.h"
#include "gtest/gtest.h"

namespace bootpack {
namespace {

using test::ClientStateKey;
using test::ScopedTempFolder;

class InstallerTest : public ::testing::Test {
 protected:
  // Copies the stub into the temporary folder and runs it there with
  // `arguments`; returns its exact exit code.
  uint32_t RunStub(const std::wstring& arguments) {
    const std::wstring stub = folder_.Child(L"bootpack.exe");
    if (!test::PathExists(stub)) {
      EXPECT_TRUE(
          ::CopyFileW(test::BuildOutputPath(L"..\\bootpack.exe").c_str(), stub.c_str(), FALSE));
    }
    const base::test::ChildProcessResult result =
        base::test::RunChildProcess(L"\"" + stub + L"\" " + arguments);
    EXPECT_TRUE(result.started);
    return result.exit_code;
  }

  test::ScopedUpdaterState updater_state_;
  ScopedTempFolder folder_;
};

TEST_F(InstallerTest, SwitchesOfAnotherProgramEndTheRunBeforeAnythingHappens) {
  ClientStateKey stable(HKEY_CURRENT_USER, kStableAppGuid);
  stable.SetString(L"ap", L"x64-stable");
  for (const wchar_t* arguments :
       {L"--cleanup", L"--SOLVANE-FRAME", L"--system-level --Cleanup", L"\"--solvane-frame\""}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(arguments)));
    EXPECT_EQ(static_cast<uint32_t>(kInvalidSwitch), RunStub(arguments));
    EXPECT_EQ(std::vector<std::wstring>{L"bootpack.exe"}, test::ListFolder(folder_.path()));
    EXPECT_EQ(L"x64-stable", stable.GetString(L"ap"));
    EXPECT_EQ(std::nullopt, stable.GetDword(L"InstallerResult"));
  }
}

TEST_F(InstallerTest, InstallerDirectoryKeepsItsTrailingBackslash) {
  wchar_t directory[kMaxPathUnits];
  ExitOutcome outcome;
  ASSERT_TRUE(GetInstallerDirectory(nullptr, directory, &outcome));
  EXPECT_EQ(base::test::CurrentExecutableDirectory() + L"\\", directory);
  EXPECT_TRUE(outcome.succeeded());
}

// A stub that cannot read its own path has nowhere to unpack to; it must
// not tell the updater that the install succeeded.
TEST_F(InstallerTest, UnreadableOwnPathIsAFailure) {
  const HMODULE not_a_module = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10000));
  const ExitOutcome outcome = RunInstaller(not_a_module);
  EXPECT_EQ(static_cast<uint32_t>(kPathTooLong), outcome.exit_code);
  EXPECT_NE(0u, outcome.extra_code);
  EXPECT_TRUE(ClientStateKey(HKEY_CURRENT_USER, kStableAppGuid).IsEmpty());
}

TEST(ExitOutcomeTest, TravelsAsOne64BitValue) {
  const ExitOutcome outcome{kPathTooLong, 0xC0000005};
  EXPECT_EQ(0xC00000050000006Cull, outcome.packed());
  static_assert(sizeof(ExitOutcome) == 8);
}

}  // namespace
}  // namespace bootpack
