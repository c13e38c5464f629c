// Building command lines and turning them into the one text that
// CreateProcessW and ShellExecuteExW take; carried only by the host
// programs.

#include <string>
#include <vector>

#include "base/process/process_command_line.h"

namespace base {
namespace {

// Blank and tab separate arguments; a backslash or quote changes how the
// following text is read; an empty argument written bare would vanish.
bool NeedsQuoting(const std::wstring& argument) {
  return argument.empty() || argument.find_first_of(L" \t\\\"") != std::wstring::npos;
}

}  // namespace

std::wstring QuoteForCommandLine(const std::wstring& argument) {
  if (!NeedsQuoting(argument)) return argument;
  std::wstring quoted = L"\"";
  for (size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] == L'\\') {
      const size_t run_end = argument.find_first_not_of(L'\\', i);
      const size_t run = (run_end == std::wstring::npos ? argument.size() : run_end) - i;
      // Backslashes escape only a quote that follows them, the closing one
      // included: double them there.
      const bool before_quote = run_end == std::wstring::npos || argument[run_end] == L'"';
      quoted.append(before_quote ? run * 2 : run, L'\\');
      i += run - 1;
    } else if (argument[i] == L'"') {
      quoted += L"\\\"";
    } else {
      quoted += argument[i];
    }
  }
  quoted += L'"';
  return quoted;
}

void ProcessCommandLine::AppendArguments(const ProcessCommandLine& other, bool include_program) {
  if (include_program) SetProgram(other.GetProgram());
  ParseArgv(other.argv());
}

std::wstring ProcessCommandLine::GetArgumentsString() const {
  std::wstring text;
  bool parse_switches = true;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const std::wstring& entry = argv_[i];
    if (i > 1) text += L' ';
    WideSpan switch_text;
    WideSpan value;
    if (parse_switches && entry != L"--" && SplitSwitch(entry, &switch_text, &value)) {
      text.append(switch_text.data(), switch_text.size());
      if (!value.empty()) text += L'=' + QuoteForCommandLine(value.ToString());
      continue;
    }
    if (entry == L"--") parse_switches = false;
    text += QuoteForCommandLine(entry);
  }
  return text;
}

std::wstring ProcessCommandLine::GetCommandLineString() const {
  std::wstring text = QuoteForCommandLine(argv_[0]);
  const std::wstring arguments = GetArgumentsString();
  if (!arguments.empty()) text += L' ' + arguments;
  return text;
}

}  // namespace base
