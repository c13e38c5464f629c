// Splitting of a raw command-line text the way the shell splits one, and the
// lookup of one "--name=value" switch in it. Used before any foundation
// command line exists, so it works on plain strings.

#ifndef TOASTGATE_RAW_COMMAND_LINE_H_
#define TOASTGATE_RAW_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace toastgate {

// The arguments of `command_line`, the program first. Quotes group blanks,
// backslashes escape quotes only when they stand right before one, and two
// quotes in a row inside quotes give one quote.
std::vector<std::wstring> TokenizeCommandLine(std::wstring_view command_line);

// The value of the first argument "--<name>=<value>" in front of the first
// "--" argument; empty when there is none. Other switch prefixes and the
// form without "=" are not recognised.
std::wstring FindSwitchValue(std::wstring_view command_line, std::wstring_view name);

}  // namespace toastgate

#endif  // TOASTGATE_RAW_COMMAND_LINE_H_
