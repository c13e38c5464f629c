#include "bootpack/work_folder.h"

#include <sddl.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bootpack/bounded_text.h"
#include "bootpack/scoped_handle.h"
#include "bootpack/test/bootpack_test_util.h"
#include "gtest/gtest.h"

namespace bootpack {
namespace {

using test::ScopedTempFolder;

// The owner our token gives new objects, as SID text.
std::wstring TokenOwnerSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buffer[512];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenOwner, buffer, sizeof(buffer), &size));
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner, &text));
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

// A descriptor's access list as the system writes it out.
std::wstring DaclText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring result = text ? text : L"";
  ::LocalFree(text);
  return result;
}

// Wine stores no file access lists, so the test checks the descriptor the
// stub asks for: the intended list with our token's owner.
TEST(WorkFolderTest, DescriptorLimitsAccessToAdministratorsSystemCreatorAndOwner) {
  ScopedTempFolder folder;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(BuildWorkDirSecurityDescriptor((folder.path() + L"\\").c_str(), &descriptor));
  ASSERT_NE(nullptr, descriptor);
  const std::wstring expected_text =
      L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)(A;OIIOCI;GA;;;CO)"
      L"(A;;FA;;;" +
      TokenOwnerSid() + L")";
  PSECURITY_DESCRIPTOR expected = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      expected_text.c_str(), SDDL_REVISION_1, &expected, nullptr));
  EXPECT_EQ(DaclText(expected), DaclText(descriptor));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  ASSERT_NE(nullptr, dacl);
  EXPECT_EQ(6u, dacl->AceCount);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  EXPECT_TRUE(control & SE_DACL_AUTO_INHERITED);
  ::LocalFree(expected);
  ::LocalFree(descriptor);
}

// The access list the work folder should get, as the system writes it out.
std::wstring IntendedDaclText() {
  const std::wstring text =
      L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)(A;OIIOCI;GA;;;CO)"
      L"(A;;FA;;;" +
      TokenOwnerSid() + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  const std::wstring result = DaclText(descriptor);
  ::LocalFree(descriptor);
  return result;
}

// A drive letter that names no drive; 0 when every one is taken.
wchar_t MissingDrive() {
  for (wchar_t letter = L'Q'; letter <= L'Y'; ++letter) {
    const wchar_t root[] = {letter, L':', L'\\', 0};
    if (::GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) return letter;
  }
  return 0;
}

// A volume that cannot be asked (Wine answers so for some drives it maps to
// host folders) is not a volume without access lists: the list is passed.
TEST(WorkFolderTest, VolumeThatCannotBeAskedStillGetsTheDescriptor) {
  const wchar_t drive = MissingDrive();
  ASSERT_NE(0, drive);
  const std::wstring root = std::wstring(1, drive) + L":\\";
  DWORD flags = 0;
  ASSERT_FALSE(
      ::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(BuildWorkDirSecurityDescriptor((root + L"Downloads\\").c_str(), &descriptor));
  ASSERT_NE(nullptr, descriptor);
  EXPECT_EQ(IntendedDaclText(), DaclText(descriptor));
  ::LocalFree(descriptor);
}

TEST(WorkFolderTest, MakesARandomlyNamedFolderBesideTheStub) {
  ScopedTempFolder folder;
  const std::wstring directory = folder.path() + L"\\";
  wchar_t first[kMaxPathUnits];
  wchar_t second[kMaxPathUnits];
  ExitOutcome outcome;
  HeldFolder first_held;
  HeldFolder second_held;
  ASSERT_TRUE(MakeWorkDirectory(directory.c_str(), first, &first_held, &outcome));
  EXPECT_TRUE(outcome.succeeded());
  ASSERT_TRUE(MakeWorkDirectory(directory.c_str(), second, &second_held, &outcome));
  const std::wregex shape(
      std::regex_replace(directory, std::wregex(LR"([\\.^$|()\[\]{}*+?])"), LR"(\$&)") +
      LR"(CR_[0-9A-F]{5}\.tmp\\)");
  EXPECT_TRUE(std::regex_match(std::wstring(first), shape)) << testing::PrintToString(first);
  EXPECT_TRUE(std::regex_match(std::wstring(second), shape)) << testing::PrintToString(second);
  EXPECT_NE(std::wstring(first), std::wstring(second));
  EXPECT_TRUE(::GetFileAttributesW(first) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(2u, test::ListFolder(folder.path()).size());
}

// The work folder is held from its creation: while held, no other open
// may rename or remove it; once let go, it may.
TEST(WorkFolderTest, HeldWorkFolderCannotBeMovedOrRemoved) {
  ScopedTempFolder folder;
  wchar_t work[kMaxPathUnits];
  HeldFolder held;
  ExitOutcome outcome;
  ASSERT_TRUE(MakeWorkDirectory((folder.path() + L"\\").c_str(), work, &held, &outcome));
  ASSERT_TRUE(held.IsHeld());
  std::wstring path(work);
  path.pop_back();
  const std::wstring moved = folder.Child(L"moved");
  EXPECT_FALSE(::MoveFileW(path.c_str(), moved.c_str()));
  EXPECT_FALSE(::RemoveDirectoryW(path.c_str()));
  EXPECT_TRUE(test::PathExists(path));
  held.Release();
  EXPECT_TRUE(::MoveFileW(path.c_str(), moved.c_str()));
}

// The plain path handed to setup drops a dot or a space that ends a part,
// so a held folder below "real." would be named as the one below "real"
// beside it, which anyone who made "real" fills: such a name is refused.
// (Wine reports "real." without its dot, so only the space shows it here.)
TEST(WorkFolderTest, AnEntryIsNotNamedByAPathThatLeadsElsewhere) {
  ScopedTempFolder folder;
  const struct {
    const wchar_t* parent;
    bool named;
  } kCases[] = {{L"real", true}, {L"real ", false}};
  ASSERT_TRUE(::CreateDirectoryW(folder.Child(L"real").c_str(), nullptr));
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "\"" << std::string(c.parent, c.parent + wcslen(c.parent))
                                    << "\"");
    const std::wstring parent = L"\\\\?\\" + folder.Child(c.parent);
    ASSERT_TRUE(::CreateDirectoryW(parent.c_str(), nullptr) || c.named);
    HeldFolder held;
    ASSERT_TRUE(held.Create((parent + L"\\held").c_str(), nullptr));
    wchar_t path[kMaxPathUnits];
    const bool named = held.EntryFinalPath(L"setup.exe", path, kMaxPathUnits);
    EXPECT_EQ(named, c.named);
    if (named) {
      EXPECT_TRUE(std::wstring(path).ends_with(L"\\real\\held\\setup.exe"));
    } else {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
      EXPECT_EQ(path[0], L'\0');
    }
  }
}

// The system's own names of an entry of the held folder, in each form it
// may come in, and the plain forms handed to setup: the drive and UNC forms
// lose their prefix (the UNC one keeps a backslash before the server), any
// other form stays as it is, and a name whose plain form drops a part's
// ending dot or space is refused.
TEST(WorkFolderTest, FinalNamesBecomeTheirPlainFormsOrAreRefused) {
  const struct {
    const wchar_t* final_name;
    // Null when refused.
    const wchar_t* plain;
  } kCases[] = {
      {L"\\\\?\\C:\\Downloads\\CR_3F9A0.tmp\\setup.exe", L"C:\\Downloads\\CR_3F9A0.tmp\\setup.exe"},
      {L"\\\\?\\C:\\Downloads\\", L"C:\\Downloads\\"},
      {L"\\\\?\\C:\\", L"C:\\"},
      {L"\\\\?\\C:", L"\\\\?\\C:"},
      {L"\\\\?\\UNC\\server\\share\\CR_3F9A0.tmp\\setup.exe",
       L"\\\\server\\share\\CR_3F9A0.tmp\\setup.exe"},
      {L"\\\\?\\UNC\\server\\share\\", L"\\\\server\\share\\"},
      {L"\\\\?\\unc\\server\\share\\setup.exe", L"\\\\server\\share\\setup.exe"},
      {L"\\\\?\\uNc\\server\\share", L"\\\\server\\share"},
      // No share, or not even a server: the same nothing in either form.
      {L"\\\\?\\UNC\\server\\", L"\\\\server\\"},
      {L"\\\\?\\UNC\\server", L"\\\\server"},
      {L"\\\\?\\UNC\\", L"\\\\"},
      // Prefixes cut short, and forms with no plain one, stay as they are.
      {L"\\\\?\\UNC", L"\\\\?\\UNC"},
      {L"\\\\?\\UN", L"\\\\?\\UN"},
      {L"\\\\?\\", L"\\\\?\\"},
      {L"\\\\?", L"\\\\?"},
      {L"\\\\?\\Volume{5f3c2a10-0b1e-4c55-9a61-2d7e8f904b3c}\\CR_3F9A0.tmp\\setup.exe",
       L"\\\\?\\Volume{5f3c2a10-0b1e-4c55-9a61-2d7e8f904b3c}\\CR_3F9A0.tmp\\setup.exe"},
      {L"C:\\Downloads\\setup.exe", L"C:\\Downloads\\setup.exe"},
      {L"\\\\server\\share\\setup.exe", L"\\\\server\\share\\setup.exe"},
      {L"", L""},
      // "real." and "share " would be read as "real" and "share".
      {L"\\\\?\\C:\\real.\\setup.exe", nullptr},
      {L"\\\\?\\C:\\Downloads\\setup.exe ", nullptr},
      {L"\\\\?\\UNC\\server\\share \\setup.exe", nullptr},
      {L"\\\\?\\UNC\\server.\\share\\setup.exe", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.final_name)));
    wchar_t path[kFinalPathUnits];
    ASSERT_TRUE(BoundedStrCopy(path, kFinalPathUnits, c.final_name));
    EXPECT_EQ(internal::ToPlainForm(path), c.plain != nullptr);
    EXPECT_EQ(std::wstring(path), std::wstring(c.plain != nullptr ? c.plain : L""));
  }
}

// Another process renames the new work folder away the moment it exists
// under its name and makes a folder of its own there (on Windows, anyone who
// may delete in the stub's folder, such as a Downloads folder, can). The
// folder is made and held in one step: the rename is refused, and what is
// then written by the folder's path lands in the folder it holds.
TEST(WorkFolderTest, FolderIsHeldBeforeAnotherProcessCanTakeItsName) {
  ScopedTempFolder folder;
  test::CuedRacer racer(L"\"" + folder.path() + L"\" --on-cue");
  ASSERT_TRUE(racer.IsStarted());
  const WorkFolderHooks hooks = racer.Hooks();
  wchar_t work[kMaxPathUnits];
  HeldFolder held;
  ExitOutcome outcome;
  const bool made =
      MakeWorkDirectory((folder.path() + L"\\").c_str(), work, &held, &outcome, &hooks);
  ASSERT_TRUE(made);
  const std::wstring path = std::wstring(work).substr(0, BoundedStrLen(work, kMaxPathUnits) - 1);
  ASSERT_EQ(std::vector<std::wstring>{path}, racer.named_paths());
  EXPECT_TRUE(racer.acted());
  const std::optional<uint32_t> raced = racer.Finish();
  ASSERT_TRUE(raced.has_value()) << "the racer did not end";
  EXPECT_EQ(1u, *raced) << "0: the racer saw no work folder; 2: it renamed it away";

  // The name still leads to the held folder.
  ASSERT_TRUE(test::WriteFileBytes(path + L"\\setup.exe", "setup"));
  ScopedHandle entry;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            held.OpenEntry(L"setup.exe", FILE_READ_ATTRIBUTES, &entry));
  // A listing opens the folder without sharing the hold's delete access.
  entry.Close();
  held.Release();
  const std::vector<std::wstring> names = test::ListFolder(folder.path());
  EXPECT_EQ(std::vector<std::wstring>{path.substr(folder.path().size() + 1)}, names);
  for (const std::wstring& name : names) {
    if (!name.ends_with(L".stolen")) continue;
    EXPECT_EQ(std::vector<std::wstring>(),
              test::ListFolder(folder.Child(name.substr(0, name.size() - 7))))
        << "written into the racer's folder";
  }
}

// A folder is held only as made: a name taken by a link, a file or a folder
// already is never held, nor made anew; a missing parent makes nothing.
TEST(WorkFolderTest, HoldsOnlyAFolderItMade) {
  ScopedTempFolder folder;
  ASSERT_TRUE(::CreateDirectoryW(folder.Child(L"real").c_str(), nullptr));
  ASSERT_TRUE(test::WriteFileBytes(folder.Child(L"real\\inside.txt"), "inside"));
  ASSERT_TRUE(test::WriteFileBytes(folder.Child(L"file"), "file"));
  ASSERT_TRUE(test::MakeHostLink(folder.path(), L"real", L"link"));
  for (const wchar_t* name : {L"link", L"file", L"real", L"missing\\new"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    HeldFolder held;
    EXPECT_FALSE(held.Create(folder.Child(name).c_str(), nullptr));
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), ::GetLastError());
    EXPECT_FALSE(held.IsHeld());
    EXPECT_EQ(std::wstring(), held.name_as_held());
    EXPECT_EQ(std::wstring(), held.path());
  }
  EXPECT_EQ(std::string("file"), test::ReadFileBytes(folder.Child(L"file")).value_or(""));
  EXPECT_EQ((std::vector<std::wstring>{L"inside.txt"}), test::ListFolder(folder.Child(L"real")));
  HeldFolder held;
  EXPECT_TRUE(held.Create(folder.Child(L"made").c_str(), nullptr));
  EXPECT_EQ(folder.Child(L"made"), held.path());
  EXPECT_TRUE(std::wstring(held.name_as_held()).ends_with(L"\\made\\"))
      << testing::PrintToString(std::wstring(held.name_as_held()));
  held.Release();
  EXPECT_TRUE(test::RemoveHostLink(folder.path(), L"link"));
}

// "CR_" and the eleven units of the name need room within 260 units.
TEST(WorkFolderTest, InstallerDirectoryOf247UnitsLeavesNoRoom) {
  ScopedTempFolder folder;
  for (const size_t length : {246u, 247u}) {
    SCOPED_TRACE(length);
    // A folder whose path, with its trailing backslash, is `length` units.
    const std::wstring parent = folder.path() + L"\\";
    ASSERT_LT(parent.size() + 2, length);
    const std::wstring directory = parent + std::wstring(length - parent.size() - 1, L'd') + L"\\";
    ASSERT_EQ(length, directory.size());
    ASSERT_TRUE(::CreateDirectoryW(directory.c_str(), nullptr));
    wchar_t work[kMaxPathUnits];
    ExitOutcome outcome;
    HeldFolder held;
    const bool made = MakeWorkDirectory(directory.c_str(), work, &held, &outcome);
    held.Release();
    EXPECT_EQ(length == 246, made);
    EXPECT_EQ(length == 246 ? 0u : static_cast<uint32_t>(kPathTooLong), outcome.exit_code);
    EXPECT_EQ(length == 246 ? 1u : 0u, test::ListFolder(directory).size());
    if (made) {
      EXPECT_EQ(259u, std::wstring(work).size());
    }
    test::RemoveTree(directory);
  }
}

TEST(WorkFolderTest, UncreatableFolderGivesUpAfterTenNames) {
  ScopedTempFolder folder;
  const std::wstring missing = folder.path() + L"\\missing\\";
  wchar_t work[kMaxPathUnits];
  ExitOutcome outcome;
  HeldFolder held;
  EXPECT_FALSE(MakeWorkDirectory(missing.c_str(), work, &held, &outcome));
  EXPECT_FALSE(held.IsHeld());
  EXPECT_EQ(static_cast<uint32_t>(kWorkDirCreateFailed), outcome.exit_code);
  EXPECT_EQ(0u, outcome.extra_code);
}

}  // namespace
}  // namespace bootpack
