// Prints how ProcessCommandLine parses this process's real command line, one
// item a line, for tests that start it with chosen command lines:
//
//   init <first Init result> <second Init result>
//   argv <entry>              (every argv entry, in order)
//   switch <name>=<value>     (every switch, by name)
//   begin_args <index>
//   took_single_argument <0 or 1>

#include <cstdio>
#include <string>

#include "base/process/process_command_line.h"
#include "base/strings/utf_string_conversions.h"

namespace {

void PrintLine(const std::string& line) { std::printf("%s\n", line.c_str()); }

}  // namespace

int main() {
  using base::ProcessCommandLine;
  if (ProcessCommandLine::IsInitialized() || ProcessCommandLine::ForCurrentProcess()) return 2;
  const bool first = ProcessCommandLine::Init();
  const bool second = ProcessCommandLine::Init();
  const ProcessCommandLine* command_line = ProcessCommandLine::ForCurrentProcess();
  if (!command_line || !ProcessCommandLine::IsInitialized()) return 3;

  PrintLine(std::string("init ") + (first ? "1" : "0") + " " + (second ? "1" : "0"));
  for (const std::wstring& entry : command_line->argv()) {
    PrintLine("argv " + base::WideToUtf8(entry));
  }
  for (const auto& [name, value] : command_line->switches()) {
    PrintLine("switch " + name + "=" + base::WideToUtf8(value));
  }
  PrintLine("begin_args " + std::to_string(command_line->begin_args()));
  PrintLine(std::string("took_single_argument ") +
            (command_line->took_single_argument() ? "1" : "0"));
  return 0;
}
