/*
 * Checks every JoinStrings and AppendStrings overload, including empty input, empty pieces and
 * text already in the output.
 */
#include "base/strings/string_join.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(JoinStringsTest, AllOverloads) {
  EXPECT_EQ(JoinStrings(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(JoinStrings(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(JoinStrings(std::vector<std::string>{"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(JoinStrings(std::vector<StringSpan>{"x", "y"}, ""), "xy");
  EXPECT_EQ(JoinStrings({"p", "q", "r"}, "/"), "p/q/r");
  // A span with an explicit length keeps the embedded NUL, so pieces are copied by size, not up to
  // a terminator.
  EXPECT_EQ(JoinStrings({StringSpan("a\0b", 3)}, "-"), std::string("a\0b", 3));
}

TEST(AppendStringsTest, AppendsAfterExistingText) {
  std::wstring out = L">";
  AppendStrings(&out, {L"a", L"", L"\u00e9c"});
  EXPECT_EQ(out, L">a\u00e9c");
  AppendStrings(&out, std::vector<WideSpan>{L"1", L"2"});
  EXPECT_EQ(out, L">a\u00e9c12");
  // An empty list leaves the output as it was.
  AppendStrings(&out, {});
  EXPECT_EQ(out, L">a\u00e9c12");
}

}  // namespace
}  // namespace base
