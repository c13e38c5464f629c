// The heap map of exact values and their counts.

#include "base/metrics/sample_map.h"

namespace base {

namespace {

// Returns the stored count as is, for the shared iterator template.
struct PlainCount {
  int32_t operator()(int32_t count) const { return count; }
};

}  // namespace

SampleMap::SampleMap(uint64_t id) : HistogramSamples(id) {}

SampleMap::~SampleMap() = default;

void SampleMap::Accumulate(int32_t value, int32_t count) {
  // operator[] inserts a zero for an unseen value, so the first accumulation starts from 0.
  int32_t& stored = counts_[value];
  stored = static_cast<int32_t>(static_cast<uint32_t>(stored) + static_cast<uint32_t>(count));
  IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
}

int32_t SampleMap::GetCount(int32_t value) const {
  const auto it = counts_.find(value);
  return it == counts_.end() ? 0 : it->second;
}

int32_t SampleMap::TotalCount() const {
  uint32_t total = 0;
  // The sum wraps in uint32 instead of overflowing a signed total.
  for (const auto& [value, count] : counts_) total += static_cast<uint32_t>(count);
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCountIterator> SampleMap::Iterator() const {
  // The iterator skips zero counts, so values that summed back to zero are not reported.
  return std::make_unique<internal::SampleMapIterator<std::map<int32_t, int32_t>, PlainCount>>(
      counts_);
}

bool SampleMap::AddSubtractImpl(SampleCountIterator* iter, Operator op) {
  return internal::AddSubtractExactEntries(iter, op, [this](int32_t value, uint32_t change) {
    int32_t& stored = counts_[value];
    // For subtraction, change holds the two's-complement negation; for example, stored 5 with
    // subtract 3 adds 0xFFFFFFFD and wraps to 2.
    stored = static_cast<int32_t>(static_cast<uint32_t>(stored) + change);
  });
}

}  // namespace base
