// Registry access of the installer stub.

#include "bootpack/registry.h"

#include "bootpack/system_functions.h"

namespace bootpack {
namespace {

// Queries into the caller's buffer with its byte size, then checks the type and makes sure the
// text is terminated: with capacity 8, 14 bytes of unterminated text give 7 units and a terminator
// at index 7, while 16 bytes give 8 units and ERROR_MORE_DATA, as no unit is left for one.
LONG ReadStringValue(HKEY key, const wchar_t* name, wchar_t* buffer, size_t capacity) {
  const AdvapiFunctions* advapi = Advapi();
  if (advapi == nullptr) return ERROR_PROC_NOT_FOUND;
  // The upper bound keeps the byte count below from overflowing a DWORD.
  if (buffer == nullptr || capacity == 0 || capacity > MAXDWORD / sizeof(wchar_t)) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD type = REG_NONE;
  DWORD bytes = static_cast<DWORD>(capacity * sizeof(wchar_t));
  const LONG result = advapi->reg_query_value_ex(key, name, nullptr, &type,
                                                 reinterpret_cast<BYTE*>(buffer), &bytes);
  if (result != ERROR_SUCCESS) return result;
  if (type != REG_SZ) return ERROR_NOT_SUPPORTED;
  // Zero bytes, or one stray byte, read as empty text.
  if (bytes < sizeof(wchar_t)) {
    buffer[0] = L'\0';
    return ERROR_SUCCESS;
  }
  const size_t units = bytes / sizeof(wchar_t);
  // Data ending in a terminator is used as stored; an earlier terminator in the data is never
  // removed, so the text ends there.
  if (buffer[units - 1] == L'\0') return ERROR_SUCCESS;
  if (units >= capacity) return ERROR_MORE_DATA;
  buffer[units] = L'\0';
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegistryKeyHandle::Open(HKEY root, const wchar_t* subkey, REGSAM access) {
  const AdvapiFunctions* advapi = Advapi();
  if (advapi == nullptr) return ERROR_PROC_NOT_FOUND;
  // The advapi32 check comes first, so without it a held key stays open; past it the old key is
  // closed even when the new open fails.
  Close();
  HKEY key = nullptr;
  const LONG result = advapi->reg_open_key_ex(root, subkey, 0, access, &key);
  if (result == ERROR_SUCCESS) key_ = key;
  return result;
}

void RegistryKeyHandle::Close() {
  if (key_ == nullptr) return;
  // A key is only ever held after advapi32 was bound.
  Advapi()->reg_close_key(key_);
  key_ = nullptr;
}

LONG RegistryKeyHandle::ReadString(const wchar_t* name, wchar_t* buffer, size_t capacity) const {
  return ReadStringValue(key_, name, buffer, capacity);
}

LONG RegistryKeyHandle::ReadDword(const wchar_t* name, uint32_t* value) const {
  const AdvapiFunctions* advapi = Advapi();
  if (advapi == nullptr) return ERROR_PROC_NOT_FOUND;
  DWORD type = REG_NONE;
  // Only four bytes fit, so larger data fails in the query itself with ERROR_MORE_DATA; shorter
  // data is caught below.
  DWORD bytes = sizeof(*value);
  const LONG result = advapi->reg_query_value_ex(key_, name, nullptr, &type,
                                                 reinterpret_cast<BYTE*>(value), &bytes);
  if (result != ERROR_SUCCESS) return result;
  if (type != REG_DWORD) return ERROR_NOT_SUPPORTED;
  if (bytes != sizeof(*value)) return ERROR_NO_DATA;
  return ERROR_SUCCESS;
}

LONG RegistryKeyHandle::WriteDword(const wchar_t* name, uint32_t value) const {
  const AdvapiFunctions* advapi = Advapi();
  if (advapi == nullptr) return ERROR_PROC_NOT_FOUND;
  return advapi->reg_set_value_ex(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                  sizeof(value));
}

void RegistryKeyHandle::WriteString(const wchar_t* name, const wchar_t* text) const {
  const AdvapiFunctions* advapi = Advapi();
  if (advapi == nullptr) return;
  // The byte count includes the terminator: 15 units of text are stored as 32 bytes.
  const DWORD bytes = static_cast<DWORD>((::lstrlenW(text) + 1) * sizeof(wchar_t));
  advapi->reg_set_value_ex(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
}

bool ReadRegistryStringAt(HKEY root, const wchar_t* subkey, const wchar_t* name, wchar_t* buffer,
                          size_t capacity) {
  RegistryKeyHandle key;
  // The handle's destructor closes the key whichever way the read ends.
  if (key.Open(root, subkey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
  return ReadStringValue(key.get(), name, buffer, capacity) == ERROR_SUCCESS;
}

}  // namespace bootpack
