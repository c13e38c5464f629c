/*
 * Counts how many hashes fall into the fullest of kSpreadBuckets buckets, and finds numbers that a
 * hash puts in bucket 0.
 */
#include "base/test/bucket_spread.h"

#include <algorithm>

namespace base::test {

size_t MostInOneBucket(std::span<const uint64_t> hashes) {
  std::vector<size_t> counts(kSpreadBuckets, 0);
  for (uint64_t hash : hashes) ++counts[hash % kSpreadBuckets];
  return *std::max_element(counts.begin(), counts.end());
}

std::vector<uint64_t> NumbersInBucketZero(const std::function<uint64_t(uint64_t)>& hash,
                                          size_t count) {
  std::vector<uint64_t> numbers;
  // This loop stops only after `count` matches. An evenly spreading hash needs about 1031 tries
  // for each number it keeps.
  for (uint64_t number = 1; numbers.size() < count; ++number) {
    if (hash(number) % kSpreadBuckets == 0) numbers.push_back(number);
  }
  return numbers;
}

}  // namespace base::test
