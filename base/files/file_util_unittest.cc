/*
 * Tests the file_util routines and the held-folder deletion they build on: existence checks,
 * absolute paths, the temporary and home folders, and deleting by path, wildcard and recursion.
 * They also cover paths beyond MAX_PATH, directory links, deletion through held folder handles,
 * folder creation, temporary folders, RandInt and deletion at the next restart. Most tests build
 * their files in a TestFolder with MakeFile and MakeFolder, while the link tests share one fixture
 * tree beside the executable, made again whenever a case removes its link. Outcomes are read from
 * the thread's last error right after each call, since the routines report through it. The restart
 * test edits the session manager's pending-rename value in HKEY_LOCAL_MACHINE and writes back the
 * entries it found there.
 */
#include "base/files/file_util.h"

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/held_deletion.h"
#include "base/files/test_folder.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// kFileCreateNew makes the helper fail on a path that already exists. The File is a temporary,
// closed at the end of the statement, before the attributes are set.
void MakeFile(const FsPath& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  ASSERT_TRUE(File(path, File::kFileCreateNew | File::kFileWrite).IsValid()) << ::GetLastError();
  ASSERT_TRUE(::SetFileAttributesW(path.value().c_str(), attributes));
}

void MakeFolder(const FsPath& path) {
  // Fails when the folder already exists or its parent does not.
  ASSERT_TRUE(::CreateDirectoryW(path.value().c_str(), nullptr)) << ::GetLastError();
}

TEST(FileUtilTest, ExistenceOfFilesAndFolders) {
  test::TestFolder folder;
  const FsPath file = folder.Child(L"file.txt");
  MakeFile(file);
  EXPECT_TRUE(PathExists(folder.path()));
  EXPECT_TRUE(DirectoryExists(folder.path()));
  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_FALSE(PathExists(folder.Child(L"missing")));
  EXPECT_FALSE(DirectoryExists(folder.Child(L"missing")));
}

TEST(FileUtilTest, MakeAbsoluteFilePathResolvesAgainstTheCurrentFolder) {
  test::TestFolder folder;
  wchar_t previous[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(folder.path().value().c_str()));
  // The dot components collapse against the current folder: a\..\b\.\c becomes b\c.
  const FsPath relative = MakeAbsoluteFilePath(FsPath(L"a\\..\\b\\.\\c"));
  FsPath current;
  const bool got_current = GetCurrentDirectoryPath(&current);
  // Restored before any check, so a failed expectation leaves the process's current folder as it
  // was.
  ASSERT_TRUE(::SetCurrentDirectoryW(previous));

  EXPECT_EQ(relative, folder.path().Append(L"b\\c"));
  ASSERT_TRUE(got_current);
  EXPECT_EQ(current, folder.path());
  // An absolute path is only normalized and never joined to the current folder.
  EXPECT_EQ(MakeAbsoluteFilePath(FsPath(L"C:\\x\\..\\y")).value(), L"C:\\y");
}

TEST(FileUtilTest, TempAndHomeFoldersHaveNoTrailingSeparator) {
  FsPath temp;
  ASSERT_TRUE(GetTempDir(&temp));
  EXPECT_TRUE(DirectoryExists(temp));
  EXPECT_FALSE(FsPath::IsSeparator(temp.value().back()));

  wchar_t profile[MAX_PATH];
  ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, profile), S_OK);
  // GetHomeDir tries the profile folder first, so with a profile it must give exactly what the
  // shell reports.
  EXPECT_EQ(GetHomeDir(), FsPath(profile));
}

TEST(FileUtilTest, DeletingWhatIsNotThereSucceeds) {
  test::TestFolder folder;
  ::SetLastError(0);
  // An empty path, a missing file, a missing nested path and a wildcard matching nothing all count
  // as deleted.
  EXPECT_TRUE(DeleteFile(FsPath()));
  EXPECT_TRUE(DeleteFile(folder.Child(L"missing.txt")));
  EXPECT_TRUE(DeletePathRecursively(folder.Child(L"missing\\deeper")));
  EXPECT_TRUE(DeleteFile(folder.Child(L"*.none")));
}

TEST(FileUtilTest, DeletesFilesAndEmptyFoldersReadOnlyOnesToo) {
  test::TestFolder folder;
  const FsPath plain = folder.Child(L"plain.txt");
  const FsPath read_only = folder.Child(L"read_only.txt");
  const FsPath empty = folder.Child(L"empty");
  MakeFile(plain);
  MakeFile(read_only, FILE_ATTRIBUTE_READONLY);
  MakeFolder(empty);
  for (const FsPath& path : {plain, read_only, empty}) {
    SCOPED_TRACE(testing::PrintToString(path.value()));
    EXPECT_TRUE(DeleteFile(path));
    EXPECT_FALSE(PathExists(path));
  }
}

TEST(FileUtilTest, NonRecursiveDeleteOfAFullFolderFails) {
  test::TestFolder folder;
  const FsPath full = folder.Child(L"full");
  MakeFolder(full);
  MakeFile(full.Append(L"inside.txt"));
  EXPECT_FALSE(DeleteFile(full));
  // Without recursion, a folder with contents stays and reports ERROR_DIR_NOT_EMPTY.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(PathExists(full.Append(L"inside.txt")));

  EXPECT_TRUE(DeletePathRecursively(full));
  EXPECT_FALSE(PathExists(full));
}

TEST(FileUtilTest, TooLongPathFailsWithoutTouchingTheDisk) {
  test::TestFolder folder;
  const FsPath victim = folder.Child(L"victim.tmp");
  MakeFile(victim);
  // The last component, once trailing separators go, is a pattern that
  // matches the victim.
  std::wstring text = folder.Child(L"*.tmp").value();
  // Pads with separators to exactly 260 units.
  text.append(MAX_PATH - text.size(), L'\\');
  ASSERT_EQ(text.size(), 260u);
  for (const bool recursive : {false, true}) {
    ::SetLastError(0);
    EXPECT_FALSE(recursive ? DeletePathRecursively(FsPath(text)) : DeleteFile(FsPath(text)));
    // Both routines refuse the 260-unit path with ERROR_BAD_PATHNAME.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
  }
  // The victim is untouched: the length check comes before anything is deleted.
  EXPECT_TRUE(PathExists(victim));
  // One separator fewer gives 259 units, under the limit, so the same pattern now deletes the
  // victim.
  text.pop_back();
  EXPECT_TRUE(DeleteFile(FsPath(text)));
  EXPECT_FALSE(PathExists(victim));
}

// The extended form reaches what MAX_PATH bars: a folder whose own path is
// that long, and the files in it.
TEST(FileUtilTest, ExtendedFormDeletesPathsBeyondMaxPath) {
  test::TestFolder folder;
  // The "\\?\" prefix lets every path built from here exceed MAX_PATH.
  const FsPath extended(L"\\\\?\\" + folder.path().value());
  FsPath deep = extended.Append(L"top");
  MakeFolder(deep);
  // Adds 40-unit components until the path is at least MAX_PATH + 40, 300 units.
  while (deep.value().size() < MAX_PATH + 40) {
    deep = deep.Append(std::wstring(40, L'd'));
    MakeFolder(deep);
  }
  MakeFile(deep.Append(L"inside.txt"), FILE_ATTRIBUTE_READONLY);
  // Dropping the 4-unit prefix names the same folder in plain form, still 260 units or more, which
  // must be refused.
  const FsPath plain(deep.value().substr(4));
  ASSERT_GE(plain.value().size(), static_cast<size_t>(MAX_PATH));
  EXPECT_FALSE(DeletePathRecursively(plain));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));

  // In extended form the deep folder goes, with its read-only file.
  EXPECT_TRUE(DeletePathRecursively(deep)) << ::GetLastError();
  EXPECT_FALSE(PathExists(deep));
  // Only the deep folder went; its parent, now empty, stays until a plain DeleteFile in extended
  // form removes it.
  EXPECT_TRUE(PathExists(deep.DirName()));
  EXPECT_TRUE(DeleteFile(deep.DirName()));
  EXPECT_FALSE(PathExists(deep.DirName()));
}

TEST(FileUtilTest, WildcardDeletesMatchingFilesAndOnlyRecursivelyFolders) {
  test::TestFolder folder;
  MakeFile(folder.Child(L"a.tmp"));
  MakeFile(folder.Child(L"b.tmp"), FILE_ATTRIBUTE_READONLY);
  MakeFile(folder.Child(L"keep.txt"));
  MakeFolder(folder.Child(L"sub.tmp"));
  MakeFile(folder.Child(L"sub.tmp\\inner.tmp"));
  MakeFolder(folder.Child(L"ro.tmp"));
  // Marks the folder ro.tmp read-only, so the recursive delete must also take a read-only folder.
  ASSERT_TRUE(::SetFileAttributesW(folder.Child(L"ro.tmp").value().c_str(),
                                   FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));

  EXPECT_TRUE(DeleteFile(folder.Child(L"*.tmp")));
  EXPECT_FALSE(PathExists(folder.Child(L"a.tmp")));
  EXPECT_FALSE(PathExists(folder.Child(L"b.tmp")));
  EXPECT_TRUE(PathExists(folder.Child(L"keep.txt")));
  // A non-recursive wildcard deletes matching files only: the folders sub.tmp and ro.tmp stay, and
  // it never enters them.
  EXPECT_TRUE(PathExists(folder.Child(L"sub.tmp\\inner.tmp")));
  EXPECT_TRUE(PathExists(folder.Child(L"ro.tmp")));

  // Recursively, the matching folders are emptied and removed, while keep.txt, which does not
  // match, stays.
  EXPECT_TRUE(DeletePathRecursively(folder.Child(L"*.tmp")));
  EXPECT_FALSE(PathExists(folder.Child(L"sub.tmp")));
  EXPECT_FALSE(PathExists(folder.Child(L"ro.tmp")));
  EXPECT_TRUE(PathExists(folder.Child(L"keep.txt")));
}

TEST(FileUtilTest, RecursiveDeleteRemovesAWholeTree) {
  test::TestFolder folder;
  const FsPath tree = folder.Child(L"tree");
  MakeFolder(tree);
  MakeFile(tree.Append(L"top.txt"), FILE_ATTRIBUTE_READONLY);
  MakeFolder(tree.Append(L"a"));
  MakeFolder(tree.Append(L"a\\b"));
  MakeFile(tree.Append(L"a\\b\\deep.bin"));
  MakeFolder(tree.Append(L"empty"));
  EXPECT_TRUE(DeletePathRecursively(tree));
  EXPECT_FALSE(PathExists(tree));
  // Only the tree goes; the folder holding it stays.
  EXPECT_TRUE(DirectoryExists(folder.path()));
}

TEST(FileUtilTest, DeleteReportsTheFirstErrorAndGoesOn) {
  test::TestFolder folder;
  const FsPath tree = folder.Child(L"tree");
  MakeFolder(tree);
  MakeFile(tree.Append(L"open.txt"));
  MakeFile(tree.Append(L"other.txt"));
  // An open file without delete sharing cannot go.
  File open(tree.Append(L"open.txt"), File::kFileOpenExisting | File::kFileRead);
  ASSERT_TRUE(open.IsValid());
  EXPECT_FALSE(DeletePathRecursively(tree));
  // The sharing violation is the first error reported, yet the walk goes on and other.txt is
  // deleted.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(PathExists(tree.Append(L"other.txt")));
  // A second pass reports the same error, because open.txt is still there.
  EXPECT_EQ(DeleteMatchingFiles(tree, L"*", true), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  open.Close();
  // Once the file is closed nothing fails, so the result is 0; tree itself stays, since only its
  // entries are matched.
  EXPECT_EQ(DeleteMatchingFiles(tree, L"*", true), 0u);
}

bool IsReparsePoint(const FsPath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  // A path that cannot be queried gives INVALID_FILE_ATTRIBUTES and counts as no reparse point.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Wine's CreateSymbolicLinkW reports success and makes nothing, but Wine runs
// host programs: the host's ln makes the link. Wine does not wait for a host
// program, so the link is awaited (bounded).
void MakeLinkWithHostTool(const FsPath& folder, const FsPath& link) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // The command line includes argv[0]; the link is named relative to the working folder, `folder`.
  std::wstring command = L"/bin/ln -s ../outside link";
  if (!::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, folder.value().c_str(), &startup, &process)) {
    // If ln cannot be started, no link appears and the caller's IsReparsePoint check fails the
    // test.
    return;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, 10000);
  ::CloseHandle(process.hProcess);
  // Up to 200 checks 50 ms apart, about 10 seconds in all.
  for (int tries = 0; tries < 200 && !IsReparsePoint(link); ++tries) ::Sleep(50);
}

// tree\link, a directory symbolic link to ..\outside (which holds keep.txt),
// beside the test program. Made once and kept: a Wine program cannot remove
// such a link (on Windows, where deletes remove it, it is made again). Wine
// shows it as a directory reparse point (0x410). The tests
// using it hold a CTest resource lock, so no two make it at once.
FsPath LinkFixtureTree() {
  const FsPath root = FsPath(test::CurrentExecutableDirectory()).Append(L"link_fixture");
  const FsPath tree = root.Append(L"tree");
  const FsPath link = tree.Append(L"link");
  // An existing link is reused as it stands, keeping the earlier fixture.
  if (IsReparsePoint(link)) return tree;
  // CreateDirectory makes root as well, as a missing parent.
  EXPECT_TRUE(CreateDirectory(tree));
  EXPECT_TRUE(CreateDirectory(root.Append(L"outside")));
  const FsPath kept = root.Append(L"outside\\keep.txt");
  // keep.txt is made only when missing, because MakeFile refuses to create over an existing file.
  if (!PathExists(kept)) MakeFile(kept);
  ::CreateSymbolicLinkW(
      link.value().c_str(), L"..\\outside",
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // The host tool is tried only when the system call left no reparse point.
  if (!IsReparsePoint(link)) MakeLinkWithHostTool(tree, link);
  return tree;
}

// Whether the program runs under Wine, whose ntdll has an export of its own.
bool RunsUnderWine() {
  // ntdll is loaded in every Windows process, so GetModuleHandleW finds it without loading
  // anything.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(FileLinkTest, RecursiveDeleteRemovesLinksWithoutEmptyingTheirTargets) {
  // Windows removes a link like an empty folder; Wine cannot remove a Unix
  // link and reports the folder not empty. On either, nothing behind the
  // link goes.
  const bool wine = RunsUnderWine();
  struct LinkCase {
    // Below the tree; empty for the tree itself.
    const wchar_t* relative;
    bool removes_own_file;
  };
  // Deleting the link alone leaves own.txt; a wildcard over the tree and deleting the tree itself
  // both remove it.
  const LinkCase kCases[] = {{L"link", false}, {L"*", true}, {L"", true}};
  for (const LinkCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.relative)));
    // Made again where the previous case removed it.
    const FsPath tree = LinkFixtureTree();
    const FsPath link = tree.Append(L"link");
    const FsPath kept = tree.DirName().Append(L"outside\\keep.txt");
    const FsPath own = tree.Append(L"own.txt");
    ASSERT_TRUE(PathExists(kept));
    ASSERT_TRUE(IsReparsePoint(link));
    // own.txt is made again for each case that removed it before.
    if (!PathExists(own)) MakeFile(own);

    // An empty relative path deletes the tree itself.
    const bool deleted = DeletePathRecursively(*c.relative ? tree.Append(c.relative) : tree);
    const DWORD error = ::GetLastError();
    // Whatever the case, keep.txt behind the link survives.
    EXPECT_TRUE(PathExists(kept));
    EXPECT_EQ(PathExists(own), !c.removes_own_file);
    if (wine) {
      EXPECT_FALSE(deleted);
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
      EXPECT_TRUE(PathExists(link));
    } else {
      EXPECT_TRUE(deleted) << error;
      EXPECT_FALSE(PathExists(link));
    }
  }
  const FsPath tree = LinkFixtureTree();
  // A recursive wildcard over the tree: 0 and the link gone on Windows, ERROR_DIR_NOT_EMPTY and
  // the link kept on Wine, with keep.txt intact on both.
  const DWORD error = DeleteMatchingFiles(tree, L"*", true);
  EXPECT_EQ(error, wine ? static_cast<DWORD>(ERROR_DIR_NOT_EMPTY) : 0u);
  EXPECT_EQ(PathExists(tree.Append(L"link")), wine);
  EXPECT_TRUE(PathExists(tree.DirName().Append(L"outside\\keep.txt")));
}

TEST(FileLinkTest, WalkerReportsLinksWithoutEnteringThem) {
  const FsPath tree = LinkFixtureTree();
  // keep.txt can be reached through the link, yet the recursive walk below must not list it.
  ASSERT_TRUE(PathExists(tree.Append(L"link\\keep.txt")));
  DirectoryWalker walker(tree, true, DirectoryWalker::kNamesOnly);
  std::vector<FsPath> found;
  // Next returns an empty path when nothing is left.
  for (FsPath path = walker.Next(); !path.empty(); path = walker.Next()) {
    found.push_back(path);
    EXPECT_TRUE(DirectoryWalker::FileInfo::IsDirectory(walker.GetInfo()));
  }
  EXPECT_EQ(found, std::vector<FsPath>{tree.Append(L"link")});
}

// A folder to empty is opened only as itself: a link there, or a file, is
// refused, so nothing behind a link is ever listed for deletion.
TEST(FileLinkTest, FolderToEmptyOpensOnlyAFolderItself) {
  const FsPath tree = LinkFixtureTree();
  ASSERT_TRUE(PathExists(tree.Append(L"link\\keep.txt")));
  // A link is refused with kErrorReparsePointEncountered, not followed.
  EXPECT_FALSE(OpenFolderToEmpty(tree.Append(L"link"), false).IsValid());
  EXPECT_EQ(::GetLastError(), kErrorReparsePointEncountered);
  // A file is refused with ERROR_DIRECTORY.
  EXPECT_FALSE(OpenFolderToEmpty(tree.DirName().Append(L"outside\\keep.txt"), false).IsValid());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(OpenFolderToEmpty(tree.Append(L"missing"), false).IsValid());
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // With false, as here, the folder is only held to be emptied; the later test passes true before
  // DeleteHeldFolder.
  const OwnedHandle held = OpenFolderToEmpty(tree, false);
  ASSERT_TRUE(held.IsValid());
  // Held without delete sharing: nobody can move it or open it to delete it.
  const OwnedHandle for_deleting(::CreateFileW(
      tree.value().c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // The DELETE open fails because the held handle shares no delete access.
  EXPECT_FALSE(for_deleting.IsValid());
}

// Entries are deleted through the held folder's handle by pattern, folders
// only when recursive, read-only ones too; the folder itself stays until
// DeleteHeldFolder, which takes it as well.
TEST(FileUtilTest, HeldFolderIsEmptiedAndDeletedThroughItsHandle) {
  test::TestFolder folder;
  const FsPath tree = folder.Child(L"tree");
  MakeFolder(tree);
  MakeFile(tree.Append(L"a.tmp"), FILE_ATTRIBUTE_READONLY);
  MakeFile(tree.Append(L"keep.txt"));
  MakeFolder(tree.Append(L"sub.tmp"));
  MakeFile(tree.Append(L"sub.tmp\\inner.tmp"));
  MakeFile(tree.Append(L"sub.tmp\\inner.txt"));
  {
    const OwnedHandle held = OpenFolderToEmpty(tree, false);
    ASSERT_TRUE(held.IsValid());
    // Non-recursive: the read-only a.tmp goes, but sub.tmp is a folder and stays.
    EXPECT_EQ(DeleteHeldFolderEntries(held.get(), L"*.tmp", false), 0u);
    std::vector<std::wstring> left = test::FolderEntries(tree);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::wstring>{L"keep.txt", L"sub.tmp"}));
    // The folder keeps what does not match, so it stays and says so.
    EXPECT_EQ(DeleteHeldFolderEntries(held.get(), L"*.tmp", true),
              static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_EQ(test::FolderEntries(tree.Append(L"sub.tmp")),
              std::vector<std::wstring>{L"inner.txt"});
  }
  {
    // Opened with true, so DeleteHeldFolder can remove what is left and the folder itself, giving
    // 0.
    const OwnedHandle held = OpenFolderToEmpty(tree, true);
    ASSERT_TRUE(held.IsValid());
    EXPECT_EQ(DeleteHeldFolder(held.get()), 0u);
  }
  // Marked, it went with its handle.
  EXPECT_FALSE(PathExists(tree));
}

// Read-only names go without changing the files behind them: attributes
// belong to a file, not to a name, and a file may have another name outside
// the tree (a hard link anyone may make to a file they can read). That file
// keeps its data and its read-only attribute; a file whose names are all
// inside goes whole. The same for every way into the held walk.
TEST(FileUtilTest, ReadOnlyNamesGoWithoutChangingTheFilesBehindThem) {
  struct Deleter {
    const char* name;
    // 0 or the Windows error.
    DWORD (*run)(const FsPath& tree);
    // The tree itself goes, not only what it holds.
    bool removes_tree;
  };
  const Deleter kDeleters[] = {
      {"a recursive delete",
       [](const FsPath& tree) -> DWORD { return DeletePathRecursively(tree) ? 0 : ::GetLastError(); },
       true},
      {"a wildcard delete", [](const FsPath& tree) { return DeleteMatchingFiles(tree, L"*", true); },
       false},
      {"the held entries (the purge's walk)",
       [](const FsPath& tree) {
         const OwnedHandle held = OpenFolderToEmpty(tree, false);
         // A folder that cannot be opened reports the open's own last error.
         return held.IsValid() ? DeleteHeldFolderEntries(held.get(), L"*", true) : ::GetLastError();
       },
       false},
      {"the held folder",
       [](const FsPath& tree) {
         const OwnedHandle held = OpenFolderToEmpty(tree, true);
         return held.IsValid() ? DeleteHeldFolder(held.get()) : ::GetLastError();
       },
       true},
  };
  for (const Deleter& deleter : kDeleters) {
    SCOPED_TRACE(deleter.name);
    test::TestFolder folder;
    const FsPath outside = folder.Child(L"outside.txt");
    {
      File file(outside, File::kFileCreateNew | File::kFileWrite);
      ASSERT_EQ(file.WriteAtCurrentPos("outside data", 12), 12);
    }
    // Made read-only after the block closed the writer.
    ASSERT_TRUE(::SetFileAttributesW(outside.value().c_str(), FILE_ATTRIBUTE_READONLY));
    const FsPath tree = folder.Child(L"tree");
    MakeFolder(tree);
    MakeFolder(tree.Append(L"sub"));
    // sub\linked.txt is a second name, inside the tree, for outside.txt.
    ASSERT_TRUE(::CreateHardLinkW(tree.Append(L"sub\\linked.txt").value().c_str(),
                                  outside.value().c_str(), nullptr));
    MakeFile(tree.Append(L"twice_a.txt"), FILE_ATTRIBUTE_READONLY);
    // twice_a.txt and twice_b.txt name one read-only file whose names all lie inside the tree, so
    // it goes whole.
    ASSERT_TRUE(::CreateHardLinkW(tree.Append(L"twice_b.txt").value().c_str(),
                                  tree.Append(L"twice_a.txt").value().c_str(), nullptr));

    EXPECT_EQ(deleter.run(tree), 0u);
    // The file behind the inside name keeps its data.
    EXPECT_EQ(test::ReadFileToString(outside), "outside data");
    const DWORD attributes = ::GetFileAttributesW(outside.value().c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    // The file also keeps its read-only attribute, so deleting the read-only name inside must not
    // leave that attribute cleared.
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY) << std::hex << attributes;
    EXPECT_EQ(PathExists(tree), !deleter.removes_tree);
    EXPECT_TRUE(test::FolderEntries(tree).empty());
    ::SetFileAttributesW(outside.value().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// The folder `drive`:\ names no drive.
wchar_t MissingDrive() {
  // Tries Q to Y; 0 when every letter names a drive, which the test then ASSERTs against.
  for (wchar_t letter = L'Q'; letter <= L'Y'; ++letter) {
    const wchar_t root[] = {letter, L':', L'\\', 0};
    if (::GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) return letter;
  }
  return 0;
}

TEST(FileUtilTest, CreateDirectoryMakesParentsAndSaysWhyItFails) {
  test::TestFolder folder;
  File::Error error = File::FILE_OK;
  // Three missing levels are made in one call.
  EXPECT_TRUE(CreateDirectoryAndGetError(folder.Child(L"a\\b\\c"), &error));
  EXPECT_TRUE(DirectoryExists(folder.Child(L"a\\b\\c")));
  // An existing folder is success.
  EXPECT_TRUE(CreateDirectory(folder.Child(L"a\\b")));
  EXPECT_EQ(error, File::FILE_OK);

  MakeFile(folder.Child(L"file"));
  // A file as the folder itself, or as one of its parents, gives FILE_ERROR_NOT_A_DIRECTORY with
  // ERROR_FILE_EXISTS.
  for (const wchar_t* blocked : {L"file", L"file\\below"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(blocked)));
    error = File::FILE_OK;
    EXPECT_FALSE(CreateDirectoryAndGetError(folder.Child(blocked), &error));
    EXPECT_EQ(error, File::FILE_ERROR_NOT_A_DIRECTORY);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  }

  const wchar_t drive = MissingDrive();
  ASSERT_NE(drive, 0);
  const std::wstring on_missing_drive = std::wstring(1, drive) + L":\\x\\y";
  error = File::FILE_OK;
  // A root that does not exist gives FILE_ERROR_NOT_FOUND with ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(CreateDirectoryAndGetError(FsPath(on_missing_drive), &error));
  EXPECT_EQ(error, File::FILE_ERROR_NOT_FOUND);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(CreateDirectory(FsPath(on_missing_drive)));
}

TEST(FileUtilTest, CreateTemporaryDirInDirNamesByPrefixProcessAndNumber) {
  test::TestFolder folder;
  FsPath first;
  FsPath second;
  ASSERT_TRUE(CreateTemporaryDirInDir(folder.path(), L"pre", &first));
  ASSERT_TRUE(CreateTemporaryDirInDir(folder.path(), L"pre", &second));
  EXPECT_NE(first, second);
  for (const FsPath& made : {first, second}) {
    EXPECT_TRUE(DirectoryExists(made));
    EXPECT_EQ(made.DirName(), folder.path());
    // The expected name is "pre", the process id, "_" and a number made only of digits.
    const std::wstring start = L"pre" + std::to_wstring(::GetCurrentProcessId()) + L"_";
    const std::wstring name = made.BaseName().value();
    ASSERT_EQ(name.compare(0, start.size(), start), 0) << testing::PrintToString(name);
    const std::wstring number = name.substr(start.size());
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of(L"0123456789"), std::wstring::npos);
  }
  FsPath unchanged(L"unchanged");
  // On failure the output path stays as it was.
  EXPECT_FALSE(CreateTemporaryDirInDir(folder.Child(L"missing"), L"pre", &unchanged));
  EXPECT_EQ(unchanged.value(), L"unchanged");
}

TEST(FileUtilTest, RandIntStaysInRangeAndReachesEveryValue) {
  std::set<int32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    // [-2, 1] holds four values, and 1000 draws must hit all of them.
    const int32_t value = RandInt(-2, 1);
    ASSERT_GE(value, -2);
    ASSERT_LE(value, 1);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(RandInt(7, 7), 7);
  for (int i = 0; i < 100; ++i) {
    RandInt(INT32_MIN, INT32_MAX);  // The whole range is 2^32 values.
    // A range at the very top must stay in range without overflowing.
    EXPECT_GE(RandInt(INT32_MAX - 1, INT32_MAX), INT32_MAX - 1);
  }
}

// The entries of the pending-rename list, in order.
std::vector<std::wstring> PendingRenames(HKEY key) {
  // A first query with no buffer asks only for the size, in bytes.
  DWORD size = 0;
  if (::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  // Bytes become wide characters: the size divided by sizeof(wchar_t).
  std::wstring data(size / sizeof(wchar_t), L'\0');
  ::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                     reinterpret_cast<BYTE*>(data.data()), &size);
  std::vector<std::wstring> entries;
  size_t start = 0;
  // Pairs of source and target; an empty target means delete.
  while (start < data.size()) {
    const size_t end = data.find(L'\0', start);
    // An empty string stops the walk only at a source position (an even count); at an odd count it
    // is a delete target and is kept. For "a\0\0\0": "a", then "", then an empty source at count
    // 2, which stops.
    if (end == std::wstring::npos || (end == start && entries.size() % 2 == 0)) break;
    entries.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

void WritePendingRenames(HKEY key, const std::vector<std::wstring>& entries) {
  // An empty list removes the value itself.
  if (entries.empty()) {
    ::RegDeleteValueW(key, L"PendingFileRenameOperations");
    return;
  }
  std::wstring data;
  for (const std::wstring& entry : entries) data += entry + L'\0';
  // REG_MULTI_SZ ends with one more null after the last entry's own; the size is given in bytes.
  data += L'\0';
  ::RegSetValueExW(key, L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size() * sizeof(wchar_t)));
}

TEST(DeleteAfterRebootTest, AddsTheFileToThePendingRenames) {
  test::TestFolder folder;
  const FsPath file = folder.Child(L"later.txt");
  MakeFile(file);
  HKEY key = nullptr;
  ASSERT_EQ(
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &key),
      ERROR_SUCCESS);
  // Entries from before are kept, so only this call's additions are checked and then removed.
  const std::vector<std::wstring> before = PendingRenames(key);

  EXPECT_TRUE(DeleteFileAfterReboot(file));
  std::vector<std::wstring> after = PendingRenames(key);
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[before.size()], L"\\??\\" + file.value());
  EXPECT_EQ(after[before.size() + 1], L"");
  // The file stays until the restart.
  EXPECT_TRUE(PathExists(file));

  std::wstring too_long = folder.Child(L"x").value();
  // Padded to exactly 260 units, which must be refused and leave the list unchanged.
  too_long.append(MAX_PATH - too_long.size(), L'x');
  EXPECT_FALSE(DeleteFileAfterReboot(FsPath(too_long)));
  EXPECT_EQ(PendingRenames(key).size(), after.size());

  // Cutting the list back to the earlier entries removes this test's pair; if there were none, the
  // value is deleted.
  after.resize(before.size());
  WritePendingRenames(key, after);
  ::RegCloseKey(key);
}

}  // namespace
}  // namespace base
