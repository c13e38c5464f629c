#include "base/strings/utf_string_conversions.h"

#include <emmintrin.h>

#include "base/check.h"
#include "base/strings/string_util.h"

namespace base {
namespace {

constexpr wchar_t kReplacementUnit = 0xFFFD;

// Well-formed second bytes of three-byte sequences: indexed by the lead's low
// four bits, a mask over (second byte >> 5). E0 takes A0-BF, ED takes 80-9F
// (no surrogates), every other lead 80-BF.
constexpr uint8_t kThreeByteSecond[16] = {0x20, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
                                          0x30, 0x30, 0x30, 0x30, 0x30, 0x10, 0x30, 0x30};

// Well-formed second bytes of four-byte sequences: indexed by (second byte
// >> 4), a mask over (lead - F0). F0 takes 90-BF, F1-F3 take 80-BF, F4 takes
// 80-8F (nothing above U+10FFFF).
constexpr uint8_t kFourByteSecond[16] = {0,    0,    0,    0,    0, 0, 0, 0,
                                         0x1E, 0x0F, 0x0F, 0x0F, 0, 0, 0, 0};

bool IsTrailByte(uint32_t byte) { return (byte & 0xC0) == 0x80; }

// One decoding step at src[*index] (which must exist). Returns the code point,
// or -1 for an ill-formed sequence; `*index` ends on the last byte consumed,
// so an ill-formed sequence consumes its maximal subpart.
int32_t DecodeStep(const unsigned char* src, uint64_t length, uint64_t* index) {
  uint64_t i = *index;
  const uint32_t lead = src[i];
  if (lead < 0x80) return static_cast<int32_t>(lead);
  if (lead < 0xC2 || lead > 0xF4 || i + 1 == length) return -1;
  uint32_t byte = src[i + 1];
  uint32_t code_point;
  int more_trails;
  if (lead < 0xE0) {
    if (!IsTrailByte(byte)) return -1;
    code_point = lead & 0x1F;
    more_trails = 0;
  } else if (lead < 0xF0) {
    if (((kThreeByteSecond[lead & 0xF] >> (byte >> 5)) & 1) == 0) return -1;
    code_point = lead & 0x0F;
    more_trails = 1;
  } else {
    if (((kFourByteSecond[byte >> 4] >> (lead - 0xF0)) & 1) == 0) return -1;
    code_point = lead & 0x07;
    more_trails = 2;
  }
  code_point = (code_point << 6) | (byte & 0x3F);
  ++i;
  for (; more_trails > 0; --more_trails) {
    if (i + 1 == length || !IsTrailByte(byte = src[i + 1])) {
      *index = i;
      return -1;
    }
    code_point = (code_point << 6) | (byte & 0x3F);
    ++i;
  }
  *index = i;
  return static_cast<int32_t>(code_point);
}

// Widens ASCII bytes one to one, 16 at a time.
void WidenAscii(const char* src, size_t length, wchar_t* dest) {
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i + 8), _mm_unpackhi_epi8(bytes, zero));
  }
  for (; i < length; ++i) dest[i] = static_cast<unsigned char>(src[i]);
}

// Keeps the low byte of each unit. Units above 0xFF are cut, not saturated,
// so the result matches a unit-by-unit cast for any input.
void NarrowUnits(const wchar_t* src, size_t length, char* dest) {
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
    const __m128i packed =
        _mm_packus_epi16(_mm_and_si128(a, low_bytes), _mm_and_si128(b, low_bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), packed);
  }
  for (; i < length; ++i) dest[i] = static_cast<char>(src[i]);
}

// Writes the UTF-8 form of `code_point` at `dest`; returns the byte count.
size_t EncodeUtf8(uint32_t code_point, char* dest) {
  if (code_point < 0x80) {
    dest[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    dest[0] = static_cast<char>(0xC0 | (code_point >> 6));
    dest[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    dest[0] = static_cast<char>(0xE0 | (code_point >> 12));
    dest[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    dest[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  dest[0] = static_cast<char>(0xF0 | (code_point >> 18));
  dest[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  dest[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  dest[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool Utf8ToWide(const char* src, size_t length, std::wstring* output) {
  if (IsStringAscii(StringSpan(src, length))) {
    output->resize(length);
    WidenAscii(src, length, output->data());
    return true;
  }
  // No UTF-8 sequence yields more UTF-16 units than it has bytes.
  output->resize(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(src);
  wchar_t* dest = output->data();
  size_t written = 0;
  bool well_formed = true;
  for (uint64_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x80) {
      dest[written++] = bytes[i];
      continue;
    }
    const int32_t code_point = DecodeStep(bytes, length, &i);
    if (code_point < 0) {
      dest[written++] = kReplacementUnit;
      well_formed = false;
    } else if (code_point > 0xFFFF) {
      dest[written++] = static_cast<wchar_t>(0xD7C0 + (code_point >> 10));
      dest[written++] = static_cast<wchar_t>(0xDC00 | (code_point & 0x3FF));
    } else {
      dest[written++] = static_cast<wchar_t>(code_point);
    }
  }
  output->resize(written);
  output->shrink_to_fit();
  return well_formed;
}

std::wstring Utf8ToWide(StringSpan utf8) {
  std::wstring result;
  Utf8ToWide(utf8.data(), static_cast<size_t>(utf8.size()), &result);
  return result;
}

std::string WideToUtf8(WideSpan wide) {
  const size_t length = static_cast<size_t>(wide.size());
  std::string result;
  if (IsStringAscii(wide)) {
    result.resize(length);
    NarrowUnits(wide.data(), length, result.data());
    return result;
  }
  // A lone unit takes at most three bytes; a surrogate pair takes four.
  result.resize(length * 3);
  const wchar_t* src = wide.data();
  char* dest = result.data();
  size_t written = 0;
  for (size_t i = 0; i < length; ++i) {
    uint32_t unit = static_cast<uint16_t>(src[i]);
    if (unit < 0x80) {
      dest[written++] = static_cast<char>(unit);
      continue;
    }
    if (IsHighSurrogate(unit) && i + 1 < length &&
        IsLowSurrogate(static_cast<uint16_t>(src[i + 1]))) {
      const uint32_t low = static_cast<uint16_t>(src[++i]);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      unit = 0xFFFD;
    }
    written += EncodeUtf8(unit, dest + written);
  }
  result.resize(written);
  result.shrink_to_fit();
  return result;
}

std::string WideToAscii(WideSpan wide) {
  std::string result(static_cast<size_t>(wide.size()), '\0');
  NarrowUnits(wide.data(), result.size(), result.data());
  return result;
}

std::string WideToAsciiIfAscii(WideSpan wide) {
  if (!IsStringAscii(wide)) return std::string();
  return WideToAscii(wide);
}

bool DecodeUtf8CodePoint(const char* src, uint64_t length, uint64_t* index, int32_t* code_point) {
  CHECK(*index < length);
  *code_point = DecodeStep(reinterpret_cast<const unsigned char*>(src), length, index);
  // The well-formedness tables already exclude surrogates and values above
  // U+10FFFF, so every decoded value is a scalar value.
  return *code_point >= 0;
}

size_t AppendUtf8CodePoint(uint32_t code_point, std::string* output) {
  // Surrogates and values past U+10FFFF have no well-formed encoding.
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
    code_point = 0xFFFD;
  }
  char bytes[4];
  const size_t count = EncodeUtf8(code_point, bytes);
  output->append(bytes, count);
  return count;
}

}  // namespace base
