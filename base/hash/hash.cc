/*
 * Computes a 64-bit CityHash of a byte range by length: one mixer each for up to 16, 17 to 32 and
 * 33 to 64 bytes, and a 64-byte block loop for longer input. HashIntPair is a separate
 * multiply-and-add mix. All arithmetic is on uint64_t and wraps modulo 2^64, which the results
 * depend on.
 */
#include "base/hash/hash.h"

#include <cstring>
#include <utility>

namespace base {
namespace {

// Every constant and step below is CityHash64 1.1 as published; changing any
// of them changes every stored hash.
constexpr uint64_t k0 = 0xC3A5C85C97CB3127ULL;
constexpr uint64_t k1 = 0xB492B66FBE98F273ULL;
constexpr uint64_t k2 = 0x9AE16A3B2F90404FULL;
constexpr uint64_t kMul = 0x9DDFEA08EB382D69ULL;

// The hash is defined over little-endian loads at any alignment.
uint64_t Fetch64(const uint8_t* p) {
  uint64_t value;
  // memcpy makes a load from any address well defined, where dereferencing a cast pointer would
  // not be.
  std::memcpy(&value, p, sizeof(value));
  return value;
}

uint32_t Fetch32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

uint64_t Rotate(uint64_t value, int shift) {
  // A shift of 0 is handled apart because `value << 64` is undefined in C++.
  return shift == 0 ? value : (value >> shift) | (value << (64 - shift));
}

// Folds the top 17 bits into the low ones.
uint64_t ShiftMix(uint64_t value) { return value ^ (value >> 47); }

uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

uint64_t HashLen16(uint64_t u, uint64_t v) { return HashLen16(u, v, kMul); }

// For 8 to 16 bytes it reads the first and last 8, overlapping below 16: length 10 reads bytes 0–7
// and 2–9. For 4 to 7 bytes it reads the first and last 4. For 1 to 3 bytes it reads the first,
// middle (len >> 1) and last byte, so length 1 uses s[0] three times. Length 0 reads nothing and
// returns k2, so null data is allowed.
uint64_t HashLen0To16(const uint8_t* s, size_t len) {
  if (len >= 8) {
    // The length enters the multiplier, so equal edge bytes at different lengths mix differently.
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch64(s) + k2;
    const uint64_t b = Fetch64(s + len - 8);
    const uint64_t c = Rotate(b, 37) * mul + a;
    const uint64_t d = (Rotate(a, 25) + b) * mul;
    return HashLen16(c, d, mul);
  }
  if (len >= 4) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch32(s);
    return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
  }
  if (len > 0) {
    const uint32_t y = static_cast<uint32_t>(s[0]) + (static_cast<uint32_t>(s[len >> 1]) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(s[len - 1]) << 2);
    return ShiftMix(y * k2 ^ z * k0) * k2;
  }
  return k2;
}

// Reads bytes 0–15 and the last 16, which overlap below 32.
uint64_t HashLen17To32(const uint8_t* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * mul;
  const uint64_t d = Fetch64(s + len - 16) * k2;
  return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d, a + Rotate(b + k2, 18) + c, mul);
}

// Reads bytes 0–31 and the last 32, which overlap below 64.
uint64_t HashLen33To64(const uint8_t* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  uint64_t a = Fetch64(s) * k2;
  uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 24);
  const uint64_t d = Fetch64(s + len - 32);
  const uint64_t e = Fetch64(s + 16) * k2;
  const uint64_t f = Fetch64(s + 24) * 9;
  const uint64_t g = Fetch64(s + len - 8);
  const uint64_t h = Fetch64(s + len - 16) * mul;
  const uint64_t u = Rotate(a + g, 43) + (Rotate(b, 30) + c) * 9;
  const uint64_t v = ((a + g) ^ d) + f + 1;
  // __builtin_bswap64 is the GCC/Clang builtin that reverses the byte order of a 64-bit value.
  const uint64_t w = __builtin_bswap64((u + v) * mul) + h;
  const uint64_t x = Rotate(e + f, 42) + c;
  const uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
  const uint64_t z = e + f + c;
  a = __builtin_bswap64((x + z) * mul + y) + b;
  b = ShiftMix((z + a) * mul + d + h) * mul;
  return b + x;
}

// Two 64-bit halves of a weak 128-bit hash of 32 bytes with two seeds.
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const uint8_t* s, uint64_t a, uint64_t b) {
  const uint64_t w = Fetch64(s);
  const uint64_t x = Fetch64(s + 8);
  const uint64_t y = Fetch64(s + 16);
  const uint64_t z = Fetch64(s + 24);
  a += w;
  b = Rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 44);
  return {a + z, b + c};
}

uint64_t CityHash64(const uint8_t* s, size_t len) {
  if (len <= 16) return HashLen0To16(s, len);
  if (len <= 32) return HashLen17To32(s, len);
  if (len <= 64) return HashLen33To64(s, len);

  // Longer inputs: the last 64 bytes seed the state, then 64-byte blocks
  // from the start are mixed in; the final block may overlap the seed bytes.
  uint64_t x = Fetch64(s + len - 40);
  uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
  uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
  std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + len - 64, len, z);
  std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
  x = x * k1 + Fetch64(s);

  // `remaining` is len − 1 rounded down to a multiple of 64. Length 65 or 128 gives one block, and
  // 129 gives two. Because len > 64 it is at least 64, so the do-while runs at least once and
  // reaches exactly zero.
  size_t remaining = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = Rotate(z + w.first, 33) * k1;
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
    // Swapping x and z between blocks is part of the algorithm's mixing, so removing it changes
    // every long hash.
    std::swap(z, x);
    s += 64;
    remaining -= 64;
  } while (remaining != 0);
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                   HashLen16(v.second, w.second) + x);
}

}  // namespace

// Length 0 returns k2 without reading `data`.
uint64_t HashBytes(const void* data, size_t length) {
  return CityHash64(static_cast<const uint8_t*>(data), length);
}

// Each 32-bit half times its constant fits in 64 bits, but the sum of four may wrap. For example,
// HashIntPair(1, 0) is 842304669.
uint64_t HashIntPair(uint64_t a, uint64_t b) {
  const uint64_t low_a = a & 0xFFFFFFFFu;
  const uint64_t high_a = a >> 32;
  const uint64_t low_b = b & 0xFFFFFFFFu;
  const uint64_t high_b = b >> 32;
  return low_a * 842304669u + high_a * 619063811u + low_b * 937041849u + high_b * 3309708029u;
}

}  // namespace base
