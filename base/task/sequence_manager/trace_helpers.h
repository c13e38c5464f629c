// The trace categories and scopes of the sequence manager and its queues.
//
// Each category is looked up once per process; a scope costs one byte test
// while its category is off.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TRACE_HELPERS_H_
#define BASE_TASK_SEQUENCE_MANAGER_TRACE_HELPERS_H_

#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager::internal {

// "sequence_manager".
const TraceCategory* SequenceManagerCategory();
// "disabled-by-default-sequence_manager".
const TraceCategory* SequenceManagerDetailCategory();
// "disabled-by-default-sequence_manager.debug".
const TraceCategory* SequenceManagerDebugCategory();
// "base".
const TraceCategory* BaseCategory();
// "tarsel".
const TraceCategory* TarselCategory();
// "toplevel".
const TraceCategory* TopLevelCategory();
// "scheduler".
const TraceCategory* SchedulerCategory();
// "disabled-by-default-devtools.timeline".
const TraceCategory* DevtoolsTimelineCategory();

// A complete event ('X') spanning the scope. `arguments`, when given, are
// recorded with the event and reset afterwards.
class TraceScope {
 public:
  TraceScope(const TraceCategory* category, const char* name,
             TraceEventArguments* arguments = nullptr);
  // Closes the scope unless `Close` did.
  ~TraceScope();

  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  // Closes the scope before its end, for work after it that it must not
  // cover.
  void Close();

 private:
  const TraceCategory* const category_;
  const char* const name_;
  bool open_ = false;
  uint64_t event_ = 0;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_TRACE_HELPERS_H_
