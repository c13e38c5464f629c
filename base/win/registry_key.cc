#include "base/win/registry_key.h"

#include <algorithm>

namespace base {
namespace {

// Characters of the read and the expansion buffers.
constexpr DWORD kMaxStringLength = 1024;

}  // namespace

LSTATUS RegistryKey::Open(HKEY root, const wchar_t* subkey, REGSAM access) {
  HKEY key = nullptr;
  const LSTATUS result = ::RegOpenKeyExW(root, subkey, 0, access, &key);
  if (result != ERROR_SUCCESS) return result;
  Close();
  key_ = key;
  wow64_access_ = access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  return ERROR_SUCCESS;
}

void RegistryKey::Close() {
  if (key_ == nullptr) return;
  ::RegCloseKey(key_);
  key_ = nullptr;
  wow64_access_ = 0;
}

LSTATUS RegistryKey::ReadValueDword(const wchar_t* name, uint32_t* out_value) const {
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LSTATUS result =
      ::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (result != ERROR_SUCCESS) return result;
  if ((type != REG_DWORD && type != REG_BINARY) || size != sizeof(value)) return ERROR_CANTREAD;
  *out_value = value;
  return ERROR_SUCCESS;
}

LSTATUS RegistryKey::ReadValueString(const wchar_t* name, std::wstring* out_value) const {
  wchar_t buffer[kMaxStringLength];
  DWORD type = REG_NONE;
  DWORD size = sizeof(buffer);
  const LSTATUS result =
      ::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (result != ERROR_SUCCESS) return result;
  // A stored value need not end in a terminator: stop at the first zero or
  // at the end of what was read, never past the buffer.
  wchar_t* const end = buffer + size / sizeof(wchar_t);
  wchar_t* const text_end = std::find(buffer + 0, end, L'\0');
  if (type == REG_SZ) {
    out_value->assign(buffer, static_cast<size_t>(text_end - buffer));
    return ERROR_SUCCESS;
  }
  if (type != REG_EXPAND_SZ) return ERROR_CANTREAD;

  // ExpandEnvironmentStringsW needs a terminated source.
  if (text_end == buffer + kMaxStringLength) return ERROR_MORE_DATA;
  *text_end = L'\0';
  wchar_t expanded[kMaxStringLength];
  const DWORD length = ::ExpandEnvironmentStringsW(buffer, expanded, kMaxStringLength);
  if (length == 0 || length > kMaxStringLength) return ERROR_MORE_DATA;
  // The count includes the terminator.
  out_value->assign(expanded, length - 1);
  return ERROR_SUCCESS;
}

}  // namespace base
