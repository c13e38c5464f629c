/*
 * Table-driven checks of the text-only path operations: StripTrailingSeparators, DirName, BaseName
 * and the three Append overloads. Each table pairs an input with the exact text expected. The
 * cases cover single and doubled separators, network starts, drive letters with and without a
 * root, and a non-letter before a colon, which is never read as a drive.
 */
#include "base/files/fs_path.h"

#include "gtest/gtest.h"

namespace base {
namespace {

// One input and the exact text the operation under test must give for it.
struct PathCase {
  const wchar_t* input;
  const wchar_t* expected;
};

TEST(FsPathTest, StripTrailingSeparators) {
  // After a drive the root behaves as it does at index 0: "C:" followed by two separators keeps
  // both, like a network start, while three separators shrink to one.
  const PathCase kCases[] = {
      {L"", L""},
      {L"a", L"a"},
      {L"a\\", L"a"},
      {L"a\\\\", L"a"},
      {L"a/b//", L"a/b"},
      {L"/a/", L"/a"},
      {L"\\", L"\\"},
      {L"/", L"/"},
      // Two leading separators are a network path's start and stay; a longer
      // run of separators alone shrinks to one.
      {L"\\\\", L"\\\\"},
      {L"//", L"//"},
      {L"\\\\\\", L"\\"},
      {L"\\\\\\\\", L"\\"},
      {L"C:", L"C:"},
      {L"C:\\", L"C:\\"},
      {L"c:/", L"c:/"},
      {L"C:\\\\", L"C:\\\\"},
      {L"C:\\\\\\", L"C:\\"},
      {L"C:a\\", L"C:a"},
      {L"C:\\a\\", L"C:\\a"},
      // Not a drive letter: the root may be at index 0 only.
      {L"1:\\\\\\", L"1:"},
  };
  // The trace names the input of a failing case, since one test runs the whole table.
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(std::wstring(c.input)));
    FsPath path{WideSpan(c.input)};
    path.StripTrailingSeparators();
    EXPECT_EQ(path.value(), c.expected);
  }
}

TEST(FsPathTest, DirName) {
  // Trailing separators go first, then the run of separators before the last name, so "a\\\b"
  // gives "a"; a run just after a root stays, so "C:" followed by two separators and "a" keeps
  // both separators.
  const PathCase kCases[] = {
      {L"", L"."},
      {L"a", L"."},
      {L"a\\b", L"a"},
      {L"a/b", L"a"},
      {L"a\\b\\", L"a"},
      {L"a\\\\\\b", L"a"},
      {L"a\\b\\c", L"a\\b"},
      {L"\\", L"\\"},
      {L"\\a", L"\\"},
      {L"\\\\", L"\\\\"},
      {L"\\\\server", L"\\\\"},
      {L"\\\\server\\share", L"\\\\server"},
      {L"C:", L"C:"},
      {L"C:\\", L"C:\\"},
      {L"C:a", L"C:"},
      {L"C:a\\b", L"C:a"},
      {L"C:\\a", L"C:\\"},
      {L"C:\\a\\b", L"C:\\a"},
      {L"C:\\a\\b\\\\", L"C:\\a"},
      {L"C:\\\\a", L"C:\\\\"},
      {L"z:/a/b", L"z:/a"},
      {L"1:\\a", L"1:"},
  };
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(std::wstring(c.input)));
    EXPECT_EQ(FsPath(WideSpan(c.input)).DirName().value(), c.expected);
  }
}

TEST(FsPathTest, BaseName) {
  // A bare drive has an empty last component, a root is its own last component, and "1:a" stays
  // whole because "1" is no drive letter.
  const PathCase kCases[] = {
      {L"", L""},
      {L"a", L"a"},
      {L"a/b", L"b"},
      {L"a\\b\\", L"b"},
      {L"\\", L"\\"},
      {L"\\\\", L"\\\\"},
      {L"\\\\server\\share", L"share"},
      {L"C:", L""},
      {L"C:\\", L"\\"},
      {L"C:a", L"a"},
      {L"C:\\a\\b\\", L"b"},
      {L"C:\\a\\b\\\\\\", L"b"},
      {L"1:a", L"1:a"},
  };
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(std::wstring(c.input)));
    EXPECT_EQ(FsPath(WideSpan(c.input)).BaseName().value(), c.expected);
  }
}

TEST(FsPathTest, Append) {
  struct AppendCase {
    const wchar_t* path;
    WideSpan component;
    const wchar_t* expected;
  };
  // The separator Append puts in is always a backslash, whatever the base ends with: "a/" + "b"
  // gives "a\b", and "C:\a//" + "x" gives "C:\a\x".
  const AppendCase kCases[] = {
      {L"C:", L"x", L"C:x"},
      {L"c:", L"x", L"c:x"},
      {L"C:\\", L"x", L"C:\\x"},
      {L"C:\\a\\", L"x", L"C:\\a\\x"},
      {L"C:\\a//", L"x", L"C:\\a\\x"},
      {L".", L"x", L"x"},
      {L".", L"", L"."},
      {L"", L"x", L"x"},
      {L"", L"", L""},
      {L"a", L"b", L"a\\b"},
      {L"a/", L"b", L"a\\b"},
      {L"\\", L"x", L"\\x"},
      {L"a", L"b\\c", L"a\\b\\c"},
      // An empty component only strips trailing separators.
      {L"C:\\a\\", L"", L"C:\\a"},
      {L"C:\\", L"", L"C:\\"},
      // Not a drive letter: a separator goes in.
      {L"1:", L"x", L"1:\\x"},
      // Text from an embedded NUL on is dropped.
      {L"a", WideSpan(L"x\0y", 3), L"a\\x"},
      {L".", WideSpan(L"\0y", 2), L"."},
  };
  // Each case goes through all three overloads, which must give the same text.
  for (const AppendCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(c.path)) << " + "
                                    << testing::PrintToString(c.component.ToString()));
    const FsPath path{WideSpan(c.path)};
    EXPECT_EQ(path.Append(c.component).value(), c.expected);
    EXPECT_EQ(path.Append(FsPath(c.component)).value(), c.expected);
    EXPECT_EQ(path.AppendString(c.component.ToString()).value(), c.expected);
  }
}

}  // namespace
}  // namespace base
