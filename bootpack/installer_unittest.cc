#include "bootpack/installer.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <type_traits>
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
  // Copies the stub image `variant` (the real stub, or one of the test
  // variants) into `folder` as bootpack.exe and returns its path.
  std::wstring PlaceStub(const wchar_t* variant, const std::wstring& folder) {
    const std::wstring stub = folder + L"\\bootpack.exe";
    const std::wstring source =
        std::wstring(variant) == L"bootpack"
            ? test::BuildOutputPath(L"..\\bootpack.exe")
            : test::BuildOutputPath((std::wstring(L"stub_") + variant + L".exe").c_str());
    EXPECT_TRUE(::CopyFileW(source.c_str(), stub.c_str(), FALSE)) << testing::PrintToString(source);
    return stub;
  }

  // Runs the stub image `variant` from the temporary folder with
  // `arguments`; returns its exact exit code.
  uint32_t RunStub(const std::wstring& arguments, const wchar_t* variant = L"bootpack") {
    const std::wstring stub = folder_.Child(L"bootpack.exe");
    if (!test::PathExists(stub)) PlaceStub(variant, folder_.path());
    const base::test::ChildProcessResult result =
        base::test::RunChildProcess(L"\"" + stub + L"\" " + arguments);
    EXPECT_TRUE(result.started);
    return result.exit_code;
  }

  // What the stand-in setup program recorded of its last run.
  std::wstring SetupCommandLine() const { return test::RecordedCommandLine(record_); }
  // The work folder the setup program ran from, with its backslash.
  std::wstring SetupWorkFolder() const {
    const std::vector<std::wstring> lines = test::RecordedLines(record_);
    if (lines.size() < 3) return std::wstring();
    return lines[2].substr(0, lines[2].find_last_of(L'\\') + 1);
  }

  std::vector<std::wstring> StubFolderContents() const { return test::ListFolder(folder_.path()); }

  // What the work folder left beside the stub in `folder` holds.
  static std::vector<std::wstring> LeftWorkFolderContents(const std::wstring& folder) {
    for (const std::wstring& name : test::ListFolder(folder)) {
      if (name != L"bootpack.exe") return test::ListFolder(folder + L"\\" + name);
    }
    ADD_FAILURE() << "no work folder left";
    return {};
  }

  test::ScopedUpdaterState updater_state_;
  ScopedTempFolder folder_;
  // The setup program's record lives outside the stub's folder.
  ScopedTempFolder record_folder_;
  const std::wstring record_ = record_folder_.Child(L"record.txt");
  test::ScopedEnvironmentVariable record_variable_{L"BOOTPACK_TEST_RECORD", record_};
  ClientStateKey stable_{HKEY_CURRENT_USER, kStableAppGuid};
};

// Suites of their own, so that none shares another's time limit: each runs
// the stub many times with other processes beside it, which a loaded
// machine slows down.
// What the stub's cleanup removes, and what it must leave.
using InstallerCleanupTest = InstallerTest;
// Another process racing the stub for its work folder.
using InstallerRaceTest = InstallerTest;

TEST_F(InstallerTest, SwitchesOfAnotherProgramEndTheRunBeforeAnythingHappens) {
  ClientStateKey& stable = stable_;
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

TEST_F(InstallerTest, MainRoadRunsSetupAndPassesItsExitCodeOn) {
  stable_.SetString(L"ap", L"x64-stable");
  test::ScopedEnvironmentVariable exit_code(L"BOOTPACK_TEST_EXIT_CODE", L"3");
  EXPECT_EQ(3u, RunStub(L"--do-not-care \"a b\"", L"main"));
  const std::wstring work = SetupWorkFolder();
  const std::wregex work_shape(LR"(.*\\CR_[0-9A-F]{5}\.tmp\\)");
  EXPECT_TRUE(std::regex_match(work, work_shape)) << testing::PrintToString(work);
  EXPECT_EQ(folder_.path() + L"\\", work.substr(0, folder_.path().size() + 1));
  EXPECT_EQ(L"\"" + work + L"setup.exe\" --install-archive=\"" + work +
                L"BROWSER.PACKED.7Z\" --do-not-care \"a b\"",
            SetupCommandLine());
  // Setup found the whole archive in place.
  const std::vector<std::wstring> lines = test::RecordedLines(record_);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(L"24", lines[3]);
  // Everything unpacked is gone.
  EXPECT_EQ(std::vector<std::wstring>{L"bootpack.exe"}, StubFolderContents());
  EXPECT_EQ(1u, stable_.GetDword(L"InstallerResult"));
  EXPECT_EQ(3u, stable_.GetDword(L"InstallerError"));
  EXPECT_EQ(0u, stable_.GetDword(L"InstallerExtraCode1"));
  EXPECT_EQ(L"x64-stable-full", stable_.GetString(L"ap"));
}

TEST_F(InstallerTest, ResultTheSetupRecordedStays) {
  stable_.SetDword(L"InstallerResult", 5);
  test::ScopedEnvironmentVariable exit_code(L"BOOTPACK_TEST_EXIT_CODE", L"3");
  EXPECT_EQ(3u, RunStub(L"", L"main"));
  EXPECT_EQ(5u, stable_.GetDword(L"InstallerResult"));
  EXPECT_EQ(std::nullopt, stable_.GetDword(L"InstallerError"));
}

TEST_F(InstallerTest, SuccessfulRunRecordsItsMarker) {
  stable_.SetString(L"ap", L"x64-stable-full");
  EXPECT_EQ(0u, RunStub(L"--system-level=1", L"main"));
  EXPECT_EQ(0x30000u, stable_.GetDword(L"InstallerExtraCode1"));
  EXPECT_EQ(std::nullopt, stable_.GetDword(L"InstallerResult"));
  EXPECT_EQ(L"x64-stable-full", stable_.GetString(L"ap"));
  // The switch with a value is no switch, but setup gets it.
  EXPECT_NE(std::wstring::npos, SetupCommandLine().find(L"\" --system-level=1"));
}

TEST_F(InstallerTest, PreviousVersionGoesToSetup) {
  EXPECT_EQ(0u, RunStub(L"--x", L"with_version"));
  const std::wstring work = SetupWorkFolder();
  EXPECT_EQ(L"\"" + work + L"setup.exe\" --install-archive=\"" + work +
                L"BROWSER.PACKED.7Z\" --previous-version=\"12.0.6099.71\" --x",
            SetupCommandLine());
}

TEST_F(InstallerTest, MachineInstallWritesUnderTheMachineKey) {
  ClientStateKey machine(HKEY_LOCAL_MACHINE, kBetaAppGuid);
  machine.SetString(L"ap", L"beta");
  test::ScopedEnvironmentVariable exit_code(L"BOOTPACK_TEST_EXIT_CODE", L"9");
  EXPECT_EQ(9u, RunStub(L"--orvane-beta --SYSTEM-LEVEL", L"main"));
  EXPECT_EQ(L"beta-full", machine.GetString(L"ap"));
  EXPECT_EQ(9u, machine.GetDword(L"InstallerError"));
  EXPECT_TRUE(stable_.IsEmpty());
  EXPECT_TRUE(ClientStateKey(HKEY_CURRENT_USER, kBetaAppGuid).IsEmpty());
}

TEST_F(InstallerTest, CleanupSettingZeroKeepsTheUnpackedFiles) {
  updater_state_.SetCleanupValue(L"0");
  EXPECT_EQ(0u, RunStub(L"", L"main"));
  EXPECT_EQ(2u, StubFolderContents().size());
  EXPECT_EQ((std::vector<std::wstring>{L"BROWSER.PACKED.7Z", L"setup.exe"}),
            LeftWorkFolderContents(folder_.path()));
}

TEST_F(InstallerTest, OwnArgumentsFollowTheStubsFirstArgument) {
  const std::wstring stub = PlaceStub(L"main", folder_.path());
  struct Case {
    const char* label;
    std::wstring command_line;
    std::wstring appended;
  } cases[] = {
      {"glued to the closing quote", L"\"" + stub + L"\"--x", L" --x"},
      {"quote never closed", L"\"" + stub + L" --x", L""},
      {"too long for the command", L"\"" + stub + L"\" " + std::wstring(900, L'x'), L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::DeleteFileW(record_.c_str());
    EXPECT_EQ(0u, test::RunProgram(stub, c.command_line));
    const std::wstring work = SetupWorkFolder();
    ASSERT_FALSE(work.empty());
    EXPECT_EQ(L"\"" + work + L"setup.exe\" --install-archive=\"" + work + L"BROWSER.PACKED.7Z\"" +
                  c.appended,
              SetupCommandLine());
  }
}

TEST_F(InstallerTest, PayloadFailuresEndWithTheirOwnCodes) {
  struct Case {
    const wchar_t* variant;
    InstallerExitCode code;
  } cases[] = {
      {L"no_archive", kArchiveResourceMissing},
      {L"third_name", kArchiveResourceMissing},
      {L"integer_id", kArchiveResourceMissing},
      {L"archive_only", kSetupResourceMissing},
      {L"damaged", kSetupExpandFailed},
      {L"not_a_program", kSetupLaunchFailed},
      // Names that would lead the archive out of the work folder.
      {L"escaping_backslash", kArchiveResourceMissing},
      {L"escaping_slash", kArchiveResourceMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.variant)));
    ScopedTempFolder folder;
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, stable_.subkey().c_str(), KEY_WOW64_32KEY, 0);
    stable_.SetString(L"ap", L"");
    const std::wstring stub = PlaceStub(c.variant, folder.path());
    EXPECT_EQ(static_cast<uint32_t>(c.code), test::RunProgram(stub, L"\"" + stub + L"\""));
    // Whatever was written, the archive included, is removed.
    EXPECT_EQ(std::vector<std::wstring>{L"bootpack.exe"}, test::ListFolder(folder.path()));
    EXPECT_EQ(1u, stable_.GetDword(L"InstallerResult"));
    EXPECT_EQ(static_cast<uint32_t>(c.code), stable_.GetDword(L"InstallerError"));
    if (c.code == kSetupLaunchFailed) {
      EXPECT_NE(0u, stable_.GetDword(L"InstallerExtraCode1"));
    }
  }
}

TEST_F(InstallerTest, DamagedSetupCabinetLeavesNoSetupProgram) {
  updater_state_.SetCleanupValue(L"0");
  EXPECT_EQ(static_cast<uint32_t>(kSetupExpandFailed), RunStub(L"", L"damaged"));
  EXPECT_EQ(2u, StubFolderContents().size());
  EXPECT_EQ(std::vector<std::wstring>{L"BROWSER.PACKED.7Z"},
            LeftWorkFolderContents(folder_.path()));
  EXPECT_FALSE(test::PathExists(record_));
}

TEST_F(InstallerTest, LargeArchiveIsWrittenWhole) {
  updater_state_.SetCleanupValue(L"0");
  EXPECT_EQ(0u, RunStub(L"", L"large_archive"));
  const std::wstring work = SetupWorkFolder();
  const std::optional<std::string> archive = test::ReadFileBytes(work + L"BROWSER.PACKED.7Z");
  ASSERT_TRUE(archive.has_value());
  ASSERT_EQ(256u * 36865u, archive->size());
  for (size_t i = 0; i < archive->size(); i += 4099) {
    ASSERT_EQ(static_cast<char>(i & 0xFF), (*archive)[i]) << i;
  }
}

// "CR_" and the folder's eleven units must fit in 260 beside the stub.
TEST_F(InstallerTest, InstallerDirectoryTooLongEndsBeforeAnyFolder) {
  stable_.SetString(L"ap", L"x64-stable");
  const std::wstring parent = folder_.path() + L"\\";
  const std::wstring directory = parent + std::wstring(247 - parent.size() - 1, L'd');
  ASSERT_EQ(246u, directory.size());
  ASSERT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr));
  const std::wstring stub = PlaceStub(L"main", directory);
  EXPECT_EQ(static_cast<uint32_t>(kPathTooLong), test::RunProgram(stub, L"\"" + stub + L"\""));
  EXPECT_EQ(std::vector<std::wstring>{L"bootpack.exe"}, test::ListFolder(directory));
  EXPECT_FALSE(test::PathExists(record_));
  // Nothing was touched in the registry either.
  EXPECT_EQ(L"x64-stable", stable_.GetString(L"ap"));
  EXPECT_EQ(std::nullopt, stable_.GetDword(L"InstallerResult"));
}

class PatchInstallerTest : public InstallerTest {
 protected:
  // The installed setup program: the stand-in, in a folder named by the
  // previous version.
  std::wstring InstallPreviousSetup() {
    const std::wstring version_folder = installed_.Child(L"12.0.6099.71");
    ::CreateDirectoryW(version_folder.c_str(), nullptr);
    const std::wstring setup = version_folder + L"\\setup.exe";
    EXPECT_TRUE(
        ::CopyFileW(test::BuildOutputPath(L"stand_in_setup.exe").c_str(), setup.c_str(), FALSE));
    return setup;
  }

  // Expects the installed setup `previous` told to write the new one from
  // the patch, then the new one started, both by the entries of `work`,
  // with `tail` after each command line.
  void ExpectPatchedThenStarted(const std::wstring& previous, const std::wstring& work,
                                const std::wstring& tail) const {
    EXPECT_EQ(L"\"" + previous + L"\" --update-setup-exe=\"" + work +
                  L"SETUP.PATCH\" --new-setup-exe=\"" + work + L"setup.exe\"" + tail,
              test::RecordedCommandLine(record_ + L".patch"));
    EXPECT_EQ(L"\"" + work + L"setup.exe\" --install-archive=\"" + work +
                  L"BROWSER.PACKED.7Z\" --previous-version=\"12.0.6099.71\"" + tail,
              SetupCommandLine());
  }

  ScopedTempFolder installed_;
};

TEST_F(PatchInstallerTest, InstalledSetupWritesTheNewOneFromThePatch) {
  const std::wstring previous = InstallPreviousSetup();
  stable_.SetString(L"UninstallString", L"\"" + previous + L"\"");
  test::ScopedEnvironmentVariable exit_code(L"BOOTPACK_TEST_EXIT_CODE", L"3");
  EXPECT_EQ(3u, RunStub(L"--x", L"patch"));
  const std::wstring work = SetupWorkFolder();
  ASSERT_FALSE(work.empty());
  ExpectPatchedThenStarted(previous, work, L" --x");
  EXPECT_EQ(std::vector<std::wstring>{L"bootpack.exe"}, StubFolderContents());
}

// Started through a link above its folder, the stub names the patch, the
// new setup program and the archive to the programs it starts by the held
// folder's own name, which a link pointed elsewhere later cannot lead away.
TEST_F(PatchInstallerTest, EveryPathOnTheCommandLinesIsTheHeldFolders) {
  const std::wstring previous = InstallPreviousSetup();
  stable_.SetString(L"UninstallString", L"\"" + previous + L"\"");
  const std::wstring real = folder_.Child(L"real");
  ASSERT_TRUE(::CreateDirectoryW(real.c_str(), nullptr));
  ASSERT_TRUE(test::MakeHostLink(folder_.path(), L"real", L"link"));
  const std::wstring stub = PlaceStub(L"patch", real);
  test::ScopedEnvironmentVariable exit_code(L"BOOTPACK_TEST_EXIT_CODE", L"3");
  const std::wstring through_link = folder_.Child(L"link\\bootpack.exe");
  EXPECT_EQ(3u, test::RunProgram(through_link, L"\"" + through_link + L"\""));
  const std::wstring work = SetupWorkFolder();
  ASSERT_TRUE(work.starts_with(real + L"\\")) << testing::PrintToString(work);
  ExpectPatchedThenStarted(previous, work, L"");
  EXPECT_TRUE(test::RemoveHostLink(folder_.path(), L"link"));
}

TEST_F(PatchInstallerTest, InstalledSetupThatCannotBeFoundOrStarted) {
  const std::wstring previous = InstallPreviousSetup();
  struct Case {
    const char* label;
    std::optional<std::wstring> uninstall_string;
    uint32_t first_code;
    uint32_t last_code;
  } cases[] = {
      {"no uninstall string", std::nullopt, kUninstallStringUnreadable, kUninstallStringUnreadable},
      {"another version", L"C:\\Program Files\\Orvane\\11.0.1.2\\setup.exe", kPreviousSetupMismatch,
       kPreviousSetupMismatch},
      {"quoted path and arguments", L"\"" + previous + L"\" --uninstall", kPatchSetupNotFound,
       kPatchSetupLaunchFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempFolder folder;
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, stable_.subkey().c_str(), KEY_WOW64_32KEY, 0);
    stable_.SetString(L"ap", L"");
    if (c.uninstall_string) stable_.SetString(L"UninstallString", *c.uninstall_string);
    const std::wstring stub = PlaceStub(L"patch", folder.path());
    const std::optional<uint32_t> code = test::RunProgram(stub, L"\"" + stub + L"\"");
    ASSERT_TRUE(code.has_value());
    EXPECT_GE(*code, c.first_code);
    EXPECT_LE(*code, c.last_code);
    EXPECT_EQ(code, stable_.GetDword(L"InstallerError"));
    EXPECT_EQ(std::vector<std::wstring>{L"bootpack.exe"}, test::ListFolder(folder.path()));
    EXPECT_FALSE(test::PathExists(record_));
  }
}

// What setup leaves open or read-only is still removed; what it leaves in
// the work folder keeps the folder, but never changes the exit code.
TEST_F(InstallerCleanupTest, RemovalAfterSetup) {
  stable_.SetString(L"ap", L"");
  struct Case {
    const wchar_t* action;
    uint32_t lowest_extra_code;
    uint32_t highest_extra_code;
    bool folder_left;
  } cases[] = {
      {L"readonly-archive", 0x30000, 0x30000, false},
      {L"hold-archive", 0x30001, 0x30062, false},
      {L"leave-file", 0x30063, 0x30063, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.action)));
    ScopedTempFolder folder;
    test::ScopedEnvironmentVariable action(L"BOOTPACK_TEST_ACTION", c.action);
    const std::wstring stub = PlaceStub(L"main", folder.path());
    EXPECT_EQ(0u, test::RunProgram(stub, L"\"" + stub + L"\""));
    const std::optional<uint32_t> extra_code = stable_.GetDword(L"InstallerExtraCode1");
    ASSERT_TRUE(extra_code.has_value());
    EXPECT_GE(*extra_code, c.lowest_extra_code);
    EXPECT_LE(*extra_code, c.highest_extra_code);
    EXPECT_EQ(c.folder_left ? 2u : 1u, test::ListFolder(folder.path()).size());
    if (c.folder_left) {
      EXPECT_EQ(std::vector<std::wstring>{L"left.txt"}, LeftWorkFolderContents(folder.path()));
    }
  }
}

// While setup runs, another process moves the work folder away and puts a
// link to a folder outside in its place. The held folder refuses the move;
// where the host's rename forces it anyway (under Wine), cleanup checks
// every name against the folder as made and deletes nothing the link leads
// to.
TEST_F(InstallerCleanupTest, WorkFolderSwappedForALinkLeadsCleanupNowhere) {
  stable_.SetString(L"ap", L"");
  const std::wstring outside = folder_.Child(L"outside");
  ASSERT_TRUE(::CreateDirectoryW(outside.c_str(), nullptr));
  ASSERT_TRUE(test::WriteFileBytes(outside + L"\\setup.exe", "outside setup"));
  ASSERT_TRUE(test::WriteFileBytes(outside + L"\\BROWSER.PACKED.7Z", "outside archive"));
  test::ScopedEnvironmentVariable action(L"BOOTPACK_TEST_ACTION", L"swap-work-folder");
  test::ScopedEnvironmentVariable outside_variable(L"BOOTPACK_TEST_OUTSIDE", outside);

  EXPECT_EQ(0u, RunStub(L"", L"main"));
  const std::vector<std::wstring> swap = test::RecordedLines(record_ + L".swap");
  ASSERT_FALSE(swap.empty());
  EXPECT_EQ(0u, swap[0].rfind(L"rename: refused", 0)) << testing::PrintToString(swap);
  const bool linked = std::find(swap.begin(), swap.end(), L"link: done") != swap.end();
  EXPECT_EQ(std::string("outside setup"),
            test::ReadFileBytes(outside + L"\\setup.exe").value_or("deleted"));
  EXPECT_EQ(std::string("outside archive"),
            test::ReadFileBytes(outside + L"\\BROWSER.PACKED.7Z").value_or("deleted"));
  if (linked) {
    std::wstring work = SetupWorkFolder();
    ASSERT_FALSE(work.empty());
    work.pop_back();
    EXPECT_TRUE(test::RemoveHostLink(folder_.path(), work.substr(work.find_last_of(L'\\') + 1)));
  }
}

// The stub started through a link above its folder (on Windows a junction
// the user owns, such as a Downloads folder moved behind one; here a host
// link), which another process points at a folder of its own right after
// the work folder is held. There it has made a folder under the work
// folder's name with a program of its own as setup.exe (one that exits with
// 42), and it replaces any other setup.exe that appears there. The stub
// writes and reads its payloads through the folder it holds and starts setup
// by that folder's own name: nothing lands in the other folder, and the
// program that runs is the one the stub wrote.
TEST_F(InstallerCleanupTest, LinkAboveTheWorkFolderPointedElsewhereAfterTheHoldLeadsNothingThere) {
  const std::wstring real = folder_.Child(L"real");
  const std::wstring other = folder_.Child(L"other");
  ASSERT_TRUE(::CreateDirectoryW(real.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(other.c_str(), nullptr));
  ASSERT_TRUE(test::MakeHostLink(folder_.path(), L"real", L"link"));
  // The run is this process's, with the payloads of a stub image loaded as
  // data, so that the racer can be cued at the moment after the hold.
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&::FreeLibrary)> module(
      ::LoadLibraryExW(test::BuildOutputPath(L"stub_main.exe").c_str(), nullptr,
                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE),
      &::FreeLibrary);
  ASSERT_NE(nullptr, module);
  const std::wstring installer_directory = folder_.Child(L"link\\");
  const std::wstring command_line = L"\"" + installer_directory + L"bootpack.exe\"";
  InstallerConfig config;
  ASSERT_TRUE(config.ParseCommandLine(command_line.c_str()));
  test::ScopedEnvironmentVariable exit_code(L"BOOTPACK_TEST_EXIT_CODE", L"3");
  test::CuedRacer racer(L"\"" + folder_.path() + L"\" --redirect-on-cue link other");
  ASSERT_TRUE(racer.IsStarted());
  const WorkFolderHooks hooks = racer.Hooks();

  const ExitOutcome outcome =
      InstallFromDirectory(config, module.get(), installer_directory.c_str(), &hooks);
  const std::optional<uint32_t> raced = racer.Finish();
  ASSERT_EQ(1u, racer.named_paths().size());
  EXPECT_TRUE(racer.acted());
  EXPECT_EQ(0u, raced) << "5: the link was not pointed elsewhere; 2: a setup.exe appeared there";
  const std::wstring name =
      racer.named_paths()[0].substr(racer.named_paths()[0].find_last_of(L'\\') + 1);

  EXPECT_EQ(std::vector<std::wstring>{L"setup.exe"}, test::ListFolder(other + L"\\" + name))
      << "written into the other folder";
  EXPECT_EQ(3u, outcome.exit_code) << "42: the other folder's program ran";
  const std::vector<std::wstring> lines = test::RecordedLines(record_);
  ASSERT_GE(lines.size(), 3u) << "setup did not run";
  // Setup is started, and told of the archive, by the held folder's name.
  const std::wstring work = real + L"\\" + name + L"\\";
  EXPECT_EQ(L"\"" + work + L"setup.exe\" --install-archive=\"" + work + L"BROWSER.PACKED.7Z\"",
            lines[0])
      << "the archive named through the link";
  EXPECT_EQ(work + L"setup.exe", lines[2]) << "not the held folder's setup";
  // Cleanup went through the hold too.
  EXPECT_EQ(std::vector<std::wstring>(), test::ListFolder(real));
  EXPECT_TRUE(test::RemoveHostLink(folder_.path(), L"link"));
}

// The race test's second process (test/work_folder_racer.cc), started
// before a stub run and stopped after it.
class WorkFolderRacer {
 public:
  explicit WorkFolderRacer(const std::wstring& directory)
      : stop_(directory + L".stop"), ready_(stop_ + L".ready") {
    process_ =
        base::test::StartChildProcess(L"\"" + test::BuildOutputPath(L"work_folder_racer.exe") +
                                      L"\" \"" + directory + L"\" \"" + stop_ + L"\"");
    base::test::WaitWhileChildRuns(process_, [&] { return test::PathExists(ready_); });
  }
  WorkFolderRacer(const WorkFolderRacer&) = delete;
  WorkFolderRacer& operator=(const WorkFolderRacer&) = delete;
  ~WorkFolderRacer() {
    if (process_.IsValid()) base::test::TerminateChildProcess(process_, 0);
    ::DeleteFileW(stop_.c_str());
  }

  // The racer watches.
  bool IsReady() const { return test::PathExists(ready_); }

  // Stops the racer: 0 it saw no work folder, 1 every rename failed, 2 one
  // succeeded; none when it did not end.
  std::optional<uint32_t> Stop() {
    test::WriteFileBytes(stop_, "stop");
    return base::test::WaitForChildExitWhileRunning(process_);
  }

 private:
  const std::wstring stop_;
  const std::wstring ready_;
  base::OwnedProcess process_;
};

// Another process renames each new work folder away the moment it appears
// and makes a folder of its own under the same name (on Windows, anyone
// who may delete in the stub's folder, such as a Downloads folder, can).
// The stub makes and opens its folder in one step: nothing is written into
// or started from the racer's folder, and the stub's own run goes on.
TEST_F(InstallerRaceTest, WorkFolderCannotBeTakenOverBeforeItIsHeld) {
  constexpr int kRounds = 12;
  // What the stub unpacked stays, so that a folder it wrote into shows it.
  updater_state_.SetCleanupValue(L"0");
  int renames = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ScopedTempFolder folder;
    const std::wstring stub = PlaceStub(L"main", folder.path());
    ::DeleteFileW(record_.c_str());
    WorkFolderRacer racer(folder.path());
    ASSERT_TRUE(racer.IsReady());
    const std::optional<uint32_t> code = test::RunProgram(stub, L"\"" + stub + L"\"");
    const std::optional<uint32_t> raced = racer.Stop();
    ASSERT_TRUE(raced.has_value());
    EXPECT_NE(0u, *raced) << "the racer saw no work folder";
    if (*raced == 2) ++renames;
    ASSERT_TRUE(code.has_value());
    const std::wstring setup_folder = SetupWorkFolder();
    if (*code == 0) {
      EXPECT_EQ(folder.path() + L"\\", setup_folder.substr(0, folder.path().size() + 1));
    }
    for (const std::wstring& name : test::ListFolder(folder.path())) {
      if (!name.ends_with(L".stolen")) continue;
      const std::wstring planted = folder.Child(name.substr(0, name.size() - 7));
      EXPECT_EQ(std::vector<std::wstring>(), test::ListFolder(planted))
          << "written into the racer's folder";
      EXPECT_NE(planted + L"\\", setup_folder) << "setup started from the racer's folder";
    }
  }
  std::printf("work folders renamed away: %d of %d\n", renames, kRounds);
}

}  // namespace
}  // namespace bootpack
