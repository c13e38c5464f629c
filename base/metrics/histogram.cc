#include "base/metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace base {

namespace {

constexpr int32_t kSampleMax = std::numeric_limits<int32_t>::max();

int32_t ClampToSample(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), kSampleMax));
}

// Stands in for every histogram created with bad arguments.
class DummyHistogram final : public HistogramBase {
 public:
  DummyHistogram() : HistogramBase("dummy") {}

  void Add(int32_t /*sample*/) override {}
  int64_t TotalCount() const override { return 0; }
  int64_t BucketCount(int32_t /*sample*/) const override { return 0; }
};

HistogramBase* Dummy() {
  static DummyHistogram* const dummy = new DummyHistogram;
  return dummy;
}

// One bucket per distinct value; needs no declared range.
class SparseHistogram final : public HistogramBase {
 public:
  explicit SparseHistogram(std::string name) : HistogramBase(std::move(name)) {}

  void Add(int32_t sample) override {
    LockScope scope(lock_);
    ++counts_[sample];
    ++total_;
  }
  int64_t TotalCount() const override {
    LockScope scope(lock_);
    return total_;
  }
  int64_t BucketCount(int32_t sample) const override {
    LockScope scope(lock_);
    const auto it = counts_.find(sample);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable Lock lock_;
  std::map<int32_t, int64_t> counts_;
  int64_t total_ = 0;
};

// Named histograms live until the process ends.
using Registry = std::map<std::string, std::unique_ptr<Histogram>, std::less<>>;

constinit Lock g_registry_lock;

Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

using SparseRegistry = std::map<std::string, std::unique_ptr<SparseHistogram>, std::less<>>;

SparseRegistry& GetSparseRegistry() {
  static SparseRegistry* const registry = new SparseRegistry;
  return *registry;
}

// Buckets: [0, minimum) for underflow, `bucket_count` - 2 between minimum and
// maximum, [maximum, int32 max) for overflow. Gives no ranges for bad
// arguments.
std::vector<int32_t> BucketRanges(bool exponential, int32_t minimum, int32_t maximum,
                                  uint32_t bucket_count) {
  minimum = std::max(minimum, 1);
  maximum = std::min(maximum, kSampleMax - 1);
  if (bucket_count < 3 || minimum >= maximum ||
      bucket_count > static_cast<int64_t>(maximum) - minimum + 2) {
    return {};
  }
  std::vector<int32_t> ranges(bucket_count + 1);
  ranges[1] = minimum;
  ranges[bucket_count - 1] = maximum;
  ranges[bucket_count] = kSampleMax;
  const uint32_t last = bucket_count - 1;
  for (uint32_t i = 2; i < last; ++i) {
    int64_t next = 0;
    if (exponential) {
      // Spread the remaining ratio evenly over the remaining steps.
      const double previous = ranges[i - 1];
      const double ratio = std::pow(maximum / previous, 1.0 / (last - i + 1));
      next = std::llround(previous * ratio);
    } else {
      next = minimum + (static_cast<int64_t>(maximum) - minimum) * (i - 1) / (last - 1);
    }
    // Keep the bounds strictly ascending and leave room for the rest.
    next = std::max<int64_t>(next, ranges[i - 1] + 1);
    next = std::min<int64_t>(next, static_cast<int64_t>(maximum) - (last - i));
    ranges[i] = static_cast<int32_t>(next);
  }
  return ranges;
}

}  // namespace

void HistogramBase::AddTimeMilliseconds(Duration duration) {
  Add(ClampToSample(duration.InMilliseconds()));
}

Histogram::Histogram(std::string name, Layout layout, std::vector<int32_t> ranges)
    : HistogramBase(std::move(name)),
      layout_(layout),
      ranges_(std::move(ranges)),
      counts_(ranges_.size() - 1) {}

HistogramBase* Histogram::GetOrCreateWithLayout(const char* name, Layout layout, int32_t minimum,
                                                int32_t maximum, uint32_t bucket_count) {
  std::vector<int32_t> ranges =
      BucketRanges(layout == Layout::kExponential, minimum, maximum, bucket_count);
  if (ranges.empty()) return Dummy();
  LockScope scope(g_registry_lock);
  Registry& registry = GetRegistry();
  auto it = registry.find(name);
  if (it == registry.end()) {
    auto histogram = std::unique_ptr<Histogram>(new Histogram(name, layout, std::move(ranges)));
    return registry.emplace(name, std::move(histogram)).first->second.get();
  }
  Histogram* existing = it->second.get();
  if (existing->layout_ != layout || existing->ranges_ != ranges) return Dummy();
  return existing;
}

HistogramBase* Histogram::GetOrCreate(const char* name, int32_t minimum, int32_t maximum,
                                      uint32_t bucket_count, int32_t /*flags*/) {
  return GetOrCreateWithLayout(name, Layout::kExponential, minimum, maximum, bucket_count);
}

HistogramBase* Histogram::GetOrCreateForTime(const char* name, Duration minimum, Duration maximum,
                                             uint32_t bucket_count, int32_t flags) {
  return GetOrCreate(name, ClampToSample(minimum.InMilliseconds()),
                     ClampToSample(maximum.InMilliseconds()), bucket_count, flags);
}

size_t Histogram::BucketIndex(int32_t sample) const {
  if (sample < 0) return 0;
  const auto above = std::upper_bound(ranges_.begin(), ranges_.end(), sample);
  return std::min<size_t>(above - ranges_.begin() - 1, counts_.size() - 1);
}

void Histogram::Add(int32_t sample) {
  const size_t index = BucketIndex(sample);
  LockScope scope(lock_);
  ++counts_[index];
  ++total_;
}

int64_t Histogram::TotalCount() const {
  LockScope scope(lock_);
  return total_;
}

int64_t Histogram::BucketCount(int32_t sample) const {
  const size_t index = BucketIndex(sample);
  LockScope scope(lock_);
  return counts_[index];
}

HistogramBase* LinearHistogram::GetOrCreate(const char* name, int32_t minimum, int32_t maximum,
                                            uint32_t bucket_count, int32_t /*flags*/) {
  return GetOrCreateWithLayout(name, Layout::kLinear, minimum, maximum, bucket_count);
}

void RecordExactLinearSample(const char* name, int32_t sample, int32_t exclusive_maximum) {
  LinearHistogram::GetOrCreate(name, 1, exclusive_maximum,
                               static_cast<uint32_t>(exclusive_maximum) + 1,
                               HistogramBase::kUmaTargetedFlag)
      ->Add(sample);
}

void RecordSparseSample(const char* name, int32_t sample) {
  HistogramBase* histogram = nullptr;
  {
    LockScope scope(g_registry_lock);
    if (GetRegistry().count(name) != 0) return;  // The name holds another kind.
    std::unique_ptr<SparseHistogram>& entry = GetSparseRegistry()[name];
    if (!entry) entry = std::make_unique<SparseHistogram>(name);
    histogram = entry.get();
  }
  histogram->Add(sample);
}

HistogramBase* FindHistogramForTesting(const char* name) {
  LockScope scope(g_registry_lock);
  Registry& registry = GetRegistry();
  auto it = registry.find(name);
  if (it != registry.end()) return it->second.get();
  SparseRegistry& sparse = GetSparseRegistry();
  auto sparse_it = sparse.find(name);
  return sparse_it == sparse.end() ? nullptr : sparse_it->second.get();
}

}  // namespace base
