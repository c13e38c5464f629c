// Field-trial parameters: the associator, their text form and the feature
// parameter readers.

#include "base/feature_list/field_trial_params.h"

#include <set>
#include <vector>

#include "base/feature_list/feature_list.h"
#include "base/feature_list/field_trial.h"
#include "base/memory/lazy_global.h"
#include "base/strings/number_conversions.h"
#include "base/strings/string_split.h"

namespace base {

namespace {

// Holds the lazily created associator. It is never destroyed, so parameters outlive any trial
// list.
LazyGlobalState g_associator_state{0};

// Splits at `separator`, trimming each part and keeping empty ones.
std::vector<StringSpan> SplitKeepingEmpty(StringSpan text, StringSpan separator) {
  // Keeping empty parts lets the callers count them, so "a::b" yields three halves and is
  // rejected.
  return SplitStringSpans(text, separator, PieceTrim::kTrimPiece, PieceFilter::kKeepEmpty);
}

}  // namespace

FieldTrialParamAssociator::FieldTrialParamAssociator() = default;

FieldTrialParamAssociator* FieldTrialParamAssociator::GetInstance() {
  // The lambda runs only on first use; later calls return the same instance.
  return LazyGlobalGetOrCreate<FieldTrialParamAssociator>(
      &g_associator_state, [] { return new FieldTrialParamAssociator; });
}

bool FieldTrialParamAssociator::AssociateFieldTrialParams(StringSpan trial_name,
                                                          StringSpan group_name,
                                                          const FieldTrialParams& params) {
  // Once a trial is active its parameters are fixed. The check runs before taking the associator's
  // lock.
  if (FieldTrialList::IsTrialActive(trial_name)) return false;
  LockScope scope(lock_);
  // emplace never replaces, so a pair that already has parameters keeps them and this returns
  // false.
  return params_.emplace(std::make_pair(trial_name.ToString(), group_name.ToString()), params)
      .second;
}

bool FieldTrialParamAssociator::GetFieldTrialParams(FieldTrial* trial, FieldTrialParams* params) {
  if (trial == nullptr) return false;
  // GetGroupName activates the trial, so reading parameters marks the trial as in use.
  return Lookup(trial->trial_name(), trial->GetGroupName(), params);
}

bool FieldTrialParamAssociator::Lookup(StringSpan trial_name, StringSpan group_name,
                                       FieldTrialParams* params) {
  LockScope scope(lock_);
  const auto it = params_.find(std::make_pair(trial_name.ToString(), group_name.ToString()));
  if (it == params_.end()) return false;
  *params = it->second;
  return true;
}

bool AssociateFieldTrialParamsFromString(StringSpan text, std::string (*decode)(StringSpan text)) {
  // An empty text associates nothing and succeeds.
  if (text.empty()) return true;
  std::set<std::pair<std::string, std::string>> seen;
  for (StringSpan entry : SplitKeepingEmpty(text, ",")) {
    const std::vector<StringSpan> halves = SplitKeepingEmpty(entry, ":");
    // Exactly one colon is required. "PT3.G" has no colon and fails.
    if (halves.size() != 2) return false;
    const std::vector<StringSpan> names = SplitKeepingEmpty(halves[0], ".");
    // Exactly one dot is required. "PT3.G.H" gives three names and fails.
    if (names.size() != 2) return false;
    const std::vector<StringSpan> items =
        halves[1].empty() ? std::vector<StringSpan>() : SplitKeepingEmpty(halves[1], "/");
    if (items.size() % 2 != 0) return false;
    std::pair<std::string, std::string> pair(decode(names[0]), decode(names[1]));
    // A pair that repeats within one text fails here, and the pairs stored earlier stay.
    if (!seen.insert(pair).second) return false;
    FieldTrialParams params;
    // Decoding happens after splitting, so escaped separators stay inside values. A repeated key
    // overwrites the earlier one: "a/1/b/%2F/a/3" gives a=3 and b="/".
    for (size_t i = 0; i < items.size(); i += 2) params[decode(items[i])] = decode(items[i + 1]);
    if (!FieldTrialParamAssociator::GetInstance()->AssociateFieldTrialParams(pair.first,
                                                                             pair.second, params)) {
      return false;
    }
  }
  return true;
}

std::string GetFeatureParamValue(const Feature& feature, StringSpan param_name) {
  // A disabled feature returns "" without touching its trial, so the trial is not activated.
  if (!FeatureList::IsEnabled(feature)) return std::string();
  FieldTrialParams params;
  if (!FieldTrialParamAssociator::GetInstance()->GetFieldTrialParams(
          FeatureList::GetAssociatedFieldTrial(feature), &params)) {
    return std::string();
  }
  const auto it = params.find(param_name.view());
  return it == params.end() ? std::string() : it->second;
}

int32_t GetFeatureParamAsInt(const Feature& feature, StringSpan param_name, int32_t default_value) {
  int32_t value = 0;
  // A failed parse, including an empty or missing value, gives `default_value`.
  return StringToInt(GetFeatureParamValue(feature, param_name), &value) ? value : default_value;
}

}  // namespace base
