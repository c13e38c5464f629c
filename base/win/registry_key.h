// Access to one registry key, closed when its owner goes.

#ifndef BASE_WIN_REGISTRY_KEY_H_
#define BASE_WIN_REGISTRY_KEY_H_

#include <windows.h>

#include <cstdint>
#include <string>

namespace base {

// Owns one open registry key, or none. Errors come back as the system's
// LSTATUS codes; the reads add ERROR_CANTREAD for a value of the wrong type
// or size and ERROR_MORE_DATA for a value that does not fit.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() { Close(); }

  // Opens `subkey` of `root` with `access`. On success the key held before
  // is closed; on failure it stays held.
  LSTATUS Open(HKEY root, const wchar_t* subkey, REGSAM access);
  void Close();

  bool IsValid() const { return key_ != nullptr; }
  HKEY Handle() const { return key_; }

  // Reads a 4-byte REG_DWORD or REG_BINARY value.
  LSTATUS ReadValueDword(const wchar_t* name, uint32_t* out_value) const;
  // Reads a REG_SZ value, or a REG_EXPAND_SZ value with its environment
  // variables expanded; either must fit in 1024 characters.
  LSTATUS ReadValueString(const wchar_t* name, std::wstring* out_value) const;

 private:
  HKEY key_ = nullptr;
  // The KEY_WOW64_32KEY / KEY_WOW64_64KEY bits the key was opened with.
  uint32_t wow64_access_ = 0;
};

}  // namespace base

#endif  // BASE_WIN_REGISTRY_KEY_H_
