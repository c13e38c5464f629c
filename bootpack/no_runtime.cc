// The memory routines that the compiler may call on its own (for struct
// copies and zeroed arrays), which the installer stub must supply because it
// links no C runtime. Built into the stub image only.

#include "bootpack/bounded_text.h"

extern "C" {

void* memset(void* dest, int value, size_t count) {
  bootpack::FillBytes(dest, static_cast<uint8_t>(value), count);
  return dest;
}

void* memcpy(void* dest, const void* source, size_t count) {
  bootpack::CopyBytes(dest, source, count);
  return dest;
}

}  // extern "C"
