#include "bootpack/file_removal.h"

#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "bootpack/test/bootpack_test_util.h"
#include "gtest/gtest.h"

namespace bootpack {
namespace {

using test::BuildOutputPath;
using test::MakeHostLink;
using test::PathExists;
using test::RemoveHostLink;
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
    EXPECT_TRUE(RemoveFileWithRetries(path.c_str(), nullptr, &attempts));
    EXPECT_EQ(1u, attempts);
    EXPECT_FALSE(PathExists(path));
  }
  uint32_t attempts = 0;
  EXPECT_TRUE(RemoveFileWithRetries(folder_.Child(L"gone\\file").c_str(), nullptr, &attempts));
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
  EXPECT_TRUE(RemoveFileWithRetries(file.c_str(), nullptr, &attempts));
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
  EXPECT_FALSE(RemoveFileWithRetries((work + L"\\").c_str(), nullptr, &attempts));
  EXPECT_EQ(100u, attempts);
  // 99 pauses of 100 ms.
  EXPECT_GE(::GetTickCount64() - start, 9000u);
  EXPECT_TRUE(PathExists(work + L"\\left.txt"));
}

// A process that keeps `path` open, with delete sharing, until the owner
// goes: a suspended child that holds a duplicate of our handle.
class HeldByAnotherProcess {
 public:
  explicit HeldByAnotherProcess(const std::wstring& path) {
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    std::wstring command = L"stand_in_setup.exe";
    if (::CreateProcessW(BuildOutputPath(L"stand_in_setup.exe").c_str(), command.data(), nullptr,
                         nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &process_)) {
      ::CloseHandle(process_.hThread);
      HANDLE in_child = nullptr;
      held_ = ::DuplicateHandle(::GetCurrentProcess(), file, process_.hProcess, &in_child, 0, FALSE,
                                DUPLICATE_SAME_ACCESS) != FALSE;
    }
    ::CloseHandle(file);
  }
  HeldByAnotherProcess(const HeldByAnotherProcess&) = delete;
  HeldByAnotherProcess& operator=(const HeldByAnotherProcess&) = delete;
  ~HeldByAnotherProcess() { Release(); }

  bool held() const { return held_; }

  // Ends the child, which closes its handle.
  void Release() {
    if (process_.hProcess == nullptr) return;
    ::TerminateProcess(process_.hProcess, 0);
    ::WaitForSingleObject(process_.hProcess, 30000);
    ::CloseHandle(process_.hProcess);
    process_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION process_ = {};
  bool held_ = false;
};

// Under Wine a file that another process holds with delete sharing takes
// every delete mark and stays; each mark must count as an attempt, or the
// removal never ends.
TEST_F(FileRemovalTest, FileThatOutlivesItsMarkIsGivenUpAfterAHundredAttempts) {
  const std::wstring file = folder_.Child(L"BROWSER.PACKED.7Z");
  ASSERT_TRUE(WriteFileBytes(file, "archive"));
  HeldByAnotherProcess holder(file);
  ASSERT_TRUE(holder.held());

  uint32_t attempts = 0;
  std::future<bool> removal = std::async(
      std::launch::async, [&] { return RemoveFileWithRetries(file.c_str(), nullptr, &attempts); });
  // About 10 s of pauses; the bound is generous for a loaded machine.
  const bool ended = removal.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  if (!ended) holder.Release();  // Lets a removal that never gives up finish.
  const bool removed = removal.get();
  ASSERT_TRUE(ended) << "still retrying after 90 s; attempts so far: " << attempts;
  // Windows refuses to open a file whose deletion is pending: the same count.
  EXPECT_FALSE(removed);
  EXPECT_EQ(100u, attempts);
}

// Links inside the work folder, to a file and to an empty folder outside
// it: cleanup leaves them and what they lead to (Wine opens and deletes
// through a link even when asked to open the link itself).
TEST_F(FileRemovalTest, LinksAreLeftAndWhatTheyLeadToIsKept) {
  const std::wstring work = folder_.Child(L"CR_0A1B2.tmp");
  const std::wstring outside_file = folder_.Child(L"outside.txt");
  const std::wstring outside_folder = folder_.Child(L"outside");
  ASSERT_TRUE(::CreateDirectoryW(work.c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(outside_file, "keep"));
  ASSERT_TRUE(::CreateDirectoryW(outside_folder.c_str(), nullptr));
  ASSERT_TRUE(MakeHostLink(work, L"../outside.txt", L"BROWSER.PACKED.7Z"));
  ASSERT_TRUE(MakeHostLink(work, L"../outside", L"setup.exe"));
  // The work folder itself, replaced by a link to an empty folder outside.
  const std::wstring other_outside = folder_.Child(L"other");
  ASSERT_TRUE(::CreateDirectoryW(other_outside.c_str(), nullptr));
  ASSERT_TRUE(MakeHostLink(folder_.path(), L"other", L"CR_3C4D5.tmp"));

  for (const std::wstring& path :
       {work + L"\\BROWSER.PACKED.7Z", work + L"\\setup.exe", folder_.Child(L"CR_3C4D5.tmp\\"),
        folder_.Child(L"CR_3C4D5.tmp")}) {
    SCOPED_TRACE(testing::PrintToString(path));
    uint32_t attempts = 0;
    EXPECT_FALSE(RemoveFileWithRetries(path.c_str(), nullptr, &attempts));
    EXPECT_EQ(1u, attempts);
  }
  EXPECT_EQ(std::string("keep"), test::ReadFileBytes(outside_file).value_or(""));
  EXPECT_TRUE(PathExists(outside_folder));
  EXPECT_TRUE(PathExists(other_outside));
  EXPECT_TRUE(PathExists(work + L"\\setup.exe"));

  EXPECT_TRUE(RemoveHostLink(work, L"BROWSER.PACKED.7Z"));
  EXPECT_TRUE(RemoveHostLink(work, L"setup.exe"));
  EXPECT_TRUE(RemoveHostLink(folder_.path(), L"CR_3C4D5.tmp"));
}

// Entries are checked against the work folder as it was held: once the
// folder is replaced by a link, what the link leads to is kept although the
// path names it. A path reached through a link to the held folder itself is
// still the folder's.
TEST_F(FileRemovalTest, FileBelowAWorkFolderReplacedByALinkIsKept) {
  const std::wstring work = folder_.Child(L"CR_5E6F7.tmp");
  const std::wstring outside = folder_.Child(L"outside");
  HeldFolder held;
  ASSERT_TRUE(held.Create(work.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(outside.c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(work + L"\\setup.exe", "setup"));
  ASSERT_TRUE(WriteFileBytes(outside + L"\\setup.exe", "outside"));

  ASSERT_TRUE(MakeHostLink(folder_.path(), L"CR_5E6F7.tmp", L"via"));
  uint32_t attempts = 0;
  EXPECT_TRUE(RemoveFileWithRetries(folder_.Child(L"via\\setup.exe").c_str(), &held, &attempts));
  EXPECT_FALSE(PathExists(work + L"\\setup.exe"));
  EXPECT_TRUE(RemoveHostLink(folder_.path(), L"via"));

  // The swap a hold prevents: let go, moved away, a link in its place.
  held.Release();
  ASSERT_TRUE(::MoveFileW(work.c_str(), folder_.Child(L"moved").c_str()));
  ASSERT_TRUE(MakeHostLink(folder_.path(), L"outside", L"CR_5E6F7.tmp"));
  EXPECT_FALSE(RemoveFileWithRetries((work + L"\\setup.exe").c_str(), &held, &attempts));
  EXPECT_EQ(1u, attempts);
  EXPECT_EQ(std::string("outside"), test::ReadFileBytes(outside + L"\\setup.exe").value_or(""));
  EXPECT_TRUE(RemoveHostLink(folder_.path(), L"CR_5E6F7.tmp"));
}

// Wine reports the archive attribute beside read-only on every file, so the
// case that leaves no attribute at all is checked here.
TEST(ReadOnlyClearingTest, NeverAsksToLeaveTheAttributesUnchanged) {
  const struct {
    DWORD before;
    DWORD after;
  } kCases[] = {
      {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY},
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.after, internal::AttributesWithoutReadOnly(c.before)) << c.before;
  }
}

TEST_F(FileRemovalTest, RemoveExtractedFilesKeepsTheHighestCount) {
  const std::wstring work = folder_.Child(L"CR_ABCDE.tmp");
  HeldFolder work_held;
  ASSERT_TRUE(work_held.Create(work.c_str(), nullptr));
  const std::wstring archive = work + L"\\BROWSER.PACKED.7Z";
  ASSERT_TRUE(WriteFileBytes(archive, "archive"));
  HANDLE held = ::CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::thread releaser([held] {
    ::Sleep(300);
    ::CloseHandle(held);
  });
  // An empty setup path is skipped; the folder is removed and let go.
  uint32_t delete_attempts = 1;
  RemoveExtractedFiles(archive.c_str(), L"", &work_held, &delete_attempts);
  releaser.join();
  EXPECT_GE(delete_attempts, 2u);
  EXPECT_FALSE(work_held.IsHeld());
  EXPECT_FALSE(PathExists(work));
  // The counter never goes down.
  delete_attempts = 50;
  RemoveExtractedFiles(L"", L"", &work_held, &delete_attempts);
  EXPECT_EQ(50u, delete_attempts);
}

}  // namespace
}  // namespace bootpack
