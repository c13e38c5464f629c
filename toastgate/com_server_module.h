// toastgate's COM server: publishes the notification activator's class
// factory, waits until COM has released the process's last object, and
// withdraws the factory again.

#ifndef TOASTGATE_COM_SERVER_MODULE_H_
#define TOASTGATE_COM_SERVER_MODULE_H_

#include <windows.h>

#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"

namespace toastgate {

// Outcome of `ComServerModule::Serve`, "Notifications.Toastgate.ComServerModuleStatus".
enum ComServerModuleStatus : int {
  kServeSucceeded = 0,
  kFactoryCreationFailed = 1,
  kFactoryQueryFailed = 2,
  kRegistrationFailed = 3,
  kUnregistrationFailed = 4,
};

// Measures the time since its construction.
class RuntimeStopwatch {
 public:
  RuntimeStopwatch() : start_(base::MonotonicTime::Now()) {}

  base::Duration Elapsed() const { return base::MonotonicTime::Now() - start_; }

 private:
  base::MonotonicTime start_;
};

// Records `runtime` in "Notifications.Toastgate.ServerRuntime".
void RecordServerRuntime(base::Duration runtime);

// One a process, living on the main thread for the time of `Serve`.
class ComServerModule {
 public:
  ComServerModule();
  ComServerModule(const ComServerModule&) = delete;
  ComServerModule& operator=(const ComServerModule&) = delete;
  ~ComServerModule();

  // Publishes the factory, waits until the last object is released, and
  // withdraws the factory; records status 0 when all of it worked. Returns
  // the first failure.
  HRESULT Serve();

  // Registers the activator's factory under the running install mode's
  // toast-activator class id.
  HRESULT PublishFactory();
  // Revokes the registration, if any.
  HRESULT WithdrawFactory();
  // Ends the wait of `Serve`. Any thread.
  void OnLastObjectReleased();

  bool IsExitSignaledForTesting() { return exit_event_.IsSignaled(); }

 private:
  DWORD cookie_ = 0;
  base::WaitableEvent exit_event_;
};

}  // namespace toastgate

#endif  // TOASTGATE_COM_SERVER_MODULE_H_
