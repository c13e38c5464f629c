/*
 * Tests DirectoryWalker against a small fixed tree built in a test folder. The cases cover
 * recursion and type filters, both folder-search policies, the ".." entry, search order, GetInfo
 * and both error policies. Walk gathers the returned paths, relative to the root, into a set, so
 * most checks ignore order. One test checks the order explicitly.
 */
#include "base/files/file_enumerator.h"

#include <windows.h>

#include <set>
#include <string>

#include "base/files/file_util.h"
#include "base/files/test_folder.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Names = std::set<std::wstring>;

// Everything the walker returns, relative to `root`.
Names Walk(DirectoryWalker& walker, const FsPath& root) {
  Names names;
  // The +1 skips the separator after the root, so root\sub\e.log becomes sub\e.log.
  const size_t prefix = root.value().size() + 1;
  // Bounded, so that a walk that never ends fails instead of hanging.
  for (int i = 0; i < 1000; ++i) {
    const FsPath path = walker.Next();
    if (path.empty()) return names;
    names.insert(path.value().substr(prefix));
  }
  ADD_FAILURE() << "the walk did not end";
  return names;
}

// root: a.log b.txt sub.log\ (c.txt deep\ (d.log)) sub\ (e.log f.txt)
class DirectoryWalkerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Folders are made first because the files below are created inside them. kFileCreateNew fails
    // if a file already exists.
    for (const wchar_t* folder : {L"sub.log", L"sub.log\\deep", L"sub"}) {
      ASSERT_TRUE(CreateDirectory(folder_.Child(folder)));
    }
    for (const wchar_t* file : {L"a.log", L"b.txt", L"sub.log\\c.txt", L"sub.log\\deep\\d.log",
                                L"sub\\e.log", L"sub\\f.txt"}) {
      // The temporary File closes at the end of the statement, leaving an empty file behind.
      ASSERT_TRUE(File(folder_.Child(file), File::kFileCreateNew | File::kFileWrite).IsValid());
    }
  }

  const FsPath& root() const { return folder_.path(); }

  test::TestFolder folder_;
};

TEST_F(DirectoryWalkerTest, WalksEverythingOrOneLevel) {
  DirectoryWalker all(root(), true, DirectoryWalker::kNamesOnly);
  EXPECT_EQ(Walk(all, root()),
            (Names{L"a.log", L"b.txt", L"sub.log", L"sub.log\\c.txt", L"sub.log\\deep",
                   L"sub.log\\deep\\d.log", L"sub", L"sub\\e.log", L"sub\\f.txt"}));
  DirectoryWalker files(root(), false, DirectoryWalker::kFiles);
  // Not recursive, so only the root's two files are returned, and sub.log and sub are skipped as
  // folders.
  EXPECT_EQ(Walk(files, root()), (Names{L"a.log", L"b.txt"}));
  DirectoryWalker folders(root(), true, DirectoryWalker::kDirectories);
  EXPECT_EQ(Walk(folders, root()), (Names{L"sub.log", L"sub.log\\deep", L"sub"}));
}

TEST_F(DirectoryWalkerTest, MatchOnlyPolicyFiltersTheRootAndTakesMatchingFoldersWhole) {
  // Under the default kMatchOnly, *.log filters only the root's search. So b.txt and sub never
  // come back, while sub.log, which matched, is searched whole and yields c.txt and deep.
  DirectoryWalker both(root(), true, DirectoryWalker::kFiles | DirectoryWalker::kDirectories,
                       L"*.log");
  EXPECT_EQ(Walk(both, root()), (Names{L"a.log", L"sub.log", L"sub.log\\c.txt", L"sub.log\\deep",
                                       L"sub.log\\deep\\d.log"}));
  DirectoryWalker files(root(), true, DirectoryWalker::kFiles, L"*.log",
                        DirectoryWalker::kMatchOnly, DirectoryWalker::kIgnoreErrors);
  // The same walk with files only: the folders drop out, but the files inside sub.log remain.
  EXPECT_EQ(Walk(files, root()), (Names{L"a.log", L"sub.log\\c.txt", L"sub.log\\deep\\d.log"}));
}

TEST_F(DirectoryWalkerTest, AllPolicyMatchesNamesAtEveryDepth) {
  // kAll searches every folder with * and matches each name. So c.txt and f.txt drop out, while
  // sub\e.log is found under a folder whose own name does not match.
  DirectoryWalker files(root(), true, DirectoryWalker::kFiles, L"*.log", DirectoryWalker::kAll,
                        DirectoryWalker::kIgnoreErrors);
  EXPECT_EQ(Walk(files, root()), (Names{L"a.log", L"sub.log\\deep\\d.log", L"sub\\e.log"}));
  DirectoryWalker both(root(), true, DirectoryWalker::kNamesOnly, L"*.log", DirectoryWalker::kAll,
                       DirectoryWalker::kIgnoreErrors);
  EXPECT_EQ(Walk(both, root()),
            (Names{L"a.log", L"sub.log", L"sub.log\\deep\\d.log", L"sub\\e.log"}));
  // Policy 2 is neither kMatchOnly nor kAll, so IsWanted refuses every entry. Folders are still
  // searched, and the walk ends empty.
  DirectoryWalker unknown(root(), true, DirectoryWalker::kNamesOnly, L"*", 2,
                          DirectoryWalker::kIgnoreErrors);
  EXPECT_EQ(Walk(unknown, root()), Names{});
}

TEST_F(DirectoryWalkerTest, DotDotIsReportedOnRequestButNeverWalkedInto) {
  // Rooted at sub.log, so ".." comes back for sub.log and again for deep. Neither is entered,
  // which keeps the walk inside the tree.
  DirectoryWalker walker(root().Append(L"sub.log"), true,
                         DirectoryWalker::kDirectories | DirectoryWalker::kIncludeDotDot);
  EXPECT_EQ(Walk(walker, root().Append(L"sub.log")), (Names{L"..", L"deep", L"deep\\.."}));
}

TEST_F(DirectoryWalkerTest, SearchesTheLatestFoundFolderFirst) {
  DirectoryWalker walker(root(), true, DirectoryWalker::kFiles);
  std::wstring order;
  for (FsPath path = walker.Next(); !path.empty(); path = walker.Next()) {
    order += path.BaseName().value() + L" ";
  }
  // Each folder's files come out together, the root's first.
  EXPECT_TRUE(order.rfind(L"a.log b.txt ", 0) == 0 || order.rfind(L"b.txt a.log ", 0) == 0)
      << testing::PrintToString(order);
  // Last-in-first-out order means deep is searched right after sub.log. So c.txt and d.log come
  // out back to back, and each name plus its space is 6 characters.
  const size_t d = order.find(L"d.log");
  const size_t c = order.find(L"c.txt");
  EXPECT_TRUE(d == c + 6 || c == d + 6) << testing::PrintToString(order);
}

TEST_F(DirectoryWalkerTest, GetInfoDescribesTheCurrentEntry) {
  DirectoryWalker walker(root(), false, DirectoryWalker::kNamesOnly, L"sub.log");
  // Before the first Next no entry is current, so GetInfo returns zeroed data.
  EXPECT_EQ(walker.GetInfo().dwFileAttributes, 0u);
  EXPECT_EQ(walker.Next(), root().Append(L"sub.log"));
  const WIN32_FIND_DATAW info = walker.GetInfo();
  EXPECT_TRUE(DirectoryWalker::FileInfo::IsDirectory(info));
  EXPECT_EQ(std::wstring(info.cFileName), L"sub.log");
  // Once the walk has ended, no entry is current and GetInfo is zeroed again.
  EXPECT_TRUE(walker.Next().empty());
  EXPECT_EQ(walker.GetInfo().cFileName[0], L'\0');
  EXPECT_EQ(walker.GetInfo().dwFileAttributes, 0u);
}

TEST_F(DirectoryWalkerTest, StopPolicyEndsAtAFolderThatCannotBeSearched) {
  const FsPath missing = root().Append(L"missing");
  // The search of a missing root fails, and kStopOnError ends the walk while keeping the mapped
  // error.
  DirectoryWalker stop(missing, true, DirectoryWalker::kNamesOnly, L"*", DirectoryWalker::kAll,
                       DirectoryWalker::kStopOnError);
  EXPECT_TRUE(stop.Next().empty());
  EXPECT_EQ(stop.error(), File::FILE_ERROR_NOT_FOUND);

  // The default kIgnoreErrors skips the same failure, leaving error() at FILE_OK.
  DirectoryWalker ignore(missing, true, DirectoryWalker::kNamesOnly);
  EXPECT_TRUE(ignore.Next().empty());
  EXPECT_EQ(ignore.error(), File::FILE_OK);

  // The end of a search is no error.
  DirectoryWalker whole(root(), true, DirectoryWalker::kFiles, L"*", DirectoryWalker::kAll,
                        DirectoryWalker::kStopOnError);
  // Six files in all. Each search ends with ERROR_NO_MORE_FILES, which the stop policy never
  // treats as an error.
  EXPECT_EQ(Walk(whole, root()).size(), 6u);
  EXPECT_EQ(whole.error(), File::FILE_OK);
}

}  // namespace
}  // namespace base
