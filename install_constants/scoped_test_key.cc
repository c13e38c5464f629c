/*
 * Creates a test registry key in a chosen view, lets the test write string, raw and DWORD values
 * through its open handle, and on destruction deletes the key's subtree, closes the handle and
 * removes the key itself.
 */
#include "install_constants/scoped_test_key.h"

#include <utility>

namespace install_constants::test {

ScopedTestKey::ScopedTestKey(HKEY root, std::wstring path, REGSAM view)
    : root_(root), path_(std::move(path)), view_(view) {
  if (::RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS) {
    // A failed create leaves key_ null, so valid() reports false and the destructor does nothing.
    key_ = nullptr;
  }
}

ScopedTestKey::~ScopedTestKey() {
  if (key_ == nullptr) return;
  ::RegDeleteTreeW(key_, nullptr);
  ::RegCloseKey(key_);
  ::RegDeleteKeyExW(root_, path_.c_str(), view_, 0);
}

bool ScopedTestKey::SetString(const wchar_t* name, const std::wstring& text, DWORD type) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.c_str());
  // (size + 1) * sizeof(wchar_t) bytes include the terminating NUL; "ab" gives six bytes.
  return SetBytes(name, type,
                  std::vector<uint8_t>(data, data + (text.size() + 1) * sizeof(wchar_t)));
}

bool ScopedTestKey::SetBytes(const wchar_t* name, DWORD type, const std::vector<uint8_t>& bytes) {
  return ::RegSetValueExW(key_, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())) ==
         ERROR_SUCCESS;
}

bool ScopedTestKey::SetDword(const wchar_t* name, DWORD value) {
  return ::RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof(value)) == ERROR_SUCCESS;
}

}  // namespace install_constants::test
