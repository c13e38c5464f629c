/*
 * Defines the foundation's feature switches with their default states, and two functions that read
 * a switch from the installed feature list and store the result in an atomic flag, so later
 * readers can check the flag instead of the list.
 */
#include "base/feature_list/foundation_features.h"

#include "base/feature_list/feature_list.h"
#include "base/random/random.h"

namespace base {

constinit const Feature kCacheFeatureOverrideState("CacheFeatureOverrideState",
                                                   FeatureState::kEnabledByDefault);
constinit const Feature kUseBoringSSLForRandBytes("UseBoringSSLForRandBytes",
                                                  FeatureState::kDisabledByDefault);
constinit const Feature kDifferentWorkQueueCapacities("DifferentWorkQueueCapacities",
                                                      FeatureState::kDisabledByDefault);
constinit const Feature kDelayFirstWorkerWake("DelayFirstWorkerWake",
                                              FeatureState::kDisabledByDefault);

namespace internal {

// Starts false, so readers see the feature as off until CacheWorkQueueCapacityFeatureState runs.
constinit std::atomic<bool> g_use_different_work_queue_capacities{false};

}  // namespace internal

// Needs an installed feature list, since IsEnabled consults it. The relaxed store publishes only
// the flag itself and orders no other memory around it.
bool CacheRandBytesFeatureState() {
  const bool enabled = FeatureList::IsEnabled(kUseBoringSSLForRandBytes);
  internal::g_use_boringssl_for_rand_bytes.store(enabled, std::memory_order_relaxed);
  return enabled;
}

bool CacheWorkQueueCapacityFeatureState() {
  const bool enabled = FeatureList::IsEnabled(kDifferentWorkQueueCapacities);
  internal::g_use_different_work_queue_capacities.store(enabled, std::memory_order_relaxed);
  return enabled;
}

}  // namespace base
