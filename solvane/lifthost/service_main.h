// lifthost's run as the Windows service "SolvaneLifthost" or, with the
// switch "console", as an ordinary program: either way it hosts the Elevator
// COM server until it is stopped or its last COM object is released.

#ifndef SOLVANE_LIFTHOST_SERVICE_MAIN_H_
#define SOLVANE_LIFTHOST_SERVICE_MAIN_H_

#include <objbase.h>
#include <windows.h>

#include "base/process/process_command_line.h"
#include "base/synchronization/waitable_event.h"

namespace lifthost {

// The service's name with the service control manager.
inline constexpr wchar_t kServiceName[] = L"SolvaneLifthost";
// Serves the Elevator under `kTestElevatorClsid` instead of the mode's id.
inline constexpr char kElevatorClsidForTestingSwitch[] = "elevator-clsid-for-testing";
inline constexpr char kConsoleSwitch[] = "console";
// {416C51AC-4DEF-43CA-E735-E735210AB257}
inline constexpr CLSID kTestElevatorClsid = {
    0x416C51AC, 0x4DEF, 0x43CA, {0xE7, 0x35, 0xE7, 0x35, 0x21, 0x0A, 0xB2, 0x57}};

class ServiceMain {
 public:
  // The one instance, created on first use.
  static ServiceMain* GetInstance();

  ServiceMain(const ServiceMain&) = delete;
  ServiceMain& operator=(const ServiceMain&) = delete;

  // Refuses plain arguments; picks the console run with "console".
  bool ParseCommandLine(const base::ProcessCommandLine& command_line);
  // Runs the chosen run routine and returns the process exit code.
  int Run();

  // Serves the Elevator class until the exit event is signalled.
  HRESULT RunComServer();

  // Signals the exit event; the COM server's release notifier.
  static void SignalExit();

 private:
  using RunRoutine = int (*)(ServiceMain* self);

  ServiceMain();
  ~ServiceMain() = default;

  static int RunUnderServiceManager(ServiceMain* self);
  static int RunInConsole(ServiceMain* self);
  static void WINAPI ServiceEntry(DWORD argc, wchar_t** argv);
  static void WINAPI OnServiceControl(DWORD control);

  void RunServiceBody();
  // Stores `state` (the control handler changes it too) and reports the
  // whole status.
  void SetStateAndReport(DWORD state);

  HRESULT RegisterElevatorFactory();
  void RevokeElevatorFactory();

  RunRoutine run_routine_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  SERVICE_STATUS status_;
  DWORD cookie_ = 0;
  base::WaitableEvent exit_event_;
};

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_SERVICE_MAIN_H_
