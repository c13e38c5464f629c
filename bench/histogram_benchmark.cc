// Recording into a bucketed histogram against the least any recorder must
// do: the same bucket search over the same boundaries, then one relaxed
// atomic add into a plain counts array. Alone and with 8 threads recording
// into one histogram.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/metrics/histogram.h"

namespace {

// Samples spread over the whole range, so every bucket is touched.
constexpr size_t kSampleCount = 1024;

std::array<int32_t, kSampleCount> MakeSamples() {
  std::array<int32_t, kSampleCount> samples{};
  uint32_t x = 12345;
  for (int32_t& sample : samples) {
    x = x * 1103515245u + 12345u;
    sample = static_cast<int32_t>((x >> 8) % 1100);
  }
  return samples;
}

const std::array<int32_t, kSampleCount> g_samples = MakeSamples();

base::Histogram* OurHistogram() {
  static base::Histogram* const histogram = static_cast<base::Histogram*>(
      base::Histogram::GetOrCreate("Bench.HistogramAdd", 1, 1000, 50, 1));
  return histogram;
}

// The limit: a halving search over the same boundaries and one relaxed add.
struct AtomicCounts {
  explicit AtomicCounts(const base::BucketRanges* ranges)
      : ranges(ranges), counts(new std::atomic<int32_t>[ranges->bucket_count()]()) {}

  void Add(int32_t value) {
    size_t under = 0;
    size_t over = ranges->bucket_count();
    while (over - under > 1) {
      const size_t mid = under + (over - under) / 2;
      if (ranges->range(mid) <= value) {
        under = mid;
      } else {
        over = mid;
      }
    }
    counts[under].fetch_add(1, std::memory_order_relaxed);
  }

  const base::BucketRanges* ranges;
  std::unique_ptr<std::atomic<int32_t>[]> counts;
};

AtomicCounts* Peer() {
  static AtomicCounts* const peer = new AtomicCounts(OurHistogram()->bucket_ranges());
  return peer;
}

void AddOurs(benchmark::State& state) {
  base::HistogramBase* const histogram = OurHistogram();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) histogram->Add(g_samples[i++ % kSampleCount]);
}

void AddAtomicArray(benchmark::State& state) {
  AtomicCounts* const peer = Peer();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) peer->Add(g_samples[i++ % kSampleCount]);
}

BENCHMARK(AddOurs)->Name("HistogramAdd/1_thread/ours")->UseRealTime();
BENCHMARK(AddAtomicArray)->Name("HistogramAdd/1_thread/atomic_array")->UseRealTime();
BENCHMARK(AddOurs)->Name("HistogramAdd/8_threads/ours")->Threads(8)->UseRealTime();
BENCHMARK(AddAtomicArray)->Name("HistogramAdd/8_threads/atomic_array")->Threads(8)->UseRealTime();

}  // namespace
