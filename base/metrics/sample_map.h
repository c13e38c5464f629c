// Sparse sample containers: an ordered map from exact value to count.
//
// Not thread-safe: the owning sparse histogram serialises access with its
// lock.

#ifndef BASE_METRICS_SAMPLE_MAP_H_
#define BASE_METRICS_SAMPLE_MAP_H_

#include <cstdint>
#include <map>
#include <memory>

#include "base/metrics/histogram_samples.h"

namespace base {

class SampleMap : public HistogramSamples {
 public:
  explicit SampleMap(uint64_t id);
  ~SampleMap() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t GetCount(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  bool AddSubtractImpl(SampleCountIterator* iter, Operator op) override;

 private:
  std::map<int32_t, int32_t> counts_;
};

namespace internal {

// Adds (or subtracts) every entry of `iter` through `apply` (value, change),
// skipping zero counts. False at the first entry that is not one exact value.
template <typename Apply>
bool AddSubtractExactEntries(SampleCountIterator* iter, HistogramSamples::Operator op,
                             Apply apply) {
  for (; !iter->Done(); iter->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    iter->Get(&min, &max, &count);
    if (max != static_cast<int64_t>(min) + 1) return false;
    if (count == 0) continue;
    const uint32_t change = op == HistogramSamples::Operator::kAdd
                                ? static_cast<uint32_t>(count)
                                : 0u - static_cast<uint32_t>(count);
    apply(min, change);
  }
  return true;
}

// Yields (value, value + 1, count) for the non-zero counts of an ordered
// map whose mapped values `Count` reads.
template <typename Map, typename Count>
class SampleMapIterator : public SampleCountIterator {
 public:
  explicit SampleMapIterator(const Map& map, Count count = Count())
      : iter_(map.begin()), end_(map.end()), count_(count) {
    SkipEmptyBuckets();
  }

  bool Done() const override { return iter_ == end_; }
  void Next() override {
    ++iter_;
    SkipEmptyBuckets();
  }
  void Get(int32_t* min, int64_t* max, int32_t* count) override {
    *min = iter_->first;
    *max = static_cast<int64_t>(iter_->first) + 1;
    *count = count_(iter_->second);
  }

 private:
  void SkipEmptyBuckets() {
    while (!Done() && count_(iter_->second) == 0) ++iter_;
  }

  typename Map::const_iterator iter_;
  const typename Map::const_iterator end_;
  Count count_;
};

}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_MAP_H_
