// A cheap non-cryptographic generator for sampling decisions.
//
// Never use it for anything an attacker could profit from predicting: its
// whole future follows from 128 bits of state.

#ifndef BASE_RANDOM_FAST_RANDOM_H_
#define BASE_RANDOM_FAST_RANDOM_H_

#include <cstdint>

namespace base {

// An xorshift128+ generator. Its state belongs to one owner, unlocked; the
// owner seeds it, and at least one seed word must be non-zero.
class FastRandom {
 public:
  constexpr FastRandom(uint64_t a, uint64_t b) : a_(a), b_(b) {}

  // Advances the state once and returns the next 64-bit output.
  uint64_t Next();

  // The next output as a double in [0, 1), from its top 53 bits.
  double NextDouble();

  // Advances once; true when the next uniform double is below `probability`,
  // so 0 is never and 1 always true.
  bool Chance(double probability) { return probability > NextDouble(); }

 private:
  uint64_t a_;
  uint64_t b_;
};

}  // namespace base

#endif  // BASE_RANDOM_FAST_RANDOM_H_
