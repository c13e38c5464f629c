#include "base/feature_list/scoped_feature_list.h"

#include <utility>

#include "base/check.h"

namespace base {

ScopedFeatureList::ScopedFeatureList() = default;

ScopedFeatureList::~ScopedFeatureList() {
  if (!installed_) return;
  FeatureList::ClearInstanceForTesting();
  if (previous_ != nullptr) FeatureList::SetInstance(std::move(previous_));
  internal::CacheFeatureStates();
}

void ScopedFeatureList::InitWithFeatures(std::initializer_list<const Feature*> enabled,
                                         std::initializer_list<const Feature*> disabled) {
  auto list = std::make_unique<FeatureList>();
  for (const Feature* feature : enabled) list->RegisterOverride(feature->name, true);
  for (const Feature* feature : disabled) list->RegisterOverride(feature->name, false);
  Install(std::move(list));
}

void ScopedFeatureList::InitAndEnableFeatureWithParameters(const Feature& feature,
                                                           FeatureParams params) {
  auto list = std::make_unique<FeatureList>();
  list->RegisterOverride(feature.name, true, std::move(params));
  Install(std::move(list));
}

void ScopedFeatureList::InitFromCommandLine(StringSpan enable_features,
                                            StringSpan disable_features) {
  auto list = std::make_unique<FeatureList>();
  list->InitFromCommandLine(enable_features, disable_features);
  Install(std::move(list));
}

void ScopedFeatureList::Install(std::unique_ptr<FeatureList> list) {
  CHECK(!installed_);
  installed_ = true;
  previous_ = FeatureList::ClearInstanceForTesting();
  FeatureList::SetInstance(std::move(list));
  FeatureList::FinishInitialization();
}

}  // namespace base
