/*
 * Implements the ASCII tests, case folding, prefix and suffix comparison, trimming, whitespace
 * squeezing, character removal and bounded copying declared in string_util.h. Narrow and wide
 * variants share templates: IsAsciiImpl serves both IsStringAscii overloads, TrimSpan both trim
 * functions and CopyBounded both copy overloads. StartsWith and EndsWith check the mode and length
 * first and then hand the aligned bytes to EqualsWithMode. Results are either fresh strings or
 * spans pointing into the caller's text.
 */
#include "base/strings/string_util.h"

#include <cstring>
#include <type_traits>

namespace base {
namespace {

// A word has a byte at or above 0x80 when any of these bits is set.
constexpr uint64_t kByteHighBits = 0x8080808080808080ull;
// For 16-bit units, bits 7 to 15 of each unit: 0x0100 has bit 7 clear but is still caught.
constexpr uint64_t kUnitHighBits = 0xFF80FF80FF80FF80ull;

// memcpy reads the eight bytes whatever the pointer's alignment or character type.
uint64_t LoadWord(const void* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// ORs everything together and tests the high bits: unit by unit up to an
// 8-byte boundary, then 128-byte blocks tested once each, then words, then the
// tail.
template <typename CharT>
bool IsAsciiImpl(const CharT* data, uint64_t length) {
  using Unit = std::make_unsigned_t<CharT>;
  constexpr uint64_t kWordMask = sizeof(CharT) == 1 ? kByteHighBits : kUnitHighBits;
  constexpr uint64_t kUnitsPerWord = 8 / sizeof(CharT);
  constexpr uint64_t kUnitsPerBlock = 128 / sizeof(CharT);

  const CharT* p = data;
  const CharT* const end = data + length;
  Unit units = 0;
  while (p < end && (reinterpret_cast<uintptr_t>(p) & 7) != 0) units |= static_cast<Unit>(*p++);
  // A high unit in the unaligned prelude ends the scan early; otherwise units is below 0x80 and is
  // reused for the tail.
  if (units >= 0x80) return false;

  while (static_cast<uint64_t>(end - p) >= kUnitsPerBlock) {
    uint64_t block = 0;
    // Sixteen words make one 128-byte block, ORed together so the mask is tested once per block.
    for (int i = 0; i < 16; ++i) block |= LoadWord(p + i * kUnitsPerWord);
    if ((block & kWordMask) != 0) return false;
    p += kUnitsPerBlock;
  }
  uint64_t words = 0;
  for (; static_cast<uint64_t>(end - p) >= kUnitsPerWord; p += kUnitsPerWord) words |= LoadWord(p);
  if ((words & kWordMask) != 0) return false;

  // At most kUnitsPerWord - 1 units remain here.
  for (; p < end; ++p) units |= static_cast<Unit>(*p);
  return units < 0x80;
}

// Bytes at or above 0x80 fall outside A to Z whether char is signed or not, so they are returned
// unchanged.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualsWithMode(const char* a, const char* b, uint64_t length, CaseMode mode) {
  if (mode == CaseMode::kExact) return std::memcmp(a, b, static_cast<size_t>(length)) == 0;
  for (uint64_t i = 0; i < length; ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// A cast such as static_cast<CaseMode>(2) compiles, so the callers reject values outside the two
// named modes.
bool IsValidMode(CaseMode mode) {
  return mode == CaseMode::kExact || mode == CaseMode::kAsciiCaseInsensitive;
}

template <typename CharT>
BasicSpan<CharT> TrimSpan(BasicSpan<CharT> text, BasicSpan<CharT> set, TrimSides sides) {
  // When every unit belongs to the set, the result still points into text, just past its last
  // unit.
  const BasicSpan<CharT> empty_at_end(text.data() + text.size(), 0);
  uint64_t begin = 0;
  if (sides & kTrimLeading) {
    begin = text.FindFirstNotOf(set);
    if (begin == BasicSpan<CharT>::npos) return empty_at_end;
  }
  uint64_t end = text.size();
  if (sides & kTrimTrailing) {
    const uint64_t last = text.FindLastNotOf(set);
    if (last == BasicSpan<CharT>::npos) return empty_at_end;
    // For xxabxcxx trimmed of x at both ends, begin is 2 and last is 5, so the span is abxc.
    end = last + 1;
  }
  return BasicSpan<CharT>(text.data() + begin, end - begin);
}

bool IsAsciiWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename CharT>
size_t CopyBounded(CharT* dest, const CharT* src, size_t dest_size) {
  for (size_t i = 0; i < dest_size; ++i) {
    dest[i] = src[i];
    // The NUL was copied too, so i is the length of src.
    if (src[i] == 0) return i;
  }
  // Cut: the last slot becomes the terminator, so dest holds dest_size - 1 characters.
  if (dest_size != 0) dest[dest_size - 1] = 0;
  // Counts the uncopied rest, so the result is the full source length: abcdef into 4 slots returns
  // 4 + 2 = 6.
  return dest_size + std::char_traits<CharT>::length(src + dest_size);
}

}  // namespace

bool IsStringAscii(StringSpan text) { return IsAsciiImpl(text.data(), text.size()); }

bool IsStringAscii(WideSpan text) { return IsAsciiImpl(text.data(), text.size()); }

std::string ToLowerAscii(StringSpan text) {
  std::string result(text.view());
  for (char& c : result) c = FoldAscii(c);
  return result;
}

bool StartsWith(StringSpan text, StringSpan prefix, CaseMode mode) {
  // The mode check comes first, so an invalid mode gives false even for an empty prefix.
  if (!IsValidMode(mode) || prefix.size() > text.size()) return false;
  return EqualsWithMode(text.data(), prefix.data(), prefix.size(), mode);
}

bool EndsWith(StringSpan text, StringSpan suffix, CaseMode mode) {
  if (!IsValidMode(mode) || suffix.size() > text.size()) return false;
  return EqualsWithMode(text.data() + (text.size() - suffix.size()), suffix.data(), suffix.size(),
                        mode);
}

WideSpan TrimWhitespaceWide(WideSpan text, TrimSides sides) {
  return TrimSpan(text, WideSpan(kWhitespaceWide), sides);
}

StringSpan TrimCharsSpan(StringSpan text, StringSpan set, TrimSides sides) {
  return TrimSpan(text, set, sides);
}

std::string SqueezeWhitespaceAscii(StringSpan text, bool drop_line_break_runs) {
  std::string result;
  // The result is never longer than the input.
  result.reserve(static_cast<size_t>(text.size()));
  // Starting inside a run drops leading whitespace.
  bool in_run = true;
  // True while the current run's space is still in result, so a line break removes it at most
  // once.
  bool run_wrote_space = false;
  for (char c : text) {
    if (!IsAsciiWhitespace(c)) {
      result.push_back(c);
      in_run = false;
      continue;
    }
    if (!in_run) {
      result.push_back(' ');
      in_run = true;
      run_wrote_space = true;
    }
    // For a space, CR and LF between a and b, the space pushes a blank and the CR pops it, giving
    // ab.
    if (drop_line_break_runs && run_wrote_space && (c == '\r' || c == '\n')) {
      result.pop_back();
      run_wrote_space = false;
    }
  }
  // A trailing run left one space behind; this drops it.
  if (!result.empty() && result.back() == ' ') result.pop_back();
  return result;
}

bool RemoveChars(const std::wstring& input, WideSpan units, std::wstring* output) {
  // output receives the copy of input even when nothing is removed and false is returned.
  if (output != &input) *output = input;
  const WideSpan text(*output);
  // Units before the first removed one are already in place, so compaction starts writing there.
  uint64_t write = text.FindFirstOf(units);
  if (write == WideSpan::npos) return false;
  wchar_t* data = output->data();
  for (uint64_t read = write + 1; read < text.size(); ++read) {
    if (units.view().find(data[read]) == std::wstring_view::npos) data[write++] = data[read];
  }
  output->resize(static_cast<size_t>(write));
  return true;
}

size_t CopyStringBounded(char* dest, const char* src, size_t dest_size) {
  return CopyBounded(dest, src, dest_size);
}

size_t CopyStringBounded(wchar_t* dest, const wchar_t* src, size_t dest_size) {
  return CopyBounded(dest, src, dest_size);
}

}  // namespace base
