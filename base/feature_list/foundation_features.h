// The feature switches that the foundation itself reads, and the states it
// caches for readers that must not look the list up.

#ifndef BASE_FEATURE_LIST_FOUNDATION_FEATURES_H_
#define BASE_FEATURE_LIST_FOUNDATION_FEATURES_H_

#include <atomic>

#include "base/feature_list/feature.h"

namespace base {

// Lets the feature list cache each feature's override state in its record.
// Default enabled.
extern const Feature kCacheFeatureOverrideState;
// Random bytes from the cryptography library instead of the system
// generator. Default disabled.
extern const Feature kUseBoringSSLForRandBytes;
// Different capacities for the scheduler's work queues, with the parameter
// `kStackCapacityParam`. Default disabled.
extern const Feature kDifferentWorkQueueCapacities;
inline constexpr char kStackCapacityParam[] = "StackCapacity";
// Delays waking the thread pool's first worker. Default disabled.
extern const Feature kDelayFirstWorkerWake;

// Stores whether kUseBoringSSLForRandBytes is enabled into
// `internal::g_use_boringssl_for_rand_bytes` and returns it.
bool CacheRandBytesFeatureState();

// Stores whether kDifferentWorkQueueCapacities is enabled into
// `internal::g_use_different_work_queue_capacities` and returns it.
bool CacheWorkQueueCapacityFeatureState();

namespace internal {

// Read without a lock by the scheduler's work queues; false until the
// feature list is finished.
extern std::atomic<bool> g_use_different_work_queue_capacities;

}  // namespace internal
}  // namespace base

#endif  // BASE_FEATURE_LIST_FOUNDATION_FEATURES_H_
