/*
 * Checks three things: that SystemErrorCodeToText gives one line ending in the hex code for known
 * codes, that it gives the fallback line for a code with no system text, and that
 * GetLastSystemErrorCode returns what SetLastError stored.
 */
#include "base/logging/system_error.h"

#include <windows.h>

#include <cstring>
#include <regex>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SystemErrorCodeToTextTest, OneLineOfSystemTextThenTheCode) {
  // The words differ between Windows and Wine; their shape and the code
  // suffix do not.
  const struct {
    uint32_t code;
    const char* suffix;
  } cases[] = {{ERROR_ACCESS_DENIED, " (0x5)"}, {ERROR_ALREADY_EXISTS, " (0xB7)"}};
  for (const auto& c : cases) {
    const std::string text = SystemErrorCodeToText(c.code);
    // Words are separated by single spaces, so no line break and no leading, trailing or doubled
    // whitespace may survive the squeeze.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\S+( \S+)*)"))) << text;
    // Guards the substr below: the text must be longer than the suffix, so some words come before
    // it.
    ASSERT_GT(text.size(), std::strlen(c.suffix));
    EXPECT_EQ(text.substr(text.size() - std::strlen(c.suffix)), c.suffix);
  }
}

TEST(SystemErrorCodeToTextTest, UnknownCodeSaysWhyThereIsNoText) {
  const std::string text = SystemErrorCodeToText(0xDEADBEEF);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(Error \(0x[0-9A-F]+\) while retrieving error\. \(0xDEADBEEF\))")))
      << text;
}

TEST(SystemErrorCodeToTextTest, LastSystemErrorCode) {
  ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GetLastSystemErrorCode(), static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
}

}  // namespace
}  // namespace base
