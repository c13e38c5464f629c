/*
 * Turns a Windows error code into the system's message text on one line, ending in the code in
 * hex, or into a line giving FormatMessageA's own failure code; it also reads the thread's last
 * error.
 */
#include "base/logging/system_error.h"

#include <windows.h>

#include "base/strings/string_printf.h"
#include "base/strings/string_util.h"

namespace base {

std::string SystemErrorCodeToText(uint32_t code) {
  char buffer[256];
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, buffer, sizeof(buffer), nullptr);
  // Zero means there is no text, which includes text too long for the 256-byte buffer;
  // GetLastError then holds FormatMessageA's own error, not `code`.
  if (length == 0) {
    return FormatToString("Error (0x%lX) while retrieving error. (0x%lX)", ::GetLastError(),
                          static_cast<unsigned long>(code));
  }
  // System texts end in a line break and may hold several lines.
  std::string text = SqueezeWhitespaceAscii(StringSpan(buffer, length), true);
  AppendFormat(&text, " (0x%lX)", static_cast<unsigned long>(code));
  return text;
}

uint32_t GetLastSystemErrorCode() { return ::GetLastError(); }

}  // namespace base
