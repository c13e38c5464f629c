/* The C-API record of an operating-system handle passed across the IPC
 * system's function table. */

#ifndef QUIB_PUBLIC_C_SYSTEM_PLATFORM_HANDLE_H_
#define QUIB_PUBLIC_C_SYSTEM_PLATFORM_HANDLE_H_

#include <stdint.h>

/* `type` values. */
#define QUIB_PLATFORM_HANDLE_TYPE_INVALID ((uint32_t)0)
#define QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE ((uint32_t)3)

/* 16 bytes; `struct_size` is at least 16. */
struct QuibPlatformHandle {
  uint32_t struct_size;
  uint32_t type;
  uint64_t value;
};

#endif /* QUIB_PUBLIC_C_SYSTEM_PLATFORM_HANDLE_H_ */
