/*
 * Checks that an owner creates or adopts one folder, refuses a second, and deletes the folder with
 * it. Take must hand the folder over, and a failed Delete must leave the owner still owning.
 */
#include "base/files/owned_temp_directory.h"

#include <windows.h>

#include <string>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(OwnedTempDirectoryTest, UniqueFolderIsMadeUnderTheBaseAndDeletedWithTheOwner) {
  test::TestFolder folder;
  // Two missing levels, so the base itself must be created before the unique folder goes inside
  // it.
  const FsPath base = folder.Child(L"new\\base");
  FsPath made;
  {
    OwnedTempDirectory owner;
    EXPECT_FALSE(owner.IsValid());
    ASSERT_TRUE(owner.CreateUniqueTempDirUnderPath(base));
    made = owner.path();
    EXPECT_EQ(made.DirName(), base);
    const std::wstring start = L"scoped_dir" + std::to_wstring(::GetCurrentProcessId()) + L"_";
    EXPECT_EQ(made.BaseName().value().compare(0, start.size(), start), 0);
    // A file inside shows that the folder's contents go with it when the owner is destroyed.
    ASSERT_TRUE(
        File(made.Append(L"inside.txt"), File::kFileCreateNew | File::kFileWrite).IsValid());
    // One folder per owner.
    EXPECT_FALSE(owner.CreateUniqueTempDirUnderPath(base));
    EXPECT_EQ(owner.path(), made);
  }
  EXPECT_FALSE(PathExists(made));
  // Only the unique folder is deleted; the base that was created for it stays.
  EXPECT_TRUE(DirectoryExists(base));
}

TEST(OwnedTempDirectoryTest, SetTakesOrCreatesAFolderOnlyWhenEmpty) {
  test::TestFolder folder;
  OwnedTempDirectory owner;
  ASSERT_TRUE(owner.Set(folder.Child(L"first")));
  EXPECT_TRUE(DirectoryExists(folder.Child(L"first")));
  EXPECT_FALSE(owner.Set(folder.Child(L"second")));
  EXPECT_EQ(owner.path(), folder.Child(L"first"));
  EXPECT_FALSE(PathExists(folder.Child(L"second")));

  ASSERT_TRUE(File(folder.Child(L"file"), File::kFileCreateNew | File::kFileWrite).IsValid());
  OwnedTempDirectory blocked;
  // A path that is a file is neither an existing folder nor creatable as one, so Set fails and the
  // owner stays empty.
  EXPECT_FALSE(blocked.Set(folder.Child(L"file")));
  EXPECT_FALSE(blocked.IsValid());
}

TEST(OwnedTempDirectoryTest, TakeKeepsTheFolderAndDeleteFailureKeepsTheOwner) {
  test::TestFolder folder;
  const FsPath kept = folder.Child(L"kept");
  {
    OwnedTempDirectory owner;
    ASSERT_TRUE(owner.Set(kept));
    EXPECT_EQ(owner.Take(), kept);
    EXPECT_FALSE(owner.IsValid());
    EXPECT_FALSE(owner.Delete());
  }
  EXPECT_TRUE(DirectoryExists(kept));

  OwnedTempDirectory owner;
  ASSERT_TRUE(owner.Set(kept));
  File open(kept.Append(L"open.txt"), File::kFileCreateNew | File::kFileWrite);
  ASSERT_TRUE(open.IsValid());
  // The open file inside blocks the recursive delete, and the owner keeps its path until a later
  // Delete succeeds.
  EXPECT_FALSE(owner.Delete());
  EXPECT_EQ(owner.path(), kept);
  open.Close();
  EXPECT_TRUE(owner.Delete());
  EXPECT_FALSE(owner.IsValid());
  EXPECT_FALSE(PathExists(kept));
}

}  // namespace
}  // namespace base
