// Checks that a hash spreads values over buckets as random throws do: for
// tests that a hash keyed with the process's secret key spreads values
// chosen to share a bucket under a known key, or values alike but in a
// part the hash may have left out.

#ifndef BASE_TEST_BUCKET_SPREAD_H_
#define BASE_TEST_BUCKET_SPREAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace base::test {

// The buckets of a check, a prime count (a value h falls in bucket
// h % kSpreadBuckets), and how many values a check throws in.
inline constexpr size_t kSpreadBuckets = 1031;
inline constexpr size_t kSpreadValues = 64;

// The most of kSpreadValues values that a hash under a random key may put
// in one bucket. It puts 9 or more in some bucket with probability at most
// kSpreadBuckets * C(64, 9) / kSpreadBuckets^9 = 2.2e-14 (the union over
// the buckets of the chance that 9 given values all land in the same
// one), far below one in a billion: a check fails on no chance. A hash
// that leaves out what tells the values apart puts all 64 in one.
inline constexpr size_t kMostInOneBucketOfRandom = 8;

// How many of `hashes` fall in the fullest bucket.
size_t MostInOneBucket(std::span<const uint64_t> hashes);

// The first `count` of the numbers 1, 2, 3... that `hash` puts in bucket
// 0: numbers chosen to share a bucket under it.
std::vector<uint64_t> NumbersInBucketZero(const std::function<uint64_t(uint64_t)>& hash,
                                          size_t count = kSpreadValues);

}  // namespace base::test

#endif  // BASE_TEST_BUCKET_SPREAD_H_
