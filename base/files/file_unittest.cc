/*
 * Tests the Windows File wrapper: how open flags become dispositions, errors and the created flag,
 * and how reads, writes, lengths and times behave on an open handle. They also cover refusing
 * parent references, handing a handle over by move without changing the thread's last error, and
 * mapping Windows errors to File errors and names. The helpers write and read whole files through
 * File itself but move the pointer through the raw handle, so a test can set the position without
 * any File seek member. Each test makes its own TestFolder, so files from one test never meet
 * those of another.
 */
#include "base/files/file.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/files/test_folder.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Moves the file pointer of `file` to `offset` from the start.
bool SeekTo(const File& file, int64_t offset) {
  // SetFilePointerEx takes a LARGE_INTEGER, so the 64-bit offset goes through QuadPart; nullptr
  // skips reporting the new position, and a nonzero result means success.
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  return ::SetFilePointerEx(file.GetPlatformFile(), distance, nullptr, FILE_BEGIN) != 0;
}

// Writes `contents` to a new file at `path`.
void WriteNewFile(const FsPath& path, const std::string& contents) {
  File file(path, File::kFileCreateAlways | File::kFileWrite);
  // An ASSERT here leaves only this helper, so the calling test keeps running after a failure,
  // though it is still marked failed.
  ASSERT_TRUE(file.IsValid());
  // A short write counts as failure: the returned count must equal the whole size.
  ASSERT_EQ(file.WriteAtCurrentPos(contents.data(), static_cast<int32_t>(contents.size())),
            static_cast<int32_t>(contents.size()));
}

// Reads 64-byte chunks until ReadAtCurrentPos gives 0 at the end or -1 on failure, so a file that
// cannot be opened yields an empty string, which the caller's comparison then rejects.
std::string ReadWholeFile(const FsPath& path) {
  File file(path, File::kFileOpenExisting | File::kFileRead);
  std::string contents;
  char buffer[64];
  int32_t read = 0;
  while ((read = file.ReadAtCurrentPos(buffer, sizeof(buffer))) > 0) contents.append(buffer, read);
  return contents;
}

// A File that never opened anything reports FILE_ERROR_FAILED, not FILE_OK, so it cannot pass for
// a good file.
TEST(FileTest, DefaultFileHoldsNothingAndFailed) {
  File file;
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::FILE_ERROR_FAILED);
  EXPECT_FALSE(file.created());
  EXPECT_FALSE(file.async());
}

TEST(FileTest, OpenOutcomes) {
  test::TestFolder folder;
  const FsPath existing = folder.Child(L"existing.txt");
  WriteNewFile(existing, "old contents");

  // One open attempt per row: the path, the flags, the File error expected, the Windows error left
  // behind, and whether the file counts as created.
  struct OpenCase {
    const char* what;
    FsPath path;
    uint32_t flags;
    File::Error error;
    DWORD last_error;  // Checked for failed opens.
    bool created;
  };
  // "no disposition" sets no open or create bit and is refused with ERROR_INVALID_PARAMETER,
  // mapped to FILE_ERROR_FAILED. "missing folder" leaves ERROR_PATH_NOT_FOUND but maps to the same
  // FILE_ERROR_NOT_FOUND as a missing file. "create always existing" reports created although the
  // file was already there.
  const OpenCase kCases[] = {
      {"no disposition", existing, File::kFileRead | File::kFileWrite, File::FILE_ERROR_FAILED,
       ERROR_INVALID_PARAMETER, false},
      {"create new over existing", existing, File::kFileCreateNew | File::kFileWrite,
       File::FILE_ERROR_EXISTS, ERROR_FILE_EXISTS, false},
      {"open missing", folder.Child(L"missing.txt"), File::kFileOpenExisting | File::kFileRead,
       File::FILE_ERROR_NOT_FOUND, ERROR_FILE_NOT_FOUND, false},
      {"missing folder", folder.Child(L"none\\x.txt"), File::kFileCreateAlways | File::kFileWrite,
       File::FILE_ERROR_NOT_FOUND, ERROR_PATH_NOT_FOUND, false},
      {"open always existing", existing, File::kFileOpenAlways | File::kFileRead, File::FILE_OK, 0,
       false},
      {"open always new", folder.Child(L"new1.txt"), File::kFileOpenAlways | File::kFileWrite,
       File::FILE_OK, 0, true},
      {"create new", folder.Child(L"new2.txt"), File::kFileCreateNew | File::kFileWrite,
       File::FILE_OK, 0, true},
      {"create always existing", existing, File::kFileCreateAlways | File::kFileWrite,
       File::FILE_OK, 0, true},
      {"open existing", existing, File::kFileOpenExisting | File::kFileRead, File::FILE_OK, 0,
       false},
  };
  for (const OpenCase& c : kCases) {
    SCOPED_TRACE(c.what);
    File file(c.path, c.flags);
    // The last error is taken straight after the constructor, before any EXPECT can make calls
    // that overwrite it.
    const DWORD last_error = ::GetLastError();
    EXPECT_EQ(file.error_details(), c.error);
    // IsValid must agree with the error: valid exactly when it is FILE_OK.
    EXPECT_EQ(file.IsValid(), c.error == File::FILE_OK);
    if (c.error != File::FILE_OK) {
      EXPECT_EQ(last_error, c.last_error);
    }
    // Failed opens are checked too: they must never report created.
    EXPECT_EQ(file.created(), c.created);
  }
}

TEST(FileTest, HighestDispositionBitWins) {
  test::TestFolder folder;
  const FsPath path = folder.Child(L"file.txt");
  WriteNewFile(path, "contents");
  // Truncate outranks create-new, which alone would fail on an existing file.
  File file(path, File::kFileTruncateExisting | File::kFileCreateNew | File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  // Length 0 shows the 8 bytes of "contents" were dropped: the open truncated instead of failing
  // with FILE_ERROR_EXISTS.
  EXPECT_EQ(file.GetLength(), 0);
}

TEST(FileTest, AppendWritesAtTheEndWhateverThePosition) {
  test::TestFolder folder;
  const FsPath path = folder.Child(L"log.txt");
  WriteNewFile(path, "first,");
  {
    File file(path, File::kFileOpenExisting | File::kFileAppend | File::kFileWrite);
    ASSERT_TRUE(file.IsValid());
    // With the pointer at 0 a plain write would overwrite "first,"; with kFileAppend it must still
    // land at the end.
    ASSERT_TRUE(SeekTo(file, 0));
    EXPECT_EQ(file.WriteAtCurrentPos("second", 6), 6);
  }
  // The writer was closed at the end of the block above, so the read sees everything it wrote.
  EXPECT_EQ(ReadWholeFile(path), "first,second");
}

TEST(FileTest, DenyWriteMakesASecondWriterInUse) {
  test::TestFolder folder;
  const FsPath path = folder.Child(L"locked.txt");
  // kFileDenyWrite leaves write sharing out, while read sharing stays.
  File first(path, File::kFileCreateAlways | File::kFileWrite | File::kFileDenyWrite);
  ASSERT_TRUE(first.IsValid());
  File second(path, File::kFileOpenExisting | File::kFileWrite);
  // The second writer's refusal must come from the sharing check, and File maps it to
  // FILE_ERROR_IN_USE.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(second.error_details(), File::FILE_ERROR_IN_USE);
  // Readers are still let in.
  File reader(path, File::kFileOpenExisting | File::kFileRead);
  EXPECT_TRUE(reader.IsValid());
}

TEST(FileTest, ReadsAndWritesAtTheCurrentPosition) {
  test::TestFolder folder;
  File file(folder.Child(L"data.bin"),
            File::kFileCreateAlways | File::kFileRead | File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  char buffer[8] = {};
  // A negative length is refused with -1 for both writing and reading, and nothing is written: the
  // length later is exactly the 6 bytes written next.
  EXPECT_EQ(file.WriteAtCurrentPos("abc", -1), -1);
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, -1), -1);
  EXPECT_EQ(file.WriteAtCurrentPos("abcdef", 6), 6);
  // At the end: 0, not an error.
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(file.GetLength(), 6);

  // From offset 2, a read of 8 gets only the 4 bytes left, "cdef".
  ASSERT_TRUE(SeekTo(file, 2));
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(buffer, 4), "cdef");
}

// A write-only file fails reads with -1, and a File holding nothing fails GetLength and writes
// with -1 as well.
TEST(FileTest, ReadOnAWriteOnlyFileFails) {
  test::TestFolder folder;
  File file(folder.Child(L"w.bin"), File::kFileCreateAlways | File::kFileWrite);
  char buffer[4];
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, sizeof(buffer)), -1);
  File closed;
  EXPECT_EQ(closed.GetLength(), -1);
  EXPECT_EQ(closed.WriteAtCurrentPos("x", 1), -1);
}

TEST(FileTest, SetLengthKeepsThePosition) {
  test::TestFolder folder;
  File file(folder.Child(L"length.bin"),
            File::kFileCreateAlways | File::kFileRead | File::kFileWrite);
  ASSERT_EQ(file.WriteAtCurrentPos("0123456789", 10), 10);
  ASSERT_TRUE(SeekTo(file, 3));

  // Growing from 10 to 20 bytes must leave the pointer at 3.
  EXPECT_TRUE(file.SetLength(20));
  EXPECT_EQ(file.GetLength(), 20);
  LARGE_INTEGER position;
  // A zero move from FILE_CURRENT reports the pointer without moving it.
  ASSERT_TRUE(::SetFilePointerEx(file.GetPlatformFile(), LARGE_INTEGER{}, &position, FILE_CURRENT));
  EXPECT_EQ(position.QuadPart, 3);

  // Shrinking to 5 keeps the pointer at 3, still inside the file, so a read of 8 returns the 2
  // bytes at offsets 3 and 4, "34".
  EXPECT_TRUE(file.SetLength(5));
  EXPECT_EQ(file.GetLength(), 5);
  char buffer[8];
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, sizeof(buffer)), 2);
  EXPECT_EQ(std::string(buffer, 2), "34");
}

TEST(FileTest, SetTimesReadsBack) {
  test::TestFolder folder;
  // Setting file times needs attribute-writing access, so the open asks for it alongside reading
  // and writing.
  File file(folder.Child(L"times.txt"), File::kFileCreateAlways | File::kFileWrite |
                                            File::kFileWriteAttributes | File::kFileRead);
  ASSERT_TRUE(file.IsValid());
  // 2020-01-01 and 2021-06-01, in microseconds since 1601.
  const WallTime access = WallTime::FromInternalValue(13222310400LL * 1000000);
  // The extra 123456 microseconds check that the part below one second carries over.
  const WallTime modified = WallTime::FromInternalValue(13267065600LL * 1000000 + 123456);
  ASSERT_TRUE(file.SetTimes(access, modified));

  // Wine keeps no creation time of its own (it reads back as the last
  // write), so only the two times set are checked.
  FILETIME accessed;
  FILETIME written;
  ASSERT_TRUE(::GetFileTime(file.GetPlatformFile(), nullptr, &accessed, &written));
  // Joins the two 32-bit halves into one count of 100-nanosecond ticks.
  auto ticks = [](FILETIME time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  // WallTime counts microseconds and FILETIME counts 100-nanosecond ticks from the same start, so
  // each expected tick count is the internal value times 10.
  EXPECT_EQ(ticks(accessed), static_cast<uint64_t>(access.ToInternalValue()) * 10);
  EXPECT_EQ(ticks(written), static_cast<uint64_t>(modified.ToInternalValue()) * 10);
}

TEST(FileTest, FileTimeOfTheLargestWallTimeIsAllOnes) {
  // The largest WallTime times 10 does not fit in 64 bits; the conversion must give the all-ones
  // FILETIME, not a wrapped value.
  const FILETIME max = FileTimeFromWallTime(WallTime::Max());
  EXPECT_EQ(max.dwLowDateTime, 0xFFFFFFFFu);
  EXPECT_EQ(max.dwHighDateTime, 0xFFFFFFFFu);
  // 0x100000001 microseconds times 10 is 0xA0000000A ticks: high half 10 and low half 10, so both
  // halves survive the conversion.
  const FILETIME one = FileTimeFromWallTime(WallTime::FromInternalValue(0x100000001));
  EXPECT_EQ(one.dwLowDateTime, 10u);
  EXPECT_EQ(one.dwHighDateTime, 10u);
}

TEST(FileTest, ParentReferencesAreRefusedBeforeAnyOpen) {
  test::TestFolder folder;
  ASSERT_TRUE(::CreateDirectoryW(folder.Child(L"a").value().c_str(), nullptr));
  WriteNewFile(folder.Child(L"b"), "target");
  // Each refused path has a component of two dots, alone or followed by more dots or a space,
  // after either kind of separator, or is ".." by itself.
  const wchar_t* const kRefused[] = {L"a\\..\\b", L"a\\.. \\b", L"a\\...\\b", L"a/../b", L".."};
  for (const wchar_t* relative : kRefused) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(relative)));
    // a\..\b exists, and the creating opens would make new files.
    for (uint32_t disposition : {File::kFileOpenExisting, File::kFileCreateAlways}) {
      ::SetLastError(0);
      File file(folder.path().Append(relative), disposition | File::kFileWrite);
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_FALSE(file.IsValid());
      EXPECT_EQ(file.error_details(), File::FILE_ERROR_ACCESS_DENIED);
    }
  }
  // b keeps its contents: neither the write open nor the truncating create reached it through
  // a\..\b.
  EXPECT_EQ(ReadWholeFile(folder.Child(L"b")), "target");

  // Dots inside a name are no parent reference.
  ASSERT_TRUE(::CreateDirectoryW(folder.Child(L"a\\..b").value().c_str(), nullptr));
  // "..b" starts with dots but is an ordinary name, so the create goes through.
  File file(folder.path().Append(L"a\\..b\\c"), File::kFileCreateNew | File::kFileWrite);
  EXPECT_TRUE(file.IsValid());
}

TEST(FileTest, MoveHandsOverTheFileAndKeepsTheLastError) {
  test::TestFolder folder;
  File file(folder.Child(L"moved.txt"),
            File::kFileCreateAlways | File::kFileWrite | File::kFileOverlapped);
  ASSERT_TRUE(file.IsValid());
  // Kept to show that the same handle ends up in the moved-to File.
  const HANDLE handle = file.GetPlatformFile();
  ::SetLastError(ERROR_HANDLE_EOF);
  File moved(std::move(file));
  // The move leaves the thread's last error as it was, so code reading that error after a move
  // still sees the earlier failure.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_FALSE(file.IsValid());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.GetPlatformFile(), handle);
  // The move carries over created, async (from kFileOverlapped) and the error details along with
  // the handle.
  EXPECT_TRUE(moved.created());
  EXPECT_TRUE(moved.async());
  EXPECT_EQ(moved.error_details(), File::FILE_OK);

  // Assigning over an open file closes it, keeping the last error too.
  File other(folder.Child(L"other.txt"), File::kFileCreateAlways | File::kFileWrite);
  ::SetLastError(ERROR_HANDLE_EOF);
  other = std::move(moved);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(other.GetPlatformFile(), handle);
}

TEST(FileTest, CloseForgetsTheFileAndDeleteOnCloseDeletes) {
  test::TestFolder folder;
  const FsPath path = folder.Child(L"temporary.txt");
  File file(path, File::kFileCreateNew | File::kFileWrite | File::kFileDeleteOnClose |
                      File::kFileTemporary | File::kFileCanDelete);
  ASSERT_TRUE(file.IsValid());
  // The file exists while its handle is open.
  EXPECT_NE(::GetFileAttributesW(path.value().c_str()), INVALID_FILE_ATTRIBUTES);
  file.Close();
  EXPECT_FALSE(file.IsValid());
  // A second Close on a File that holds nothing must be harmless.
  file.Close();
  // kFileDeleteOnClose removed the file when the handle closed.
  EXPECT_EQ(::GetFileAttributesW(path.value().c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(FileTest, OSErrorToFileErrorMapsEveryKnownError) {
  struct ErrorCase {
    DWORD windows_error;
    File::Error error;
  };
  const ErrorCase kCases[] = {
      {2, File::FILE_ERROR_NOT_FOUND},
      {3, File::FILE_ERROR_NOT_FOUND},
      {4, File::FILE_ERROR_TOO_MANY_OPENED},
      {5, File::FILE_ERROR_ACCESS_DENIED},
      {33, File::FILE_ERROR_ACCESS_DENIED},
      {8, File::FILE_ERROR_NO_MEMORY},
      {14, File::FILE_ERROR_NO_MEMORY},
      {21, File::FILE_ERROR_IO},
      {27, File::FILE_ERROR_IO},
      {31, File::FILE_ERROR_IO},
      {55, File::FILE_ERROR_IO},
      {1117, File::FILE_ERROR_IO},
      {1127, File::FILE_ERROR_IO},
      {1392, File::FILE_ERROR_IO},
      {1393, File::FILE_ERROR_IO},
      {32, File::FILE_ERROR_IN_USE},
      {1175, File::FILE_ERROR_IN_USE},
      {1176, File::FILE_ERROR_IN_USE},
      {1177, File::FILE_ERROR_IN_USE},
      {39, File::FILE_ERROR_NO_SPACE},
      {112, File::FILE_ERROR_NO_SPACE},
      {314, File::FILE_ERROR_NO_SPACE},
      {80, File::FILE_ERROR_EXISTS},
      {183, File::FILE_ERROR_EXISTS},
      {1224, File::FILE_ERROR_INVALID_OPERATION},
  };
  const char kUnknown[] = "PlatformFile.UnknownErrors.Windows";
  // The histogram only comes into being on the first unknown error, so one is reported before
  // FindHistogram looks for it.
  File::OSErrorToFileError(ERROR_INVALID_PARAMETER);  // Makes the histogram.
  HistogramBase* const unknown = StatisticsRecorder::FindHistogram(kUnknown);
  ASSERT_NE(unknown, nullptr);
  // Other tests in the process may already have recorded samples, so only differences from this
  // total are checked.
  const int64_t total_before = unknown->SnapshotSamples()->TotalCount();
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(c.windows_error);
    EXPECT_EQ(File::OSErrorToFileError(c.windows_error), c.error);
  }
  // Known errors are not counted as unknown.
  EXPECT_EQ(unknown->SnapshotSamples()->TotalCount(), total_before);

  // The unknown error maps to FILE_ERROR_FAILED and adds exactly one sample, filed under its own
  // code.
  const int64_t invalid_before = unknown->SnapshotSamples()->GetCount(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(File::OSErrorToFileError(ERROR_INVALID_PARAMETER), File::FILE_ERROR_FAILED);
  EXPECT_EQ(unknown->SnapshotSamples()->GetCount(ERROR_INVALID_PARAMETER), invalid_before + 1);
  EXPECT_EQ(unknown->SnapshotSamples()->TotalCount(), total_before + 1);
}

TEST(FileTest, ErrorToStringNamesEachError) {
  struct TextCase {
    int32_t error;
    const char* text;
  };
  // Names exist for 0 down to -16; -17, positive values and INT32_MIN all give an empty string.
  const TextCase kCases[] = {
      {0, "FILE_OK"},
      {-1, "FILE_ERROR_FAILED"},
      {-9, "FILE_ERROR_NOT_A_DIRECTORY"},
      {-15, "FILE_ERROR_INVALID_URL"},
      {-16, "FILE_ERROR_IO"},
      {-17, ""},
      {1, ""},
      {INT32_MIN, ""},
  };
  for (const TextCase& c : kCases) {
    EXPECT_STREQ(File::ErrorToString(static_cast<File::Error>(c.error)), c.text) << c.error;
  }
}

}  // namespace
}  // namespace base
