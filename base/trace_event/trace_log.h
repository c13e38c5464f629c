// The process-wide trace log: the recorder behind every trace point.
//
// It owns the main tracing lock (under which categories are created), the
// recording modes and the configuration that decide each category's state
// byte, and the event filters. Nothing in production switches a mode on;
// tests do through `SetEnabledForTesting`.

#ifndef BASE_TRACE_EVENT_TRACE_LOG_H_
#define BASE_TRACE_EVENT_TRACE_LOG_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/trace_event/trace_arguments.h"
#include "base/trace_event/trace_config.h"

namespace base {

class TraceCategory;
class TraceEventFilter;
class TraceEventHandle;
struct TraceEventId;
struct TraceTrack;

class TraceLog {
 public:
  // Bits of the mode byte.
  static constexpr uint8_t kRecordingMode = 1;
  static constexpr uint8_t kFilteringMode = 2;

  // Phases of `AddTraceEvent`.
  static constexpr char kPhaseInstant = 'I';
  static constexpr char kPhaseBegin = 'B';
  static constexpr char kPhaseEnd = 'E';
  static constexpr char kPhaseComplete = 'X';
  static constexpr char kPhaseCounter = 'C';
  static constexpr char kPhaseObjectCreated = 'N';
  static constexpr char kPhaseObjectSnapshot = 'O';
  static constexpr char kPhaseObjectDeleted = 'D';
  // Flag of a thread-scoped instant event.
  static constexpr uint32_t kFlagScopeThread = 8;

  // Makes the filter for a predicate other than the event-name allow-list.
  using FilterFactoryHook = std::unique_ptr<TraceEventFilter> (*)(const std::string& predicate);

  // The one trace log, made on first use and never destroyed.
  static TraceLog* GetInstance();

  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  // The main lock: category creation, modes, configuration, filters.
  Lock& lock() { return lock_; }
  uint8_t enabled_modes() const { return modes_.load(std::memory_order_relaxed); }

  // Recompute state bytes. The first two run with `lock()` held; the third
  // changes only the event-tracing bit and takes no lock.
  void UpdateCategoryState(TraceCategory* category);
  void UpdateCategoryStates();
  void UpdateEtwCategoryStates();
  // Builds the filter list from the filter configurations, when filtering
  // is on and the list is still empty. With `lock()` held.
  void CreateEventFilters();

  void SetFilterFactoryHook(FilterFactoryHook hook);

  // Switches `modes` on with `config`: recording takes its categories and
  // buffer size, filtering its filter configurations. For tests; nothing
  // else starts a recording.
  void SetEnabledForTesting(TraceConfig config, uint8_t modes);
  // Switches `modes` off, drops their configuration and, with filtering,
  // the filters made for it.
  void SetDisabledForTesting(uint8_t modes);

  // Records one event when `category` is enabled; does nothing otherwise.
  static TraceEventId AddTraceEvent(char phase, const TraceCategory* category, const char* name,
                                    std::optional<uint64_t> id, uint32_t flags, uint32_t thread_id,
                                    MonotonicTime timestamp, TraceEventArguments* arguments);
  // Closes a complete event; nothing when tracing stopped meanwhile.
  static void UpdateTraceEventDuration(const TraceCategory* category, const char* name,
                                       TraceEventId event);
  // Opens an event of the calling thread whose typed fields the caller adds
  // through the handle; the timestamp defaults to now and the track to the
  // thread's. Empty when `category` is off or nothing records.
  static TraceEventHandle AddTraceEventViaOverride(char phase, const TraceCategory* category,
                                                   const char* name, std::optional<uint64_t> id,
                                                   uint32_t flags,
                                                   std::optional<MonotonicTime> timestamp,
                                                   std::optional<TraceTrack> track);

 private:
  TraceLog();
  ~TraceLog() = delete;

  Lock lock_;
  std::atomic<uint8_t> modes_{0};
  TraceConfig config_;
  std::vector<TraceEventFilterConfig> filter_configs_;
  FilterFactoryHook filter_factory_hook_ = nullptr;
};

namespace internal {

// Answers whether the event-tracing export wants a category group. Until an
// export exists the answer is no; tests install their own.
using EtwCategoryGroupQuery = bool (*)(const char* category_group);
void SetEtwCategoryGroupQueryForTesting(EtwCategoryGroupQuery query);
bool IsEtwCategoryGroupEnabled(const char* category_group);

}  // namespace internal

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_LOG_H_
