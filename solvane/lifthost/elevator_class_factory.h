// The class factory that COM holds for the Elevator class.

#ifndef SOLVANE_LIFTHOST_ELEVATOR_CLASS_FACTORY_H_
#define SOLVANE_LIFTHOST_ELEVATOR_CLASS_FACTORY_H_

#include <objbase.h>
#include <windows.h>

#include "base/win/com_server_module.h"

namespace lifthost {

class ElevatorClassFactory final : public base::ComClassFactory {
 public:
  ElevatorClassFactory() = default;

  // IClassFactory. Aggregation is refused.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;

 private:
  ~ElevatorClassFactory() override = default;
};

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_ELEVATOR_CLASS_FACTORY_H_
