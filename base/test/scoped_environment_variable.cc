#include "base/test/scoped_environment_variable.h"

#include <windows.h>

namespace base::test {
namespace {

// The largest environment value Windows keeps, with its NUL.
constexpr DWORD kMaxValueLength = 32767;

}  // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const wchar_t* name, const wchar_t* value)
    : name_(name) {
  std::wstring old(kMaxValueLength, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  const DWORD length = ::GetEnvironmentVariableW(name, old.data(), kMaxValueLength);
  // An existing empty value also reads as 0, without an error.
  if (length != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    old.resize(length);
    old_value_ = std::move(old);
  }
  ::SetEnvironmentVariableW(name, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  ::SetEnvironmentVariableW(name_.c_str(), old_value_ ? old_value_->c_str() : nullptr);
}

}  // namespace base::test
