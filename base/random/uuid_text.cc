/*
 * Turns 16 random bytes into version-4 UUID text; the byte source is kept apart from the
 * formatting, so the layout can be tested on fixed bytes.
 */
#include "base/random/uuid_text.h"

#include <cstring>

#include "base/random/random.h"
#include "base/strings/string_printf.h"

namespace base {

std::wstring GenerateUuidText() {
  uint8_t bytes[16];
  FillRandomBytes(bytes, sizeof(bytes));
  return internal::UuidTextFromBytes(bytes);
}

namespace internal {

std::wstring UuidTextFromBytes(const uint8_t (&bytes)[16]) {
  // x86-64 is little-endian, so a plain copy reads the halves as specified.
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, bytes, sizeof(a));
  std::memcpy(&b, bytes + 8, sizeof(b));
  // Adding 0x4000 to 12 bits and 0x8000 to 14 bits fixes the version and variant digits: all-ones
  // bytes give 0x4FFF and 0xBFFF.
  return FormatWideString(L"%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                          static_cast<unsigned>((a >> 16) & 0xFFFF),
                          static_cast<unsigned>((a & 0x0FFF) + 0x4000),
                          static_cast<unsigned>(((b >> 48) & 0x3FFF) + 0x8000),
                          static_cast<unsigned long long>(b & 0x0000FFFFFFFFFFFFull));
}

}  // namespace internal
}  // namespace base
