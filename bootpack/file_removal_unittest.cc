#include "bootpack/file_removal.h"

#include <windows.h>

#include <string>
#include <thread>

#include "bootpack/test/bootpack_test_util.h"
#include "gtest/gtest.h"

namespace bootpack {
namespace {

using test::PathExists;
using test::ScopedTempFolder;
using test::WriteFileBytes;

class FileRemovalTest : public ::testing::Test {
 protected:
  ScopedTempFolder folder_;
};

TEST_F(FileRemovalTest, RemovesFilesAndEmptyFoldersAtTheFirstAttempt) {
  const std::wstring file = folder_.Child(L"BROWSER.PACKED.7Z");
  const std::wstring read_only = folder_.Child(L"setup.exe");
  const std::wstring empty_folder = folder_.Child(L"CR_00000.tmp");
  ASSERT_TRUE(WriteFileBytes(file, "archive"));
  ASSERT_TRUE(WriteFileBytes(read_only, "setup"));
  ASSERT_TRUE(::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::CreateDirectoryW(empty_folder.c_str(), nullptr));
  // A read-only file is made writable without counting an attempt; a folder
  // goes with or without its trailing backslash.
  for (const std::wstring& path :
       {file, read_only, empty_folder + L"\\", folder_.Child(L"never-there")}) {
    SCOPED_TRACE(testing::PrintToString(path));
    uint32_t attempts = 0;
    EXPECT_TRUE(RemoveFileWithRetries(path.c_str(), &attempts));
    EXPECT_EQ(1u, attempts);
    EXPECT_FALSE(PathExists(path));
  }
  uint32_t attempts = 0;
  EXPECT_TRUE(RemoveFileWithRetries(folder_.Child(L"gone\\file").c_str(), &attempts));
}

TEST_F(FileRemovalTest, RetriesWhileAnotherHandleRefusesDeletion) {
  const std::wstring file = folder_.Child(L"held.bin");
  ASSERT_TRUE(WriteFileBytes(file, "held"));
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::thread releaser([held] {
    ::Sleep(300);
    ::CloseHandle(held);
  });
  uint32_t attempts = 0;
  EXPECT_TRUE(RemoveFileWithRetries(file.c_str(), &attempts));
  releaser.join();
  EXPECT_GE(attempts, 2u);
  EXPECT_LT(attempts, 100u);
  EXPECT_FALSE(PathExists(file));
}

TEST_F(FileRemovalTest, FolderThatKeepsAFileIsGivenUpAfterAHundredAttempts) {
  const std::wstring work = folder_.Child(L"CR_12345.tmp");
  ASSERT_TRUE(::CreateDirectoryW(work.c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(work + L"\\left.txt", "left"));
  uint32_t attempts = 0;
  const ULONGLONG start = ::GetTickCount64();
  EXPECT_FALSE(RemoveFileWithRetries((work + L"\\").c_str(), &attempts));
  EXPECT_EQ(100u, attempts);
  // 99 pauses of 100 ms.
  EXPECT_GE(::GetTickCount64() - start, 9000u);
  EXPECT_TRUE(PathExists(work + L"\\left.txt"));
}

TEST_F(FileRemovalTest, RemoveExtractedFilesKeepsTheHighestCount) {
  const std::wstring work = folder_.Child(L"CR_ABCDE.tmp");
  ASSERT_TRUE(::CreateDirectoryW(work.c_str(), nullptr));
  const std::wstring archive = work + L"\\BROWSER.PACKED.7Z";
  ASSERT_TRUE(WriteFileBytes(archive, "archive"));
  HANDLE held = ::CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::thread releaser([held] {
    ::Sleep(300);
    ::CloseHandle(held);
  });
  // An empty setup path is skipped.
  uint32_t delete_attempts = 1;
  RemoveExtractedFiles(archive.c_str(), L"", (work + L"\\").c_str(), &delete_attempts);
  releaser.join();
  EXPECT_GE(delete_attempts, 2u);
  EXPECT_FALSE(PathExists(work));
  // The counter never goes down.
  delete_attempts = 50;
  RemoveExtractedFiles(L"", L"", folder_.Child(L"none").c_str(), &delete_attempts);
  EXPECT_EQ(50u, delete_attempts);
}

}  // namespace
}  // namespace bootpack
