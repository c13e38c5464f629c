// Size buckets: the slot sizes of a root's buckets and the mapping from a
// request size to the smallest bucket that fits it.
//
// Buckets 0 to 110 hold the sizes of `kBucketSizeTable`: 16 to 256 bytes in
// steps of 16, then eight steps for each power of two up to 983040. Larger
// requests map to the sentinel bucket (index 128), which stands for direct
// mapping. The lookup is a bit-length computation and one load from a table
// built at compile time; it sits on every allocation, hence inline.

#ifndef BASE_ALLOCATOR_CORVEL_BUCKET_INDEX_H_
#define BASE_ALLOCATOR_CORVEL_BUCKET_INDEX_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace base::corvel {

inline constexpr size_t kNumBuckets = 128;
inline constexpr size_t kNumBucketSizes = 111;
inline constexpr size_t kSentinelBucketIndex = kNumBuckets;

// The bucket distribution of both roots of this library: sizes from 257 to
// 65535 bytes are first rounded up to 5/4 of the power of two below them, or
// to the next power of two, and buckets from 129 bytes on are odd ones; this
// trades a little internal waste for far fewer bucket sizes in use (44).
inline constexpr uint8_t kBucketDistributionCoarse = 1;
// Every bucket size in use (the plain smallest fit).
inline constexpr uint8_t kBucketDistributionFine = 0;

namespace internal {

constexpr std::array<uint32_t, kNumBucketSizes + 1> MakeBucketSizeTable() {
  std::array<uint32_t, kNumBucketSizes + 1> sizes{};
  size_t i = 0;
  for (uint32_t size = 16; size <= 256; size += 16) sizes[i++] = size;
  for (uint32_t power = 256; i < kNumBucketSizes; power *= 2) {
    for (uint32_t step = 1; step <= 8 && i < kNumBucketSizes; ++step) {
      sizes[i++] = power + power / 8 * step;
    }
  }
  sizes[kNumBucketSizes] = 1;
  return sizes;
}

constexpr int BitLength(uint64_t n) { return n ? 64 - __builtin_clzll(n) : 0; }

// Index into the lookup table: 8 times the bit length, plus the three bits
// below the leading one, plus one when any lower bit is set. Sizes that
// share an index share their bucket.
constexpr size_t LookupIndex(uint64_t n) {
  const int length = BitLength(n);
  const int shift = length > 4 ? length - 4 : 0;
  const uint64_t lower = n & ((uint64_t{1} << shift) - 1);
  return 8 * length + ((n >> shift) & 7) + (lower != 0);
}

inline constexpr size_t kLookupSize = 8 * 64 + 7 + 1 + 1;

}  // namespace internal

// Slot sizes of buckets 0 to 110, terminated by 1 (`BucketSizeTable`).
inline constexpr std::array<uint32_t, kNumBucketSizes + 1> kBucketSizeTable =
    internal::MakeBucketSizeTable();
static_assert(kBucketSizeTable[15] == 256 && kBucketSizeTable[16] == 288);
static_assert(kBucketSizeTable[71] == 32768);
static_assert(kBucketSizeTable[110] == 983040);

namespace internal {

constexpr uint16_t SmallestBucketFor(uint64_t n) {
  for (size_t i = 0; i < kNumBucketSizes; ++i) {
    if (kBucketSizeTable[i] >= n) return static_cast<uint16_t>(i);
  }
  return kSentinelBucketIndex;
}

// Each entry is the smallest bucket that fits the largest size reaching it.
constexpr std::array<uint16_t, kLookupSize> MakeBucketLookup() {
  std::array<uint64_t, kLookupSize> largest{};
  for (uint64_t n = 0; n < 16; ++n) {
    if (n > largest[LookupIndex(n)]) largest[LookupIndex(n)] = n;
  }
  for (int length = 5; length <= 64; ++length) {
    const int shift = length - 4;
    const uint64_t lead = uint64_t{1} << (length - 1);
    for (uint64_t bits = 0; bits < 8; ++bits) {
      const uint64_t exact = lead | (bits << shift);
      const uint64_t with_lower = exact | ((uint64_t{1} << shift) - 1);
      if (exact > largest[LookupIndex(exact)]) largest[LookupIndex(exact)] = exact;
      if (with_lower > largest[LookupIndex(with_lower)]) {
        largest[LookupIndex(with_lower)] = with_lower;
      }
    }
  }
  std::array<uint16_t, kLookupSize> lookup{};
  for (size_t i = 0; i < kLookupSize; ++i) lookup[i] = SmallestBucketFor(largest[i]);
  return lookup;
}

inline constexpr std::array<uint16_t, kLookupSize> kBucketLookup = MakeBucketLookup();

}  // namespace internal

// The bucket index for a request of `size` bytes, extras included
// (`BucketIndexForSize`).
inline size_t BucketIndexForSize(size_t size, uint8_t distribution) {
  const bool coarse = distribution == kBucketDistributionCoarse;
  if (coarse && size >= 257 && size <= 65535) {
    const size_t power_below = size_t{1} << (internal::BitLength(size - 1) - 1);
    const size_t five_fourths = power_below + power_below / 4;
    size = size <= five_fourths ? five_fourths : 2 * power_below;
  }
  size_t index = internal::kBucketLookup[internal::LookupIndex(size)];
  if (coarse && size >= 129 && index < 110) index |= 1;
  return index;
}

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_BUCKET_INDEX_H_
