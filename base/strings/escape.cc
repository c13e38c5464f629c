/*
 * Decodes %XX escapes one code point at a time: a lead byte collects following continuation
 * escapes, the bytes are checked as UTF-8, and MayUnescape decides from the code point and rules
 * whether to output the bytes or keep the escapes. Each decoded byte can be recorded as a
 * three-to-one offset fix.
 */
#include "base/strings/escape.h"

#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

// ASCII characters that unescape under any non-zero rules.
constexpr bool IsUrlSafeAscii(uint32_t c) {
  return c == '"' || c == '-' || (c >= '0' && c <= '9') || c == '<' || c == '>' ||
         (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || c == '~';
}

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

// Code points that stay escaped even as valid UTF-8: invisible characters and
// look-alikes that could disguise a URL. Sorted.
constexpr CodePointRange kStayEscaped[] = {
    {0x0085, 0x0085},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
    {0x180B, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x1F50F, 0x1F510}, {0x1F512, 0x1F513}, {0xE0000, 0xE0FFF},
};

// kStayEscaped is sorted, so the scan stops at the first range above the code point; e.g. U+00A0
// passes the first range and matches the second.
bool MayUnescape(uint32_t code_point, int32_t rules) {
  if (code_point >= 0x80) {
    for (const CodePointRange& range : kStayEscaped) {
      if (code_point < range.first) return true;
      if (code_point <= range.last) return false;
    }
    return true;
  }
  if (IsUrlSafeAscii(code_point)) return true;
  // The remaining ASCII needs a rule bit; control characters below the space never unescape.
  if (code_point == ' ') return (rules & kUnescapeSpaces) != 0;
  if (code_point == '/' || code_point == '\\') return (rules & kUnescapePathSeparators) != 0;
  if (code_point > ' ') return (rules & kUnescapeOtherSpecials) != 0;
  return false;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexValue(char c) {
  // Only called after IsHexDigit; OR with 0x20 lowers letters, so 'F' and 'f' both give 15.
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Decodes the escape at `pos` into `*byte`; false when there is none.
bool ReadEscape(StringSpan text, uint64_t pos, unsigned char* byte) {
  // Checking the size first keeps size() - 3 from wrapping for texts shorter than three.
  if (text.size() < 3 || pos > text.size() - 3) return false;
  const char* p = text.data() + pos;
  if (p[0] != '%' || !IsHexDigit(p[1]) || !IsHexDigit(p[2])) return false;
  *byte = static_cast<unsigned char>(HexValue(p[1]) * 16 + HexValue(p[2]));
  return true;
}

void Record(std::vector<UnescapeOffsetFix>* adjustments, uint64_t offset) {
  if (adjustments) adjustments->push_back({offset, 3, 1});
}

}  // namespace

std::string UnescapePercentEncoding(StringSpan text, int32_t rules,
                                    std::vector<UnescapeOffsetFix>* adjustments) {
  if (adjustments) adjustments->clear();
  if (rules == kUnescapeNone) return text.ToString();

  std::string result;
  result.reserve(static_cast<size_t>(text.size()));
  uint64_t pos = 0;
  while (pos < text.size()) {
    unsigned char bytes[4];
    if (!ReadEscape(text, pos, &bytes[0])) {
      const char c = text[pos++];
      result.push_back(c == '+' && (rules & kUnescapePlusAsSpace) ? ' ' : c);
      continue;
    }
    uint64_t collected = 1;
    // Only 0xC2 to 0xF4 can start a multi-byte sequence, so only they collect up to three further
    // escapes of continuation bytes.
    if (bytes[0] >= 0xC2 && bytes[0] <= 0xF4) {
      while (collected < 4 && ReadEscape(text, pos + 3 * collected, &bytes[collected]) &&
             bytes[collected] >= 0x80 && bytes[collected] <= 0xBF) {
        ++collected;
      }
    }
    uint64_t last = 0;
    int32_t code_point;
    if (!DecodeUtf8CodePoint(reinterpret_cast<const char*>(bytes), collected, &last, &code_point)) {
      // A byte that starts no valid sequence is still decoded, on its own.
      result.push_back(static_cast<char>(bytes[0]));
      Record(adjustments, pos);
      pos += 3;
      continue;
    }
    // last indexes the final byte of the code point, so count bytes were consumed; e.g. "%C3%A9"
    // gives U+00E9, count 2, and two fixes at pos and pos + 3.
    const uint64_t count = last + 1;
    if (MayUnescape(static_cast<uint32_t>(code_point), rules)) {
      for (uint64_t i = 0; i < count; ++i) {
        result.push_back(static_cast<char>(bytes[i]));
        Record(adjustments, pos + 3 * i);
      }
    } else {
      // Refused code points keep all their escapes verbatim and get no fixes.
      result.append(text.data() + pos, static_cast<size_t>(3 * count));
    }
    pos += 3 * count;
  }
  return result;
}

}  // namespace base
