// Texts of Windows error codes, for log lines.

#ifndef BASE_LOGGING_SYSTEM_ERROR_H_
#define BASE_LOGGING_SYSTEM_ERROR_H_

#include <cstdint>
#include <string>

namespace base {

// The system's text for `code` on one line, followed by " (0x%lX)" of the
// code, e.g. "Access is denied. (0x5)". When the system has no text:
// "Error (0x<why>) while retrieving error. (0x<code>)".
std::string SystemErrorCodeToText(uint32_t code);

// The calling thread's last Windows error (GetLastError).
uint32_t GetLastSystemErrorCode();

}  // namespace base

#endif  // BASE_LOGGING_SYSTEM_ERROR_H_
