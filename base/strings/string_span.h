// Non-owning views of narrow (UTF-8 or byte) and wide (UTF-16) text.
//
// `StringSpan` and `WideSpan` are the types the whole system passes text in.
// They point at text owned by someone else, which must outlive the span.
// Positions and lengths are unsigned 64-bit; `npos` (all bits set) means
// "not found".

#ifndef BASE_STRINGS_STRING_SPAN_H_
#define BASE_STRINGS_STRING_SPAN_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/immediate_crash.h"

namespace base {

template <typename CharT>
class BasicSpan {
 public:
  using value_type = CharT;
  using size_type = uint64_t;
  using const_iterator = const CharT*;
  using iterator = const CharT*;
  static constexpr size_type npos = ~size_type{0};

  constexpr BasicSpan() = default;
  constexpr BasicSpan(const CharT* data, size_type length) : data_(data), length_(length) {}
  // Views a NUL-terminated string; a null pointer gives the empty span.
  constexpr BasicSpan(const CharT* text)  // NOLINT: implicit on purpose.
      : data_(text), length_(text ? std::char_traits<CharT>::length(text) : 0) {}
  BasicSpan(const std::basic_string<CharT>& text)  // NOLINT
      : data_(text.data()), length_(text.size()) {}
  constexpr BasicSpan(std::basic_string_view<CharT> text)  // NOLINT
      : data_(text.data()), length_(text.size()) {}

  constexpr const CharT* data() const { return data_; }
  constexpr size_type size() const { return length_; }
  constexpr size_type length() const { return length_; }
  constexpr bool empty() const { return length_ == 0; }
  constexpr const CharT* begin() const { return data_; }
  constexpr const CharT* end() const { return data_ + length_; }

  // Bounds are checked: reading past the end is a broken invariant.
  constexpr CharT operator[](size_type index) const {
    if (index >= length_) ImmediateCrash();
    return data_[index];
  }
  constexpr CharT front() const { return (*this)[0]; }
  constexpr CharT back() const { return (*this)[length_ - 1]; }

  // The sub-span [pos, pos + count), clamped to the end; a pos beyond the
  // end traps.
  constexpr BasicSpan substr(size_type pos, size_type count = npos) const {
    if (pos > length_) ImmediateCrash();
    const size_type rest = length_ - pos;
    return BasicSpan(data_ + pos, count < rest ? count : rest);
  }
  constexpr void remove_prefix(size_type count) { *this = substr(count); }
  constexpr void remove_suffix(size_type count) {
    if (count > length_) ImmediateCrash();
    length_ -= count;
  }

  constexpr std::basic_string_view<CharT> view() const {
    return std::basic_string_view<CharT>(data_, static_cast<size_t>(length_));
  }
  constexpr operator std::basic_string_view<CharT>() const { return view(); }  // NOLINT
  std::basic_string<CharT> ToString() const {
    return std::basic_string<CharT>(data_, static_cast<size_t>(length_));
  }

  // Search family. `pos` is where the search starts.
  // First position at or after pos where `sub` occurs; an empty sub gives pos;
  // pos beyond the length gives npos.
  size_type Find(BasicSpan sub, size_type pos = 0) const;
  // First position at or after pos holding a member of `set`.
  size_type FindFirstOf(BasicSpan set, size_type pos = 0) const;
  // First position at or after pos holding a non-member of `set`.
  size_type FindFirstNotOf(BasicSpan set, size_type pos = 0) const;
  // Last position at or before min(pos, length - 1) holding a member of set.
  size_type FindLastOf(BasicSpan set, size_type pos = npos) const;
  // Last position at or before min(pos, length - 1) holding a non-member.
  size_type FindLastNotOf(BasicSpan set, size_type pos = npos) const;

  friend constexpr bool operator==(BasicSpan a, BasicSpan b) { return a.view() == b.view(); }
  friend constexpr auto operator<=>(BasicSpan a, BasicSpan b) { return a.view() <=> b.view(); }

 private:
  const CharT* data_ = nullptr;
  size_type length_ = 0;
};

using StringSpan = BasicSpan<char>;
using WideSpan = BasicSpan<wchar_t>;

extern template class BasicSpan<char>;
extern template class BasicSpan<wchar_t>;

// Writes the bytes of `text` to `stream`.
void WriteSpanToStream(std::ostream& stream, StringSpan text);

}  // namespace base

#endif  // BASE_STRINGS_STRING_SPAN_H_
