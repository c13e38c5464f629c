#include "base/random/fast_random.h"

namespace base {

uint64_t FastRandom::Next() {
  uint64_t t = a_;
  const uint64_t s = b_;
  a_ = s;
  t ^= t << 23;
  t ^= t >> 17;
  t ^= s ^ (s >> 26);
  b_ = t;
  return t + s;
}

double FastRandom::NextDouble() {
  // 2^-53: the top 53 bits fill a double's mantissa exactly.
  return static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

}  // namespace base
