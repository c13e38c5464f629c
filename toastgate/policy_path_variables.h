// Expansion of the path variables that the "UserDataDir" policy text may
// hold ("${local_app_data}", "${user_name}" and the like).

#ifndef TOASTGATE_POLICY_PATH_VARIABLES_H_
#define TOASTGATE_POLICY_PATH_VARIABLES_H_

#include <string>

namespace toastgate {

// `policy` without enclosing double or single quotes, with the first
// occurrence of each variable replaced. A folder variable whose folder
// cannot be read becomes empty; a name variable that cannot be read stays
// as text, and so does every variable whose system function is missing.
std::wstring SubstitutePathVariables(std::wstring policy);

}  // namespace toastgate

#endif  // TOASTGATE_POLICY_PATH_VARIABLES_H_
