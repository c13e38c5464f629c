// The process's command line, parsed into a program, switches and arguments.
//
// One process-wide instance is built from GetCommandLineW at start-up and is
// only read afterwards. Switches start with "--", "-" or "/", may carry a
// value after "=", and are looked up by their lower-case name without the
// prefix. A "--" argument ends switch parsing: everything after it is a
// plain argument.
//
// The host programs also build command lines for the programs they start
// and turn them back into one quoted text (`GetCommandLineString`); those
// operations are carried only by them (the `base_lifthost` library).

#ifndef BASE_PROCESS_PROCESS_COMMAND_LINE_H_
#define BASE_PROCESS_PROCESS_COMMAND_LINE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/files/fs_path.h"
#include "base/strings/string_span.h"

namespace base {

namespace internal {

// The module that CommandLineToArgvW is looked up in first.
inline constexpr wchar_t kDownlevelShellModule[] = L"api-ms-win-downlevel-shell32-l1-1-0.dll";

// Splits `line` into arguments as the shell does (CommandLineToArgvW), with
// the function taken from `module_name` loaded from the system folder only,
// or shell32's own when that module does not load. Empty when the loaded
// module lacks the function or the split fails.
std::vector<std::wstring> SplitCommandLine(WideSpan line, const wchar_t* module_name);

}  // namespace internal

// A command line as program, switches and plain arguments. Not thread-safe;
// the process-wide instance is only read once built.
class ProcessCommandLine {
 public:
  // Switch name (lower case, no prefix) to its last value.
  using SwitchMap = std::map<std::string, std::wstring, std::less<>>;

  // An empty program and no switches or arguments.
  ProcessCommandLine();
  // The same with `program` (trimmed) as the program.
  explicit ProcessCommandLine(const FsPath& program);
  // A command line parsed from `text` as the shell splits it.
  static ProcessCommandLine FromString(WideSpan text);

  // Creates the process-wide instance from GetCommandLineW. Returns false,
  // doing nothing, when it already exists. Call before other threads start.
  static bool Init();
  static bool IsInitialized();
  // The process-wide instance; null before `Init`.
  static ProcessCommandLine* ForCurrentProcess();

  // Replaces the contents with `text` split as the shell does. Text that is
  // empty or only whitespace changes nothing.
  void ParseFromString(WideSpan text);

  // Replaces the contents with `args`: args[0] is the program, the rest are
  // switches and plain arguments, each trimmed of whitespace.
  void ResetFromArgs(const std::vector<std::wstring>& args);

  // Adds args[1] on, trimmed: an entry with a switch prefix becomes a switch
  // unless an entry "--" came before it; every other entry (that "--"
  // included) becomes a plain argument. args[0], the program, is not used.
  void ParseArgv(const std::vector<std::wstring>& args);

  // Splits `argument` into its switch text (prefix and name) and the value
  // after the first "="; false when it does not start with a switch prefix
  // or is the bare prefix.
  static bool SplitSwitch(WideSpan argument, WideSpan* switch_text, WideSpan* value);

  // argv[0] = `program` trimmed of whitespace at both ends.
  void SetProgram(const FsPath& program);
  FsPath GetProgram() const { return FsPath(argv_[0]); }

  // Adds a switch: `switch_text` is lowered and keyed without its prefix; it
  // is stored in argv with "--" when it has no prefix, and with "=" and the
  // value when `value` is not empty. A repeated switch keeps every argv entry
  // but only the last value.
  void AppendSwitch(StringSpan switch_text, WideSpan value = WideSpan());

  // Appends a plain argument as is.
  void AddArgument(WideSpan argument);

  // `AppendSwitch` with no value.
  void AppendSwitchAscii(StringSpan switch_name) { AppendSwitch(switch_name); }

  // Adds the switches and plain arguments of `other`, and takes its program
  // when `include_program`.
  void AppendArguments(const ProcessCommandLine& other, bool include_program);

  // Everything after the program as one text: switches as written with their
  // values quoted, plain arguments quoted (after a "--" every entry is a
  // plain argument).
  std::wstring GetArgumentsString() const;
  // The quoted program, then a blank and `GetArgumentsString` when that is
  // not empty.
  std::wstring GetCommandLineString() const;

  // Exact, case-sensitive look-ups: pass lower-case names without prefix.
  // A null name traps.
  bool HasSwitch(StringSpan name) const;
  // The value, empty when the switch is absent.
  std::wstring GetSwitchValueWide(StringSpan name) const;
  // The value when it is all ASCII, else (or when absent) empty.
  std::string GetSwitchValueAscii(StringSpan name) const;

  // The program, every switch in its stored form, then the plain arguments.
  const std::vector<std::wstring>& argv() const { return argv_; }
  const SwitchMap& switches() const { return switches_; }
  // The plain arguments, without the first "--".
  std::vector<std::wstring> GetArgs() const;
  // The index in argv of the first plain argument.
  uint64_t begin_args() const { return begin_args_; }
  // Whether "single-argument" took the rest of the parsed string.
  bool took_single_argument() const { return took_single_argument_; }

 private:
  // Applies the single-argument rule for the switch `switch_text` (prefix
  // included) met as argument `arg_index` while parsing `raw_line_`.
  void TakeSingleArgument(WideSpan switch_text, size_t arg_index);

  // The trimmed string being parsed; set only inside `ParseFromString`.
  WideSpan raw_line_;
  bool took_single_argument_ = false;
  std::vector<std::wstring> argv_;
  SwitchMap switches_;
  uint64_t begin_args_ = 1;
};

// `argument` as it must appear in a command-line text so that
// CommandLineToArgvW gives it back unchanged: bare when it holds no blank,
// tab, backslash or double quote, else quoted with its quotes escaped and
// the backslashes before a quote or the end doubled. Empty text becomes a
// pair of quotes, so that it stays an argument.
std::wstring QuoteForCommandLine(const std::wstring& argument);

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_COMMAND_LINE_H_
