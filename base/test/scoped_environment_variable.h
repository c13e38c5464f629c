// Sets or removes an environment variable of this process for a scope and
// restores what it held before.

#ifndef BASE_TEST_SCOPED_ENVIRONMENT_VARIABLE_H_
#define BASE_TEST_SCOPED_ENVIRONMENT_VARIABLE_H_

#include <optional>
#include <string>

namespace base::test {

class ScopedEnvironmentVariable {
 public:
  // Sets `name` to `value`; a null `value` removes the variable.
  ScopedEnvironmentVariable(const wchar_t* name, const wchar_t* value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable();

 private:
  std::wstring name_;
  // None when the variable did not exist.
  std::optional<std::wstring> old_value_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_ENVIRONMENT_VARIABLE_H_
