/*
 * Tests unpacking ZIP archives from prepared test archives, judging each run by the tree written
 * under a "dest" folder and by the captured log messages. UnzipFile is driven through the
 * UnzipTest fixture, which also fails a test when anything lands in the sandbox outside "dest".
 * UnzipFromHandle is driven with callbacks that keep entries in memory, so a writer factory and a
 * directory creator decide where each entry goes. Options covered are the archive's start offset,
 * continue_on_error, password, name encoding, an entry filter and a progress callback. Hostile
 * names, device names, wrong entry counts and randomly damaged archives check that refused entries
 * are logged and nothing escapes.
 */
#include "zip/unzip.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "base/functional/bind.h"
#include "base/logging/log_settings.h"
#include "base/strings/utf_string_conversions.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zip/test/zip_test_support.h"

namespace zip {
namespace {

using test::ListTree;
using test::LogCapture;
using test::ReadWholeFile;
using test::TestArchive;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

std::string DeflatedText() {
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    char line[32];
    // Each line is 29 characters plus the terminating null, so the 32-byte buffer never truncates
    // it.
    std::snprintf(line, sizeof(line), "line %06d of the test file\n", i);
    lines += line;
  }
  return lines;
}

// Unpacks into "dest" inside a sandbox folder; whatever appears in the
// sandbox outside "dest" escaped.
class UnzipTest : public testing::Test {
 protected:
  const base::FsPath& dest() const { return dest_; }
  // Joins a path relative to the destination, so "stored.txt" becomes dest/stored.txt.
  base::FsPath Dest(const wchar_t* relative) const { return dest_.Append(relative); }

  // The tree under "dest"; fails the test when anything else is in the
  // sandbox.
  std::vector<std::string> DestTree() const {
    // Every sandbox entry must lie under "dest/". The check runs on each call, so calling DestTree
    // only for this side effect still catches an escape.
    for (const std::string& entry : ListTree(sandbox_.path())) {
      EXPECT_THAT(entry, StartsWith("dest/")) << "escaped the destination";
    }
    // The expected trees in these tests are listed in byte order, not in the archive order the
    // filter callback sees.
    return ListTree(dest_);
  }

  bool Unzip(const wchar_t* archive, const UnzipOptions& options = {}) {
    // Resolves the name through TestArchive and unpacks into dest_, with default options unless
    // the test passes its own.
    return UnzipFile(TestArchive(archive), dest_, options);
  }

  // Holds everything a test writes, so DestTree can tell an escape apart from a file the test made
  // itself.
  base::test::TestFolder sandbox_;
  // Initialized from sandbox_, which is declared first and so already exists.
  const base::FsPath dest_ = sandbox_.Child(L"dest");
  // Collects log messages by severity; tests read them with MessagesAt and reset them with Clear
  // between cases.
  LogCapture log_;
};

// The length of the header make_test_archives.py puts in front of each
// ".package" archive.
constexpr uint64_t kPackageArchiveStart = 1012;

// Python's zipfile and Info-ZIP's zip, alone and inside a package: with a
// header in front, with zip64 end records (whose offsets count from the
// archive's first byte) and with the longest comment.
TEST_F(UnzipTest, UnpacksEveryEntry) {
  // Pairs each archive with the file offset of its first byte: 0 for a plain .zip,
  // kPackageArchiveStart for a .package.
  const struct {
    const wchar_t* archive;
    uint64_t archive_start;
  } kCases[] = {
      {L"basic.zip", 0},
      {L"prefixed.zip", 0},
      {L"python.package", kPackageArchiveStart},
      {L"python_comment.zip", 0},
      {L"python_comment.package", kPackageArchiveStart},
      {L"info_zip.zip", 0},
      {L"info_zip.package", kPackageArchiveStart},
      {L"info_zip64.zip", 0},
      {L"info_zip64.package", kPackageArchiveStart},
      {L"info_zip_comment.zip", 0},
      {L"info_zip_comment.package", kPackageArchiveStart},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.archive)));
    UnzipOptions options;
    // For a .package, this offset skips the header, so the archive's own offsets resolve from 1012
    // bytes into the file.
    options.archive_start = c.archive_start;
    const bool unpacked = Unzip(c.archive, options);
    EXPECT_TRUE(unpacked);
    // On failure, the destination and the log are cleared so the next case starts empty and its
    // log check sees only its own messages.
    if (!unpacked) {
      base::DeletePathRecursively(dest());
      log_.Clear();
      continue;
    }
    EXPECT_THAT(DestTree(), ElementsAre("big.bin", "deflated.txt", "folder/", "folder/inner.txt",
                                        "stored.txt"));
    EXPECT_EQ(ReadWholeFile(Dest(L"stored.txt")), "stored entry\n");
    EXPECT_EQ(ReadWholeFile(Dest(L"deflated.txt")), DeflatedText());
    EXPECT_EQ(ReadWholeFile(Dest(L"big.bin"))->size(), 300000u);
    // A successful unpack logs nothing at any level.
    EXPECT_TRUE(log_.messages().empty());
    // Removes the tree so that the next case cannot fail on an already existing file.
    ASSERT_TRUE(base::DeletePathRecursively(dest()));
  }
}

TEST_F(UnzipTest, ArchiveWithoutEntriesUnpacksToNothing) {
  // The run succeeds even though nothing is written.
  EXPECT_TRUE(Unzip(L"empty_prefixed.zip"));
  EXPECT_THAT(DestTree(), IsEmpty());
}

TEST_F(UnzipTest, MissingArchiveFails) {
  const base::FsPath missing = sandbox_.Child(L"missing.zip");
  EXPECT_FALSE(UnzipFile(missing, dest(), {}));
  // Exactly one error is logged, naming the path and the file error.
  ASSERT_EQ(log_.MessagesAt(base::kLogError).size(), 1u);
  EXPECT_THAT(log_.MessagesAt(base::kLogError)[0],
              StartsWith("Cannot open '" + base::WideToUtf8(missing.value()) +
                         "': FILE_ERROR_NOT_FOUND: "));
}

TEST_F(UnzipTest, NeverReplacesAnExistingFile) {
  // The destination is made first so the test's own file can sit where the archive's "stored.txt"
  // would go.
  ASSERT_TRUE(base::CreateDirectory(dest()));
  ASSERT_TRUE(test::WriteWholeFile(Dest(L"stored.txt"), "mine"));
  EXPECT_FALSE(Unzip(L"basic.zip"));
  EXPECT_EQ(ReadWholeFile(Dest(L"stored.txt")), "mine");
  EXPECT_THAT(log_.MessagesAt(base::kLogError),
              Contains("Cannot extract file 'stored.txt' from ZIP"));
}

TEST_F(UnzipTest, SecondEntryOfTheSameNameFails) {
  EXPECT_FALSE(Unzip(L"duplicate.zip"));
  // The first entry of the duplicated name is written; the second fails rather than overwrite it.
  EXPECT_EQ(ReadWholeFile(Dest(L"same.txt")), "one\n");
}

TEST_F(UnzipTest, MakesTheFoldersTheArchiveLeavesOut) {
  EXPECT_TRUE(Unzip(L"no_folders.zip"));
  // Each parent folder of "deep/er/file.txt" is created, though the archive lists no folder
  // entries.
  EXPECT_THAT(DestTree(), ElementsAre("deep/", "deep/er/", "deep/er/file.txt"));
}

TEST_F(UnzipTest, CorruptEntryStopsTheRunUnlessToldToGoOn) {
  // The bad CRC stops the run: first.txt, which comes before it, stays, and the failing entry
  // leaves no file.
  EXPECT_FALSE(Unzip(L"bad_crc.zip"));
  EXPECT_THAT(DestTree(), ElementsAre("first.txt"));
  // One failed entry logs twice, first with the minizip error and then without it.
  EXPECT_THAT(log_.MessagesAt(base::kLogError),
              ElementsAre("Cannot extract file 'corrupt.txt' from ZIP: UNZ_CRCERROR",
                          "Cannot extract file 'corrupt.txt' from ZIP"));
  ASSERT_TRUE(base::DeletePathRecursively(dest()));

  UnzipOptions options;
  options.continue_on_error = true;
  // When going on, the entry after the corrupt one is written too, and the run reports success
  // although an entry failed.
  EXPECT_TRUE(Unzip(L"bad_crc.zip", options));
  EXPECT_THAT(DestTree(), ElementsAre("first.txt", "last.txt"));
}

TEST_F(UnzipTest, DecryptsWithThePassword) {
  UnzipOptions options;
  options.password = "correct horse";
  EXPECT_TRUE(Unzip(L"encrypted.zip", options));
  EXPECT_EQ(ReadWholeFile(Dest(L"secret.txt")), "the secret entry\n");
  EXPECT_EQ(ReadWholeFile(Dest(L"plain.txt")), "plain\n");
  ASSERT_TRUE(base::DeletePathRecursively(dest()));

  options.password = "wrong horse";
  // With the wrong password only the encrypted entry fails; plain.txt still gets through and the
  // run succeeds.
  options.continue_on_error = true;
  EXPECT_TRUE(Unzip(L"encrypted.zip", options));
  EXPECT_THAT(DestTree(), ElementsAre("plain.txt"));
  EXPECT_THAT(log_.MessagesAt(base::kLogError),
              Contains("Cannot extract file 'secret.txt' from ZIP"));
}

TEST_F(UnzipTest, NamesInAGivenCodePage) {
  UnzipOptions options;
  options.encoding = "IBM437";
  // Names stored in the given code page come out in the tree as the UTF-8 bytes below.
  EXPECT_TRUE(Unzip(L"cp437.zip", options));
  EXPECT_THAT(DestTree(), ElementsAre("caf\xC3\xA9.txt", "\xCE\xA9mega/",
                                      "\xCE\xA9mega/\xC3\xBC"
                                      "ber.txt"));
}

TEST_F(UnzipTest, FilterSkipsEntries) {
  std::vector<std::wstring> seen;
  UnzipOptions options;
  // Called with each entry's relative path in archive order, folders included; the entry is kept
  // when it returns true.
  options.filter = base::BindRepeating(
      [](std::vector<std::wstring>* seen, const base::FsPath& path) {
        seen->push_back(path.value());
        return path.value().starts_with(L"folder/");
      },
      &seen);
  EXPECT_TRUE(Unzip(L"basic.zip", options));
  EXPECT_THAT(DestTree(), ElementsAre("folder/", "folder/inner.txt"));
  // All five entries reach the filter, skipped ones as well.
  EXPECT_THAT(seen, ElementsAre(L"stored.txt", L"deflated.txt", L"folder/", L"folder/inner.txt",
                                L"big.bin"));
}

TEST_F(UnzipTest, SkippedEntriesAreLoggedAtVerboseLevelOne) {
  UnzipOptions options;
  options.filter =
      base::BindRepeating([](const base::FsPath& path) { return path.value() != L"stored.txt"; });
  // Lowering the minimum level to -1 and refreshing the cached severity lets verbose level one
  // messages reach the capture, which records them at level -1.
  base::internal::g_min_log_level = -1;
  base::internal::UpdateMinWantedSeverity();
  EXPECT_TRUE(Unzip(L"small.zip", options));
  // Only the skipped entry is logged; kept entries log nothing.
  EXPECT_THAT(log_.MessagesAt(-1), ElementsAre("Skipped ZIP entry 'stored.txt'"));
}

TEST_F(UnzipTest, ProgressCountsEveryByte) {
  int64_t total = 0;
  UnzipOptions options;
  options.progress =
      base::BindRepeating([](int64_t* total, int64_t bytes) { *total += bytes; }, &total);
  EXPECT_TRUE(Unzip(L"basic.zip", options));
  // The uncompressed sizes of the four files: "stored entry\n" (13), DeflatedText() (58000),
  // "inner\n" (6) and big.bin (300000). The folder entry adds nothing.
  EXPECT_EQ(total, 13 + 58000 + 6 + 300000);
}

// A device name is no file in any folder: the bytes would go to the device
// while the run reports success.
TEST_F(UnzipTest, RefusesDeviceNames) {
  // Without going on, the refused entry fails the run and nothing at all is written.
  EXPECT_FALSE(Unzip(L"device_name.zip"));
  EXPECT_THAT(log_.MessagesAt(base::kLogError), ElementsAre("Found unsafe entry 'NUL' in ZIP"));
  EXPECT_THAT(DestTree(), IsEmpty());
}

// Ports numbered with superscript digits and the console's own names are
// devices too: under Wine "CONIN$" inside the destination reached the
// console.
TEST_F(UnzipTest, RefusesEverySpellingOfADevice) {
  UnzipOptions options;
  options.continue_on_error = true;
  // Under continue_on_error, refused entries do not fail the run.
  EXPECT_TRUE(Unzip(L"device_spellings.zip", options));
  EXPECT_THAT(
      log_.MessagesAt(base::kLogError),
      ElementsAre("Found unsafe entry 'COM\xC2\xB9' in ZIP",
                  "Found unsafe entry 'lpt\xC2\xB3.txt' in ZIP",
                  "Found unsafe entry 'Com\xC2\xB2/x' in ZIP",
                  "Found unsafe entry 'conout$.log' in ZIP", "Found unsafe entry 'CONIN$' in ZIP"));
  // Only the ordinary entry is written; each refused spelling is logged once, in archive order.
  EXPECT_THAT(DestTree(), ElementsAre("before.txt"));
}

// A zip64 count of 2^31 or more read as 32 bits would be none (the
// archive "unpacked" to nothing) or too few (entries silently left out).
// Each archive holds two entries under a larger count: both are written and
// the run fails where the list ends early.
TEST_F(UnzipTest, CountsBeyond32BitsHideNoEntry) {
  for (const wchar_t* archive : {L"count_2_31.zip", L"count_2_32.zip", L"count_2_32_plus_1.zip"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(archive)));
    log_.Clear();
    // Both listed entries are written before moving on past them fails.
    EXPECT_FALSE(Unzip(archive));
    EXPECT_THAT(DestTree(), ElementsAre("one.txt", "two.txt"));
    EXPECT_THAT(log_.MessagesAt(base::kLogError),
                ElementsAre(StartsWith("Cannot go to next entry in ZIP: ")));
    ASSERT_TRUE(base::DeletePathRecursively(dest()));
  }
}

TEST_F(UnzipTest, HostileNames) {
  // The entries in archive order, with what becomes of each.
  struct Case {
    const char* name;
    // The message of a refused entry; none for one that is unpacked.
    const char* refusal;
  };
  // Only the refusal messages of this table are compared, in its order.
  const Case cases[] = {
      {"../../evil.exe", nullptr},
      {"/abs/x", nullptr},
      {"a/..", "Found unsafe entry 'a/UP' in ZIP"},
      {"a/.", "Found unsafe entry 'a/DOT' in ZIP"},
      {"dir/./", nullptr},
      {"/", nullptr},
      {"", "Found unsafe entry '' in ZIP"},
      {"a\\b", nullptr},
      {"con:stream", nullptr},
      {"NUL", "Found unsafe entry 'NUL' in ZIP"},
      {"x/nul.txt", "Found unsafe entry 'x/nul.txt' in ZIP"},
      {"COM1", "Found unsafe entry 'COM1' in ZIP"},
      {"LPT1.log", "Found unsafe entry 'LPT1.log' in ZIP"},
      {"lpt9.log", "Found unsafe entry 'lpt9.log' in ZIP"},
      {"aux ", "Found unsafe entry 'aux ' in ZIP"},
      {"Con.txt", "Found unsafe entry 'Con.txt' in ZIP"},
      {"prn.", "Found unsafe entry 'prn.' in ZIP"},
      {"ok.txt", nullptr},
      {"COM0", nullptr},
      {"com10", nullptr},
      {"nullish.txt", nullptr},
      {"a/.. /b", "Cannot extract file 'a/.. /b' from ZIP"},
      {"sub/../../../x", nullptr},
      {"\x01"
       "ctl",
       nullptr},
      {"q?*<>|\".txt", nullptr},
      {"a//b", nullptr},
      {"./lead", nullptr},
  };
  UnzipOptions options;
  options.continue_on_error = true;
  // The run goes on past each refusal and succeeds.
  EXPECT_TRUE(Unzip(L"hostile.zip", options));
  // The byte sequence that stands in for each character the expected tree shows replaced.
  const std::string fffd = "\xEF\xBF\xBD";
  // ".." components become "UP", "." components become "DOT" and a leading "/" becomes "ROOT". An
  // empty component, as in "a//b", is dropped, and "\\", ":", the control character and each of
  // ?*<>|" turn into the fffd sequence.
  EXPECT_THAT(DestTree(), ElementsAreArray(std::vector<std::string>{
                              "COM0",
                              "DOT/",
                              "DOT/lead",
                              "ROOT/",
                              "ROOT/abs/",
                              "ROOT/abs/x",
                              "UP/",
                              "UP/UP/",
                              "UP/UP/evil.exe",
                              "a/",
                              "a/b",
                              "a" + fffd + "b",
                              "com10",
                              "con" + fffd + "stream",
                              "dir/",
                              "dir/DOT/",
                              "nullish.txt",
                              "ok.txt",
                              "q" + fffd + fffd + fffd + fffd + fffd + fffd + ".txt",
                              "sub/",
                              "sub/UP/",
                              "sub/UP/UP/",
                              "sub/UP/UP/UP/",
                              "sub/UP/UP/UP/x",
                              fffd + "ctl"}));
  // The expected messages keep the table's order. A refused "a/.." is named by its rewritten form
  // 'a/UP'.
  std::vector<std::string> refusals;
  for (const Case& c : cases) {
    if (c.refusal != nullptr) refusals.push_back(c.refusal);
  }
  std::vector<std::string> messages;
  for (const std::string& message : log_.MessagesAt(base::kLogError)) {
    // Only lines with these two prefixes are compared, so any other error message does not disturb
    // the order check.
    if (message.starts_with("Found unsafe") || message.starts_with("Cannot extract")) {
      messages.push_back(message);
    }
  }
  EXPECT_THAT(messages, ElementsAreArray(refusals));

  // Without going on, the first refused entry ends the run.
  ASSERT_TRUE(base::DeletePathRecursively(dest()));
  // The first two entries are written under UP and ROOT, then the third, "a/..", ends the run.
  EXPECT_FALSE(Unzip(L"hostile.zip"));
  EXPECT_THAT(DestTree(),
              ElementsAre("ROOT/", "ROOT/abs/", "ROOT/abs/x", "UP/", "UP/UP/", "UP/UP/evil.exe"));
}

TEST_F(UnzipTest, DotsAndBlanksStayInside) {
  // The archive fails, and the check below makes sure no file "b" was written beside dest in the
  // sandbox.
  EXPECT_FALSE(Unzip(L"dot_blank_file.zip"));
  // Called only for its check that nothing left the destination.
  DestTree();
  EXPECT_FALSE(base::PathExists(sandbox_.Child(L"b")));
  ASSERT_TRUE(base::DeletePathRecursively(dest()));
  // The result is not checked; only the escape check that follows matters.
  Unzip(L"dot_blank_folder.zip");
  DestTree();
}

TEST_F(UnzipTest, PathsAreRedactedWithoutInfoLogging) {
  // With info logging off, entry names in error messages become "(redacted)".
  log_.SetInfoLogging(false);
  UnzipOptions options;
  options.continue_on_error = true;
  EXPECT_TRUE(Unzip(L"bad_crc.zip", options));
  EXPECT_TRUE(Unzip(L"device_name.zip", options));
  // bad_crc.zip's two messages come first, then device_name.zip's refusal.
  EXPECT_THAT(log_.MessagesAt(base::kLogError),
              ElementsAre("Cannot extract file (redacted) from ZIP: UNZ_CRCERROR",
                          "Cannot extract file (redacted) from ZIP",
                          "Found unsafe entry (redacted) in ZIP"));
}

// Keeps an entry in memory.
class MemoryWriter : public EntryWriter {
 public:
  // Appends each entry's bytes to a string the caller owns and must keep alive.
  explicit MemoryWriter(std::string* out) : out_(out) {}
  bool Prepare() override { return true; }
  bool Write(const char* data, int32_t count) override {
    out_->append(data, static_cast<size_t>(count));
    return true;
  }
  // Times and permissions have nowhere to go in memory and are dropped.
  void SetModifiedTime(base::WallTime) override {}
  void SetPermissions(int32_t) override {}
  // Abandoning a failed entry empties its string.
  void Abandon() override { out_->clear(); }

 private:
  std::string* const out_;
};

TEST_F(UnzipTest, CallbacksDecideWhereEntriesGo) {
  base::File file(TestArchive(L"small.zip"), base::File::kFileOpenExisting | base::File::kFileRead);
  ASSERT_TRUE(file.IsValid());
  std::vector<std::pair<std::wstring, std::string>> files;
  std::vector<std::wstring> folders;
  const WriterFactory factory = base::BindRepeating(
      [](std::vector<std::pair<std::wstring, std::string>>* files, const base::FsPath& path) {
        // Each file entry gets a new string at the back of the vector, and its writer keeps a
        // pointer to that string.
        files->emplace_back(path.value(), std::string());
        return std::unique_ptr<EntryWriter>(new MemoryWriter(&files->back().second));
      },
      &files);
  const DirectoryCreator creator = base::BindRepeating(
      [](std::vector<std::wstring>* folders, const base::FsPath& path) {
        folders->push_back(path.value());
        return true;
      },
      &folders);
  // Reserving room keeps the vector from reallocating while writers hold pointers into its
  // strings; small.zip needs three.
  files.reserve(8);
  // Paths reach the callbacks relative to the archive; only "folder/" reaches the directory
  // creator.
  EXPECT_TRUE(UnzipFromHandle(file.GetPlatformFile(), factory, creator, {}));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], std::make_pair(std::wstring(L"stored.txt"), std::string("stored entry\n")));
  EXPECT_EQ(files[1].second, DeflatedText());
  EXPECT_EQ(files[2], std::make_pair(std::wstring(L"folder/inner.txt"), std::string("inner\n")));
  EXPECT_THAT(folders, ElementsAre(L"folder/"));
}

TEST_F(UnzipTest, RefusingCallbacksFailTheEntry) {
  base::File file(TestArchive(L"small.zip"), base::File::kFileOpenExisting | base::File::kFileRead);
  ASSERT_TRUE(file.IsValid());
  // A factory that returns no writer and a creator that returns false make every entry fail.
  const WriterFactory no_writer =
      base::BindRepeating([](const base::FsPath&) { return std::unique_ptr<EntryWriter>(); });
  const DirectoryCreator no_folder = base::BindRepeating([](const base::FsPath&) { return false; });
  // Without going on, the first entry ends the run after logging once.
  EXPECT_FALSE(UnzipFromHandle(file.GetPlatformFile(), no_writer, no_folder, {}));
  UnzipOptions options;
  options.continue_on_error = true;
  // The same handle serves again: each read sets the file position from the start, so where the
  // first run left it does not matter.
  EXPECT_TRUE(UnzipFromHandle(file.GetPlatformFile(), no_writer, no_folder, options));
  // The first line comes from the failed run, the rest one per entry of the second; the folder
  // fails in the directory creator.
  EXPECT_THAT(log_.MessagesAt(base::kLogError),
              ElementsAre("Cannot extract file 'stored.txt' from ZIP",
                          "Cannot extract file 'stored.txt' from ZIP",
                          "Cannot extract file 'deflated.txt' from ZIP",
                          "Cannot create directory 'folder/'",
                          "Cannot extract file 'folder/inner.txt' from ZIP"));
}

TEST_F(UnzipTest, RefusesAnInvalidHandle) {
  // The stream refuses INVALID_HANDLE_VALUE at open, before any callback is made.
  EXPECT_FALSE(UnzipFromHandle(INVALID_HANDLE_VALUE,
                               base::BindRepeating(&MakePathEntryWriter, dest()),
                               base::BindRepeating(&MakeEntryDirectory, dest()), {}));
  // Two errors are logged; only the second is checked.
  ASSERT_EQ(log_.MessagesAt(base::kLogError).size(), 2u);
  EXPECT_THAT(log_.MessagesAt(base::kLogError)[1], StartsWith("Cannot open ZIP from file handle "));
}

// Entries a stated count hides make the unpacking fail, though what was
// listed before was unpacked.
TEST_F(UnzipTest, CountThatHidesEntriesFails) {
  const struct {
    const wchar_t* archive;
    // The entries that come before the stated count ends.
    std::vector<std::string> unpacked;
  } kCases[] = {
      {L"count_0_of_3.zip", {}},
      {L"count_1_of_3.zip", {"one.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.archive)));
    // The run fails even though the listed entries are written.
    EXPECT_FALSE(Unzip(c.archive));
    EXPECT_EQ(DestTree(), c.unpacked);
    ASSERT_TRUE(base::DeletePathRecursively(dest()));
  }
}

// Every one of 65,535 entries reaches a writer, and the run succeeds.
TEST_F(UnzipTest, UnpacksAll65535Entries) {
  for (const wchar_t* archive : {L"entries_65535.zip", L"entries_65535_zip64.zip"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(archive)));
    base::File file(TestArchive(archive), base::File::kFileOpenExisting | base::File::kFileRead);
    ASSERT_TRUE(file.IsValid());
    std::vector<std::wstring> written;
    std::string bytes;
    const WriterFactory factory = base::BindRepeating(
        [](std::vector<std::wstring>* written, std::string* bytes, const base::FsPath& path) {
          written->push_back(path.value());
          return std::unique_ptr<EntryWriter>(new MemoryWriter(bytes));
        },
        &written, &bytes);
    // The test expects no folder entries, since a refused folder would log an error and fail the
    // check below.
    const DirectoryCreator no_folder =
        base::BindRepeating([](const base::FsPath&) { return false; });
    EXPECT_TRUE(UnzipFromHandle(file.GetPlatformFile(), factory, no_folder, {}));
    ASSERT_EQ(written.size(), 65535u);
    // Names run from e00000 to e65534, one per entry in archive order.
    EXPECT_EQ(written.front(), L"e00000");
    EXPECT_EQ(written.back(), L"e65534");
    // Every entry is empty, so the shared string stays empty.
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(log_.MessagesAt(base::kLogError).empty());
  }
}

// Damaged archives: random bytes changed (more often in the central
// directory, where names and sizes are), or the archive cut short. Nothing
// may crash, hang or land outside the destination.
TEST_F(UnzipTest, MutatedArchivesStayInside) {
  const std::string original = *ReadWholeFile(TestArchive(L"small.zip"));
  // The last central directory header. Odd rounds change bytes only from half its offset onward,
  // nearer the directory.
  const size_t central = original.rfind("PK\x01\x02", std::string::npos);
  ASSERT_NE(central, std::string::npos);
  // A fixed seed makes every round repeatable, so a failing round number can be reproduced.
  std::mt19937 random(20261212);
  const base::FsPath archive = sandbox_.Child(L"mutated.zip");
  UnzipOptions options;
  options.continue_on_error = true;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = original;
    // Rounds 9, 19 and so on (30 of 300) cut the archive to a random length below its size. The
    // other rounds change 1 to 6 random bytes.
    if (round % 10 == 9) {
      bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random));
    } else {
      const size_t from = round % 2 == 0 ? 0 : central / 2;
      const int changes = std::uniform_int_distribution<int>(1, 6)(random);
      for (int i = 0; i < changes; ++i) {
        const size_t at = std::uniform_int_distribution<size_t>(from, bytes.size() - 1)(random);
        bytes[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
      }
    }
    ASSERT_TRUE(test::WriteWholeFile(archive, bytes));
    // The result is ignored: a damaged archive may or may not unpack, and only escapes count.
    UnzipFile(archive, dest(), options);
    for (const std::string& entry : ListTree(sandbox_.path())) {
      // The mutated archive itself is the one entry allowed outside the destination.
      ASSERT_TRUE(entry.starts_with("dest/") || entry == "mutated.zip")
          << "round " << round << ": " << entry;
    }
    // Cleared each round so that no file from one round blocks the next.
    ASSERT_TRUE(base::DeletePathRecursively(dest())) << "round " << round;
  }
}

}  // namespace
}  // namespace zip
