// The static record of one feature switch.
//
//   constinit const Feature kMyFeature("MyFeature", FeatureState::kDisabledByDefault);
//   if (FeatureList::IsEnabled(kMyFeature)) ...
//
// Records are process-lifetime constants; each also caches the override
// state that the installed feature list found for it, so that a repeated
// check costs one load and one comparison.

#ifndef BASE_FEATURE_LIST_FEATURE_H_
#define BASE_FEATURE_LIST_FEATURE_H_

#include <atomic>
#include <cstdint>

namespace base {

enum class FeatureState : uint32_t {
  kDisabledByDefault = 0,
  kEnabledByDefault = 1,
};

struct Feature {
  constexpr Feature(const char* feature_name, FeatureState state)
      : name(feature_name), default_state(state) {}

  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  // The name the switches use; a static text, never null.
  const char* const name;
  const FeatureState default_state;
  // Bits 0-15: the caching context of the list that filled it; bits 24-31:
  // the override state it found; 0 while nothing is cached. Concurrent
  // writers store the same value.
  mutable std::atomic<uint32_t> cached{0};
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_FEATURE_H_
