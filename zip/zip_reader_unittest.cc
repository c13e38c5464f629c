/*
 * Tests the reader end to end over the test archives. The cases cover path normalisation as a
 * table of names, listing order and stated counts, counts that disagree with the central
 * directory, failed opens, name code pages, and extraction with limits, bad sums, passwords,
 * stored times and progress. Each test opens its archive through OpenArchive, which keeps the file
 * and the reader together so the handle outlives the reader. It then walks with Next and checks
 * ok() and the ERROR lines LogCapture collects. Extraction tests write into their own test folder
 * and check what reaches the disk.
 */
#include "zip/zip_reader.h"

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "base/functional/bind.h"
#include "base/logging/log_settings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zip/test/zip_test_support.h"

namespace zip {
namespace {

using test::LogCapture;
using test::ReadWholeFile;
using test::TestArchive;
using testing::ElementsAre;
using testing::HasSubstr;

// 2021-03-04 05:06:08 UTC, the time of the test archives' entries.
constexpr base::WallTime kEntryTime = base::WallTime::FromInternalValue(13259307968000000);
// Must equal the reader's own value for an invalid stored date. The reader skips SetModifiedTime
// only when last_modified equals it exactly, and the invalid-time test compares against this copy.
constexpr base::WallTime kUnixEpoch = base::WallTime::FromInternalValue(11644473600000000);

// An open archive file and a reader over it.
class OpenArchive {
 public:
  // The encoding is first used by Next, when entry names are converted. The password is used only
  // when an encrypted entry is extracted. Both are set before any entry is read.
  explicit OpenArchive(const wchar_t* name, std::string encoding = {}, std::string password = {})
      : file_(TestArchive(name), base::File::kFileOpenExisting | base::File::kFileRead) {
    reader_.SetEncoding(std::move(encoding));
    reader_.SetPassword(std::move(password));
    // When the file does not open, && skips OpenFromPlatformFile, so that case logs nothing from
    // the reader. The reader is then still in its reset state, ended and not ok.
    opened_ = file_.IsValid() && reader_.OpenFromPlatformFile(file_.GetPlatformFile());
  }

  bool opened() const { return opened_; }
  ZipReader& reader() { return reader_; }

  // Moves to the entry stored as `name`; null when there is none.
  const ZipEntry* Find(const std::string& name) {
    // Walks forward only: entries before the current one are never revisited, so a test must ask
    // for names in archive order. A miss walks to the end, and ok() then holds the outcome of the
    // end-of-directory check.
    while (const ZipEntry* entry = reader_.Next()) {
      if (entry->path_in_original_encoding == name) return entry;
    }
    return nullptr;
  }

 private:
  // Declared before reader_, so it is destroyed after it: the reader's destructor runs unzClose
  // while the handle is still open.
  base::File file_;
  ZipReader reader_;
  bool opened_ = false;
};

TEST(NormalizeEntryPathTest, KeepsEveryPathInsideTheDestination) {
  struct Case {
    const wchar_t* name;
    const wchar_t* path;
    bool is_directory;
    bool is_unsafe;
  };
  // Safety follows the last component written, then the directory slash, then any device name. For
  // "a/..": "a" clears is_unsafe, ".." appends "UP" and sets it, so the entry is unsafe. For
  // "aux/": the trailing "/" clears it, but the device name sets it again. An empty name writes
  // nothing and stays unsafe.
  const Case cases[] = {
      {L"a/b.txt", L"a/b.txt", false, false},
      {L"../../evil.exe", L"UP/UP/evil.exe", false, false},
      {L"a/..", L"a/UP", false, true},
      {L"a/.", L"a/DOT", false, true},
      {L"/abs/x", L"ROOT/abs/x", false, false},
      {L"dir/./", L"dir/DOT/", true, false},
      {L"a\\b",
       L"a\xFFFD"
       L"b",
       false, false},
      {L"con:stream", L"con\xFFFDstream", false, false},
      {L"q?*<>|\".txt", L"q\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD.txt", false, false},
      {L"\x01\x1F x", L"\xFFFD\xFFFD x", false, false},
      {L"", L"", false, true},
      {L"/", L"ROOT/", true, false},
      {L"//", L"ROOT/", true, false},
      {L"a//b///", L"a/b/", true, false},
      {L"./", L"DOT/", true, false},
      {L"..", L"UP", false, true},
      {L".. ", L".. ", false, false},
      {L"...", L"...", false, false},
      {L"\xE9t\xE9/\x65E5.txt", L"\xE9t\xE9/\x65E5.txt", false, false},
      // Names Windows opens as devices in any folder.
      {L"NUL", L"NUL", false, true},
      {L"x/nul.txt", L"x/nul.txt", false, true},
      {L"COM1", L"COM1", false, true},
      {L"LPT1.log", L"LPT1.log", false, true},
      {L"lpt9.log", L"lpt9.log", false, true},
      {L"aux ", L"aux ", false, true},
      {L"Con.tar.gz", L"Con.tar.gz", false, true},
      {L"prn.", L"prn.", false, true},
      {L"nul .txt", L"nul .txt", false, true},
      {L"aux/", L"aux/", true, true},
      {L"a/CoM9/b.txt", L"a/CoM9/b.txt", false, true},
      {L"/nul", L"ROOT/nul", false, true},
      // Near misses stay plain names.
      {L"COM0", L"COM0", false, false},
      {L"com10", L"com10", false, false},
      {L"LPT", L"LPT", false, false},
      {L"nullish.txt", L"nullish.txt", false, false},
      {L"x.nul", L"x.nul", false, false},
      {L" con", L" con", false, false},
      // Superscript port numbers and the console's names open devices too.
      {L"COM\x00B9", L"COM\x00B9", false, true},
      {L"lpt\x00B2.log", L"lpt\x00B2.log", false, true},
      {L"d/cOm\x00B3/e", L"d/cOm\x00B3/e", false, true},
      {L"CONIN$", L"CONIN$", false, true},
      {L"conout$.txt", L"conout$.txt", false, true},
      {L"ConOut$ ", L"ConOut$ ", false, true},
      {L"COM\x2074", L"COM\x2074", false, false},
      {L"LPT\x00B9\x00B9", L"LPT\x00B9\x00B9", false, false},
      {L"conin", L"conin", false, false},
      {L"conout$x", L"conout$x", false, false},
  };
  // Each failure message prints the input name, since several cases share the same expected
  // output.
  for (const Case& c : cases) {
    ZipEntry entry;
    ZipReader::NormalizeEntryPath(c.name, &entry);
    EXPECT_EQ(entry.path.value(), c.path) << testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(entry.is_directory, c.is_directory) << testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(entry.is_unsafe, c.is_unsafe) << testing::PrintToString(std::wstring(c.name));
  }
}

TEST(ZipReaderTest, ListsEntriesInArchiveOrder) {
  // Both files must list the same five entries the same way.
  for (const wchar_t* name : {L"basic.zip", L"prefixed.zip"}) {
    OpenArchive archive(name);
    ASSERT_TRUE(archive.opened());
    EXPECT_EQ(archive.reader().num_entries(), 5u);
    struct Expected {
      const char* name;
      const wchar_t* path;
      int64_t size;
      bool is_directory;
    };
    const Expected expected[] = {
        {"stored.txt", L"stored.txt", 13, false},
        {"deflated.txt", L"deflated.txt", 2000 * 29, false},
        {"folder/", L"folder/", 0, true},
        {"folder/inner.txt", L"folder/inner.txt", 6, false},
        {"big.bin", L"big.bin", 300000, false},
    };
    for (const Expected& e : expected) {
      const ZipEntry* entry = archive.reader().Next();
      ASSERT_NE(entry, nullptr) << e.name;
      EXPECT_EQ(entry->path_in_original_encoding, e.name);
      EXPECT_EQ(entry->path.value(), e.path);
      EXPECT_EQ(entry->original_size, e.size);
      EXPECT_EQ(entry->is_directory, e.is_directory);
      EXPECT_FALSE(entry->is_unsafe);
      EXPECT_FALSE(entry->is_encrypted);
      EXPECT_EQ(entry->last_modified, kEntryTime);
    }
    // At next_index_ == num_entries_ the reader checks that no record follows the fifth, then
    // marks itself ended.
    EXPECT_EQ(archive.reader().Next(), nullptr);
    EXPECT_TRUE(archive.reader().ok());
    // Stays at the end.
    EXPECT_EQ(archive.reader().Next(), nullptr);
    // A further Next returns at the ended_ check and leaves ok_ as the end check set it.
    EXPECT_TRUE(archive.reader().ok());
  }
}

// With a count of 0, opening probes for a first directory record. None is found, so the open
// succeeds and the list is already ended.
TEST(ZipReaderTest, ArchiveWithoutEntriesEndsCleanly) {
  OpenArchive archive(L"empty_prefixed.zip");
  ASSERT_TRUE(archive.opened());
  EXPECT_EQ(archive.reader().num_entries(), 0u);
  EXPECT_EQ(archive.reader().Next(), nullptr);
  EXPECT_TRUE(archive.reader().ok());
}

// minizip 1.1 reads a central directory at offset 0 as none, so the bare
// 22-byte empty archive is refused rather than read as empty.
// Zip64 archives state their count in 64 bits. Each of these holds two
// entries under a larger count: the reader lists both and then fails, as
// the list ends before the count.
TEST(ZipReaderTest, CountsBeyond32BitsAreKeptWhole) {
  // Cut to 32 bits, the second count would read as 0 and the third as 1, so fewer than the two
  // stored entries would be listed.
  const struct {
    const wchar_t* name;
    uint64_t count;
  } kCases[] = {
      {L"count_2_31.zip", uint64_t{1} << 31},
      {L"count_2_32.zip", uint64_t{1} << 32},
      {L"count_2_32_plus_1.zip", (uint64_t{1} << 32) + 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    LogCapture log;
    OpenArchive archive(c.name);
    ASSERT_TRUE(archive.opened());
    EXPECT_EQ(archive.reader().num_entries(), c.count);
    std::vector<std::string> names;
    while (const ZipEntry* entry = archive.reader().Next()) {
      names.push_back(entry->path_in_original_encoding);
    }
    EXPECT_THAT(names, ElementsAre("one.txt", "two.txt"));
    // The walk never reaches the stated count. The failure comes from unzGoToNextFile after
    // "two.txt", not from the end-of-directory check, and it logs exactly one line.
    EXPECT_FALSE(archive.reader().ok());
    EXPECT_THAT(log.MessagesAt(base::kLogError),
                ElementsAre(HasSubstr("Cannot go to next entry in ZIP: ")));
  }
}

// A stated count that disagrees with the central directory fails the
// archive once the entries it states were listed: none may go unseen while
// the reader reports success.
TEST(ZipReaderTest, CountThatDisagreesWithTheDirectoryFails) {
  // Counts below the directory's three fail at the end check, which finds a record at
  // next_record_offset_. A count of 0 fails already at open through the first-record probe. A
  // count above three fails when minizip finds no fourth record.
  const struct {
    const wchar_t* name;
    bool opens;
    std::vector<std::string> listed;
    const char* error;
  } kCases[] = {
      {L"count_0_of_3.zip", false, {}, "ZIP directory holds entries its count of 0 leaves out"},
      {L"entries_65536_count_0.zip",
       false,
       {},
       "ZIP directory holds entries its count of 0 leaves out"},
      {L"count_1_of_3.zip",
       true,
       {"one.txt"},
       "ZIP directory holds more entries than its count of 1"},
      {L"count_2_of_3.zip",
       true,
       {"one.txt", "two.txt"},
       "ZIP directory holds more entries than its count of 2"},
      {L"count_4_of_3.zip",
       true,
       {"one.txt", "two.txt", "three.txt"},
       "Cannot go to next entry in ZIP: UNZ_BADZIPFILE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    LogCapture log;
    OpenArchive archive(c.name);
    // A reader that did not open stays ended, so Next returns null at once and nothing is listed.
    EXPECT_EQ(archive.opened(), c.opens);
    std::vector<std::string> names;
    while (const ZipEntry* entry = archive.reader().Next()) {
      names.push_back(entry->path_in_original_encoding);
    }
    EXPECT_EQ(names, c.listed);
    EXPECT_FALSE(archive.reader().ok());
    EXPECT_THAT(log.MessagesAt(base::kLogError), ElementsAre(c.error));
  }
}

// 0xFFFF, the largest classic count, is read as "count unknown" by minizip,
// which then reads on past the last record; the list must still end there.
TEST(ZipReaderTest, ListsEvery65535thEntry) {
  // minizip reads past the 65535th record here. The reader stops on its own count instead. Its end
  // check then gets UNZ_BADZIPFILE at the place after the last record, takes that as the
  // directory's end, and logs nothing.
  for (const wchar_t* name : {L"entries_65535.zip", L"entries_65535_zip64.zip"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    LogCapture log;
    OpenArchive archive(name);
    ASSERT_TRUE(archive.opened());
    EXPECT_EQ(archive.reader().num_entries(), 65535u);
    size_t count = 0;
    std::string last;
    while (const ZipEntry* entry = archive.reader().Next()) {
      ++count;
      last = entry->path_in_original_encoding;
    }
    EXPECT_EQ(count, 65535u);
    EXPECT_EQ(last, "e65534");
    EXPECT_TRUE(archive.reader().ok());
    EXPECT_TRUE(log.MessagesAt(base::kLogError).empty());
  }
}

// OpenZipOverHandle yields null. The reader keeps its reset state, so Next returns null and ok()
// stays false.
TEST(ZipReaderTest, BareEmptyArchiveDoesNotOpen) {
  LogCapture log;
  OpenArchive archive(L"empty.zip");
  EXPECT_FALSE(archive.opened());
  EXPECT_EQ(archive.reader().Next(), nullptr);
  EXPECT_FALSE(archive.reader().ok());
}

// A fresh reader is reset: ended, not ok. Close resets it the same way. The second Close skips
// unzClose because archive_ is null by then.
TEST(ZipReaderTest, ClosedReaderHasNoEntries) {
  ZipReader reader;
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_FALSE(reader.ok());
  OpenArchive archive(L"basic.zip");
  ASSERT_TRUE(archive.opened());
  ASSERT_NE(archive.reader().Next(), nullptr);
  archive.reader().Close();
  EXPECT_EQ(archive.reader().Next(), nullptr);
  EXPECT_FALSE(archive.reader().ok());
  archive.reader().Close();
}

// The invalid handle must give exactly one log line. 5000 bytes holding no end record then fail to
// open in the same reader, which is left ended and not ok.
TEST(ZipReaderTest, RefusesWhatIsNoArchive) {
  LogCapture log;
  ZipReader reader;
  EXPECT_FALSE(reader.OpenFromPlatformFile(INVALID_HANDLE_VALUE));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_THAT(log.messages()[0], HasSubstr("Cannot open ZIP from file handle "));

  base::test::TestFolder folder;
  const base::FsPath not_zip = folder.Child(L"not.zip");
  ASSERT_TRUE(test::WriteWholeFile(not_zip, std::string(5000, 'x')));
  base::File file(not_zip, base::File::kFileOpenExisting | base::File::kFileRead);
  ASSERT_TRUE(file.IsValid());
  EXPECT_FALSE(reader.OpenFromPlatformFile(file.GetPlatformFile()));
  EXPECT_EQ(reader.Next(), nullptr);
  EXPECT_FALSE(reader.ok());
}

// The reader goes out of scope here, so its destructor has already closed the archive.
TEST(ZipReaderTest, LeavesTheHandleOpen) {
  base::File file(TestArchive(L"basic.zip"), base::File::kFileOpenExisting | base::File::kFileRead);
  ASSERT_TRUE(file.IsValid());
  {
    ZipReader reader;
    ASSERT_TRUE(reader.OpenFromPlatformFile(file.GetPlatformFile()));
  }
  char byte = 0;
  // Rewinds first, so the read checks the archive's first byte wherever the position was left.
  ASSERT_NE(::SetFilePointer(file.GetPlatformFile(), 0, nullptr, FILE_BEGIN),
            INVALID_SET_FILE_POINTER);
  EXPECT_EQ(file.ReadAtCurrentPos(&byte, 1), 1);
  EXPECT_EQ(byte, 'P');
}

// The name buffer holds kMaxNameBytes bytes, so a longer stored name keeps only its first 255,
// both as stored and as a path.
TEST(ZipReaderTest, ReadsOnlyTheFirst255BytesOfALongName) {
  OpenArchive archive(L"long_name.zip");
  ASSERT_TRUE(archive.opened());
  const ZipEntry* entry = archive.reader().Next();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path_in_original_encoding, std::string(255, 'n'));
  EXPECT_EQ(entry->path.value(), std::wstring(255, L'n'));
}

// Under IBM437 the stored byte 0x82 converts to é. The second entry's name shows that its folder
// part converts as well.
TEST(ZipReaderTest, ConvertsNamesFromTheGivenCodePage) {
  OpenArchive ibm437(L"cp437.zip", "IBM437");
  ASSERT_TRUE(ibm437.opened());
  const ZipEntry* entry = ibm437.reader().Next();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path_in_original_encoding, "caf\x82.txt");
  EXPECT_EQ(entry->path.value(), L"caf\xE9.txt");
  entry = ibm437.reader().Next();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path.value(),
            L"\x3A9mega/\xFC"
            L"ber.txt");

  // Read as UTF-8 the same bytes are not valid and become U+FFFD.
  OpenArchive utf8(L"cp437.zip");
  ASSERT_TRUE(utf8.opened());
  entry = utf8.reader().Next();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path.value(), L"caf\xFFFD.txt");
}

// A failed conversion fails ReadCurrentEntryInfo, so Next ends the list with ok() false. That
// counts as a failure of the archive, not of one entry, although the archive itself is sound.
TEST(ZipReaderTest, UnknownEncodingFailsTheEntry) {
  LogCapture log;
  OpenArchive archive(L"basic.zip", "no-such-code-page");
  ASSERT_TRUE(archive.opened());
  EXPECT_EQ(archive.reader().Next(), nullptr);
  EXPECT_FALSE(archive.reader().ok());
  EXPECT_THAT(log.MessagesAt(base::kLogError),
              ElementsAre("Cannot convert path from encoding no-such-code-page"));
}

TEST(ZipReaderTest, ErrorNames) {
  EXPECT_EQ(UnzipErrorName(UNZ_ERRNO), "UNZ_ERRNO");
  EXPECT_EQ(UnzipErrorName(UNZ_END_OF_LIST_OF_FILE), "UNZ_END_OF_LIST_OF_FILE");
  EXPECT_EQ(UnzipErrorName(UNZ_PARAMERROR), "UNZ_PARAMERROR");
  EXPECT_EQ(UnzipErrorName(UNZ_BADZIPFILE), "UNZ_BADZIPFILE");
  EXPECT_EQ(UnzipErrorName(UNZ_INTERNALERROR), "UNZ_INTERNALERROR");
  EXPECT_EQ(UnzipErrorName(UNZ_CRCERROR), "UNZ_CRCERROR");
  // Values without a case of their own, 0 included, print as "UNZ" followed by the number.
  EXPECT_EQ(UnzipErrorName(-3), "UNZ-3");
  EXPECT_EQ(UnzipErrorName(0), "UNZ0");
}

// Extraction into files of a test folder.
class ZipReaderExtractTest : public testing::Test {
 protected:
  // Paths under this test's own folder, so outputs of different tests never meet.
  base::FsPath Output(const wchar_t* name) const { return folder_.Child(name); }

  base::test::TestFolder folder_;
};

TEST_F(ZipReaderExtractTest, ExtractsStoredAndDeflatedEntries) {
  OpenArchive archive(L"prefixed.zip");
  ASSERT_TRUE(archive.opened());
  struct Case {
    const char* name;
    std::string content;
  };
  std::string lines;
  // Each line is 29 bytes: "line " (5), six digits, " of the test file" (17) and a newline. 2000
  // lines give the 58000 bytes the listing states.
  for (int i = 0; i < 2000; ++i) {
    char line[32];
    std::snprintf(line, sizeof(line), "line %06d of the test file\n", i);
    lines += line;
  }
  const Case cases[] = {{"stored.txt", "stored entry\n"}, {"deflated.txt", lines}};
  for (const Case& c : cases) {
    ASSERT_NE(archive.Find(c.name), nullptr) << c.name;
    const base::FsPath output = Output(L"out");
    {
      PathEntryWriter writer(output);
      EXPECT_TRUE(archive.reader().ExtractCurrentEntryToWriter(&writer, ZipReader::kNoLimit));
      EXPECT_EQ(writer.bytes_written(), static_cast<int64_t>(c.content.size()));
    }
    EXPECT_EQ(ReadWholeFile(output), c.content);
    // Deleted so the next case's writer does not meet an existing file, on which Prepare fails, as
    // the last test shows.
    ASSERT_TRUE(base::DeleteFile(output));
  }
}

TEST_F(ZipReaderExtractTest, LimitOfTheExactSizeSucceedsOneLessFails) {
  struct Case {
    const char* name;
    uint64_t size;
  };
  // Within one read, across reads, and a limit that ends exactly on a read.
  const Case cases[] = {{"stored.txt", 13}, {"deflated.txt", 58000}, {"big.bin", 300000}};
  for (const Case& c : cases) {
    // Traced for stored.txt. With limit 13, one read of 13 equals the remainder, a one-byte probe
    // returns 0, and the entry is complete. With limit 12, 13 > 12, so 12 bytes are written, the
    // loop breaks incomplete and the writer is abandoned. With limit 14, a remainder of 1 is left
    // and the next read returns 0.
    for (uint64_t limit : {c.size, c.size - 1, uint64_t{8192}, c.size + 1}) {
      SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(limit));
      LogCapture log;
      OpenArchive archive(L"basic.zip");
      ASSERT_TRUE(archive.opened());
      ASSERT_NE(archive.Find(c.name), nullptr);
      const base::FsPath output = Output(L"limited");
      const bool fits = limit >= c.size;
      {
        PathEntryWriter writer(output);
        EXPECT_EQ(archive.reader().ExtractCurrentEntryToWriter(&writer, limit), fits);
      }
      EXPECT_EQ(base::PathExists(output), fits);
      if (fits) {
        EXPECT_EQ(ReadWholeFile(output)->size(), c.size);
        ASSERT_TRUE(base::DeleteFile(output));
      }
      // Too large is no read error.
      EXPECT_TRUE(log.MessagesAt(base::kLogError).empty());
    }
  }
}

// The data reads through, then unzCloseCurrentFile reports UNZ_CRCERROR and the writer is
// abandoned. ok_ is untouched, so the walk goes on.
TEST_F(ZipReaderExtractTest, BadSumFailsAndLeavesNoFile) {
  LogCapture log;
  OpenArchive archive(L"bad_crc.zip");
  ASSERT_TRUE(archive.opened());
  ASSERT_NE(archive.Find("corrupt.txt"), nullptr);
  const base::FsPath output = Output(L"corrupt.txt");
  PathEntryWriter writer(output);
  EXPECT_FALSE(archive.reader().ExtractCurrentEntryToWriter(&writer, ZipReader::kNoLimit));
  EXPECT_FALSE(base::PathExists(output));
  EXPECT_THAT(log.MessagesAt(base::kLogError),
              ElementsAre("Cannot extract file 'corrupt.txt' from ZIP: UNZ_CRCERROR"));
  // The archive itself is fine: the next entry reads.
  ASSERT_NE(archive.reader().Next(), nullptr);
  PathEntryWriter last(Output(L"last.txt"));
  EXPECT_TRUE(archive.reader().ExtractCurrentEntryToWriter(&last, ZipReader::kNoLimit));
  EXPECT_EQ(ReadWholeFile(Output(L"last.txt")), "last\n");
}

// The password reaches minizip only when the entry's encrypted flag is set, so plain.txt extracts
// with a password set.
TEST_F(ZipReaderExtractTest, EncryptedEntryNeedsTheRightPassword) {
  {
    OpenArchive archive(L"encrypted.zip", "", "correct horse");
    ASSERT_TRUE(archive.opened());
    const ZipEntry* entry = archive.Find("secret.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->is_encrypted);
    EXPECT_FALSE(entry->uses_aes);
    PathEntryWriter writer(Output(L"secret.txt"));
    EXPECT_TRUE(archive.reader().ExtractCurrentEntryToWriter(&writer, ZipReader::kNoLimit));
    EXPECT_EQ(ReadWholeFile(Output(L"secret.txt")), "the secret entry\n");
    // The password is used only for encrypted entries.
    ASSERT_NE(archive.Find("plain.txt"), nullptr);
    PathEntryWriter plain(Output(L"plain.txt"));
    EXPECT_TRUE(archive.reader().ExtractCurrentEntryToWriter(&plain, ZipReader::kNoLimit));
    EXPECT_EQ(ReadWholeFile(Output(L"plain.txt")), "plain\n");
  }
  // An empty password is still passed as "" rather than null, because the entry is encrypted. The
  // failing step is not pinned, only that some error is logged and no file remains.
  for (const char* password : {"wrong horse", ""}) {
    LogCapture log;
    OpenArchive archive(L"encrypted.zip", "", password);
    ASSERT_TRUE(archive.opened());
    ASSERT_NE(archive.Find("secret.txt"), nullptr);
    const base::FsPath output = Output(L"wrong.txt");
    PathEntryWriter writer(output);
    EXPECT_FALSE(archive.reader().ExtractCurrentEntryToWriter(&writer, ZipReader::kNoLimit));
    EXPECT_FALSE(base::PathExists(output));
    EXPECT_FALSE(log.MessagesAt(base::kLogError).empty());
  }
}

// minizip knows no AES: such an entry is recognised and refused.
TEST_F(ZipReaderExtractTest, AesEntryIsRecognisedButNotDecrypted) {
  // uses_aes is set from method 99 with the encrypted flag. unzOpenCurrentFilePassword then
  // refuses the entry before the writer is prepared.
  LogCapture log;
  OpenArchive archive(L"aes.zip", "", "password");
  ASSERT_TRUE(archive.opened());
  const ZipEntry* entry = archive.reader().Next();
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->is_encrypted);
  EXPECT_TRUE(entry->uses_aes);
  PathEntryWriter writer(Output(L"aes.txt"));
  EXPECT_FALSE(archive.reader().ExtractCurrentEntryToWriter(&writer, ZipReader::kNoLimit));
  EXPECT_FALSE(base::PathExists(Output(L"aes.txt")));
  EXPECT_THAT(log.MessagesAt(base::kLogError),
              ElementsAre("Cannot open file 'aes.txt' from ZIP: UNZ_BADZIPFILE"));
}

// The invalid month makes FromExploded fail, so last_modified is the epoch and SetModifiedTime is
// skipped. The file keeps the time it was written, which the 5 seconds of slack allow for.
TEST_F(ZipReaderExtractTest, InvalidStoredTimeKeepsTheWritersOwnTime) {
  OpenArchive archive(L"bad_month.zip");
  ASSERT_TRUE(archive.opened());
  const ZipEntry* entry = archive.reader().Next();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->last_modified, kUnixEpoch);
  const base::WallTime before = base::WallTime::Now() - base::Duration::FromSeconds(5);
  PathEntryWriter writer(Output(L"month.txt"));
  ASSERT_TRUE(archive.reader().ExtractCurrentEntryToWriter(&writer, ZipReader::kNoLimit));
  base::File file(Output(L"month.txt"), base::File::kFileOpenExisting | base::File::kFileRead);
  FILETIME written = {};
  ASSERT_TRUE(::GetFileTime(file.GetPlatformFile(), nullptr, nullptr, &written));
  const int64_t written_us =
      static_cast<int64_t>((uint64_t{written.dwHighDateTime} << 32 | written.dwLowDateTime) / 10);
  EXPECT_GE(written_us, before.since_origin().InMicroseconds());
}

TEST_F(ZipReaderExtractTest, ValidStoredTimeBecomesTheFileTime) {
  OpenArchive archive(L"basic.zip");
  ASSERT_TRUE(archive.opened());
  ASSERT_NE(archive.Find("stored.txt"), nullptr);
  PathEntryWriter writer(Output(L"stored.txt"));
  ASSERT_TRUE(archive.reader().ExtractCurrentEntryToWriter(&writer, ZipReader::kNoLimit));
  base::File file(Output(L"stored.txt"), base::File::kFileOpenExisting | base::File::kFileRead);
  FILETIME written = {};
  ASSERT_TRUE(::GetFileTime(file.GetPlatformFile(), nullptr, nullptr, &written));
  // Compares exactly: the stored time has whole seconds and is applied unchanged.
  EXPECT_EQ((uint64_t{written.dwHighDateTime} << 32 | written.dwLowDateTime) / 10,
            static_cast<uint64_t>(kEntryTime.since_origin().InMicroseconds()));
}

// Every read adds to the pending bytes, and the final call always flushes what is left. So there
// is at least one report, and the reports sum to the entry's size whatever the timing.
TEST_F(ZipReaderExtractTest, ProgressAddsUpToTheEntrySize) {
  OpenArchive archive(L"basic.zip");
  ASSERT_TRUE(archive.opened());
  ASSERT_NE(archive.Find("big.bin"), nullptr);
  std::vector<int64_t> reports;
  const ZipProgressCallback progress = base::BindRepeating(
      [](std::vector<int64_t>* reports, int64_t bytes) { reports->push_back(bytes); }, &reports);
  PathEntryWriter writer(Output(L"big.bin"));
  ASSERT_TRUE(archive.reader().ExtractCurrentEntryWithProgress(&writer, progress));
  ASSERT_FALSE(reports.empty());
  int64_t total = 0;
  for (int64_t bytes : reports) total += bytes;
  EXPECT_EQ(total, 300000);
}

// With a file already at the output, Prepare fails. ExtractCurrentEntry then closes the entry and
// returns before any write, without calling Abandon, so the existing file is kept.
TEST_F(ZipReaderExtractTest, FailedPrepareLeavesTheEntryUntouched) {
  OpenArchive archive(L"basic.zip");
  ASSERT_TRUE(archive.opened());
  ASSERT_NE(archive.Find("stored.txt"), nullptr);
  ASSERT_TRUE(test::WriteWholeFile(Output(L"taken.txt"), "mine"));
  LogCapture log;
  PathEntryWriter writer(Output(L"taken.txt"));
  EXPECT_FALSE(archive.reader().ExtractCurrentEntryToWriter(&writer, ZipReader::kNoLimit));
  EXPECT_EQ(ReadWholeFile(Output(L"taken.txt")), "mine");
  // The reader goes on.
  EXPECT_NE(archive.reader().Next(), nullptr);
}

}  // namespace
}  // namespace zip
