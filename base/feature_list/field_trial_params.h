// Parameters of field trials, and the features that read them.
//
// Parameters are string pairs tied to a (trial, group) pair; a feature whose
// override carries a trial reads its parameters through that trial:
//
//   int capacity = GetFeatureParamAsInt(kMyFeature, "Capacity", 8);

#ifndef BASE_FEATURE_LIST_FIELD_TRIAL_PARAMS_H_
#define BASE_FEATURE_LIST_FIELD_TRIAL_PARAMS_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/feature_list/feature.h"
#include "base/strings/string_span.h"
#include "base/synchronization/lock.h"

namespace base {

class FieldTrial;

// Parameter key to value.
using FieldTrialParams = std::map<std::string, std::string, std::less<>>;

// The process's parameters of every (trial, group) pair. Parameters are
// never replaced or removed.
class FieldTrialParamAssociator {
 public:
  // Created on first use and never destroyed.
  static FieldTrialParamAssociator* GetInstance();

  // Stores `params` for the pair; false when the trial is already active or
  // the pair has parameters.
  bool AssociateFieldTrialParams(StringSpan trial_name, StringSpan group_name,
                                 const FieldTrialParams& params);
  // The parameters of `trial`'s group (which activates the trial); false for
  // a null trial or a pair without parameters.
  bool GetFieldTrialParams(FieldTrial* trial, FieldTrialParams* params);
  bool Lookup(StringSpan trial_name, StringSpan group_name, FieldTrialParams* params);

 private:
  FieldTrialParamAssociator();

  Lock lock_;
  std::map<std::pair<std::string, std::string>, FieldTrialParams> params_;
};

// Associates "trial.group:key/value/key/value" entries joined by ",", each
// name, key and value decoded by `decode`. Stops with false at the first bad
// entry; earlier entries stay.
bool AssociateFieldTrialParamsFromString(StringSpan text, std::string (*decode)(StringSpan text));

// The parameter `param_name` of an enabled `feature`'s trial; "" when the
// feature is disabled or has no such parameter.
std::string GetFeatureParamValue(const Feature& feature, StringSpan param_name);

// The same parsed as a decimal int32; `default_value` when absent or
// malformed.
int32_t GetFeatureParamAsInt(const Feature& feature, StringSpan param_name, int32_t default_value);

}  // namespace base

#endif  // BASE_FEATURE_LIST_FIELD_TRIAL_PARAMS_H_
