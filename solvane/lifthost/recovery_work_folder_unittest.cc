// The recovery's work folder and held program, checked directly: what the
// folder's access list asks for (Wine stores no access lists), and what
// holding the folder and the program keeps others from doing.

#include "solvane/lifthost/recovery_work_folder.h"

#include <sddl.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/owned_temp_directory.h"
#include "crypto/streaming_hash.h"
#include "gtest/gtest.h"

namespace lifthost {
namespace {

std::vector<uint8_t> Sha256(const std::string& bytes) {
  const std::unique_ptr<crypto::StreamingHash> hash =
      crypto::StreamingHash::Create(crypto::StreamingHash::kSha256);
  hash->Update(bytes.data(), bytes.size());
  std::vector<uint8_t> digest(hash->GetHashLength());
  hash->Finish(digest.data(), digest.size());
  return digest;
}

void WriteFile(const base::FsPath& path, const std::string& bytes) {
  base::File file(path, base::File::kFileCreateAlways | base::File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(file.WriteAtCurrentPos(bytes.data(), static_cast<int32_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
}

class RecoveryWorkFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    base::FsPath temp;
    ASSERT_TRUE(base::GetTempDir(&temp));
    ASSERT_TRUE(scratch_.CreateUniqueTempDirUnderPath(temp));
  }

  base::OwnedTempDirectory scratch_;
};

// Full access for the system and the Administrators, inherited by files and
// folders, nothing from the parent and nobody else.
TEST_F(RecoveryWorkFolderTest, SecurityAdmitsOnlySystemAndAdministrators) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      kWorkFolderSecurity, SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 2u);
  bool system = false;
  bool administrators = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    system = system || ::IsWellKnownSid(sid, WinLocalSystemSid);
    administrators = administrators || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
  }
  EXPECT_TRUE(system);
  EXPECT_TRUE(administrators);
  ::LocalFree(descriptor);
}

// A new folder, held: it can be neither renamed nor removed until its
// handle closes.
TEST_F(RecoveryWorkFolderTest, HeldFolderCannotBeMovedOrRemoved) {
  base::FsPath folder;
  base::OwnedHandle held;
  ASSERT_EQ(CreateHeldWorkFolder(scratch_.path(), &folder, &held), S_OK);
  ASSERT_TRUE(held.IsValid());
  EXPECT_EQ(folder.DirName(), scratch_.path());
  EXPECT_EQ(folder.BaseName().value().rfind(
                L"scoped_dir" + std::to_wstring(::GetCurrentProcessId()) + L"_", 0),
            0u);
  EXPECT_TRUE(base::DirectoryExists(folder));
  const base::FsPath elsewhere = scratch_.path().Append(L"elsewhere");
  EXPECT_FALSE(::MoveFileW(folder.value().c_str(), elsewhere.value().c_str()));
  EXPECT_FALSE(::RemoveDirectoryW(folder.value().c_str()));
  EXPECT_TRUE(base::DirectoryExists(folder));

  held.Close();
  EXPECT_TRUE(::MoveFileW(folder.value().c_str(), elsewhere.value().c_str()));
}

// The cleanup deletes the held folder with everything in it through its
// handle, also where the folder's path is past MAX_PATH, unless released;
// the handle is closed either way.
TEST_F(RecoveryWorkFolderTest, CleanupDeletesTheHeldFolderUnlessReleased) {
  struct Case {
    const char* name;
    // The parent's path length; 0 for the scratch folder itself.
    size_t parent_units;
    bool release;
  };
  const Case kCases[] = {
      {"deleted", 0, false},
      {"released", 0, true},
      {"past MAX_PATH", 250, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FsPath parent = scratch_.path();
    if (c.parent_units != 0) {
      ASSERT_LT(parent.value().size() + 2, c.parent_units);
      parent = parent.Append(std::wstring(c.parent_units - parent.value().size() - 1, L'p'));
      ASSERT_TRUE(base::CreateDirectory(parent));
    }
    base::FsPath folder;
    base::OwnedHandle held;
    ASSERT_EQ(CreateHeldWorkFolder(parent, &folder, &held), S_OK);
    const std::wstring extended = L"\\\\?\\" + folder.value();
    ASSERT_TRUE(::CreateDirectoryW((extended + L"\\data").c_str(), nullptr));
    WriteFile(base::FsPath(extended + L"\\data\\notes.txt"), "notes");
    WriteFile(base::FsPath(extended + L"\\read_only.txt"), "kept read-only");
    ASSERT_TRUE(::SetFileAttributesW((extended + L"\\read_only.txt").c_str(),
                                     FILE_ATTRIBUTE_READONLY));
    {
      WorkFolderCleanup cleanup(&held);
      if (c.release) cleanup.Release();
    }
    EXPECT_FALSE(held.IsValid());
    EXPECT_EQ(base::PathExists(base::FsPath(extended)), c.release);
  }
}

// The launch names the program by its path, which must still lead to the
// held folder: another folder or a file there, or nothing, is told apart.
TEST_F(RecoveryWorkFolderTest, FolderIsCheckedAtItsPath) {
  base::FsPath folder;
  base::OwnedHandle held;
  ASSERT_EQ(CreateHeldWorkFolder(scratch_.path(), &folder, &held), S_OK);
  WorkFolderCleanup cleanup(&held);
  EXPECT_EQ(CheckFolderAtPath(folder, held.get()), S_OK);

  const base::FsPath other = scratch_.path().Append(L"other").Append(folder.BaseName().value());
  ASSERT_TRUE(base::CreateDirectory(other));
  const base::FsPath file = scratch_.path().Append(L"file.txt");
  WriteFile(file, "a file");
  EXPECT_EQ(CheckFolderAtPath(other, held.get()), HRESULT_FROM_WIN32(ERROR_DIRECTORY));
  EXPECT_EQ(CheckFolderAtPath(file, held.get()), HRESULT_FROM_WIN32(ERROR_DIRECTORY));
  EXPECT_EQ(CheckFolderAtPath(scratch_.path().Append(L"missing"), held.get()),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// The program is held only when its bytes are those unpacked; held, it can
// be neither written, renamed nor deleted.
TEST_F(RecoveryWorkFolderTest, ProgramIsHeldOnlyWithTheUnpackedBytes) {
  constexpr HRESULT kMismatch = static_cast<HRESULT>(0x80092009);
  const base::FsPath program = scratch_.path().Append(L"program.exe");
  const base::FsPath moved = scratch_.path().Append(L"moved.exe");
  WriteFile(program, "the unpacked program");
  const std::vector<uint8_t> digest = Sha256("the unpacked program");

  base::File held;
  EXPECT_EQ(HoldUnpackedProgram(program, Sha256("another program"), kMismatch, &held), kMismatch);
  EXPECT_FALSE(held.IsValid());
  EXPECT_EQ(HoldUnpackedProgram(program, {}, kMismatch, &held), kMismatch);
  EXPECT_EQ(HoldUnpackedProgram(scratch_.path().Append(L"missing.exe"), digest, kMismatch, &held),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  ASSERT_EQ(HoldUnpackedProgram(program, digest, kMismatch, &held), S_OK);
  ASSERT_TRUE(held.IsValid());
  EXPECT_FALSE(base::File(program, base::File::kFileOpenExisting | base::File::kFileWrite |
                                       base::File::kFileShareDelete)
                   .IsValid());
  EXPECT_FALSE(::MoveFileW(program.value().c_str(), moved.value().c_str()));
  EXPECT_FALSE(::DeleteFileW(program.value().c_str()));
  // Reading, as a process start does, stays possible.
  EXPECT_TRUE(base::File(program, base::File::kFileOpenExisting | base::File::kFileRead |
                                      base::File::kFileShareDelete)
                  .IsValid());

  held.Close();
  EXPECT_TRUE(::MoveFileW(program.value().c_str(), moved.value().c_str()));
}

}  // namespace
}  // namespace lifthost
