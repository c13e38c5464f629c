// The static record of one feature switch.
//
//   constinit const Feature kMyFeature("MyFeature", FeatureState::kDisabledByDefault);
//   if (FeatureList::IsEnabled(kMyFeature)) ...
//
// Records are process-lifetime constants; each also caches the answer of the
// finished feature list, so that a repeated check costs one atomic load.

#ifndef BASE_FEATURE_LIST_FEATURE_H_
#define BASE_FEATURE_LIST_FEATURE_H_

#include <atomic>
#include <cstdint>

namespace base {

enum class FeatureState : int32_t {
  kDisabledByDefault = 0,
  kEnabledByDefault = 1,
};

struct Feature {
  constexpr Feature(const char* feature_name, FeatureState state)
      : name(feature_name), default_state(state) {}

  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  // The name the switches use; a static text.
  const char* const name;
  const FeatureState default_state;
  // The answer of one finished feature list: its serial number shifted left
  // by one, with the answer in bit 0; 0 while nothing is cached. Written by
  // `FeatureList::IsEnabled` only.
  mutable std::atomic<uint32_t> cached_state{0};
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_FEATURE_H_
