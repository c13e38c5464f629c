/*
 * Tests both entry writers against real files in a test folder, with LogCapture recording every
 * log line so each test checks exactly which messages appeared, or that none did. The handle
 * writer tests cover counting, truncation on Abandon, the warning for a non-empty file, an invalid
 * file and a failed write. The path writer tests cover folder creation, refusal to replace a file,
 * a file blocking a folder, cleanup on Abandon and path redaction.
 */
#include "zip/entry_writer.h"

#include <sstream>
#include <string>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "base/logging/log_settings.h"
#include "base/strings/utf_string_conversions.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zip/test/zip_test_support.h"

namespace zip {
namespace {

using test::LogCapture;
using test::ReadWholeFile;
using testing::ElementsAre;
using testing::StartsWith;

constexpr base::WallTime kTime = base::WallTime::FromInternalValue(13259307968000000);

// Reads the last write time through the Win32 API, in microseconds: FILETIME counts 100-nanosecond
// ticks, so the 64-bit value is divided by 10. Returns -1 when the time cannot be read.
int64_t LastWriteTime(const base::FsPath& path) {
  base::File file(path, base::File::kFileOpenExisting | base::File::kFileRead);
  FILETIME written = {};
  if (!::GetFileTime(file.GetPlatformFile(), nullptr, nullptr, &written)) return -1;
  return static_cast<int64_t>((uint64_t{written.dwHighDateTime} << 32 | written.dwLowDateTime) /
                              10);
}

// Each test gets its own folder and capture, so it starts with no files and no messages.
class EntryWriterTest : public testing::Test {
 protected:
  base::test::TestFolder folder_;
  LogCapture log_;
};

TEST_F(EntryWriterTest, HandleWriterWritesCountsAndAbandons) {
  const base::FsPath path = folder_.Child(L"out.bin");
  base::File file(path, base::File::kFileCreateNew | base::File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  HandleEntryWriter writer(&file);
  ASSERT_TRUE(writer.Prepare());
  EXPECT_TRUE(writer.Write("hello ", 6));
  EXPECT_TRUE(writer.Write("world", 5));
  EXPECT_EQ(writer.bytes_written(), 11);
  writer.SetPermissions(0755);
  writer.SetModifiedTime(kTime);
  EXPECT_EQ(file.GetLength(), 11);
  // The time set through the writer must come back equal to kTime at microsecond precision.
  EXPECT_EQ(LastWriteTime(path), kTime.since_origin().InMicroseconds());
  writer.Abandon();
  EXPECT_EQ(writer.bytes_written(), 0);
  EXPECT_EQ(file.GetLength(), 0);
  // The file is the caller's: it stays open and in place.
  EXPECT_TRUE(file.IsValid());
  EXPECT_TRUE(base::PathExists(path));
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(EntryWriterTest, HandleWriterOnlyWarnsAboutAFileWithContent) {
  const base::FsPath path = folder_.Child(L"full.bin");
  ASSERT_TRUE(test::WriteWholeFile(path, "12345"));
  base::File file(path, base::File::kFileOpenExisting | base::File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  HandleEntryWriter writer(&file);
  EXPECT_TRUE(writer.Prepare());
  std::ostringstream expected;
  // Built the same way as the production message, which streams the platform handle.
  expected << "File handle " << file.GetPlatformFile() << " is not empty: Its length is 5 bytes";
  EXPECT_THAT(log_.MessagesAt(base::kLogWarning), ElementsAre(expected.str()));
}

TEST_F(EntryWriterTest, HandleWriterRefusesAnInvalidFile) {
  base::File file;
  HandleEntryWriter writer(&file);
  EXPECT_FALSE(writer.Prepare());
  EXPECT_THAT(log_.MessagesAt(base::kLogError), ElementsAre("File is not valid"));
}

TEST_F(EntryWriterTest, HandleWriterReportsAShortWrite) {
  const base::FsPath path = folder_.Child(L"read_only.bin");
  ASSERT_TRUE(test::WriteWholeFile(path, ""));
  // The file is opened for reading only, so the write fails; since nothing was written, the count
  // stays 0.
  base::File file(path, base::File::kFileOpenExisting | base::File::kFileRead);
  HandleEntryWriter writer(&file);
  ASSERT_TRUE(writer.Prepare());
  EXPECT_FALSE(writer.Write("x", 1));
  EXPECT_EQ(writer.bytes_written(), 0);
}

TEST_F(EntryWriterTest, PathWriterCreatesFoldersAndTheFile) {
  const base::FsPath path = folder_.path().Append(L"a/b/c.txt");
  {
    PathEntryWriter writer(path);
    ASSERT_TRUE(writer.Prepare());
    EXPECT_TRUE(writer.Write("content", 7));
    writer.SetModifiedTime(kTime);
  }
  EXPECT_EQ(ReadWholeFile(path), "content");
  EXPECT_EQ(LastWriteTime(path), kTime.since_origin().InMicroseconds());
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(EntryWriterTest, PathWriterNeverReplacesAFile) {
  const base::FsPath path = folder_.Child(L"taken.txt");
  ASSERT_TRUE(test::WriteWholeFile(path, "mine"));
  PathEntryWriter writer(path);
  EXPECT_FALSE(writer.Prepare());
  EXPECT_EQ(ReadWholeFile(path), "mine");
  // With INFO logging on, RedactPath quotes the full path in the single error.
  const std::string expected =
      "Cannot create file '" + base::WideToUtf8(path.value()) + "': FILE_ERROR_EXISTS: ";
  ASSERT_EQ(log_.MessagesAt(base::kLogError).size(), 1u);
  EXPECT_THAT(log_.MessagesAt(base::kLogError)[0], StartsWith(expected));
}

TEST_F(EntryWriterTest, PathWriterFailsWhenAFileBlocksTheFolder) {
  ASSERT_TRUE(test::WriteWholeFile(folder_.Child(L"blocker"), "file"));
  // blocker is a file, so creating the folder blocker fails and Prepare stops before trying to
  // create x.txt.
  PathEntryWriter writer(folder_.path().Append(L"blocker/x.txt"));
  EXPECT_FALSE(writer.Prepare());
  ASSERT_EQ(log_.MessagesAt(base::kLogError).size(), 1u);
  EXPECT_THAT(log_.MessagesAt(base::kLogError)[0], StartsWith("Cannot create directory '"));
}

TEST_F(EntryWriterTest, AbandonedPathWriterLeavesNothing) {
  const base::FsPath path = folder_.Child(L"partial.txt");
  PathEntryWriter writer(path);
  ASSERT_TRUE(writer.Prepare());
  ASSERT_TRUE(writer.Write("partial", 7));
  // Abandon must both empty the count and remove the file it created.
  writer.Abandon();
  EXPECT_EQ(writer.bytes_written(), 0);
  EXPECT_FALSE(base::PathExists(path));
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(EntryWriterTest, PathsAreRedactedWithoutInfoLogging) {
  // With only WARNING and above logged, RedactPath hides the name.
  log_.SetInfoLogging(false);
  const base::FsPath path = folder_.Child(L"secret-name.txt");
  ASSERT_TRUE(test::WriteWholeFile(path, "x"));
  PathEntryWriter writer(path);
  EXPECT_FALSE(writer.Prepare());
  ASSERT_EQ(log_.MessagesAt(base::kLogError).size(), 1u);
  EXPECT_THAT(log_.MessagesAt(base::kLogError)[0],
              StartsWith("Cannot create file (redacted): FILE_ERROR_EXISTS: "));
}

}  // namespace
}  // namespace zip
