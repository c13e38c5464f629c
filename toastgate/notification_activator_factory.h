// The class factory that toastgate registers under the toast-activator
// class id. COM's hold on it does not keep the server running; only
// activators and server locks do.

#ifndef TOASTGATE_NOTIFICATION_ACTIVATOR_FACTORY_H_
#define TOASTGATE_NOTIFICATION_ACTIVATOR_FACTORY_H_

#include <objbase.h>
#include <windows.h>

#include "base/win/com_server_module.h"

namespace toastgate {

class NotificationActivatorFactory final : public base::ComClassFactory {
 public:
  NotificationActivatorFactory() = default;

  // IClassFactory. Aggregation is refused and reported to the Windows
  // Runtime's error origination.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;

 private:
  ~NotificationActivatorFactory() override = default;
};

}  // namespace toastgate

#endif  // TOASTGATE_NOTIFICATION_ACTIVATOR_FACTORY_H_
