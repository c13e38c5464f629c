// A 128-bit random identity for shared-memory regions and other objects.

#ifndef BASE_RANDOM_RANDOM_TOKEN_H_
#define BASE_RANDOM_RANDOM_TOKEN_H_

#include <cstdint>
#include <string>

namespace base {

// 128 random bits, as two halves. Identities must be unguessable, so new
// tokens come only from `Create`; the constructor is for tokens received from
// elsewhere.
class RandomToken {
 public:
  constexpr RandomToken() = default;
  constexpr RandomToken(uint64_t high, uint64_t low) : high_(high), low_(low) {}

  // A new token from 16 bytes of `FillRandomBytes`; the first 8 form high.
  static RandomToken Create();

  constexpr uint64_t high() const { return high_; }
  constexpr uint64_t low() const { return low_; }
  // The all-zero token never comes from `Create` in practice.
  constexpr bool is_zero() const { return high_ == 0 && low_ == 0; }

  // 32 upper-case hexadecimal digits, high first.
  std::string ToString() const;

  friend constexpr bool operator==(const RandomToken&, const RandomToken&) = default;
  friend constexpr auto operator<=>(const RandomToken&, const RandomToken&) = default;

 private:
  uint64_t high_ = 0;
  uint64_t low_ = 0;
};

}  // namespace base

#endif  // BASE_RANDOM_RANDOM_TOKEN_H_
