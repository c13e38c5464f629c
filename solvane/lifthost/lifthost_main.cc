// lifthost's program entry: process-wide set-up, then the service or
// console run of the Elevator COM server.

#include <windows.h>

#include "base/logging/logging.h"
#include "base/memory/exit_callback_registry.h"
#include "base/process/process_command_line.h"
#include "base/process/termination_handlers.h"
#include "base/win/com_apartment_scope.h"
#include "install_constants/install_details.h"
#include "solvane/lifthost/service_main.h"

// The command line and logging are set up first so that later steps can log; the exit registry
// lives until wWinMain returns.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  base::ProcessCommandLine::Init();
  base::InitLogging({base::kLogToDebugger | base::kLogToStderr, nullptr});
  base::ExitCallbackRegistry exit_registry;
  install_constants::InitInstallDetailsFromModule();
  base::EnableTerminationOnHeapCorruption();
  base::EnableTerminationOnOutOfMemory();
  base::RegisterInvalidParamHandler();

  // -1 is returned when COM fails or the command line is not accepted; otherwise Run's result is
  // returned.
  int exit_code = -1;
  // The multithreaded apartment is entered on this thread and kept until after Run returns.
  base::ComApartmentScopeMta com;
  if (!com.Succeeded()) {
    SYSTEM_LOG(ERROR) << "Failed to initialize COM";
    return exit_code;
  }
  lifthost::ServiceMain* service = lifthost::ServiceMain::GetInstance();
  if (service->ParseCommandLine(*base::ProcessCommandLine::ForCurrentProcess())) {
    exit_code = service->Run();
  }
  return exit_code;
}
