// Random version-4 UUIDs as text, for unique file names.
//
// Carried only by the host programs (the `base_lifthost` library).

#ifndef BASE_RANDOM_UUID_TEXT_H_
#define BASE_RANDOM_UUID_TEXT_H_

#include <cstdint>
#include <string>

namespace base {

// A fresh random UUID in lower-case hexadecimal: "xxxxxxxx-xxxx-4xxx-Vxxx-
// xxxxxxxxxxxx" with V one of 8, 9, a, b.
std::wstring GenerateUuidText();

namespace internal {

// The UUID text of 16 random bytes, read as two little-endian 64-bit halves
// A (bytes 0-7) and B (bytes 8-15): the high 32 bits of A; bits 16-31 of A;
// bits 0-11 of A plus 0x4000; bits 48-61 of B plus 0x8000; the low 48 bits
// of B.
std::wstring UuidTextFromBytes(const uint8_t (&bytes)[16]);

}  // namespace internal
}  // namespace base

#endif  // BASE_RANDOM_UUID_TEXT_H_
