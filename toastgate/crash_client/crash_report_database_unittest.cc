/*
 * Checks that opening a database creates its nested folder and that the upload choice is written
 * as the exact settings text. It also checks that the choice reads back, including through a
 * second opening. A path taken by a file, or an empty path, must give no database.
 */
#include "toastgate/crash_client/crash_report_database.h"

#include <memory>
#include <string>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "gtest/gtest.h"

namespace crash_client {
namespace {

TEST(CrashReportDatabaseTest, CreatesTheFolderAndKeepsTheUploadChoice) {
  base::test::TestFolder folder;
  // A nested path with a blank checks that missing parent folders are created too.
  const base::FsPath path = folder.Child(L"User Data\\Crashpad");
  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(path);
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(base::DirectoryExists(path));
  bool enabled = true;
  // Nothing recorded yet.
  EXPECT_FALSE(database->GetUploadsEnabled(&enabled));

  ASSERT_TRUE(database->SetUploadsEnabled(true));
  EXPECT_EQ(base::test::ReadFileToString(path.Append(CrashReportDatabase::kSettingsFileName)),
            "uploads_enabled=1\n");
  ASSERT_TRUE(database->GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);

  ASSERT_TRUE(database->SetUploadsEnabled(false));
  // A second opening sees the choice.
  std::unique_ptr<CrashReportDatabase> again = CrashReportDatabase::Initialize(path);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  EXPECT_EQ(base::test::ReadFileToString(path.Append(CrashReportDatabase::kSettingsFileName)),
            "uploads_enabled=0\n");
}

TEST(CrashReportDatabaseTest, AFolderThatCannotBeMadeGivesNoDatabase) {
  base::test::TestFolder folder;
  const base::FsPath blocker = folder.Child(L"file");
  base::File file(blocker, base::File::kFileCreateNew | base::File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  file.Close();
  // A file standing where the folder should be makes folder creation fail.
  EXPECT_EQ(CrashReportDatabase::Initialize(blocker), nullptr);
  EXPECT_EQ(CrashReportDatabase::Initialize(base::FsPath()), nullptr);
}

}  // namespace
}  // namespace crash_client
