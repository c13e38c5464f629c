// Overrides feature switches for the life of a scope, for tests.
//
//   ScopedFeatureList features;
//   features.InitWithFeatures({&kMyFeature}, {});
//
// The scope installs a finished feature list of its own (re-running the
// cached feature states) and puts the previous list back when it ends. No
// other thread may check features while a scope starts or ends.

#ifndef BASE_FEATURE_LIST_SCOPED_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_SCOPED_FEATURE_LIST_H_

#include <initializer_list>
#include <memory>

#include "base/feature_list/feature.h"
#include "base/feature_list/feature_list.h"
#include "base/strings/string_span.h"

namespace base {

class ScopedFeatureList {
 public:
  ScopedFeatureList();
  ~ScopedFeatureList();

  ScopedFeatureList(const ScopedFeatureList&) = delete;
  ScopedFeatureList& operator=(const ScopedFeatureList&) = delete;

  // Each installs a new list; call one of them once per scope.
  void InitWithFeatures(std::initializer_list<const Feature*> enabled,
                        std::initializer_list<const Feature*> disabled);
  void InitAndEnableFeatureWithParameters(const Feature& feature, FeatureParams params);
  // As the switches "enable-features" and "disable-features" would.
  void InitFromCommandLine(StringSpan enable_features, StringSpan disable_features);

 private:
  void Install(std::unique_ptr<FeatureList> list);

  std::unique_ptr<FeatureList> previous_;
  bool installed_ = false;
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_SCOPED_FEATURE_LIST_H_
