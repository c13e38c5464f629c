/*
 * Checks the host-only path operations: GetComponents' split into drive, root and names,
 * ReferencesParent's test of each component, StripTrailingSeparatorsCopy leaving its source
 * unchanged, and AsUtf8's UTF-8 output.
 */
#include <sstream>
#include <string>
#include <vector>

#include "base/files/fs_path.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(FsPathOperationsTest, GetComponentsReadsDriveRootThenNames) {
  struct ComponentsCase {
    const wchar_t* path;
    std::vector<std::wstring> expected;
  };
  // Repeated separators yield no empty name, the drive keeps its letter's case, and "." or an
  // empty path yields no components at all.
  const ComponentsCase kCases[] = {
      {L"C:\\a\\b", {L"C:", L"\\", L"a", L"b"}},
      {L"c:/a/b/", {L"c:", L"/", L"a", L"b"}},
      {L"C:\\", {L"C:", L"\\"}},
      {L"C:", {L"C:"}},
      {L"C:a", {L"C:", L"a"}},
      {L"\\a", {L"\\", L"a"}},
      {L"a\\\\b", {L"a", L"b"}},
      {L"a\\..\\b", {L"a", L"..", L"b"}},
      {L"\\\\server\\share", {L"\\\\", L"server", L"share"}},
      {L".", {}},
      {L"", {}},
  };
  for (const ComponentsCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    EXPECT_EQ(FsPath(WideSpan(c.path)).GetComponents(), c.expected);
  }
}

TEST(FsPathOperationsTest, ReferencesParentOnlyForDotAndBlankComponentsWithTwoDots) {
  struct ParentCase {
    const wchar_t* path;
    bool references_parent;
  };
  // A component counts only when it holds ".." and nothing but dots, blank, tab, CR and LF; "..b"
  // and "b.." fail the second test, ". ." fails the first.
  const ParentCase kCases[] = {
      {L"a\\..\\b", true},   {L"a/../b", true},       {L"a\\.. \\b", true},  {L"a\\ ..\\b", true},
      {L"a\\..\t\\b", true}, {L"a\\..\r\n\\b", true}, {L"a\\...\\b", true},  {L"..", true},
      {L"..\\a", true},      {L"C:\\a\\..", true},    {L"a\\..b\\c", false}, {L"a\\b..\\c", false},
      {L"a\\. .\\b", false}, {L"a\\.\\b", false},     {L"C:\\a\\b", false},  {L"", false},
  };
  for (const ParentCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    EXPECT_EQ(FsPath(WideSpan(c.path)).ReferencesParent(), c.references_parent);
  }
}

TEST(FsPathOperationsTest, StripTrailingSeparatorsCopyLeavesTheOriginal) {
  const FsPath path(L"C:\\a\\\\");
  EXPECT_EQ(path.StripTrailingSeparatorsCopy().value(), L"C:\\a");
  EXPECT_EQ(path.value(), L"C:\\a\\\\");
  EXPECT_EQ(FsPath(L"C:\\").StripTrailingSeparatorsCopy().value(), L"C:\\");
}

TEST(FsPathOperationsTest, AsUtf8WritesUtf8) {
  std::ostringstream out;
  FsPath::FromString(L"C:\\\u00e9t\u00e9\\\u30c6").AsUtf8(out);
  // é takes the two bytes C3 A9, and U+30C6 takes the three bytes E3 83 86.
  EXPECT_EQ(out.str(), "C:\\\xc3\xa9t\xc3\xa9\\\xe3\x83\x86");
}

}  // namespace
}  // namespace base
