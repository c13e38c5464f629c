// The process's feature list: which feature switches are overridden from
// their defaults, and the parameters of the enabled ones.
//
// Start-up creates one from the switches "enable-features" and
// "disable-features", installs it and finishes it; from then on its answers
// are final and it is only read:
//
//   FeatureList::InitInstanceFromCommandLine();
//   if (FeatureList::IsEnabled(kMyFeature)) ...
//
// Switch syntax: comma-separated names; in "enable-features" a name may be
// followed by ":key/value/key/value" parameters (percent-escaped) and either
// list may carry a "<trial" suffix, which is ignored. A name in both lists
// stays disabled.

#ifndef BASE_FEATURE_LIST_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_FEATURE_LIST_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/feature_list/feature.h"
#include "base/strings/string_span.h"

namespace base {

// Parameters of one enabled feature, by name.
using FeatureParams = std::map<std::string, std::string, std::less<>>;

class FeatureList {
 public:
  FeatureList();
  ~FeatureList();

  FeatureList(const FeatureList&) = delete;
  FeatureList& operator=(const FeatureList&) = delete;

  // Adds the overrides of the two switch values. The first override of a
  // name counts; disabled names are taken first.
  void InitFromCommandLine(StringSpan enable_features, StringSpan disable_features);

  // Overrides the feature `name`, unless it is overridden already. `params`
  // are kept only for an enabled feature. Not after `FinishInitialization`.
  void RegisterOverride(StringSpan name, bool enabled, FeatureParams params = {});

  // The override of the installed list, else the default state.
  static bool IsEnabled(const Feature& feature);

  // The value of the parameter `name` of `feature`, or null when the
  // feature has no such parameter in the installed list.
  static const std::string* GetParam(const Feature& feature, StringSpan name);

  // The installed list, or null.
  static FeatureList* GetInstance();
  // Installs `list`; there must be none installed.
  static void SetInstance(std::unique_ptr<FeatureList> list);
  // Uninstalls and returns the list. No other thread may be reading it.
  static std::unique_ptr<FeatureList> ClearInstanceForTesting();

  // Makes the installed list's answers final and stores the cached feature
  // states that other parts of the foundation read without locks. Later
  // calls for the same list do nothing.
  static void FinishInitialization();

  // Creates the list from the process command line's switches, installs it
  // and finishes it. False, doing nothing, when a list is installed already.
  static bool InitInstanceFromCommandLine();

 private:
  struct Override {
    bool enabled = false;
    FeatureParams params;
  };

  // The override of `name`, or null.
  const Override* FindOverride(StringSpan name) const;
  void RegisterFromSwitch(StringSpan switch_value, bool enabled);

  std::map<std::string, Override, std::less<>> overrides_;
  // Non-zero once finished: a number no other list of the process has.
  uint32_t serial_ = 0;
};

// The parameter `param_name` of `feature` as a decimal int32; `default_value`
// when it is absent or not wholly a number.
int GetFeatureParamAsInt(const Feature& feature, StringSpan param_name, int default_value);

namespace internal {

// Stores the feature states cached for lock-free readers from the installed
// list (or the defaults when none is installed).
void CacheFeatureStates();

}  // namespace internal
}  // namespace base

#endif  // BASE_FEATURE_LIST_FEATURE_LIST_H_
