#include "base/json/string_escape.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(EscapeJsonStringTest, Escapes) {
  struct Case {
    std::string input;
    const char* expected;
  };
  const Case kCases[] = {
      {"plain text", "plain text"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\"\\", R"(\"\\)"},
      {"</script>", R"(\u003C/script>)"},
      {std::string("\x00\x01\x0B\x1F", 4), R"(\u0000\u0001\u000B\u001F)"},
      {" ~\x7F", " ~\x7F"},  // DEL is not escaped.
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},  // The next code point is not.
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    std::string output;
    EXPECT_TRUE(EscapeJsonString(c.input, false, &output));
    EXPECT_EQ(c.expected, output);
  }
}

TEST(EscapeJsonStringTest, QuotesAndAppends) {
  // The output is appended to, not replaced.
  std::string output = "prefix:";
  EXPECT_TRUE(EscapeJsonString("a\"b", true, &output));
  EXPECT_EQ("prefix:\"a\\\"b\"", output);

  output.clear();
  EXPECT_TRUE(EscapeJsonString("", true, &output));
  EXPECT_EQ("\"\"", output);
}

TEST(EscapeJsonStringTest, IllFormedSubpartsBecomeReplacementCharacters) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string expected;
  };
  // Every case here must return false, with the text around each replacement still written.
  const Case kCases[] = {
      {"\xFF", kReplacement},
      {"a\x80z", "a" + kReplacement + "z"},
      // A truncated sequence is one maximal subpart: one replacement, and
      // the byte after it is still read.
      {"\xE2\x82<", kReplacement + "\\u003C"},
      {"\xE2\x82", kReplacement},
      {"\xC0\xAF", kReplacement + kReplacement},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    std::string output;
    EXPECT_FALSE(EscapeJsonString(c.input, false, &output));
    EXPECT_EQ(c.expected, output);
  }
}

TEST(EscapeJsonStringTest, EncodedSurrogateIsNotPassedThrough) {
  std::string output;
  EXPECT_FALSE(EscapeJsonString("\xED\xA0\x80", false, &output));
  // The replacement must come first, and no byte of the encoded surrogate may reach the output.
  EXPECT_EQ(0u, output.find("\xEF\xBF\xBD"));
  EXPECT_EQ(std::string::npos, output.find('\xED'));
}

}  // namespace
}  // namespace base
