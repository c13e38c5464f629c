// Sets up toastgate's crash reporting the way the program does, for the
// crash-reporting tests, and reports what came of it. Switches:
//   --handler=<path>     the browser executable to start as the handler
//   --mode=beta|dev      the install mode (stable when absent)
//   --channel=<text>     the install's channel text (empty when absent)
//   --extended-stable    the install follows the extended stable channel
// The user data folder comes from the raw "--user-data-dir=" switch, as in
// the program. Prints to standard output, one a line:
//   client_pipe=<the handler client's pipe name>
//   pipe_env=<SOLVANE_CRASHPAD_PIPE_NAME, or "(none)">
//   limit=<the indirect-memory limit>
//   database=<1 when the report database opened, else 0>
//   crash_key=<1 when a crash key can be made, else 0>
// and then the crash keys as the implementation writes them.

#include <windows.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "base/debug/crash_keys.h"
#include "base/process/process_command_line.h"
#include "base/strings/utf_string_conversions.h"
#include "install_constants/install_details.h"
#include "install_constants/install_modes.h"
#include "toastgate/crash_reporting/crash_reporting.h"

int main() {
  base::ProcessCommandLine::Init();
  const base::ProcessCommandLine& command_line = *base::ProcessCommandLine::ForCurrentProcess();
  const std::string mode = command_line.GetSwitchValueAscii("mode");
  auto details = std::make_unique<install_constants::PrimaryInstallDetails>();
  details->set_mode(&install_constants::kInstallModes[mode == "beta"  ? install_constants::kBetaIndex
                                                      : mode == "dev" ? install_constants::kDevIndex
                                                                      : install_constants::kStableIndex]);
  details->set_channel(command_line.GetSwitchValueWide("channel"));
  details->set_is_extended_stable(command_line.HasSwitch("extended-stable"));
  install_constants::InstallDetails::SetForProcess(std::move(details));

  const std::wstring handler = command_line.GetSwitchValueWide("handler");
  toastgate::SetUpToastgateCrashReporting(base::FsPath(base::WideSpan(handler)));

  wchar_t pipe[512];
  const DWORD length = ::GetEnvironmentVariableW(L"SOLVANE_CRASHPAD_PIPE_NAME", pipe, 512);
  const crash_client::CrashHandlerClient& client = toastgate::CrashHandlerClientInstance();
  std::ostringstream keys;
  base::WriteCrashKeys(keys);
  std::printf("client_pipe=%s\npipe_env=%s\nlimit=%u\ndatabase=%d\ncrash_key=%d\n%s",
              base::WideToUtf8(client.GetHandlerIpcPipe()).c_str(),
              length == 0 || length >= 512 ? "(none)" : base::WideToUtf8(pipe).c_str(),
              client.indirect_memory_limit(), toastgate::GetCrashReportDatabase() != nullptr,
              base::AllocateCrashKeyString("probe", 32) != nullptr, keys.str().c_str());
  std::fflush(stdout);
  return 0;
}
