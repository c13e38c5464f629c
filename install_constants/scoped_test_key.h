// A registry key that a test creates, fills and deletes again with
// everything below it; in the 32-bit view unless another view is asked for.

#ifndef INSTALL_CONSTANTS_SCOPED_TEST_KEY_H_
#define INSTALL_CONSTANTS_SCOPED_TEST_KEY_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace install_constants::test {

class ScopedTestKey {
 public:
  // Creates `path` under `root` (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER)
  // in `view` (KEY_WOW64_32KEY or KEY_WOW64_64KEY).
  ScopedTestKey(HKEY root, std::wstring path, REGSAM view = KEY_WOW64_32KEY);
  ScopedTestKey(const ScopedTestKey&) = delete;
  ScopedTestKey& operator=(const ScopedTestKey&) = delete;
  // Deletes the key and its subtree.
  ~ScopedTestKey();

  bool valid() const { return key_ != nullptr; }
  // Writes `text` with its terminating NUL as REG_SZ (or `type`).
  bool SetString(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ);
  // Writes exactly `bytes` as a value of `type`.
  bool SetBytes(const wchar_t* name, DWORD type, const std::vector<uint8_t>& bytes);
  bool SetDword(const wchar_t* name, DWORD value);

 private:
  HKEY root_;
  std::wstring path_;
  REGSAM view_;
  HKEY key_ = nullptr;
};

}  // namespace install_constants::test

#endif  // INSTALL_CONSTANTS_SCOPED_TEST_KEY_H_
