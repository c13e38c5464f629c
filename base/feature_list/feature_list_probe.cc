// Builds the process's feature list from its own "enable-features" and
// "disable-features" switches, as start-up does, and prints what three
// features (A and B disabled by default, C enabled by default) came out as:
//
//   A enabled=1 trial=S group=G active=0>1 x=1
//
// "active" is the trial's state before and after the feature was queried;
// "-" marks no trial. The last line tells whether a second list was refused.

#include <cstdio>
#include <string>

#include "base/feature_list/feature_list.h"
#include "base/feature_list/field_trial.h"
#include "base/feature_list/field_trial_params.h"
#include "base/process/process_command_line.h"

namespace {

constinit const base::Feature kA("A", base::FeatureState::kDisabledByDefault);
constinit const base::Feature kB("B", base::FeatureState::kDisabledByDefault);
constinit const base::Feature kC("C", base::FeatureState::kEnabledByDefault);

void Report(const base::Feature& feature) {
  base::FieldTrial* const trial = base::FeatureList::GetAssociatedFieldTrial(feature);
  const std::string trial_name = trial ? trial->trial_name() : "-";
  const bool active_before = trial && base::FieldTrialList::IsTrialActive(trial_name);
  const bool enabled = base::FeatureList::IsEnabled(feature);
  const bool active_after = trial && base::FieldTrialList::IsTrialActive(trial_name);
  const std::string x = base::GetFeatureParamValue(feature, "x");
  std::printf("%s enabled=%d trial=%s group=%s active=%d>%d x=%s\n", feature.name, enabled,
              trial_name.c_str(), trial ? trial->GetGroupName().c_str() : "-", active_before,
              active_after, x.c_str());
}

}  // namespace

int main() {
  base::ProcessCommandLine::Init();
  const base::ProcessCommandLine* const command_line =
      base::ProcessCommandLine::ForCurrentProcess();
  base::FieldTrialList trials;
  const bool first =
      base::FeatureList::InitializeInstance(command_line->GetSwitchValueAscii("enable-features"),
                                            command_line->GetSwitchValueAscii("disable-features"));
  Report(kA);
  Report(kB);
  Report(kC);
  const bool second = base::FeatureList::InitializeInstance("B,C", "A");
  std::printf("first=%d second=%d\n", first, second);
  return 0;
}
