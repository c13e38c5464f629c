// Addresses inside a loaded module, from the relative virtual addresses that
// its headers hold.

#ifndef BASE_WIN_PE_IMAGE_H_
#define BASE_WIN_PE_IMAGE_H_

#include <windows.h>

#include <cstdint>

namespace base {

class PeImage {
 public:
  // The address of `rva` in the module loaded at `module_base`; null for
  // rva 0, which headers use for "absent".
  static void* RvaToAddress(HMODULE module_base, uint32_t rva) {
    if (rva == 0) return nullptr;
    return reinterpret_cast<char*>(module_base) + rva;
  }
};

}  // namespace base

#endif  // BASE_WIN_PE_IMAGE_H_
