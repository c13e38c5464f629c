// Overrides feature switches for the life of a scope, for tests.
//
//   ScopedFeatureList features;
//   features.InitWithFeatures({&kMyFeature}, {});
//
// The scope installs a finished feature list of its own, with a caching
// context of its own, and puts the previous list back when it ends.
// Parameters go through a field trial named after the scope, in the
// process's trial list (one is made for the scope when there is none). No
// other thread may check features while a scope starts or ends.

#ifndef BASE_FEATURE_LIST_SCOPED_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_SCOPED_FEATURE_LIST_H_

#include <initializer_list>
#include <memory>

#include "base/feature_list/feature.h"
#include "base/feature_list/feature_list.h"
#include "base/feature_list/field_trial.h"
#include "base/feature_list/field_trial_params.h"
#include "base/strings/string_span.h"

namespace base {

// The parameters a test gives an enabled feature.
using FeatureParams = FieldTrialParams;

class ScopedFeatureList {
 public:
  ScopedFeatureList();
  ~ScopedFeatureList();

  ScopedFeatureList(const ScopedFeatureList&) = delete;
  ScopedFeatureList& operator=(const ScopedFeatureList&) = delete;

  // Each installs a new list; call one of them once per scope.
  void InitWithFeatures(std::initializer_list<const Feature*> enabled,
                        std::initializer_list<const Feature*> disabled);
  void InitAndEnableFeatureWithParameters(const Feature& feature, const FeatureParams& params);
  // As the switches "enable-features" and "disable-features" would.
  void InitFromCommandLine(StringSpan enable_features, StringSpan disable_features);

 private:
  void Install(std::unique_ptr<FeatureList> list);

  std::unique_ptr<FieldTrialList> trial_list_;
  std::unique_ptr<FeatureList> list_;
  FeatureList* previous_ = nullptr;
  bool installed_ = false;
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_SCOPED_FEATURE_LIST_H_
