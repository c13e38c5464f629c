#include "base/json/string_escape.h"

#include <cstdint>

#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Appends "\u" and four upper-case hexadecimal digits.
void AppendUnicodeEscape(uint32_t code_point, std::string* output) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  output->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) {
    output->push_back(kHexDigits[(code_point >> shift) & 0xF]);
  }
}

// Appends the escape of `code_point` when it needs one; false otherwise.
bool AppendEscapeSequence(uint32_t code_point, std::string* output) {
  switch (code_point) {
    case '\b':
      output->append("\\b");
      return true;
    case '\t':
      output->append("\\t");
      return true;
    case '\n':
      output->append("\\n");
      return true;
    case '\f':
      output->append("\\f");
      return true;
    case '\r':
      output->append("\\r");
      return true;
    case '"':
      output->append("\\\"");
      return true;
    case '\\':
      output->append("\\\\");
      return true;
    // Escaped so that the text cannot close a script element around it.
    case '<':
    // JavaScript took these as line breaks inside string literals.
    case 0x2028:
    case 0x2029:
      AppendUnicodeEscape(code_point, output);
      return true;
    default:
      if (code_point < 0x20) {
        AppendUnicodeEscape(code_point, output);
        return true;
      }
      return false;
  }
}

}  // namespace

bool EscapeJsonString(StringSpan text, bool put_in_quotes, std::string* output) {
  bool well_formed = true;
  if (put_in_quotes) output->push_back('"');
  const uint64_t length = text.size();
  for (uint64_t index = 0; index < length; ++index) {
    int32_t code_point = 0;
    // On return `index` is the last byte consumed, so the loop's increment
    // steps to the next sequence.
    if (!DecodeUtf8CodePoint(text.data(), length, &index, &code_point)) {
      AppendUtf8CodePoint(kReplacementCharacter, output);
      well_formed = false;
      continue;
    }
    const uint32_t scalar = static_cast<uint32_t>(code_point);
    if (!AppendEscapeSequence(scalar, output)) AppendUtf8CodePoint(scalar, output);
  }
  if (put_in_quotes) output->push_back('"');
  return well_formed;
}

}  // namespace base
