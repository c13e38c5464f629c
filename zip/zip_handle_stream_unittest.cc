#include "zip/zip_handle_stream.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/files/file.h"
#include "base/files/test_folder.h"
#include "gtest/gtest.h"
#include "zip/entry_writer.h"
#include "zip/test/zip_test_support.h"
#include "zip/zip_reader.h"

namespace zip {
namespace {

using internal::kArchiveReadPiece;
using test::TestArchive;

// Takes an entry's bytes and drops them.
class DiscardingWriter : public EntryWriter {
 public:
  bool Prepare() override { return true; }
  bool Write(const char* /*data*/, int32_t /*count*/) override { return true; }
  void SetModifiedTime(base::WallTime /*time*/) override {}
  void SetPermissions(int32_t /*mode*/) override {}
  void Abandon() override {}
};

// Pseudo-random bytes, the same every run.
std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

TEST(ZipHandleStreamTest, ReadsTheArchiveInPiecesNotByteByByte) {
  base::File file(TestArchive(L"basic.zip"), base::File::kFileOpenExisting | base::File::kFileRead);
  ASSERT_TRUE(file.IsValid());
  const int64_t size = file.GetLength();
  const uint64_t reads_before = internal::ArchiveReadCallsForTesting();
  int entries = 0;
  {
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromPlatformFile(file.GetPlatformFile()));
    while (reader.Next() != nullptr) {
      ++entries;
      DiscardingWriter writer;
      EXPECT_TRUE(reader.ExtractCurrentEntryToWriter(&writer, ZipReader::kNoLimit));
    }
    EXPECT_TRUE(reader.ok());
  }
  ASSERT_EQ(entries, 5);
  // The headers of each entry cost a few dozen reads of a byte or a word
  // when read straight from the handle. Buffered, the directory at the end
  // stays in one piece while the entries' headers and data go through the
  // other, so the walk reads the archive about once, besides the search
  // for the directory.
  const uint64_t reads = internal::ArchiveReadCallsForTesting() - reads_before;
  EXPECT_LE(reads, static_cast<uint64_t>(size) / kArchiveReadPiece + 4)
      << "archive of " << size << " bytes";
}

TEST(ZipHandleStreamTest, SeeksTellsAndReadsLikeTheFile) {
  base::test::TestFolder folder;
  const std::string content = Noise(3 * kArchiveReadPiece + 1000);
  const base::FsPath path = folder.Child(L"data.bin");
  ASSERT_TRUE(test::WriteWholeFile(path, content));
  base::File file(path, base::File::kFileOpenExisting | base::File::kFileRead);
  ASSERT_TRUE(file.IsValid());
  const internal::ArchiveLocation location = {file.GetPlatformFile(), 0};
  zlib_filefunc64_def functions = internal::HandleFileFunctions(&location);
  voidpf stream = functions.zopen64_file(functions.opaque, "fd", ZLIB_FILEFUNC_MODE_READ);
  ASSERT_NE(stream, nullptr);

  const uint64_t kSize = content.size();
  const uint64_t kPiece = kArchiveReadPiece;
  // A seek (offset, origin), then a read of `count` bytes, which must give
  // the file's bytes from `expect_at` on, as many as the file still has.
  struct Step {
    const char* what;
    uint64_t offset;
    int origin;
    uint32_t count;
    uint64_t expect_at;
  };
  const Step steps[] = {
      {"start", 0, ZLIB_FILEFUNC_SEEK_SET, 10, 0},
      {"on from the last read", 0, ZLIB_FILEFUNC_SEEK_CUR, 20, 10},
      {"across a piece's end", kPiece - 2, ZLIB_FILEFUNC_SEEK_SET, 4, kPiece - 2},
      {"backwards", static_cast<uint64_t>(-6), ZLIB_FILEFUNC_SEEK_CUR, 2, kPiece - 4},
      {"more than a piece from inside one", 100, ZLIB_FILEFUNC_SEEK_SET,
       static_cast<uint32_t>(2 * kPiece), 100},
      {"a whole piece at once", kPiece, ZLIB_FILEFUNC_SEEK_SET, static_cast<uint32_t>(kPiece),
       kPiece},
      {"from the end", static_cast<uint64_t>(-10), ZLIB_FILEFUNC_SEEK_END, 20, kSize - 10},
      {"at the end", 0, ZLIB_FILEFUNC_SEEK_END, 5, kSize},
      {"past the end", 50, ZLIB_FILEFUNC_SEEK_END, 5, kSize + 50},
      {"back to the start", 0, ZLIB_FILEFUNC_SEEK_SET, 3, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(functions.zseek64_file(functions.opaque, stream, step.offset, step.origin), 0);
    EXPECT_EQ(functions.ztell64_file(functions.opaque, stream), step.expect_at);
    std::string out(step.count, '\0');
    const uLong read = functions.zread_file(functions.opaque, stream, out.data(), step.count);
    const uint64_t left = step.expect_at >= kSize ? 0 : kSize - step.expect_at;
    ASSERT_EQ(read, std::min<uint64_t>(step.count, left));
    const std::string expected =
        step.expect_at >= kSize ? "" : content.substr(static_cast<size_t>(step.expect_at), read);
    EXPECT_EQ(out.substr(0, read), expected);
    EXPECT_EQ(functions.ztell64_file(functions.opaque, stream), step.expect_at + read);
    EXPECT_EQ(functions.zerror_file(functions.opaque, stream), 0);
  }

  // Positions beyond what a signed 64-bit offset holds, and unknown
  // origins, are refused; the position stays.
  const uint64_t at = functions.ztell64_file(functions.opaque, stream);
  EXPECT_EQ(functions.zseek64_file(functions.opaque, stream,
                                   uint64_t{std::numeric_limits<int64_t>::max()} + 1,
                                   ZLIB_FILEFUNC_SEEK_SET),
            -1);
  EXPECT_EQ(functions.zseek64_file(functions.opaque, stream, static_cast<uint64_t>(-1) - at,
                                   ZLIB_FILEFUNC_SEEK_CUR),
            -1);
  EXPECT_EQ(functions.zseek64_file(functions.opaque, stream, 0, 7), -1);
  EXPECT_EQ(functions.ztell64_file(functions.opaque, stream), at);
  EXPECT_EQ(functions.zclose_file(functions.opaque, stream), 0);
}

TEST(ZipHandleStreamTest, FailedReadsAndWritesSetTheError) {
  base::test::TestFolder folder;
  const base::FsPath path = folder.Child(L"write_only.bin");
  base::File file(path, base::File::kFileCreateNew | base::File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(file.WriteAtCurrentPos("bytes", 5), 5);
  const internal::ArchiveLocation location = {file.GetPlatformFile(), 0};
  zlib_filefunc64_def functions = internal::HandleFileFunctions(&location);
  voidpf stream = functions.zopen64_file(functions.opaque, "fd", ZLIB_FILEFUNC_MODE_READ);
  ASSERT_NE(stream, nullptr);
  char out[5] = {};
  EXPECT_EQ(functions.zread_file(functions.opaque, stream, out, sizeof(out)), 0u);
  EXPECT_EQ(functions.zerror_file(functions.opaque, stream), ERROR_ACCESS_DENIED);
  EXPECT_EQ(functions.zwrite_file(functions.opaque, stream, out, sizeof(out)), 0u);
  EXPECT_EQ(functions.zclose_file(functions.opaque, stream), 0);

  // The invalid handle value opens nothing.
  const internal::ArchiveLocation nothing = {INVALID_HANDLE_VALUE, 0};
  functions = internal::HandleFileFunctions(&nothing);
  EXPECT_EQ(functions.zopen64_file(functions.opaque, "fd", ZLIB_FILEFUNC_MODE_READ), nullptr);
}

// An end record: its signature, 16 bytes of counts, sizes and offsets, and
// the comment's length.
std::string EndRecord(uint16_t comment_length) {
  std::string record("PK\x05\x06", 4);
  record += std::string(16, '\x01');
  record += static_cast<char>(comment_length & 0xFF);
  record += static_cast<char>(comment_length >> 8);
  return record;
}

TEST(ZipHandleStreamTest, FindsTheEndRecordAcrossTheWholeCommentRange) {
  const std::string longest_comment(0xFFFF, 'c');
  // A comment holding what looks like a record of its own.
  const std::string fake = EndRecord(3);
  const std::string comment_with_fake = std::string(100, 'c') + fake + std::string(50, 'c');
  const struct {
    const char* what;
    std::string tail;
    std::optional<size_t> expected;
  } kCases[] = {
      {"no comment", "entries" + EndRecord(0), 7},
      {"the longest comment", EndRecord(0xFFFF) + longest_comment, 0},
      {"the longest comment after data", "entries" + EndRecord(0xFFFF) + longest_comment, 7},
      {"a record inside the comment",
       "x" + EndRecord(static_cast<uint16_t>(comment_with_fake.size())) + comment_with_fake, 1},
      {"a comment longer than stated", EndRecord(2) + "abc", 0},
      {"a record cut short", EndRecord(0).substr(0, 21), std::nullopt},
      {"no record", std::string(1000, 'z'), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(internal::FindEndRecord(c.tail), c.expected);
  }
}

}  // namespace
}  // namespace zip
