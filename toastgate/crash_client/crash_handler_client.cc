/*
 * Launches an external crash handler process, passing it the database and metrics folders, the
 * upload URL, annotations, extra arguments and a pipe name made fresh for this call. The client
 * keeps that pipe name only after the launch succeeds, and a kept name makes any further start
 * request fail.
 */
#include "toastgate/crash_client/crash_handler_client.h"

#include <windows.h>

#include "base/process/launch.h"
#include "base/process/process_command_line.h"
#include "base/random/random.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/owned_process.h"

namespace crash_client {
namespace {

// A pipe name no other process has: this process's id and 64 random bits.
std::wstring NewPipeName() {
  // The process id is printed in decimal and the random value as sixteen zero-padded hex digits.
  return base::FormatWideString(L"\\\\.\\pipe\\solvane_crash_handler.%lu.%016llx",
                                ::GetCurrentProcessId(),
                                static_cast<unsigned long long>(base::RandomUint64()));
}

}  // namespace

bool CrashHandlerClient::StartHandler(const base::FsPath& handler, const base::FsPath& database,
                                      const base::FsPath& metrics_dir, const std::string& url,
                                      const std::map<std::string, std::string>& annotations,
                                      const std::vector<std::string>& arguments) {
  // A non-empty name means a handler was already started; a second call returns false without
  // launching.
  if (!pipe_name_.empty()) return false;
  const std::wstring pipe_name = NewPipeName();

  base::ProcessCommandLine command_line(handler);
  // An empty path leaves its switch out entirely.
  if (!database.empty()) command_line.AddArgument(L"--database=" + database.value());
  if (!metrics_dir.empty()) command_line.AddArgument(L"--metrics-dir=" + metrics_dir.value());
  command_line.AddArgument(L"--url=" + base::Utf8ToWide(url));
  // The map yields annotations in key order; each becomes one argument, converted from UTF-8.
  for (const auto& [name, value] : annotations) {
    command_line.AddArgument(base::Utf8ToWide("--annotation=" + name + "=" + value));
  }
  command_line.AddArgument(L"--pipe-name=" + pipe_name);
  for (const std::string& argument : arguments) {
    command_line.AddArgument(base::Utf8ToWide(argument));
  }

  base::ProcessLaunchOptions options;
  options.start_hidden = true;
  const base::OwnedProcess process =
      base::LaunchProcess(command_line.GetCommandLineString(), options);
  // Only whether the launch succeeded is checked; the process handle is not kept.
  if (!process.IsValid()) return false;
  // Set only after a successful launch, so a failed one leaves the client free to try again.
  pipe_name_ = pipe_name;
  return true;
}

}  // namespace crash_client
