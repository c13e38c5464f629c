/*
 * Decides whether a comma-separated category group is enabled by a category filter. The group is
 * split into trimmed names, and each name is tried against the forced patterns and then the
 * include patterns. If neither matches, the group is enabled only when the filter has no include
 * patterns, at least one name is ordinary, and the exclusion pass leaves the group unmarked.
 */
#include "base/trace_event/trace_config.h"

#include "base/strings/pattern.h"

namespace base {
namespace {

constexpr char kDisabledByDefaultPattern[] = "disabled-by-default-*";
constexpr std::string_view kGroupWhitespace = " \t\v\f\r\n";

bool MatchesAny(std::string_view name, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (MatchWildcardPattern(name, pattern)) return true;
  }
  return false;
}

bool IsDisabledByDefault(std::string_view name) {
  return MatchWildcardPattern(name, kDisabledByDefaultPattern);
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kGroupWhitespace);
  // Empty or all-whitespace text becomes an empty view, so the substring is never built from npos.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kGroupWhitespace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> SplitGroup(std::string_view group) {
  std::vector<std::string_view> names;
  size_t start = 0;
  for (;;) {
    const size_t comma = group.find(',', start);
    // When no comma is left, comma - start wraps to a huge count, which substr clamps to the rest
    // of the text. Empty pieces are kept: "a,,b" yields "a", "" and "b", and an empty group yields
    // one empty name.
    names.push_back(Trim(group.substr(start, comma - start)));
    if (comma == std::string_view::npos) return names;
    start = comma + 1;
  }
}

}  // namespace

TraceCategoryFilter::TraceCategoryFilter() = default;
TraceCategoryFilter::TraceCategoryFilter(const TraceCategoryFilter&) = default;
TraceCategoryFilter& TraceCategoryFilter::operator=(const TraceCategoryFilter&) = default;
TraceCategoryFilter::TraceCategoryFilter(TraceCategoryFilter&&) noexcept = default;
TraceCategoryFilter& TraceCategoryFilter::operator=(TraceCategoryFilter&&) noexcept = default;
TraceCategoryFilter::~TraceCategoryFilter() = default;

bool TraceCategoryFilter::IsCategoryGroupEnabled(std::string_view group) const {
  const std::vector<std::string_view> names = SplitGroup(group);
  bool had_ordinary_category = false;
  for (std::string_view name : names) {
    const bool disabled_by_default = IsDisabledByDefault(name);
    // Forced patterns are tried before the disabled-by-default test, so they enable either kind of
    // name, and the first match on any name returns at once.
    if (MatchesAny(name, forced_patterns)) return true;
    if (!disabled_by_default && MatchesAny(name, include_patterns)) return true;
    // Only an ordinary name allows the fallback below, so a group made only of disabled-by-default
    // names that nothing matched is never enabled.
    if (!disabled_by_default) had_ordinary_category = true;
  }
  // A name escapes the exclusion unless a pattern matches it; trying a
  // pattern that misses clears the mark only for an ordinary name.
  bool excluded = false;
  for (std::string_view name : names) {
    const bool disabled_by_default = IsDisabledByDefault(name);
    for (const std::string& pattern : exclude_patterns) {
      if (MatchWildcardPattern(name, pattern)) {
        excluded = true;
        break;
      }
      if (!disabled_by_default) excluded = false;
    }
    // Example with exclude ["a"]: for group "a,b", name "a" matches and is marked, then "b" misses
    // and, being ordinary, clears the mark, and the loop stops, so the group is enabled. Group "a"
    // alone stays marked and is disabled.
    if (!excluded) break;
  }
  // If any include pattern exists, the group is disabled here, because none of them matched in the
  // first loop.
  return !excluded && had_ordinary_category && include_patterns.empty();
}

TraceEventFilterConfig::TraceEventFilterConfig() = default;
TraceEventFilterConfig::TraceEventFilterConfig(TraceEventFilterConfig&&) noexcept = default;
TraceEventFilterConfig& TraceEventFilterConfig::operator=(TraceEventFilterConfig&&) noexcept =
    default;
TraceEventFilterConfig::~TraceEventFilterConfig() = default;

TraceConfig::TraceConfig() = default;
TraceConfig::TraceConfig(TraceConfig&&) noexcept = default;
TraceConfig& TraceConfig::operator=(TraceConfig&&) noexcept = default;
TraceConfig::~TraceConfig() = default;

}  // namespace base
