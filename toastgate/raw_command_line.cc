#include "toastgate/raw_command_line.h"

namespace toastgate {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The program name at the start of `text`; `position` ends after it and the
// one character that follows it.
std::wstring ReadProgram(std::wstring_view text, size_t* position) {
  size_t end;
  std::wstring program;
  if (!text.empty() && text[0] == L'"') {
    // Up to the next quote, or to the end without one.
    end = text.find(L'"', 1);
    if (end == std::wstring_view::npos) end = text.size();
    program.assign(text.substr(1, end - 1));
  } else {
    end = 0;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    program.assign(text.substr(0, end));
  }
  *position = end < text.size() ? end + 1 : text.size();
  return program;
}

// Reads the argument that starts at `*position`, leaving `*position` at the
// blank or the end that ended it.
std::wstring ReadArgument(std::wstring_view text, size_t* position) {
  std::wstring argument;
  bool in_quotes = false;
  size_t i = *position;
  for (;; ++i) {
    size_t backslashes = 0;
    while (i < text.size() && text[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i < text.size() && text[i] == L'"') {
      argument.append(backslashes / 2, L'\\');
      if (backslashes % 2 == 1) {
        argument.push_back(L'"');
      } else if (in_quotes && i + 1 < text.size() && text[i + 1] == L'"') {
        argument.push_back(L'"');
        ++i;
        in_quotes = false;
      } else {
        in_quotes = !in_quotes;
      }
      continue;
    }
    argument.append(backslashes, L'\\');
    if (i >= text.size() || (!in_quotes && IsBlank(text[i]))) break;
    argument.push_back(text[i]);
  }
  *position = i;
  return argument;
}

}  // namespace

std::vector<std::wstring> TokenizeCommandLine(std::wstring_view command_line) {
  std::vector<std::wstring> arguments;
  size_t position = 0;
  arguments.push_back(ReadProgram(command_line, &position));
  for (;;) {
    while (position < command_line.size() && IsBlank(command_line[position])) ++position;
    if (position >= command_line.size()) break;
    arguments.push_back(ReadArgument(command_line, &position));
  }
  return arguments;
}

std::wstring FindSwitchValue(std::wstring_view command_line, std::wstring_view name) {
  std::wstring prefix(L"--");
  prefix.append(name);
  prefix.push_back(L'=');
  for (const std::wstring& argument : TokenizeCommandLine(command_line)) {
    if (argument == L"--") break;
    if (argument.starts_with(prefix)) return argument.substr(prefix.size());
  }
  return std::wstring();
}

}  // namespace toastgate
