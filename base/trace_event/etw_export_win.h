// Exports trace events to Windows event tracing through the process's
// TraceLogging provider "Mirtal.Solvane".
//
// An outside controller enables the provider with a keyword mask; each of
// the 48 keywords names a category, or every other ordinary or
// "disabled-by-default-" category. The export then sets the event-tracing
// bit of the matching categories, and the trace log hands their events here
// to be written with their phase and arguments as text.

#ifndef BASE_TRACE_EVENT_ETW_EXPORT_WIN_H_
#define BASE_TRACE_EVENT_ETW_EXPORT_WIN_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "base/trace_event/trace_logging_minimal_win.h"

namespace base {

class TraceCategory;
class TraceEventArguments;

class EtwExport {
 public:
  static constexpr size_t kKeywordCount = 48;
  // The provider's name and its fixed GUID.
  static constexpr char kProviderName[] = "Mirtal.Solvane";
  static const GUID kProviderGuid;

  // The process's export, made (and its provider registered) on first use;
  // null once it was destroyed at exit.
  static EtwExport* GetInstance();

  // Whether any name of a comma-separated group is enabled; false without
  // an export or while the provider is disabled.
  static bool IsCategoryGroupEnabled(std::string_view group);
  // The keyword of a category's events; 0 without an export.
  static uint64_t CategoryKeyword(const TraceCategory* category);
  // Write one event of a category with the event-tracing bit.
  static void AddEvent(char phase, const TraceCategory* category, const char* name, uint64_t id,
                       const TraceEventArguments* arguments);
  static void AddCompleteEndEvent(const TraceCategory* category, const char* name);

  // An export over `functions`, installed as the process's until destroyed,
  // with any mask its registration reported already applied. For tests.
  static std::unique_ptr<EtwExport> CreateForTesting(const EtwFunctions& functions);

  EtwExport(const EtwExport&) = delete;
  EtwExport& operator=(const EtwExport&) = delete;
  // Unregisters the provider (which waits for callbacks in progress), then
  // frees the maps.
  ~EtwExport();

  bool IsCategoryEnabled(std::string_view name) const;
  // How many names the status map holds.
  size_t CategoryCountForTesting() const { return category_status_.size(); }

 private:
  explicit EtwExport(const EtwFunctions& functions);

  static void OnEnableCallback(LPCGUID source_id, ULONG control_code, UCHAR level,
                               ULONGLONG match_any_keyword, ULONGLONG match_all_keyword,
                               PEVENT_FILTER_DESCRIPTOR filter_data, PVOID context);
  // Applies what the callback stored while the export was not yet alive.
  void Start();
  void UpdateEnabledCategories();
  uint64_t KeywordOf(const TraceCategory* category) const;
  void Write(const char* name, uint64_t keyword, std::initializer_list<EtwField> fields);

  uint64_t keyword_mask_ = 0;
  // The low 48 bits of the last any-keyword mask a controller set.
  std::atomic<uint64_t> requested_mask_{0};
  std::atomic<bool> alive_{false};
  EtwTraceProvider provider_;
  std::map<std::string_view, bool> category_status_;
  std::map<std::string_view, uint64_t> category_keywords_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_ETW_EXPORT_WIN_H_
