// The process environment as UTF-8 names and values, for code that speaks
// UTF-8 (the crash-reporting client and its set-up).
//
//   std::unique_ptr<Environment> environment = Environment::Create();
//   std::string url;
//   if (environment->GetVar("SOLVANE_CRASHPAD_SERVER_URL", &url)) ...
//
// Carried only by the host programs (the `base_lifthost` library).

#ifndef BASE_PROCESS_ENVIRONMENT_H_
#define BASE_PROCESS_ENVIRONMENT_H_

#include <memory>
#include <string>

#include "base/strings/string_span.h"

namespace base {

// Reads and changes the variables of this process; the object has no state
// of its own, so any number of them may exist.
class Environment {
 public:
  virtual ~Environment() = default;

  static std::unique_ptr<Environment> Create();

  // Whether `name` exists (an empty value counts); its value into `*value`
  // when `value` is not null. A name not found is tried once more with the
  // whole name in ASCII upper case when it begins with a lower-case ASCII
  // letter, in lower case when it begins with an upper-case one.
  virtual bool GetVar(StringSpan name, std::string* value) = 0;
  // `GetVar` without the value.
  virtual bool HasVar(StringSpan name) = 0;
  // True when the variable now holds `value`.
  virtual bool SetVar(StringSpan name, StringSpan value) = 0;
  // True when the variable is gone.
  virtual bool UnSetVar(StringSpan name) = 0;
};

namespace internal {

// One exact lookup of `name`; the value into `*value` when it is not null.
using ExactEnvironmentLookup = bool (*)(const std::wstring& name, std::string* value);

// `Environment::GetVar` over `lookup`.
bool GetVarWithCaseFallback(StringSpan name, std::string* value, ExactEnvironmentLookup lookup);

}  // namespace internal
}  // namespace base

#endif  // BASE_PROCESS_ENVIRONMENT_H_
