/*
 * Implements the base filter's no-op end hook, the name-set filter and the process-wide filter
 * list.
 */
#include "base/trace_event/trace_event_filter.h"

#include <utility>

#include "base/trace_event/trace_event_impl.h"

namespace base {

void TraceEventFilter::EndEvent(const TraceCategory*, const char*) const {}

EventNameFilter::EventNameFilter(std::set<std::string> names) : names_(std::move(names)) {}

EventNameFilter::~EventNameFilter() = default;

bool EventNameFilter::FilterTraceEvent(const TraceEvent& event) const {
  // An event with no name never passes; otherwise its name must be in the set exactly, with no
  // wildcards.
  return event.name() != nullptr && names_.count(event.name()) != 0;
}

std::vector<std::unique_ptr<TraceEventFilter>>& GetEventFilterList() {
  static auto* const list = new std::vector<std::unique_ptr<TraceEventFilter>>;
  return *list;
}

}  // namespace base
