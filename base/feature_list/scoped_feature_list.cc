// Test scopes that install a feature list of their own.

#include "base/feature_list/scoped_feature_list.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/strings/string_printf.h"

namespace base {

namespace {

// Every scope's trial gets a fresh name: parameters, once associated, stay.
std::atomic<uint32_t> g_scope_serial{0};

// Percent-escapes everything but letters and digits, so any key or value
// survives the switch syntax.
std::string EscapeFeatureValue(StringSpan text) {
  std::string escaped;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) {
      escaped.push_back(c);
    } else {
      AppendFormat(&escaped, "%%%02X", static_cast<unsigned char>(c));
    }
  }
  return escaped;
}

}  // namespace

ScopedFeatureList::ScopedFeatureList() = default;

ScopedFeatureList::~ScopedFeatureList() {
  if (!installed_) return;
  FeatureList::RestoreInstanceForTesting(previous_);
  list_.reset();
  trial_list_.reset();
}

void ScopedFeatureList::InitWithFeatures(std::initializer_list<const Feature*> enabled,
                                         std::initializer_list<const Feature*> disabled) {
  std::unique_ptr<FeatureList> list = FeatureList::CreateForTesting();
  for (const Feature* feature : disabled) {
    list->RegisterOverride(feature->name, kOverrideDisableFeature, nullptr);
  }
  for (const Feature* feature : enabled) {
    list->RegisterOverride(feature->name, kOverrideEnableFeature, nullptr);
  }
  Install(std::move(list));
}

void ScopedFeatureList::InitAndEnableFeatureWithParameters(const Feature& feature,
                                                           const FeatureParams& params) {
  const uint32_t serial = g_scope_serial.fetch_add(1, std::memory_order_relaxed);
  std::string entry = FormatToString("%s<ScopedStudy%u.ScopedGroup:", feature.name, serial);
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) entry += "/";
    entry += EscapeFeatureValue(key) + "/" + EscapeFeatureValue(value);
    first = false;
  }
  // Without parameters the entry has no trial to create: keep the trial's
  // part out of it.
  if (params.empty()) entry = feature.name;
  InitFromCommandLine(entry, "");
}

void ScopedFeatureList::InitFromCommandLine(StringSpan enable_features,
                                            StringSpan disable_features) {
  if (FieldTrialList::GetInstance() == nullptr) trial_list_ = std::make_unique<FieldTrialList>();
  std::unique_ptr<FeatureList> list = FeatureList::CreateForTesting();
  list->InitializeFromStrings(enable_features, disable_features);
  Install(std::move(list));
}

void ScopedFeatureList::Install(std::unique_ptr<FeatureList> list) {
  CHECK(!installed_);
  installed_ = true;
  previous_ = FeatureList::GetInstance();
  list_ = std::move(list);
  list_->FinishInitialization();
}

}  // namespace base
