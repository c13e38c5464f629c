/*
 * Checks the host-only text helpers: ToUpperAscii changes only the bytes a to z, and
 * ConcatWideStrings joins pieces with nothing between them.
 */
#include <string>
#include <vector>

#include "base/strings/string_join.h"
#include "base/strings/string_util.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(HostTextTest, ToUpperAsciiRaisesOnlyAsciiLetters) {
  EXPECT_EQ(ToUpperAscii("abc XYZ 09_{}`"), "ABC XYZ 09_{}`");
  // UTF-8 bytes of "é" stay as they are.
  EXPECT_EQ(ToUpperAscii("caf\xc3\xa9"), "CAF\xc3\xa9");
  EXPECT_EQ(ToUpperAscii(""), "");
}

TEST(HostTextTest, ConcatWideStringsJoinsWithoutSeparator) {
  // The empty piece adds nothing.
  EXPECT_EQ(ConcatWideStrings({L"C:\\", L"a", L"", L"\\b"}), L"C:\\a\\b");
  EXPECT_EQ(ConcatWideStrings({}), L"");
}

}  // namespace
}  // namespace base
