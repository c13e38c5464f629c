// Registry access of the installer stub, through advapi32 bound at run time.

#ifndef BOOTPACK_REGISTRY_H_
#define BOOTPACK_REGISTRY_H_

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

namespace bootpack {

// Owns one open registry key, or none. Every call returns a Windows error
// code; without advapi32 they return ERROR_PROC_NOT_FOUND.
class RegistryKeyHandle {
 public:
  RegistryKeyHandle() = default;
  RegistryKeyHandle(const RegistryKeyHandle&) = delete;
  RegistryKeyHandle& operator=(const RegistryKeyHandle&) = delete;
  ~RegistryKeyHandle() { Close(); }

  // Opens `subkey` of `root` with `access`, closing the key held before.
  LONG Open(HKEY root, const wchar_t* subkey, REGSAM access);
  void Close();
  bool IsOpen() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

  // Reads a REG_SZ value into `capacity` units: ERROR_NOT_SUPPORTED for
  // another type, ERROR_MORE_DATA when the text and its terminator do not fit.
  LONG ReadString(const wchar_t* name, wchar_t* buffer, size_t capacity) const;
  // Reads a REG_DWORD value: ERROR_NOT_SUPPORTED for another type,
  // ERROR_NO_DATA (232) for a size other than 4.
  LONG ReadDword(const wchar_t* name, uint32_t* value) const;
  LONG WriteDword(const wchar_t* name, uint32_t value) const;
  // Writes a REG_SZ value; failures go unreported, as no caller acts on them.
  void WriteString(const wchar_t* name, const wchar_t* text) const;

 private:
  HKEY key_ = nullptr;
};

// Reads one REG_SZ value of `subkey` under `root` by the rules of
// RegistryKeyHandle::ReadString; true only when the whole text was read.
bool ReadRegistryStringAt(HKEY root, const wchar_t* subkey, const wchar_t* name, wchar_t* buffer,
                          size_t capacity);

}  // namespace bootpack

#endif  // BOOTPACK_REGISTRY_H_
