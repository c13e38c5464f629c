// The process's feature list: which feature switches the switches
// "enable-features" and "disable-features" override, and the field trial
// each override may carry.
//
// Start-up builds and installs one list, once; from then on any thread asks
// `FeatureList::IsEnabled`. Without a list every feature has its default
// state (and asking before the list exists is a broken invariant that ends
// the process when the list is installed).
//
//   FieldTrialList trials;
//   FeatureList::InitializeInstance("A,B<Study.Group:key/value", "C");
//
// Switch syntax: comma-separated entries "[*]name[<study][.group][:k/v/k/v]";
// "*" keeps the feature's default (the study is still attached), and
// parameters create the study with its group ("Study<name>"/"Group<name>"
// when not named). A feature named in both switches is disabled; within a
// switch the first mention counts.

#ifndef BASE_FEATURE_LIST_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_FEATURE_LIST_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/feature_list/feature.h"
#include "base/strings/string_span.h"

namespace base {

class FieldTrial;
class FieldTrialList;

enum FeatureOverrideState : uint32_t {
  kOverrideUseDefault = 0,
  kOverrideDisableFeature = 1,
  kOverrideEnableFeature = 2,
};

// An override a caller adds after the two switches.
using FeatureOverrideInfo = std::pair<std::reference_wrapper<const Feature>, FeatureOverrideState>;

namespace internal {

// The caching context that cached words must carry to be trusted: the
// installed list's while its caching is on, else a value no word holds.
extern std::atomic<uint32_t> g_feature_cache_context;
inline constexpr uint32_t kNoFeatureCacheContext = 0x10000;

}  // namespace internal

class FeatureList {
 public:
  struct OverrideEntry {
    FeatureOverrideState state = kOverrideUseDefault;
    // Not owned; the trial list keeps it.
    FieldTrial* field_trial = nullptr;
    bool overridden_by_field_trial = false;
  };

  FeatureList(const FeatureList&) = delete;
  FeatureList& operator=(const FeatureList&) = delete;
  ~FeatureList();

  // `SetInstance` without extra overrides.
  static bool InitializeInstance(StringSpan enable_features, StringSpan disable_features);
  // Builds, finishes and installs the process's list. False, changing
  // nothing, when one is installed already. A feature queried before is a
  // broken invariant.
  static bool SetInstance(StringSpan enable_features, StringSpan disable_features,
                          const std::vector<FeatureOverrideInfo>& extra_overrides);

  // Whether `feature` is on: its override in the installed list, else its
  // default.
  static bool IsEnabled(const Feature& feature) {
    const uint32_t cached = feature.cached.load(std::memory_order_relaxed);
    if ((cached & 0xFFFF) == internal::g_feature_cache_context.load(std::memory_order_relaxed)) {
      return StateMeansEnabled(feature, static_cast<FeatureOverrideState>(cached >> 24));
    }
    return IsEnabledSlow(feature);
  }
  // The trial tied to `feature`'s override, or null; does not activate it.
  static FieldTrial* GetAssociatedFieldTrial(const Feature& feature);
  // The installed list, or null.
  static FeatureList* GetInstance();

  // The steps of building a list.
  void InitializeFromStrings(StringSpan enable_features, StringSpan disable_features);
  void RegisterOverridesFromList(StringSpan list, FeatureOverrideState state);
  void RegisterOverride(StringSpan name, FeatureOverrideState state, FieldTrial* field_trial);
  void RegisterExtraOverrides(const std::vector<FeatureOverrideInfo>& extra_overrides);
  // Installs this list and caches the states the foundation reads.
  void FinishInitialization();
  // The override of `feature` (activating its trial on a lookup).
  FeatureOverrideState GetOverrideState(const Feature& feature) const;

  // A list for a test scope, with a caching context of its own so that no
  // word cached for another list is trusted.
  static std::unique_ptr<FeatureList> CreateForTesting();
  // Makes `list` (finished, or null) the installed list again, re-caching
  // the foundation's states, and returns the one it replaces.
  static FeatureList* RestoreInstanceForTesting(FeatureList* list);
  // Forgets that a feature was queried before any list existed.
  static void ClearEarlyAccessForTesting();

  bool initialized() const { return initialized_; }
  bool initialized_from_command_line() const { return initialized_from_command_line_; }
  uint16_t caching_context() const { return caching_context_; }
  size_t override_count() const { return overrides_.size(); }

 private:
  explicit FeatureList(uint16_t caching_context);

  // Branch-free: states are 0 (default), 1 (disable) and 2 (enable).
  static bool StateMeansEnabled(const Feature& feature, FeatureOverrideState state) {
    const uint32_t by_default = static_cast<uint32_t>(feature.default_state);
    return ((state >> 1) | (by_default & static_cast<uint32_t>(state == kOverrideUseDefault))) != 0;
  }
  static bool IsEnabledSlow(const Feature& feature);
  // Publishes `list` and re-caches the foundation's states from it.
  static void Install(FeatureList* list);

  const OverrideEntry* FindOverride(StringSpan name) const;

  // Sorted by name, byte-wise; one entry per name.
  std::vector<std::pair<std::string, OverrideEntry>> overrides_;
  FieldTrialList* field_trial_list_ = nullptr;
  bool initialized_ = false;
  bool initialized_from_command_line_ = false;
  const uint16_t caching_context_;
};

// Splits `entry` into feature name, study, group and parameter text (see
// the syntax above). False when it is malformed.
bool ParseFeatureOverrideEntry(StringSpan entry, std::string* feature_name, std::string* study,
                               std::string* group, std::string* params);

// Splits `text` at `separator` into two trimmed parts; one part leaves
// `second` as it was. False for more than two parts.
bool SplitIntoTwo(StringSpan text, char separator, std::string* first, std::string* second);

// Decodes the percent escapes of a name, key or value, separators included.
std::string UnescapeFeatureValue(StringSpan text);

}  // namespace base

#endif  // BASE_FEATURE_LIST_FEATURE_LIST_H_
