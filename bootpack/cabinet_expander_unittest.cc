#include "bootpack/cabinet_expander.h"

#include <cstdint>
#include <random>
#include <string>

#include "bootpack/held_folder.h"
#include "bootpack/test/bootpack_test_util.h"
#include "gtest/gtest.h"

namespace bootpack {
namespace {

using test::BuildOutputPath;
using test::PathExists;
using test::ReadFileBytes;
using test::ScopedTempFolder;
using test::WriteFileBytes;

// The second entry of the two-file fixtures, as make_cabinets.py writes it.
std::string SecondEntryBytes() {
  std::string bytes(5000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return bytes;
}

// The fixtures' stamp on the second entry: 2021-06-15 12:34:56 local time.
constexpr WORD kSecondEntryDate = ((2021 - 1980) << 9) | (6 << 5) | 15;
constexpr WORD kSecondEntryTime = (12 << 11) | (34 << 5) | (56 / 2);

class CabinetExpanderTest : public ::testing::Test {
 protected:
  // Copies a fixture cabinet into the temporary folder.
  std::wstring CopyFixture(const wchar_t* name) {
    const std::wstring path = folder_.Child(name);
    EXPECT_TRUE(::CopyFileW(BuildOutputPath(name).c_str(), path.c_str(), FALSE));
    return path;
  }

  std::wstring destination() const { return folder_.Child(L"setup.exe"); }

  ScopedTempFolder folder_;
};

class TwoFileCabinetTest : public CabinetExpanderTest,
                           public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(TwoFileCabinetTest, LeavesTheLastEntryWithItsTimeAndMaskedAttributes) {
  const std::wstring cabinet = CopyFixture(GetParam());
  ASSERT_TRUE(ExpandCabinetFile(cabinet.c_str(), destination().c_str()));
  EXPECT_EQ(SecondEntryBytes(), ReadFileBytes(destination()));

  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(::GetFileAttributesExW(destination().c_str(), GetFileExInfoStandard, &data));
  // Stored as 0x67: the executable bit (0x40) is dropped.
  EXPECT_EQ(0x27u, data.dwFileAttributes & 0x67);
  // The cabinet itself is left for the caller to remove.
  EXPECT_TRUE(PathExists(cabinet));
}

// Wine keeps no creation time, so the stamp is checked as the record the
// expander asks the file system to apply.
TEST(CabinetEntryStampTest, CreationTimeFromLocalDosTimeAndMaskedAttributes) {
  FILETIME local;
  FILETIME expected;
  ASSERT_TRUE(::DosDateTimeToFileTime(kSecondEntryDate, kSecondEntryTime, &local));
  ASSERT_TRUE(::LocalFileTimeToFileTime(&local, &expected));
  const FILE_BASIC_INFO info = internal::EntryBasicInfo(kSecondEntryDate, kSecondEntryTime, 0xE7);
  EXPECT_EQ(static_cast<LONGLONG>((static_cast<ULONGLONG>(expected.dwHighDateTime) << 32) |
                                  expected.dwLowDateTime),
            info.CreationTime.QuadPart);
  // The other times stay as they are.
  EXPECT_EQ(0, info.LastAccessTime.QuadPart);
  EXPECT_EQ(0, info.LastWriteTime.QuadPart);
  EXPECT_EQ(0, info.ChangeTime.QuadPart);
  EXPECT_EQ(0x27u, info.FileAttributes);
  // A date that is no date leaves the creation time unchanged.
  EXPECT_EQ(0, internal::EntryBasicInfo(0xFFFF, 0xFFFF, 0).CreationTime.QuadPart);
}

INSTANTIATE_TEST_SUITE_P(StoredAndCompressed, TwoFileCabinetTest,
                         ::testing::Values(L"two_files.cab", L"two_files_mszip.cab"));

TEST_F(CabinetExpanderTest, DamagedCabinetLeavesNoDestination) {
  const std::wstring cabinet = CopyFixture(L"damaged.cab");
  EXPECT_FALSE(ExpandCabinetFile(cabinet.c_str(), destination().c_str()));
  EXPECT_FALSE(PathExists(destination()));
}

// A first entry stamped read-only stays at the destination when a later
// entry fails: it must go too, whether the later entry's file could be
// created over it or not. Neither must be mistaken for a whole setup program.
TEST_F(CabinetExpanderTest, ReadOnlyFirstEntryGoesWhenALaterOneFails) {
  for (const wchar_t* name : {L"read_only_then_damaged.cab", L"read_only_then_partial.cab"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    const std::wstring cabinet = CopyFixture(name);
    EXPECT_FALSE(ExpandCabinetFile(cabinet.c_str(), destination().c_str()));
    EXPECT_FALSE(PathExists(destination()));
    ::SetFileAttributesW(destination().c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(destination().c_str());
  }
}

// What a failed expansion left goes: through the handle still open, also
// when the last entry stamped it read-only (which refuses the delete mark),
// or by path when a later entry's file could not be created (on Windows, over
// a read-only one; Wine lets that create succeed).
TEST_F(CabinetExpanderTest, DiscardedDestinationGoesWhateverItsAttributes) {
  const struct {
    bool open;
    DWORD attributes;
    // In a held folder, through whose handle it is reached.
    bool held;
  } kCases[] = {
      {true, FILE_ATTRIBUTE_ARCHIVE, false},
      {true, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, false},
      {false, FILE_ATTRIBUTE_ARCHIVE, false},
      {false, FILE_ATTRIBUTE_READONLY, false},
      {false, FILE_ATTRIBUTE_READONLY, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "open " << c.open << ", attributes " << c.attributes
                                    << ", held " << c.held);
    HeldFolder held;
    std::wstring path = destination();
    if (c.held) {
      ASSERT_TRUE(held.Create(folder_.Child(L"held").c_str(), nullptr));
      path = folder_.Child(L"held\\setup.exe");
    }
    ScopedOutputFile file;
    ASSERT_TRUE(file.Create(path.c_str(), c.held ? &held : nullptr));
    if (c.open) {
      FILE_BASIC_INFO info = {};
      info.FileAttributes = c.attributes;
      ASSERT_TRUE(::SetFileInformationByHandle(file.handle(), FileBasicInfo, &info, sizeof(info)));
    } else {
      file.Close();
      ASSERT_TRUE(::SetFileAttributesW(path.c_str(), c.attributes));
    }
    internal::DiscardDestination(&file, path.c_str(), c.held ? &held : nullptr);
    // An open file is marked through its handle, which stays open.
    EXPECT_EQ(c.open, file.IsOpen());
    file.Close();
    EXPECT_FALSE(PathExists(path));
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path.c_str());
    if (c.held) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), held.MarkForDeletion());
    }
  }
}

TEST_F(CabinetExpanderTest, EntryContinuedFromAnotherCabinetIsRefused) {
  const std::wstring cabinet = CopyFixture(L"partial.cab");
  EXPECT_FALSE(ExpandCabinetFile(cabinet.c_str(), destination().c_str()));
  EXPECT_FALSE(PathExists(destination()));
}

TEST_F(CabinetExpanderTest, RefusesPathsWithoutAFolder) {
  const std::wstring cabinet = CopyFixture(L"two_files.cab");
  for (const wchar_t* path : {L"two_files.cab", L"\\two_files.cab", L""}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(path)));
    EXPECT_FALSE(ExpandCabinetFile(path, destination().c_str()));
  }
  // A folder without a name.
  EXPECT_FALSE(ExpandCabinetFile((folder_.path() + L"\\").c_str(), destination().c_str()));
  EXPECT_FALSE(PathExists(destination()));
}

TEST_F(CabinetExpanderTest, MissingCabinetOrUnwritableDestinationFails) {
  EXPECT_FALSE(ExpandCabinetFile(folder_.Child(L"missing.cab").c_str(), destination().c_str()));
  const std::wstring cabinet = CopyFixture(L"two_files.cab");
  const std::wstring unreachable = folder_.Child(L"no-such-folder\\setup.exe");
  EXPECT_FALSE(ExpandCabinetFile(cabinet.c_str(), unreachable.c_str()));
  EXPECT_FALSE(PathExists(unreachable));
}

TEST_F(CabinetExpanderTest, ReplacesAnExistingDestination) {
  ASSERT_TRUE(WriteFileBytes(destination(), std::string(100000, 'z')));
  const std::wstring cabinet = CopyFixture(L"two_files_mszip.cab");
  ASSERT_TRUE(ExpandCabinetFile(cabinet.c_str(), destination().c_str()));
  EXPECT_EQ(SecondEntryBytes(), ReadFileBytes(destination()));
}

TEST_F(CabinetExpanderTest, NonAsciiFolderNames) {
  const std::wstring sub = folder_.Child(L"\u00C9t\u00E9 \u65E5\u672C");
  ASSERT_TRUE(::CreateDirectoryW(sub.c_str(), nullptr));
  const std::wstring cabinet = sub + L"\\two_files.cab";
  ASSERT_TRUE(::CopyFileW(BuildOutputPath(L"two_files.cab").c_str(), cabinet.c_str(), FALSE));
  const std::wstring target = sub + L"\\setup.exe";
  ASSERT_TRUE(ExpandCabinetFile(cabinet.c_str(), target.c_str()));
  EXPECT_EQ(SecondEntryBytes(), ReadFileBytes(target));
}

TEST_F(CabinetExpanderTest, SecondCallReusesTheLoadedLibrary) {
  internal::UnloadCabinetLibraryForTesting();
  const std::wstring cabinet = CopyFixture(L"two_files.cab");
  ASSERT_TRUE(ExpandCabinetFile(cabinet.c_str(), destination().c_str()));
  const HMODULE first = internal::LoadedCabinetLibrary();
  ASSERT_NE(nullptr, first);
  ASSERT_TRUE(ExpandCabinetFile(cabinet.c_str(), folder_.Child(L"again.exe").c_str()));
  EXPECT_EQ(first, internal::LoadedCabinetLibrary());
  // One release unloads it: the second call took no reference of its own.
  wchar_t path[MAX_PATH];
  ASSERT_NE(0u, ::GetModuleFileNameW(first, path, MAX_PATH));
  internal::UnloadCabinetLibraryForTesting();
  EXPECT_EQ(nullptr, ::GetModuleHandleW(path));
}

// A cabinet.dll planted where %WINDIR% or %SYSTEMROOT% points must never be
// the one that runs.
TEST_F(CabinetExpanderTest, LoadsTheCabinetLibraryFromTheSystemFolderOnly) {
  const std::wstring planted_system = folder_.Child(L"system32");
  ASSERT_TRUE(::CreateDirectoryW(planted_system.c_str(), nullptr));
  ASSERT_TRUE(::CopyFileW(BuildOutputPath(L"fake_cabinet.dll").c_str(),
                          (planted_system + L"\\cabinet.dll").c_str(), FALSE));
  test::ScopedEnvironmentVariable windir(L"WINDIR", folder_.path());
  test::ScopedEnvironmentVariable systemroot(L"SYSTEMROOT", folder_.path());
  internal::UnloadCabinetLibraryForTesting();

  const std::wstring cabinet = CopyFixture(L"two_files.cab");
  EXPECT_TRUE(ExpandCabinetFile(cabinet.c_str(), destination().c_str()));
  wchar_t loaded[MAX_PATH];
  ASSERT_NE(0u, ::GetModuleFileNameW(internal::LoadedCabinetLibrary(), loaded, MAX_PATH));
  wchar_t expected[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(expected, MAX_PATH);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(0, ::lstrcmpiW((std::wstring(expected, length) + L"\\cabinet.dll").c_str(), loaded))
      << testing::PrintToString(std::wstring(loaded));
}

// Cabinets cut or patched in ways a download can damage them: each is
// refused and leaves no destination behind.
TEST_F(CabinetExpanderTest, MalformedCabinets) {
  const std::string valid = *ReadFileBytes(BuildOutputPath(L"two_files.cab"));
  const auto patched = [&](size_t offset, std::string bytes) {
    std::string copy = valid;
    copy.replace(offset, bytes.size(), bytes);
    return copy;
  };
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"signature only", "MSCF"},
      {"header cut short", valid.substr(0, 30)},
      {"cut before the entries", valid.substr(0, 44)},
      {"cut in the data", valid.substr(0, valid.size() / 2)},
      {"cut one byte short", valid.substr(0, valid.size() - 1)},
      {"wrong signature", patched(0, "MSCG")},
      {"no entries", patched(28, std::string(2, '\0'))},
      {"more entries than present", patched(28, std::string("\x05\x00", 2))},
      {"unknown compression", patched(36 + 6, std::string("\x07\x00", 2))},
      {"unknown version", patched(25, std::string("\x09", 1))},
      {"text, not a cabinet", std::string(5000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring cabinet = folder_.Child(L"input.cab");
    ASSERT_TRUE(WriteFileBytes(cabinet, c.bytes));
    EXPECT_FALSE(ExpandCabinetFile(cabinet.c_str(), destination().c_str()));
    EXPECT_FALSE(PathExists(destination()));
  }
}

// Random damage to a compressed cabinet: whatever the outcome, a destination
// remains exactly when the expansion reports success, and no handle to the
// cabinet stays open.
TEST_F(CabinetExpanderTest, MutatedCabinets) {
  const std::string valid = *ReadFileBytes(BuildOutputPath(L"two_files_mszip.cab"));
  std::mt19937 random(2024);
  int successes = 0;
  for (int round = 0; round < 200; ++round) {
    std::string bytes = valid;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      bytes[random() % bytes.size()] = static_cast<char>(random() & 0xFF);
    }
    if (random() % 8 == 0) bytes.resize(random() % bytes.size());
    SCOPED_TRACE(round);
    const std::wstring cabinet = folder_.Child(L"mutated.cab");
    ASSERT_TRUE(WriteFileBytes(cabinet, bytes));
    const bool expanded = ExpandCabinetFile(cabinet.c_str(), destination().c_str());
    EXPECT_EQ(expanded, PathExists(destination()));
    successes += expanded;
    // An exclusive open fails while any handle to the file is left open.
    const HANDLE exclusive =
        ::CreateFileW(cabinet.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, exclusive);
    if (exclusive != INVALID_HANDLE_VALUE) ::CloseHandle(exclusive);
    if (expanded) {
      ::SetFileAttributesW(destination().c_str(), FILE_ATTRIBUTE_NORMAL);
      ASSERT_TRUE(::DeleteFileW(destination().c_str()));
    }
  }
  // Some damage lands where nothing checks it (names, reserved fields).
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace bootpack
