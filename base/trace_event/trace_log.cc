#include "base/trace_event/trace_log.h"

#include <set>
#include <utility>

#include "base/check.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event_filter.h"

namespace base {
namespace {

// At most this many filters: their bits fill the u32 filter mask.
constexpr size_t kMaxEventFilters = 32;

bool AnswerNo(const char*) { return false; }

constinit std::atomic<internal::EtwCategoryGroupQuery> g_etw_query{&AnswerNo};

std::unique_ptr<TraceEventFilter> MakeEventNameFilter(const TraceEventFilterConfig& config) {
  const DynamicValue* allowlist =
      config.arguments.Find(TraceEventFilterConfig::kEventNameAllowlistArgument);
  CHECK(allowlist != nullptr && allowlist->is_list());
  std::set<std::string> names;
  for (const DynamicValue& name : allowlist->GetList()) names.insert(name.GetString());
  return std::make_unique<EventNameFilter>(std::move(names));
}

}  // namespace

namespace internal {

void SetEtwCategoryGroupQueryForTesting(EtwCategoryGroupQuery query) {
  g_etw_query.store(query != nullptr ? query : &AnswerNo, std::memory_order_release);
}

bool IsEtwCategoryGroupEnabled(const char* category_group) {
  return g_etw_query.load(std::memory_order_acquire)(category_group);
}

}  // namespace internal

TraceLog* TraceLog::GetInstance() {
  static TraceLog* const instance = new TraceLog;
  return instance;
}

TraceLog::TraceLog() = default;

void TraceLog::UpdateCategoryState(TraceCategory* category) {
  const uint8_t modes = enabled_modes();
  uint8_t state = 0;
  if ((modes & kRecordingMode) != 0) {
    const bool is_metadata = category == TraceCategoryRegistry::GetCategoryByIndex(
                                             TraceCategoryRegistry::kMetadataCategoryIndex);
    if (is_metadata || config_.category_filter.IsCategoryGroupEnabled(category->name())) {
      state |= TraceCategory::kEnabledForRecording;
    }
  }
  if (internal::IsEtwCategoryGroupEnabled(category->name())) {
    state |= TraceCategory::kEnabledForEtwExport;
  }
  uint32_t filter_mask = 0;
  if ((modes & kFilteringMode) != 0) {
    for (size_t i = 0; i < filter_configs_.size() && i < kMaxEventFilters; ++i) {
      if (!filter_configs_[i].category_filter.IsCategoryGroupEnabled(category->name())) continue;
      state |= TraceCategory::kEnabledForFiltering;
      filter_mask |= uint32_t{1} << i;
    }
  }
  // Trace points read the byte first: its filters must be in place before.
  category->set_filter_mask(filter_mask);
  category->set_state(state);
}

void TraceLog::UpdateCategoryStates() {
  CreateEventFilters();
  for (TraceCategory& category : TraceCategoryRegistry::CategoryTableSpan()) {
    UpdateCategoryState(&category);
  }
}

void TraceLog::UpdateEtwCategoryStates() {
  for (TraceCategory& category : TraceCategoryRegistry::CategoryTableSpan()) {
    uint8_t state = category.state() & ~TraceCategory::kEnabledForEtwExport;
    if (internal::IsEtwCategoryGroupEnabled(category.name())) {
      state |= TraceCategory::kEnabledForEtwExport;
    }
    category.set_state(state);
  }
}

void TraceLog::CreateEventFilters() {
  if ((enabled_modes() & kFilteringMode) == 0) return;
  std::vector<std::unique_ptr<TraceEventFilter>>& filters = GetEventFilterList();
  if (!filters.empty()) return;
  for (const TraceEventFilterConfig& config : filter_configs_) {
    if (filters.size() >= kMaxEventFilters) break;
    std::unique_ptr<TraceEventFilter> filter;
    if (config.predicate_name == TraceEventFilterConfig::kEventNameAllowlistPredicate) {
      filter = MakeEventNameFilter(config);
    } else {
      CHECK(filter_factory_hook_ != nullptr);
      filter = filter_factory_hook_(config.predicate_name);
      CHECK(filter != nullptr);
    }
    filters.push_back(std::move(filter));
  }
}

void TraceLog::SetFilterFactoryHook(FilterFactoryHook hook) {
  LockScope scope(lock_);
  filter_factory_hook_ = hook;
}

void TraceLog::SetEnabledForTesting(TraceConfig config, uint8_t modes) {
  LockScope scope(lock_);
  if ((modes & kFilteringMode) != 0) {
    filter_configs_ = std::move(config.event_filters);
    GetEventFilterList().clear();
  }
  if ((modes & kRecordingMode) != 0) config_ = std::move(config);
  modes_.store(enabled_modes() | modes, std::memory_order_relaxed);
  UpdateCategoryStates();
}

void TraceLog::SetDisabledForTesting(uint8_t modes) {
  LockScope scope(lock_);
  modes_.store(enabled_modes() & ~modes, std::memory_order_relaxed);
  if ((modes & kFilteringMode) != 0) {
    filter_configs_.clear();
    GetEventFilterList().clear();
  }
  if ((modes & kRecordingMode) != 0) config_ = TraceConfig();
  UpdateCategoryStates();
}

}  // namespace base
