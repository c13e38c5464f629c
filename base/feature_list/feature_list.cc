#include "base/feature_list/feature_list.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/feature_list/foundation_features.h"
#include "base/process/process_command_line.h"
#include "base/strings/escape.h"
#include "base/strings/number_conversions.h"
#include "base/strings/string_split.h"

namespace base {
namespace {

std::atomic<FeatureList*> g_instance{nullptr};
std::atomic<uint32_t> g_next_serial{1};

constexpr int32_t kParamUnescapeRules = kUnescapePathSeparators | kUnescapeOtherSpecials;

// "key/value/key/value", percent-escaped; empty for an odd number of items.
FeatureParams ParseParams(StringSpan text) {
  const std::vector<StringSpan> items =
      SplitStringSpans(text, "/", PieceTrim::kKeepPiece, PieceFilter::kKeepEmpty);
  FeatureParams params;
  if (items.size() % 2 != 0) return params;
  for (size_t i = 0; i < items.size(); i += 2) {
    params[UnescapePercentEncoding(items[i], kParamUnescapeRules, nullptr)] =
        UnescapePercentEncoding(items[i + 1], kParamUnescapeRules, nullptr);
  }
  return params;
}

}  // namespace

FeatureList::FeatureList() = default;
FeatureList::~FeatureList() = default;

void FeatureList::InitFromCommandLine(StringSpan enable_features, StringSpan disable_features) {
  RegisterFromSwitch(disable_features, false);
  RegisterFromSwitch(enable_features, true);
}

void FeatureList::RegisterFromSwitch(StringSpan switch_value, bool enabled) {
  for (StringSpan piece :
       SplitStringSpans(switch_value, ",", PieceTrim::kTrimPiece, PieceFilter::kDropEmpty)) {
    StringSpan name = piece;
    FeatureParams params;
    const uint64_t colon = piece.FindFirstOf(":");
    if (colon != StringSpan::npos) {
      params = ParseParams(piece.substr(colon + 1));
      name = piece.substr(0, colon);
    }
    const uint64_t trial = name.FindFirstOf("<");
    if (trial != StringSpan::npos) name = name.substr(0, trial);
    if (name.empty()) continue;
    RegisterOverride(name, enabled, std::move(params));
  }
}

void FeatureList::RegisterOverride(StringSpan name, bool enabled, FeatureParams params) {
  CHECK(serial_ == 0);
  if (FindOverride(name) != nullptr) return;
  Override& entry = overrides_[name.ToString()];
  entry.enabled = enabled;
  if (enabled) entry.params = std::move(params);
}

const FeatureList::Override* FeatureList::FindOverride(StringSpan name) const {
  const auto found = overrides_.find(name.view());
  return found == overrides_.end() ? nullptr : &found->second;
}

bool FeatureList::IsEnabled(const Feature& feature) {
  const bool by_default = feature.default_state == FeatureState::kEnabledByDefault;
  const FeatureList* const list = g_instance.load(std::memory_order_acquire);
  if (list == nullptr) return by_default;
  if (list->serial_ != 0) {
    const uint32_t cached = feature.cached_state.load(std::memory_order_relaxed);
    if ((cached >> 1) == list->serial_) return (cached & 1) != 0;
  }
  const Override* const entry = list->FindOverride(feature.name);
  const bool enabled = entry != nullptr ? entry->enabled : by_default;
  // Only a finished list's answers are final enough to keep.
  if (list->serial_ != 0) {
    feature.cached_state.store((list->serial_ << 1) | (enabled ? 1 : 0), std::memory_order_relaxed);
  }
  return enabled;
}

const std::string* FeatureList::GetParam(const Feature& feature, StringSpan name) {
  const FeatureList* const list = g_instance.load(std::memory_order_acquire);
  if (list == nullptr) return nullptr;
  const Override* const entry = list->FindOverride(feature.name);
  if (entry == nullptr) return nullptr;
  const auto found = entry->params.find(name.view());
  return found == entry->params.end() ? nullptr : &found->second;
}

FeatureList* FeatureList::GetInstance() { return g_instance.load(std::memory_order_acquire); }

void FeatureList::SetInstance(std::unique_ptr<FeatureList> list) {
  CHECK(list != nullptr);
  FeatureList* expected = nullptr;
  CHECK(g_instance.compare_exchange_strong(expected, list.get(), std::memory_order_acq_rel));
  list.release();
}

std::unique_ptr<FeatureList> FeatureList::ClearInstanceForTesting() {
  return std::unique_ptr<FeatureList>(g_instance.exchange(nullptr, std::memory_order_acq_rel));
}

void FeatureList::FinishInitialization() {
  FeatureList* const list = GetInstance();
  CHECK(list != nullptr);
  if (list->serial_ != 0) return;
  list->serial_ = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  internal::CacheFeatureStates();
}

bool FeatureList::InitInstanceFromCommandLine() {
  if (GetInstance() != nullptr) return false;
  auto list = std::make_unique<FeatureList>();
  if (const ProcessCommandLine* command_line = ProcessCommandLine::ForCurrentProcess()) {
    list->InitFromCommandLine(command_line->GetSwitchValueAscii("enable-features"),
                              command_line->GetSwitchValueAscii("disable-features"));
  }
  SetInstance(std::move(list));
  FinishInitialization();
  return true;
}

int GetFeatureParamAsInt(const Feature& feature, StringSpan param_name, int default_value) {
  const std::string* const value = FeatureList::GetParam(feature, param_name);
  if (value == nullptr) return default_value;
  int32_t parsed = 0;
  return StringToInt(*value, &parsed) ? parsed : default_value;
}

namespace internal {

void CacheFeatureStates() {
  CacheRandBytesFeatureState();
  CacheWorkQueueCapacityFeatureState();
}

}  // namespace internal
}  // namespace base
