// The class factory that COM holds for the Elevator class. It does not
// count as a living object of the server: while COM holds it after
// registration, the process may still end.

#ifndef SOLVANE_LIFTHOST_ELEVATOR_CLASS_FACTORY_H_
#define SOLVANE_LIFTHOST_ELEVATOR_CLASS_FACTORY_H_

#include <objbase.h>
#include <windows.h>

#include "base/win/com_server_module.h"

namespace lifthost {

class ElevatorClassFactory final : public IClassFactory {
 public:
  // Starts with one reference.
  ElevatorClassFactory() = default;
  ElevatorClassFactory(const ElevatorClassFactory&) = delete;
  ElevatorClassFactory& operator=(const ElevatorClassFactory&) = delete;

  // IUnknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IClassFactory. Aggregation is refused.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  // Takes or drops a lock that keeps the server running like a living object.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

  void SetReferenceCountForTesting(LONG count) { references_.SetForTesting(count); }

 private:
  virtual ~ElevatorClassFactory() = default;

  base::SaturatingRefCount references_{1};
};

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_ELEVATOR_CLASS_FACTORY_H_
