#include "base/process/process_command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/owned_library.h"

namespace base {
namespace {

ProcessCommandLine* g_current_process_command_line = nullptr;

// The switch that takes the rest of a parsed string, unsplit, as the one
// plain argument: shells pass a path with spaces unquoted after it.
constexpr wchar_t kSingleArgumentSwitch[] = L"single-argument";

// Prefixes in the order they are tried; "--" before "-".
constexpr const wchar_t* kSwitchPrefixes[] = {L"--", L"-", L"/"};

// The length of the prefix `text` starts with, or 0.
uint64_t SwitchPrefixLength(WideSpan text) {
  for (const wchar_t* prefix : kSwitchPrefixes) {
    const WideSpan prefix_span(prefix);
    if (text.size() >= prefix_span.size() && text.substr(0, prefix_span.size()) == prefix_span) {
      return prefix_span.size();
    }
  }
  return 0;
}

// Splits a switch argument into its text (prefix included, up to the first
// "=") and value. False when `arg` is not a switch: it lacks a prefix or is
// the bare prefix.
bool ParseSwitch(WideSpan arg, WideSpan* switch_text, WideSpan* value) {
  const uint64_t prefix_length = SwitchPrefixLength(arg);
  if (prefix_length == 0 || arg.size() <= prefix_length) return false;
  const uint64_t equals = arg.Find(WideSpan(L"="));
  if (equals == WideSpan::npos) {
    *switch_text = arg;
    *value = WideSpan();
  } else {
    *switch_text = arg.substr(0, equals);
    *value = arg.substr(equals + 1);
  }
  return true;
}

// Where the program name ends in a command-line string, split by the rule
// CommandLineToArgvW applies to it: a quoted name runs to the next quote,
// an unquoted one to the first space or tab.
uint64_t ProgramNameEnd(WideSpan line) {
  if (!line.empty() && line[0] == L'"') {
    const uint64_t closing = line.Find(WideSpan(L"\""), 1);
    return closing == WideSpan::npos ? line.size() : closing + 1;
  }
  const uint64_t blank = line.FindFirstOf(WideSpan(L" \t"));
  return blank == WideSpan::npos ? line.size() : blank;
}

bool IsArgumentBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Where the argument that starts at `begin` ends in a command-line string,
// by the splitting rule: blanks end it outside quotes, a quote preceded by
// an even number of backslashes opens or closes quoting.
uint64_t ArgumentEnd(WideSpan line, uint64_t begin) {
  bool quoted = false;
  uint64_t backslashes = 0;
  uint64_t i = begin;
  for (; i < line.size(); ++i) {
    const wchar_t c = line[i];
    if (!quoted && IsArgumentBlank(c)) break;
    if (c == L'"' && backslashes % 2 == 0) quoted = !quoted;
    backslashes = c == L'\\' ? backslashes + 1 : 0;
  }
  return i;
}

// Where argument `index` (1 for the first after the program) begins in a
// command-line string, or the string's size when it has fewer arguments.
uint64_t ArgumentBegin(WideSpan line, size_t index) {
  uint64_t position = ProgramNameEnd(line);
  for (size_t k = 1;; ++k) {
    while (position < line.size() && IsArgumentBlank(line[position])) ++position;
    if (k == index || position >= line.size()) return position;
    position = ArgumentEnd(line, position);
  }
}

struct LocalFreeDeleter {
  void operator()(wchar_t** memory) const { ::LocalFree(memory); }
};

using CommandLineToArgvWFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);

}  // namespace

namespace internal {

std::vector<std::wstring> SplitCommandLine(WideSpan line, const wchar_t* module_name) {
  // The downlevel module spares loading all of shell32 where it exists.
  OwnedLibrary module(::LoadLibraryExW(module_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  CommandLineToArgvWFunction split = &::CommandLineToArgvW;
  if (module.is_valid()) {
    split = module.GetFunction<CommandLineToArgvWFunction>("CommandLineToArgvW");
    if (!split) return {};
  }

  // The function reads a NUL-terminated string.
  const std::wstring terminated = line.ToString();
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFreeDeleter> parts(split(terminated.c_str(), &count));
  if (!parts) return {};
  return std::vector<std::wstring>(parts.get(), parts.get() + count);
}

}  // namespace internal

ProcessCommandLine::ProcessCommandLine() : argv_(1) {}

ProcessCommandLine::ProcessCommandLine(const FsPath& program) : ProcessCommandLine() {
  SetProgram(program);
}

// static
ProcessCommandLine ProcessCommandLine::FromString(WideSpan text) {
  ProcessCommandLine command_line;
  command_line.ParseFromString(text);
  return command_line;
}

// static
bool ProcessCommandLine::SplitSwitch(WideSpan argument, WideSpan* switch_text, WideSpan* value) {
  return ParseSwitch(argument, switch_text, value);
}

// static
bool ProcessCommandLine::Init() {
  if (g_current_process_command_line) return false;
  // Never destroyed: threads may read it until the process ends.
  g_current_process_command_line = new ProcessCommandLine();
  const wchar_t* line = ::GetCommandLineW();
  CHECK(line);
  g_current_process_command_line->ParseFromString(line);
  return true;
}

// static
bool ProcessCommandLine::IsInitialized() { return g_current_process_command_line != nullptr; }

// static
ProcessCommandLine* ProcessCommandLine::ForCurrentProcess() {
  return g_current_process_command_line;
}

void ProcessCommandLine::ParseFromString(WideSpan text) {
  const WideSpan line = TrimWhitespaceWide(text, kTrimAll);
  if (line.empty()) return;
  raw_line_ = line;
  ResetFromArgs(internal::SplitCommandLine(line, internal::kDownlevelShellModule));
  raw_line_ = WideSpan();
}

void ProcessCommandLine::ResetFromArgs(const std::vector<std::wstring>& args) {
  argv_.assign(1, std::wstring());
  switches_.clear();
  begin_args_ = 1;
  took_single_argument_ = false;
  SetProgram(args.empty() ? FsPath() : FsPath(args[0]));
  ParseArgv(args);
}

void ProcessCommandLine::ParseArgv(const std::vector<std::wstring>& args) {
  bool parse_switches = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const WideSpan arg = TrimWhitespaceWide(args[i], kTrimAll);
    if (arg == WideSpan(L"--")) {
      parse_switches = false;
      AddArgument(arg);
      continue;
    }
    WideSpan switch_text;
    WideSpan value;
    if (parse_switches && ParseSwitch(arg, &switch_text, &value)) {
      // Only a parsed string has a rest to take.
      const WideSpan name = switch_text.substr(SwitchPrefixLength(switch_text));
      if (!raw_line_.empty() && name == WideSpan(kSingleArgumentSwitch)) {
        TakeSingleArgument(switch_text, i);
        return;
      }
      AppendSwitch(WideToUtf8(switch_text), value);
      continue;
    }
    AddArgument(arg);
  }
}

void ProcessCommandLine::TakeSingleArgument(WideSpan switch_text, size_t arg_index) {
  argv_.resize(begin_args_);
  // The switch is looked for where the parser met it as its own argument:
  // the program name, an earlier value or a quoted argument may contain the
  // same text.
  const uint64_t begin = ArgumentBegin(raw_line_, arg_index);
  const uint64_t end = ArgumentEnd(raw_line_, begin);
  const uint64_t found = raw_line_.Find(switch_text, begin);
  // Quotes inside the switch make its parsed text differ from the raw line.
  if (found == WideSpan::npos || found + switch_text.size() > end) return;
  // One unit after the switch: the separating blank (or "=").
  const uint64_t start = found + switch_text.size() + 1;
  if (start >= raw_line_.size()) return;
  took_single_argument_ = true;
  AddArgument(raw_line_.substr(start));
}

void ProcessCommandLine::SetProgram(const FsPath& program) {
  argv_[0] = TrimWhitespaceWide(program.value(), kTrimAll).ToString();
}

void ProcessCommandLine::AppendSwitch(StringSpan switch_text, WideSpan value) {
  const std::string name = ToLowerAscii(switch_text);
  std::wstring stored = Utf8ToWide(name);
  const uint64_t prefix_length = SwitchPrefixLength(stored);
  switches_[name.substr(prefix_length)] = value.ToString();
  if (prefix_length == 0) stored.insert(0, L"--");
  if (!value.empty()) {
    stored += L'=';
    stored.append(value.data(), value.size());
  }
  argv_.insert(argv_.begin() + begin_args_, std::move(stored));
  ++begin_args_;
}

void ProcessCommandLine::AddArgument(WideSpan argument) { argv_.push_back(argument.ToString()); }

bool ProcessCommandLine::HasSwitch(StringSpan name) const {
  CHECK(name.data() != nullptr);
  return switches_.find(name.view()) != switches_.end();
}

std::wstring ProcessCommandLine::GetSwitchValueWide(StringSpan name) const {
  const auto it = switches_.find(name.view());
  return it == switches_.end() ? std::wstring() : it->second;
}

std::string ProcessCommandLine::GetSwitchValueAscii(StringSpan name) const {
  const std::wstring value = GetSwitchValueWide(name);
  return IsStringAscii(value) ? WideToAscii(value) : std::string();
}

std::vector<std::wstring> ProcessCommandLine::GetArgs() const {
  std::vector<std::wstring> args(argv_.begin() + begin_args_, argv_.end());
  const auto end_of_switches = std::find(args.begin(), args.end(), L"--");
  if (end_of_switches != args.end()) args.erase(end_of_switches);
  return args;
}

}  // namespace base
