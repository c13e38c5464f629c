// Names for tests of the tables that peers' names key: families of names
// that all share one hash under the fixed, unkeyed form of the foundation
// (base::HashIntPair(v1, v2)), which a peer could choose to make every
// name of a table land in one bucket; and two keys, for tests that do the
// same work with tables hashed under each and compare what it sent.

#ifndef QUIB_CORE_PORTS_NAME_TEST_SUPPORT_H_
#define QUIB_CORE_PORTS_NAME_TEST_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/hash/keyed_hash.h"
#include "quib/core/ports/name.h"

namespace quib::ports::test {

// How many names each family has.
inline constexpr size_t kNamesPerFixedHashFamily = 41 * 41 * 41;

// The `index`th name (below kNamesPerFixedHashFamily) of family `family`
// (below 1,024): names of one family share one fixed hash, and no two
// names of any families are the same.
//
// The fixed form is a linear form of the four 32-bit quarters (low and
// high half of v1, then of v2) modulo 2^64. It is 0 on the three short
// vectors below, so a point plus small multiples of them keeps its
// value: the family's names are the points of a 41-step cube.
template <typename NameType>
NameType NameOfOneFixedHash(uint32_t family, size_t index) {
  static constexpr int64_t kSteps[3][4] = {
      {-306, 637, -831, 194}, {620, -813, -1154, 321}, {1889, 810, -400, -519}};
  // Steps of the cube stay far below 2^20 in each quarter, so families
  // 2^20 apart in the first quarter never meet, and no quarter leaves
  // 32 bits.
  int64_t quarters[4] = {int64_t{1} << 31, int64_t{1} << 31, int64_t{1} << 31, int64_t{1} << 31};
  quarters[0] += static_cast<int64_t>(family) << 20;
  size_t rest = index;
  for (const auto& step : kSteps) {
    const int64_t times = static_cast<int64_t>(rest % 41);
    rest /= 41;
    for (size_t q = 0; q < 4; ++q) quarters[q] += times * step[q];
  }
  const auto half = [&](size_t low) {
    return static_cast<uint64_t>(quarters[low + 1]) << 32 | static_cast<uint64_t>(quarters[low]);
  };
  return NameType{half(0), half(2)};
}

// Two keys to hash tables under (internal::ScopedNameHashKeyForTesting).
inline constexpr base::SecretHashKey kFirstTestHashKey = {{0x243F6A8885A308D3, 0x13198A2E03707344}};
inline constexpr base::SecretHashKey kSecondTestHashKey = {{0xA4093822299F31D0, 0x082EFA98EC4E6C89}};

// The order in which a table of `names`, hashed under `key`, walks them:
// for a test to show that its two keys walk its names in two orders.
template <typename NameType>
std::vector<NameType> WalkOrderUnderKey(const base::SecretHashKey& key,
                                        const std::vector<NameType>& names) {
  internal::ScopedNameHashKeyForTesting key_scope(key);
  const std::unordered_set<NameType, NameHash> table(names.begin(), names.end());
  return std::vector<NameType>(table.begin(), table.end());
}

}  // namespace quib::ports::test

#endif  // QUIB_CORE_PORTS_NAME_TEST_SUPPORT_H_
