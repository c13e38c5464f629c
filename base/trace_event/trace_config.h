// What a recording asks for: which categories, how large a buffer, which
// event filters. Nothing in production sets one; tests do through the trace
// log's test entry.

#ifndef BASE_TRACE_EVENT_TRACE_CONFIG_H_
#define BASE_TRACE_EVENT_TRACE_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/values/dynamic_value.h"

namespace base {

// The category part of a configuration: wildcard patterns ("*" any run,
// "?" one character, backslash escapes).
struct TraceCategoryFilter {
  TraceCategoryFilter();
  TraceCategoryFilter(const TraceCategoryFilter&);
  TraceCategoryFilter& operator=(const TraceCategoryFilter&);
  TraceCategoryFilter(TraceCategoryFilter&&) noexcept;
  TraceCategoryFilter& operator=(TraceCategoryFilter&&) noexcept;
  ~TraceCategoryFilter();

  // Whether a category group (names joined by ",", each trimmed of
  // whitespace) is enabled: a name matching a forced pattern enables the
  // group; a "disabled-by-default-" name needs one; another name is enabled
  // by an include pattern. Without include patterns a group with an
  // ordinary name is enabled unless every name is excluded.
  bool IsCategoryGroupEnabled(std::string_view group) const;

  std::vector<std::string> include_patterns;
  // Patterns that may enable "disabled-by-default-" categories.
  std::vector<std::string> forced_patterns;
  std::vector<std::string> exclude_patterns;
};

// One event filter of a configuration.
struct TraceEventFilterConfig {
  // The predicate that names the event-name allow-list filter; its argument
  // "event_name_allowlist" lists the names it lets through.
  static constexpr char kEventNameAllowlistPredicate[] = "event_whitelist_predicate";
  static constexpr char kEventNameAllowlistArgument[] = "event_name_allowlist";

  TraceEventFilterConfig();
  TraceEventFilterConfig(TraceEventFilterConfig&&) noexcept;
  TraceEventFilterConfig& operator=(TraceEventFilterConfig&&) noexcept;
  ~TraceEventFilterConfig();

  std::string predicate_name;
  TraceCategoryFilter category_filter;
  ValueDict arguments;
};

struct TraceConfig {
  TraceConfig();
  TraceConfig(TraceConfig&&) noexcept;
  TraceConfig& operator=(TraceConfig&&) noexcept;
  ~TraceConfig();

  TraceCategoryFilter category_filter;
  // The buffer's size in events; 0 for the default.
  size_t buffer_size_in_events = 0;
  std::vector<TraceEventFilterConfig> event_filters;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_CONFIG_H_
