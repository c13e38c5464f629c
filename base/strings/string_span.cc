/*
 * Implements the BasicSpan searches for narrow and wide text, plus a stream writer. Find tests the
 * first unit of the sub-span before comparing the rest. The four set searches reject empty input
 * themselves. SearchForward or SearchBackward then chooses a membership test and hands it to a
 * generic scan: a direct compare for one narrow byte, a 256-entry table for larger narrow sets, or
 * a unit-by-unit loop for wide sets.
 */
#include "base/strings/string_span.h"

#include <cstring>
#include <ostream>

namespace base {
namespace {

// Membership of bytes in a set; built on the stack for searches with sets of
// more than one byte.
class ByteTable {
 public:
  explicit ByteTable(StringSpan set) {
    std::memset(members_, 0, sizeof(members_));
    // Going through unsigned char maps bytes 0x80 to 0xFF to entries 128 to 255 rather than to
    // negative indexes.
    for (char c : set) members_[static_cast<unsigned char>(c)] = true;
  }
  bool Has(char c) const { return members_[static_cast<unsigned char>(c)]; }

 private:
  bool members_[256];
};

template <typename CharT>
bool UnitInSet(CharT unit, BasicSpan<CharT> set) {
  for (CharT member : set) {
    if (member == unit) return true;
  }
  return false;
}

// Scans [pos, length) forward for the first unit whose membership in the set,
// as answered by `is_member`, equals `want_member`.
template <typename CharT, typename Membership>
uint64_t ScanForward(BasicSpan<CharT> text, uint64_t pos, bool want_member,
                     const Membership& is_member) {
  // A pos at or past the end skips the loop and gives npos.
  for (uint64_t i = pos; i < text.size(); ++i) {
    if (is_member(text.data()[i]) == want_member) return i;
  }
  return BasicSpan<CharT>::npos;
}

// Scans [0, min(pos, length - 1)] backward; `text` is not empty.
template <typename CharT, typename Membership>
uint64_t ScanBackward(BasicSpan<CharT> text, uint64_t pos, bool want_member,
                      const Membership& is_member) {
  // Clamping lets pos be npos or any large value. On empty text size() - 1 would wrap, so every
  // caller returns early on empty text.
  uint64_t i = pos < text.size() ? pos : text.size() - 1;
  for (;;) {
    if (is_member(text.data()[i]) == want_member) return i;
    if (i == 0) return BasicSpan<CharT>::npos;
    --i;
  }
}

// Dispatches on the set shape: a direct comparison for one byte, a table for
// more; wide sets compare unit by unit.
template <typename CharT>
uint64_t SearchForward(BasicSpan<CharT> text, BasicSpan<CharT> set, uint64_t pos,
                       bool want_member) {
  // Table indexing needs units of one byte; folding wide units to their low byte would make U+0120
  // match a space.
  if constexpr (sizeof(CharT) == 1) {
    if (set.size() == 1) {
      const CharT only = set.data()[0];
      return ScanForward(text, pos, want_member, [only](CharT c) { return c == only; });
    }
    const ByteTable table(set);
    return ScanForward(text, pos, want_member, [&table](CharT c) { return table.Has(c); });
  } else {
    return ScanForward(text, pos, want_member, [set](CharT c) { return UnitInSet(c, set); });
  }
}

template <typename CharT>
uint64_t SearchBackward(BasicSpan<CharT> text, BasicSpan<CharT> set, uint64_t pos,
                        bool want_member) {
  if constexpr (sizeof(CharT) == 1) {
    if (set.size() == 1) {
      const CharT only = set.data()[0];
      return ScanBackward(text, pos, want_member, [only](CharT c) { return c == only; });
    }
    const ByteTable table(set);
    return ScanBackward(text, pos, want_member, [&table](CharT c) { return table.Has(c); });
  } else {
    return ScanBackward(text, pos, want_member, [set](CharT c) { return UnitInSet(c, set); });
  }
}

}  // namespace

template <typename CharT>
typename BasicSpan<CharT>::size_type BasicSpan<CharT>::Find(BasicSpan sub, size_type pos) const {
  if (pos > length_) return npos;
  if (sub.length_ == 0) return pos;
  // Also keeps last_start at or above pos. Example: "aaab" searched for "aab" gives last_start 1;
  // at 0 the rest "aa" differs from "ab", at 1 it matches, so the result is 1.
  if (sub.length_ > length_ - pos) return npos;
  const size_type last_start = length_ - sub.length_;
  const CharT first = sub.data_[0];
  for (size_type i = pos; i <= last_start; ++i) {
    if (data_[i] != first) continue;
    // For a one-unit sub the count is 0 and compare reports equal, so the first-unit match alone
    // decides.
    if (std::char_traits<CharT>::compare(data_ + i + 1, sub.data_ + 1, sub.length_ - 1) == 0) {
      return i;
    }
  }
  return npos;
}

template <typename CharT>
typename BasicSpan<CharT>::size_type BasicSpan<CharT>::FindFirstOf(BasicSpan set,
                                                                   size_type pos) const {
  if (length_ == 0 || set.length_ == 0) return npos;
  return SearchForward(*this, set, pos, true);
}

template <typename CharT>
typename BasicSpan<CharT>::size_type BasicSpan<CharT>::FindFirstNotOf(BasicSpan set,
                                                                      size_type pos) const {
  if (pos >= length_) return npos;
  // With an empty set every unit is a non-member, so pos itself is the answer.
  if (set.length_ == 0) return pos;
  return SearchForward(*this, set, pos, false);
}

template <typename CharT>
typename BasicSpan<CharT>::size_type BasicSpan<CharT>::FindLastOf(BasicSpan set,
                                                                  size_type pos) const {
  if (length_ == 0 || set.length_ == 0) return npos;
  return SearchBackward(*this, set, pos, true);
}

template <typename CharT>
typename BasicSpan<CharT>::size_type BasicSpan<CharT>::FindLastNotOf(BasicSpan set,
                                                                     size_type pos) const {
  if (length_ == 0) return npos;
  // Same reasoning as an empty set searched forward, with pos clamped to the last index.
  if (set.length_ == 0) return pos < length_ ? pos : length_ - 1;
  return SearchBackward(*this, set, pos, false);
}

// Pairs with the extern template declarations in the header, so other files link to these member
// definitions instead of instantiating them.
template class BasicSpan<char>;
template class BasicSpan<wchar_t>;

void WriteSpanToStream(std::ostream& stream, StringSpan text) {
  // The explicit length writes embedded NUL bytes as well.
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace base
