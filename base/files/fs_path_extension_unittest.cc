/*
 * Checks the extension operations and the two path builders against tables of inputs and exact
 * expected text. The cases pin down that only the last component's dots count, that an empty last
 * component, "." and ".." have none, and that trailing separators go before an extension is read,
 * cut or added.
 */
#include <string>

#include "base/files/fs_path.h"
#include "gtest/gtest.h"

namespace base {
namespace {

FsPath P(const wchar_t* text) { return FsPath(WideSpan(text)); }

TEST(FsPathExtensionTest, FinalExtensionComesFromTheLastComponentOnly) {
  struct Case {
    const wchar_t* path;
    const wchar_t* extension;
    const wchar_t* without;
  };
  const Case kCases[] = {
      {L"x.tar.gz", L".gz", L"x.tar"},
      {L"C:\\dir\\x.tar.gz", L".gz", L"C:\\dir\\x.tar"},
      // Dots of folders are not the file's.
      {L"C:\\a.b\\file", L"", L"C:\\a.b\\file"},
      {L"C:\\a.b\\filename", L"", L"C:\\a.b\\filename"},
      {L"C:\\x.y\\z", L"", L"C:\\x.y\\z"},
      {L"a.b/c", L"", L"a.b/c"},
      {L"..", L"", L".."},
      {L".", L"", L"."},
      {L"C:\\a\\..", L"", L"C:\\a\\.."},
      {L"", L"", L""},
      {L"a.", L".", L"a"},
      {L".hidden", L".hidden", L""},
      {L"C:\\dir\\a.txt\\", L".txt", L"C:\\dir\\a"},
  };
  // RemoveFinalExtension cuts value() at the reported dot, so ".hidden" leaves an empty path and
  // "C:\dir\a.txt\" loses its trailing separator along with ".txt".
  for (const Case& c : kCases) {
    EXPECT_EQ(P(c.path).FinalExtension(), c.extension) << c.path;
    EXPECT_EQ(P(c.path).RemoveFinalExtension().value(), c.without) << c.path;
  }
  // In "C:\a.b\f.x" the last dot is at index 8, just after "C:\a.b\f"; in "C:\a.b\file" the last
  // dot is at index 4, before the last component's start at index 7, so it gives -1.
  EXPECT_EQ(P(L"C:\\a.b\\file").FinalExtensionSeparatorPosition(), -1);
  EXPECT_EQ(P(L"C:\\a.b\\f.x").FinalExtensionSeparatorPosition(), 8);
}

// A bare drive such as "C:" also gives an empty result, because its BaseName is empty.
TEST(FsPathExtensionTest, AddExtension) {
  struct Case {
    const wchar_t* path;
    const wchar_t* extension;
    const wchar_t* result;
  };
  const Case kCases[] = {
      {L"a", L"txt", L"a.txt"},
      {L"a", L".txt", L"a.txt"},
      {L"C:\\dir\\a", L"pma", L"C:\\dir\\a.pma"},
      {L"a.tar", L"gz", L"a.tar.gz"},
      // A name ending in a dot gets no second dot from us...
      {L"a.", L"txt", L"a.txt"},
      // ...but keeps the extension's own.
      {L"a.", L".txt", L"a..txt"},
      {L"a", L"", L"a"},
      {L"a", L".", L"a"},
      {L"..", L"txt", L""},
      {L".", L"txt", L""},
      {L"C:\\dir\\..", L"txt", L""},
      {L"", L"txt", L""},
      {L"C:", L"txt", L""},
      // The extension goes on the last component, not into it.
      {L"C:\\dir\\a\\", L"txt", L"C:\\dir\\a.txt"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(P(c.path).AddExtension(WideSpan(c.extension)).value(), c.result)
        << c.path << " + " << c.extension;
  }
}

TEST(FsPathExtensionTest, AppendAsciiAndFromWideCString) {
  // Each ASCII byte widens to one unit, then Append joins with a single separator, so the base's
  // trailing one is not doubled.
  EXPECT_EQ(P(L"C:\\base").AppendAscii("ToastgateMetrics").value(), L"C:\\base\\ToastgateMetrics");
  EXPECT_EQ(P(L"C:\\base\\").AppendAscii("x").value(), L"C:\\base\\x");
  EXPECT_EQ(FsPath::FromWideCString(L"C:\\a").value(), L"C:\\a");
  EXPECT_TRUE(FsPath::FromWideCString(nullptr).empty());
}

}  // namespace
}  // namespace base
