/*
 * Checks the RFC 4648 test vectors, the two characters above index 61, and appending to existing
 * text.
 */
#include "base/strings/base64.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(Base64Test, EncodesTheRfc4648Vectors) {
  const std::pair<const char*, const char*> kVectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [input, expected] : kVectors) {
    EXPECT_EQ(Base64Encode(input, std::char_traits<char>::length(input)), expected) << input;
  }
}

TEST(Base64Test, UsesTheWholeAlphabetAndAppends) {
  // 0xFBFFBF yields indices 62, 63, 62, 63 and 0x001083 yields 0, 1, 2, 3.
  const unsigned char kBytes[] = {0xFB, 0xFF, 0xBF, 0x00, 0x10, 0x83};
  EXPECT_EQ(Base64Encode(kBytes, sizeof(kBytes)), "+/+/ABCD");
  std::string text = "prefix:";
  // The encoding is appended after the prefix, which stays.
  Base64EncodeInto("foob", 4, &text);
  EXPECT_EQ(text, "prefix:Zm9vYg==");
}

}  // namespace
}  // namespace base
