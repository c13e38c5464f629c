// The feature list: parsing the switches, the sorted overrides and the
// per-feature cache.

#include "base/feature_list/feature_list.h"

#include <algorithm>

#include "base/check.h"
#include "base/feature_list/field_trial.h"
#include "base/feature_list/field_trial_params.h"
#include "base/feature_list/foundation_features.h"
#include "base/strings/escape.h"
#include "base/strings/string_join.h"
#include "base/strings/string_split.h"

namespace base {

namespace internal {

// Starts at kNoFeatureCacheContext (0x10000), which no word's low 16 bits can equal, so
// `IsEnabled` takes the slow path until `Install` stores a list's context.
constinit std::atomic<uint32_t> g_feature_cache_context{kNoFeatureCacheContext};

}  // namespace internal

namespace {

// The process's list: built once and never freed (test scopes swap their
// own in and out).
std::atomic<FeatureList*> g_instance{nullptr};
// A feature queried while no list existed.
std::atomic<const Feature*> g_early_access{nullptr};

// The process list keeps context 1; test lists count up from 2.
constexpr uint16_t kProcessCachingContext = 1;
// Wraps from 65535 to 0; `CreateForTesting` skips 0, which an uncached word (0) would match, and
// 1, the process list's.
std::atomic<uint16_t> g_next_test_context{2};

// Comma-separated, trimmed pieces with empty ones dropped, so "A,,B" gives two pieces.
std::vector<StringSpan> SplitList(StringSpan list) {
  return SplitStringSpans(list, ",", PieceTrim::kTrimPiece, PieceFilter::kDropEmpty);
}

}  // namespace

FeatureList::FeatureList(uint16_t caching_context) : caching_context_(caching_context) {}

FeatureList::~FeatureList() = default;

bool FeatureList::InitializeInstance(StringSpan enable_features, StringSpan disable_features) {
  return SetInstance(enable_features, disable_features, {});
}

// The early-access check comes before the installed check, so a feature queried before any list
// ends the process even when this call would return false.
bool FeatureList::SetInstance(StringSpan enable_features, StringSpan disable_features,
                              const std::vector<FeatureOverrideInfo>& extra_overrides) {
  // Whoever asked before the list existed got an answer the list may now
  // contradict.
  CHECK(g_early_access.load(std::memory_order_acquire) == nullptr);
  if (GetInstance() != nullptr) return false;
  FeatureList* const list = new FeatureList(kProcessCachingContext);
  list->InitializeFromStrings(enable_features, disable_features);
  list->RegisterExtraOverrides(extra_overrides);
  // Installs the list; a list already installed returned false above before anything was
  // allocated.
  list->FinishInitialization();
  return true;
}

FeatureList* FeatureList::GetInstance() { return g_instance.load(std::memory_order_acquire); }

// With no list, records `feature` so that a later `SetInstance` fails its check, and answers with
// the default.
bool FeatureList::IsEnabledSlow(const Feature& feature) {
  const FeatureList* const list = GetInstance();
  if (list == nullptr) {
    g_early_access.store(&feature, std::memory_order_release);
    return feature.default_state == FeatureState::kEnabledByDefault;
  }
  return StateMeansEnabled(feature, list->GetOverrideState(feature));
}

// Looks the entry up directly, not through `GetOverrideState`, so the trial is not activated and
// nothing is cached.
FieldTrial* FeatureList::GetAssociatedFieldTrial(const Feature& feature) {
  const FeatureList* const list = GetInstance();
  if (list == nullptr) {
    g_early_access.store(&feature, std::memory_order_release);
    return nullptr;
  }
  const OverrideEntry* const entry = list->FindOverride(feature.name);
  return entry == nullptr ? nullptr : entry->field_trial;
}

void FeatureList::InitializeFromStrings(StringSpan enable_features, StringSpan disable_features) {
  std::vector<std::string> enabled;
  std::vector<std::string> trials;
  std::vector<std::string> params;
  for (StringSpan piece : SplitList(enable_features)) {
    std::string name;
    std::string study;
    std::string group;
    std::string param_text;
    // Example: "B<S.G:k/v" adds "B<S" to `enabled`, "S/G" to `trials` and "S.G:k/v" to `params`;
    // "C:x/y" becomes "C<StudyC" with trial "StudyC/GroupC".
    if (!ParseFeatureOverrideEntry(piece, &name, &study, &group, &param_text)) {
      // One bad entry voids the whole enable switch.
      enabled.clear();
      // Entries before the bad one are dropped too, but the disable switch below still registers.
      trials.clear();
      params.clear();
      break;
    }
    if (!param_text.empty()) {
      trials.push_back(study + "/" + group);
      params.push_back(study + "." + group + ":" + param_text);
    }
    enabled.push_back(study.empty() ? name : name + "<" + study);
  }
  const std::string enable_list = JoinStrings(enabled, ",");
  // Trials are created before the overrides are registered, so `FieldTrialList::Find` at
  // registration can see them.
  if (FieldTrialList::GetInstance() != nullptr) {
    AssociateFieldTrialParamsFromString(JoinStrings(params, ","), &UnescapeFeatureValue);
    FieldTrialList::CreateTrialsFromString(JoinStrings(trials, "/"));
  }
  // Disable goes first and the first registration of a name wins, so enabling and disabling "A"
  // leaves it disabled.
  RegisterOverridesFromList(disable_features, kOverrideDisableFeature);
  RegisterOverridesFromList(enable_list, kOverrideEnableFeature);
  initialized_from_command_line_ = true;
}

void FeatureList::RegisterOverridesFromList(StringSpan list, FeatureOverrideState state) {
  for (StringSpan piece : SplitList(list)) {
    const size_t study_start = piece.Find("<");
    if (study_start == StringSpan::npos) {
      RegisterOverride(piece, state, nullptr);
      continue;
    }
    // "B<S" registers "B" with the trial `Find("S")` returns, which may be null.
    RegisterOverride(piece.substr(0, study_start), state,
                     FieldTrialList::Find(piece.substr(study_start + 1)));
  }
}

void FeatureList::RegisterOverride(StringSpan name, FeatureOverrideState state,
                                   FieldTrial* field_trial) {
  CHECK(!initialized_);
  // "*A" registers "A" as use-default; a trial split off earlier stays attached.
  if (!name.empty() && name[0] == '*') {
    name = name.substr(1);
    state = kOverrideUseDefault;
  }
  const std::string_view key = name.view();
  const auto it = std::lower_bound(
      overrides_.begin(), overrides_.end(), key,
      [](const std::pair<std::string, OverrideEntry>& entry, std::string_view wanted) {
        return std::string_view(entry.first) < wanted;
      });
  // Only the first registration of a name counts; later ones change nothing.
  if (it != overrides_.end() && it->first == key) return;
  // Inserting at the `lower_bound` position keeps `overrides_` sorted, which `FindOverride` needs.
  overrides_.insert(it,
                    {std::string(key), OverrideEntry{state, field_trial, field_trial != nullptr}});
}

// Registered after the switches, so a feature the switches already name keeps the switch's state.
void FeatureList::RegisterExtraOverrides(const std::vector<FeatureOverrideInfo>& extra_overrides) {
  for (const FeatureOverrideInfo& info : extra_overrides) {
    RegisterOverride(info.first.get().name, info.second, nullptr);
  }
}

void FeatureList::FinishInitialization() {
  field_trial_list_ = FieldTrialList::GetInstance();
  // Set before installing, so any later `RegisterOverride` fails its check.
  initialized_ = true;
  Install(this);
}

void FeatureList::Install(FeatureList* list) {
  // Nothing cached for an earlier list may be trusted while the states are
  // worked out again.
  internal::g_feature_cache_context.store(internal::kNoFeatureCacheContext,
                                          std::memory_order_relaxed);
  g_instance.store(list, std::memory_order_release);
  // Runs while caching is off, so its lookups leave no cached words.
  CacheRandBytesFeatureState();
  // With `kCacheFeatureOverrideState` disabled, or a null list, the context stays unmatched and
  // every `IsEnabled` takes the slow path.
  if (list != nullptr &&
      list->GetOverrideState(kCacheFeatureOverrideState) != kOverrideDisableFeature) {
    internal::g_feature_cache_context.store(list->caching_context_, std::memory_order_relaxed);
  }
  CacheWorkQueueCapacityFeatureState();
}

const FeatureList::OverrideEntry* FeatureList::FindOverride(StringSpan name) const {
  const std::string_view key = name.view();
  const auto it = std::lower_bound(
      overrides_.begin(), overrides_.end(), key,
      [](const std::pair<std::string, OverrideEntry>& entry, std::string_view wanted) {
        return std::string_view(entry.first) < wanted;
      });
  // Byte-wise `string_view` comparison matches the order `RegisterOverride` keeps.
  return it != overrides_.end() && it->first == key ? &it->second : nullptr;
}

FeatureOverrideState FeatureList::GetOverrideState(const Feature& feature) const {
  // False for a list that is not installed or not caching; such lists never write cached words.
  const bool caching =
      internal::g_feature_cache_context.load(std::memory_order_relaxed) == caching_context_;
  const uint32_t cached = feature.cached.load(std::memory_order_relaxed);
  if (caching && (cached & 0xFFFF) == caching_context_) {
    // A cache hit skips the lookup, so a trial is activated only on lookups that find no matching
    // word.
    return static_cast<FeatureOverrideState>(cached >> 24);
  }
  FeatureOverrideState state = kOverrideUseDefault;
  if (const OverrideEntry* entry = FindOverride(feature.name)) {
    if (entry->field_trial != nullptr) entry->field_trial->Activate();
    state = entry->state;
  }
  if (caching) {
    // Example: an enable override (2) under process context 1 stores 0x02000001; a feature without
    // an override stores its context with state 0, which still counts as cached.
    feature.cached.store(static_cast<uint32_t>(state) << 24 | caching_context_,
                         std::memory_order_relaxed);
  }
  return state;
}

std::unique_ptr<FeatureList> FeatureList::CreateForTesting() {
  uint16_t context = g_next_test_context.fetch_add(1, std::memory_order_relaxed);
  // Contexts 0 and 1 are never handed to a test list.
  while (context < 2) context = g_next_test_context.fetch_add(1, std::memory_order_relaxed);
  // Unfinished: overrides can still be registered, and `FinishInitialization` installs it.
  return std::unique_ptr<FeatureList>(new FeatureList(context));
}

FeatureList* FeatureList::RestoreInstanceForTesting(FeatureList* list) {
  FeatureList* const previous = GetInstance();
  // The replaced list is returned, not freed.
  Install(list);
  return previous;
}

void FeatureList::ClearEarlyAccessForTesting() {
  // Lets a later `SetInstance` pass its early-access check.
  g_early_access.store(nullptr, std::memory_order_release);
}

bool SplitIntoTwo(StringSpan text, char separator, std::string* first, std::string* second) {
  const char separator_text[] = {separator, '\0'};
  const std::vector<StringSpan> parts =
      SplitStringSpans(text, separator_text, PieceTrim::kTrimPiece, PieceFilter::kKeepEmpty);
  if (parts.size() > 2) return false;
  *first = parts.empty() ? std::string() : parts[0].ToString();
  if (parts.size() == 2) *second = parts[1].ToString();
  return true;
}

// Outputs for absent parts are left as they were; `InitializeFromStrings` passes fresh empty
// strings.
bool ParseFeatureOverrideEntry(StringSpan entry, std::string* feature_name, std::string* study,
                               std::string* group, std::string* params) {
  std::string first;
  std::string with_study;
  if (!SplitIntoTwo(entry, ':', &first, params)) return false;
  if (!SplitIntoTwo(first, '.', &with_study, group)) return false;
  // Example: "B<S.G:k/v" splits into first "B<S.G" and params "k/v", then with_study "B<S" and
  // group "G", then name "B" and study "S".
  if (!SplitIntoTwo(with_study, '<', feature_name, study)) return false;
  // An entry that starts with ":" or "." names no feature: it is as
  // malformed as one with two colons.
  if (first.empty() || with_study.empty()) return false;
  // Study and group defaults are filled only when parameters are given; "A.G" keeps an empty
  // study.
  if (!params->empty()) {
    if (study->empty()) *study = "Study" + *feature_name;
    if (group->empty()) *group = "Group" + *feature_name;
  }
  return true;
}

// Passed to `AssociateFieldTrialParamsFromString` to decode parameter keys and values.
std::string UnescapeFeatureValue(StringSpan text) {
  return UnescapePercentEncoding(text, kUnescapePathSeparators | kUnescapeOtherSpecials, nullptr);
}

}  // namespace base
