// Bucket boundaries, their CRC-32 checksum and the two standard layouts.

#include "base/metrics/bucket_ranges.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/check.h"

namespace base {

namespace {

// Both layouts write this as the final boundary, so the last bucket reaches up to the int32 limit.
constexpr int32_t kSampleMax = std::numeric_limits<int32_t>::max();

// The reflected CRC-32 table of polynomial 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    // Each of the 8 steps shifts one bit out and XORs in the polynomial when that bit was 1. The
    // result is the register after one byte, computed at compile time.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

BucketRanges::BucketRanges(size_t num_ranges) : ranges_(num_ranges, 0) {}

BucketRanges::~BucketRanges() = default;

uint32_t BucketRanges::CalculateChecksum() const {
  // No boundaries give 0, which is also the default `checksum_`.
  if (ranges_.empty()) return 0;
  // Seeded with the boundary count and never inverted, so stored checksums
  // stay comparable across versions.
  uint32_t crc = static_cast<uint32_t>(ranges_.size());
  for (int32_t value : ranges_) {
    const uint32_t bits = static_cast<uint32_t>(value);
    // The bytes of each value go in lowest first. The shifts make this the same on any host byte
    // order.
    for (int shift = 0; shift < 32; shift += 8) {
      const uint8_t byte = static_cast<uint8_t>(bits >> shift);
      crc = (crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF];
    }
  }
  return crc;
}

bool BucketRanges::Equals(const BucketRanges* other) const {
  // The checksum comparison rejects most mismatches cheaply. The vector comparison is still needed
  // because different boundaries can share a checksum.
  return checksum_ == other->checksum_ && ranges_ == other->ranges_;
}

void InitializeExponentialBucketRanges(int32_t minimum, int32_t maximum, BucketRanges* ranges) {
  const size_t bucket_count = ranges->bucket_count();
  // Two buckets is the least: bucket 0 spans [0, minimum) and the last runs to INT_MAX. `range(0)`
  // stays 0 from the constructor.
  CHECK_GE(bucket_count, 2u);
  const double log_max = std::log(static_cast<double>(maximum));
  int32_t current = minimum;
  ranges->set_range(1, current);
  for (size_t i = 2; i < bucket_count; ++i) {
    const double log_current = std::log(static_cast<double>(current));
    // The log distance still left is split over the boundaries still to place. For 1..100 with 10
    // buckets, i = 2 gives exp(4.605 / 8) ≈ 1.78, which rounds to 2. The last step divides by 1
    // and lands on `maximum`.
    const double log_next =
        log_current + (log_max - log_current) / static_cast<double>(bucket_count - i);
    const int32_t next = static_cast<int32_t>(std::round(std::exp(log_next)));
    // Where rounding does not advance, one is added, which keeps the boundaries strictly
    // increasing.
    current = next > current ? next : current + 1;
    ranges->set_range(i, current);
  }
  ranges->set_range(bucket_count, kSampleMax);
  // `set_range` leaves the checksum untouched, so it is recomputed once every boundary is in
  // place.
  ranges->ResetChecksum();
}

void InitializeLinearBucketRanges(int32_t minimum, int32_t maximum, BucketRanges* ranges) {
  const size_t bucket_count = ranges->bucket_count();
  // With fewer than 3 buckets, `steps` would be 0.
  CHECK_GE(bucket_count, 3u);
  const double min = minimum;
  const double max = maximum;
  const double steps = static_cast<double>(bucket_count - 2);
  for (size_t i = 1; i < bucket_count; ++i) {
    // i = 1 yields `minimum` and i = bucket_count - 1 yields `maximum`. For 1..9 with 10 buckets,
    // i = 5 gives (4 + 36) / 8 = 5.
    const double value =
        (min * static_cast<double>(bucket_count - 1 - i) + max * static_cast<double>(i - 1)) /
        steps;
    ranges->set_range(i, static_cast<int32_t>(value + 0.5));
  }
  ranges->set_range(bucket_count, kSampleMax);
  ranges->ResetChecksum();
}

}  // namespace base
