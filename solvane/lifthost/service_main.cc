/*
 * Runs lifthost either under the service control manager or as a console program, and either way
 * hosts the Elevator class factory until an exit event is signalled. `Run` goes through
 * `run_routine_`, which the constructor sets to the service-manager routine and `ParseCommandLine`
 * may switch to the console one. Under the manager, `ServiceEntry` reaches the singleton, and
 * `RunServiceBody` reports RUNNING, enters a multithreaded COM apartment and calls `RunComServer`.
 * That call purges old recovery data, sets COM security, registers the factory and waits. A STOP
 * control or the COM module's release notifier ends the wait.
 */
#include "solvane/lifthost/service_main.h"

#include <wrl/client.h>

#include <new>

#include "base/logging/logging.h"
#include "base/win/adopt_com_ptr.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/com_server_module.h"
#include "install_constants/install_details.h"
#include "solvane/lifthost/com_security.h"
#include "solvane/lifthost/elevated_recovery_impl.h"
#include "solvane/lifthost/elevator_class_factory.h"

namespace lifthost {

ServiceMain* ServiceMain::GetInstance() {
  static ServiceMain instance;
  return &instance;
}

// `status_{}` zeroes every field, so the exit codes start at 0; only STOP is accepted.
ServiceMain::ServiceMain() : run_routine_(&ServiceMain::RunUnderServiceManager), status_{} {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
}

bool ServiceMain::ParseCommandLine(const base::ProcessCommandLine& command_line) {
  if (!command_line.GetArgs().empty()) {
    LOG(ERROR) << "No positional parameters expected.";
    return false;
  }
  if (command_line.HasSwitch(kConsoleSwitch)) run_routine_ = &ServiceMain::RunInConsole;
  return true;
}

int ServiceMain::Run() { return run_routine_(this); }

int ServiceMain::RunUnderServiceManager(ServiceMain* self) {
  wchar_t name[] = L"SolvaneLifthost";
  // The table needs a writable name, so a local copy is used; this keeps it the same length as
  // `kServiceName`.
  static_assert(sizeof(name) == sizeof(kServiceName));
  const SERVICE_TABLE_ENTRYW table[] = {{name, &ServiceMain::ServiceEntry}, {nullptr, nullptr}};
  // This blocks until the service stops. Outside the manager it fails, for example with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and that error becomes the process exit code.
  if (!::StartServiceCtrlDispatcherW(table)) {
    self->status_.dwWin32ExitCode = ::GetLastError();
    SYSTEM_LOG(ERROR) << "Failed to connect to the service control manager";
  }
  return static_cast<int>(self->status_.dwWin32ExitCode);
}

int ServiceMain::RunInConsole(ServiceMain* self) { return self->RunComServer(); }

// The arguments are ignored; the static callback reaches the state through the singleton.
void ServiceMain::ServiceEntry(DWORD, wchar_t**) { GetInstance()->RunServiceBody(); }

void ServiceMain::RunServiceBody() {
  status_handle_ = ::RegisterServiceCtrlHandlerW(kServiceName, &ServiceMain::OnServiceControl);
  if (status_handle_ == nullptr) {
    SYSTEM_LOG(ERROR) << "RegisterServiceCtrlHandler failed";
    return;
  }
  SetStateAndReport(SERVICE_RUNNING);
  status_.dwWin32ExitCode = 0;
  status_.dwCheckPoint = 0;
  status_.dwWaitHint = 0;
  {
    base::ComApartmentScopeMta com;
    if (!com.Succeeded()) {
      SYSTEM_LOG(ERROR) << "Failed to initialize COM";
    } else {
      const HRESULT hr = RunComServer();
      if (FAILED(hr)) {
        // A failed HRESULT is reported to the manager as the service-specific exit code.
        status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status_.dwServiceSpecificExitCode = static_cast<DWORD>(hr);
      }
    }
    // STOPPED is reported while the COM apartment is still open.
    SetStateAndReport(SERVICE_STOPPED);
  }
}

void ServiceMain::OnServiceControl(DWORD control) {
  // Any other control, such as PAUSE or INTERROGATE, returns without reporting a state.
  if (control != SERVICE_CONTROL_STOP) return;
  ServiceMain* self = GetInstance();
  self->SetStateAndReport(SERVICE_STOP_PENDING);
  self->exit_event_.Signal();
}

void ServiceMain::SetStateAndReport(DWORD state) {
  // The control handler and the service thread both write the state, hence the atomic exchange.
  __atomic_exchange_n(&status_.dwCurrentState, state, __ATOMIC_SEQ_CST);
  ::SetServiceStatus(status_handle_, &status_);
}

void ServiceMain::SignalExit() { GetInstance()->exit_event_.Signal(); }

HRESULT ServiceMain::RunComServer() {
  // Whatever earlier recoveries left behind goes before new calls come in;
  // the server runs without it.
  if (FAILED(PurgeRecoveryDirectory())) LOG(WARNING);
  HRESULT hr = InitializeComSecurity();
  if (FAILED(hr)) return hr;
  // The notifier is set before registration, so the release of the last object signals the exit
  // event.
  base::ComServerModule::Get().SetReleaseNotifierIfEmpty(&ServiceMain::SignalExit);
  hr = RegisterElevatorFactory();
  if (FAILED(hr)) return hr;
  exit_event_.Wait();
  RevokeElevatorFactory();
  return hr;
}

HRESULT ServiceMain::RegisterElevatorFactory() {
  Microsoft::WRL::ComPtr<IUnknown> created;
  created = base::AdoptComPtr<IClassFactory>(new (std::nothrow) ElevatorClassFactory());
  if (!created) {
    LOG(ERROR) << "Factory creation failed; hr: " << static_cast<long>(E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  Microsoft::WRL::ComPtr<IClassFactory> factory;
  HRESULT hr = created.As(&factory);
  if (FAILED(hr)) {
    LOG(ERROR) << "Factory creation failed; hr: " << static_cast<long>(hr);
    return hr;
  }
  Microsoft::WRL::ComPtr<IClassFactory> class_factory;
  hr = factory.As(&class_factory);
  if (FAILED(hr)) {
    LOG(ERROR) << "IClassFactory object creation failed; hr: " << static_cast<long>(hr);
    return hr;
  }

  const base::ProcessCommandLine* command_line = base::ProcessCommandLine::ForCurrentProcess();
  // The testing switch serves `kTestElevatorClsid` instead of the install mode's class id.
  const CLSID* clsid =
      command_line != nullptr && command_line->HasSwitch(kElevatorClsidForTestingSwitch)
          ? &kTestElevatorClsid
          : install_constants::GetElevatorClsid();
  const base::ComClassObject objects[] = {{clsid, class_factory.Get()}};
  // The registration cookie lands in `cookie_`, which `RevokeElevatorFactory` later uses to
  // unregister.
  hr = base::ComServerModule::Get().RegisterClassObjects(objects, std::span<DWORD>(&cookie_, 1));
  if (FAILED(hr)) LOG(ERROR) << "RegisterCOMObject failed; hr: " << static_cast<long>(hr);
  return hr;
}

void ServiceMain::RevokeElevatorFactory() {
  const HRESULT hr =
      base::ComServerModule::Get().UnregisterClassObjects(std::span<DWORD>(&cookie_, 1));
  if (FAILED(hr)) LOG(ERROR) << "UnregisterCOMObject failed; hr: " << static_cast<long>(hr);
}

}  // namespace lifthost
