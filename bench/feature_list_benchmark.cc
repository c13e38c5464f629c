// Asking whether a feature is enabled, once its state is cached, against
// the least such a check can cost: one relaxed atomic load and a compare.
// Also the first query of a feature, which searches the overrides and fills
// the cache.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "base/feature_list/feature_list.h"
#include "base/feature_list/field_trial.h"

namespace {

constinit const base::Feature kProbed("Feature10", base::FeatureState::kDisabledByDefault);

// A list with twenty overrides, built once as start-up would.
void EnsureList() {
  static const bool built = [] {
    new base::FieldTrialList;
    return base::FeatureList::InitializeInstance(
        "Feature00,Feature01,Feature02,Feature03,Feature04,Feature05,Feature06,Feature07,"
        "Feature08,Feature09,Feature10<Study.Group:x/1,Feature11,Feature12,Feature13",
        "Feature14,Feature15,Feature16,Feature17,Feature18,Feature19");
  }();
  benchmark::DoNotOptimize(built);
}

std::atomic<uint32_t> g_flag{1};

void CachedOurs(benchmark::State& state) {
  EnsureList();
  base::FeatureList::IsEnabled(kProbed);
  for (auto _ : state) benchmark::DoNotOptimize(base::FeatureList::IsEnabled(kProbed));
}

void CachedAtomicLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_flag.load(std::memory_order_relaxed) == 1);
}

void FirstQueryOurs(benchmark::State& state) {
  EnsureList();
  for (auto _ : state) {
    kProbed.cached.store(0, std::memory_order_relaxed);
    benchmark::DoNotOptimize(base::FeatureList::IsEnabled(kProbed));
  }
}

BENCHMARK(CachedOurs)->Name("FeatureIsEnabled/cached/ours")->UseRealTime();
BENCHMARK(CachedAtomicLoad)->Name("FeatureIsEnabled/cached/atomic_load")->UseRealTime();
BENCHMARK(FirstQueryOurs)->Name("FeatureIsEnabled/first_query/ours")->UseRealTime();

}  // namespace
