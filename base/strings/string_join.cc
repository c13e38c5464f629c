/*
 * Joins narrow pieces with a separator and appends wide pieces, each through a template shared by
 * the overloads. Both first add up the final length and reserve it once, then append in order.
 * Sizes are summed as uint64_t and narrowed to size_t for reserve and append.
 */
#include "base/strings/string_join.h"

namespace base {
namespace {

template <typename Range>
std::string JoinImpl(const Range& pieces, StringSpan separator) {
  std::string result;
  // Returning here keeps pieces.size() - 1 from wrapping below zero.
  if (pieces.size() == 0) return result;
  // n pieces take n - 1 separators: three pieces with ", " add 4 characters.
  uint64_t total = separator.size() * (pieces.size() - 1);
  for (const auto& piece : pieces) total += piece.size();
  result.reserve(static_cast<size_t>(total));
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) result.append(separator.data(), static_cast<size_t>(separator.size()));
    first = false;
    result.append(piece.data(), static_cast<size_t>(piece.size()));
  }
  return result;
}

template <typename Range>
void AppendImpl(std::wstring* output, const Range& pieces) {
  // Starts from the existing length because the pieces go after it.
  uint64_t total = output->size();
  for (WideSpan piece : pieces) total += piece.size();
  output->reserve(static_cast<size_t>(total));
  for (WideSpan piece : pieces) output->append(piece.data(), static_cast<size_t>(piece.size()));
}

}  // namespace

std::string JoinStrings(const std::vector<std::string>& pieces, StringSpan separator) {
  return JoinImpl(pieces, separator);
}

std::string JoinStrings(const std::vector<StringSpan>& pieces, StringSpan separator) {
  return JoinImpl(pieces, separator);
}

std::string JoinStrings(std::initializer_list<StringSpan> pieces, StringSpan separator) {
  return JoinImpl(pieces, separator);
}

void AppendStrings(std::wstring* output, std::initializer_list<WideSpan> pieces) {
  AppendImpl(output, pieces);
}

void AppendStrings(std::wstring* output, const std::vector<WideSpan>& pieces) {
  AppendImpl(output, pieces);
}

}  // namespace base
