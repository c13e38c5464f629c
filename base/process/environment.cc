#include "base/process/environment.h"

#include <windows.h>

#include <string>

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

// One exact lookup; the value only when `value` is not null.
bool GetVarExact(const std::wstring& name, std::string* value) {
  const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  // 0 is also the size of nothing: an empty variable reports 1 (its NUL).
  if (size == 0) return false;
  if (value == nullptr) return true;
  std::wstring buffer(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name.c_str(), buffer.data(), size);
  // The variable may have changed between the two calls.
  if (length >= size) return false;
  buffer.resize(length);
  *value = WideToUtf8(buffer);
  return true;
}

class EnvironmentImpl final : public Environment {
 public:
  bool GetVar(StringSpan name, std::string* value) override {
    return internal::GetVarWithCaseFallback(name, value, &GetVarExact);
  }

  bool HasVar(StringSpan name) override { return GetVar(name, nullptr); }

  bool SetVar(StringSpan name, StringSpan value) override {
    return ::SetEnvironmentVariableW(Utf8ToWide(name).c_str(), Utf8ToWide(value).c_str()) != 0;
  }

  bool UnSetVar(StringSpan name) override {
    return ::SetEnvironmentVariableW(Utf8ToWide(name).c_str(), nullptr) != 0;
  }
};

}  // namespace

namespace internal {

bool GetVarWithCaseFallback(StringSpan name, std::string* value, ExactEnvironmentLookup lookup) {
  if (lookup(Utf8ToWide(name), value)) return true;
  if (name.empty()) return false;
  const char first = name[0];
  std::string other_case;
  if (first >= 'a' && first <= 'z') {
    other_case = ToUpperAscii(name);
  } else if (first >= 'A' && first <= 'Z') {
    other_case = ToLowerAscii(name);
  } else {
    return false;
  }
  return lookup(Utf8ToWide(other_case), value);
}

}  // namespace internal

// static
std::unique_ptr<Environment> Environment::Create() { return std::make_unique<EnvironmentImpl>(); }

}  // namespace base
