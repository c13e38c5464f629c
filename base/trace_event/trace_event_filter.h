// Event filters: predicates that decide whether an event of a filtered
// category is recorded. The trace log builds them from its configuration
// when filtering starts; a filter's index in the list is its bit in a
// category's filter mask.

#ifndef BASE_TRACE_EVENT_TRACE_EVENT_FILTER_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_FILTER_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace base {

class TraceCategory;
class TraceEvent;

class TraceEventFilter {
 public:
  TraceEventFilter() = default;
  TraceEventFilter(const TraceEventFilter&) = delete;
  TraceEventFilter& operator=(const TraceEventFilter&) = delete;
  virtual ~TraceEventFilter() = default;

  // True to let `event` through.
  virtual bool FilterTraceEvent(const TraceEvent& event) const = 0;
  // A complete event of `category` called `name` ended.
  virtual void EndEvent(const TraceCategory* category, const char* name) const;
};

// Lets through exactly the events whose name is in its set.
class EventNameFilter : public TraceEventFilter {
 public:
  explicit EventNameFilter(std::set<std::string> names);
  ~EventNameFilter() override;

  bool FilterTraceEvent(const TraceEvent& event) const override;

 private:
  const std::set<std::string> names_;
};

// The process-wide list of created filters; made empty on first use and
// never freed. Changed only under the trace log's main lock.
std::vector<std::unique_ptr<TraceEventFilter>>& GetEventFilterList();

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_FILTER_H_
