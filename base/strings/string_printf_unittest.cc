/*
 * Checks the formatting functions against C99 conversions, appending, result lengths on both sides
 * of 1024 units, the 0x2000000-unit limit and an unconvertible cross-width argument. Failing calls
 * must leave the target unchanged. It also checks that errno and the Windows last-error value
 * survive each kind of call.
 */
#include "base/strings/string_printf.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "gtest/gtest.h"

namespace base {
namespace {

// Same as the header's limit: a result of exactly this many units appends nothing, and one unit
// fewer is appended.
constexpr int kLimit = 0x2000000;

// The header declares only the va_list form of the wide append, so this variadic wrapper lets
// tests pass arguments directly.
void AppendFormatWide(std::wstring* out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatWideV(out, format, args);
  va_end(args);
}

TEST(FormatToStringTest, C99Conversions) {
  EXPECT_EQ(FormatToString("%d|%5.2f|%lld|%zu|%x|%c|%%", -3, 3.14159, -9000000000LL, size_t{7},
                           255u, 'q'),
            "-3| 3.14|-9000000000|7|ff|q|%");
  // The zero flag and width 16 pad each value to sixteen uppercase hex digits: fifteen zeros then
  // 1, and fourteen zeros then AB.
  EXPECT_EQ(FormatToString("%016llX%016llX", 1ull, 0xABull), "000000000000000100000000000000AB");
  // "%s" is narrow and "%ls" wide, as C99 says.
  EXPECT_EQ(FormatToString("%s/%ls", "narrow", L"wide"), "narrow/wide");
  EXPECT_EQ(FormatToString("%s", ""), "");
}

TEST(FormatWideStringTest, C99Conversions) {
  EXPECT_EQ(FormatWideString(L"%ls;%ls", L"C:\\a", L"\u00e9\u4e2d"), L"C:\\a;\u00e9\u4e2d");
  EXPECT_EQ(FormatWideString(L"%s|%d|%lc|%llu", "narrow", 42, L'\u00e9', 18446744073709551615ull),
            L"narrow|42|\u00e9|18446744073709551615");
}

TEST(AppendFormatTest, AppendsToExistingText) {
  std::string out = "x=";
  AppendFormat(&out, "%d", 5);
  AppendFormat(&out, "%s", ",y");
  EXPECT_EQ(out, "x=5,y");
  std::wstring wide = L"[";
  AppendFormatWide(&wide, L"%ls]", L"a");
  EXPECT_EQ(wide, L"[a]");
}

TEST(AppendFormatTest, ResultsAroundTheStackBufferSize) {
  for (int length : {1023, 1024, 1025, 5000}) {
    std::string out = "<";
    // Width length - 1 pads "z" on the left and ">" adds one unit, so with "<" the size is length
    // + 1; for 1024 that is <, 1022 spaces, z and >.
    AppendFormat(&out, "%*s>", length - 1, "z");
    ASSERT_EQ(out.size(), static_cast<size_t>(length) + 1) << length;
    EXPECT_EQ(out.front(), '<');
    EXPECT_EQ(out[out.size() - 2], 'z');
    EXPECT_EQ(out.back(), '>');

    std::wstring wide = L"<";
    AppendFormatWide(&wide, L"%*ls>", length - 1, L"\u00e9");
    ASSERT_EQ(wide.size(), static_cast<size_t>(length) + 1) << length;
    EXPECT_EQ(wide[wide.size() - 2], L'\u00e9');
    EXPECT_EQ(wide.back(), L'>');
  }
}

TEST(AppendFormatTest, LimitOfResultLength) {
  std::string out = "keep";
  // An empty argument padded to kLimit gives exactly kLimit units, which already reaches the
  // limit, so nothing is appended.
  AppendFormat(&out, "%*s", kLimit, "");
  EXPECT_EQ(out, "keep");
  AppendFormat(&out, "%*s", kLimit - 1, "!");
  EXPECT_EQ(out.size(), 4u + kLimit - 1);
  EXPECT_EQ(out.back(), '!');

  std::wstring wide = L"keep";
  AppendFormatWide(&wide, L"%*ls", kLimit, L"");
  EXPECT_EQ(wide, L"keep");
}

TEST(AppendFormatTest, UnconvertibleArgumentAppendsNothing) {
  // The C runtime converts "%ls" in a narrow format through the C locale,
  // which has no byte for U+4E2D. mingw writes the text cut short and says so
  // only through errno; the cut text must not be appended.
  std::string out = "keep";
  AppendFormat(&out, "a%lsb", L"x\u4e2dy");
  EXPECT_EQ(out, "keep");
}

TEST(AppendFormatTest, LeavesErrnoAndLastErrorAlone) {
  struct Call {
    const char* name;
    void (*run)();
  } const calls[] = {
      {"stack", [] { FormatToString("%d", 1); }},
      {"heap", [] { FormatToString("%*s", 3000, ""); }},
      {"too long", [] { FormatToString("%*s", kLimit, ""); }},
      {"failed", [] { FormatToString("%ls", L"\u4e2d"); }},
      {"wide", [] { FormatWideString(L"%*ls", 3000, L""); }},
  };
  for (const Call& call : calls) {
    errno = EDOM;
    ::SetLastError(ERROR_ACCESS_DENIED);
    call.run();
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << call.name;
    EXPECT_EQ(errno, EDOM) << call.name;
  }
}

}  // namespace
}  // namespace base
