#include "solvane/lifthost/elevator.h"

namespace lifthost {

Elevator::Elevator(CallerContext* caller) : caller_(caller) {
  base::ComServerModule::Get().IncrementObjectCount();
}

Elevator::~Elevator() { base::ComServerModule::Get().DecrementObjectCount(); }

HRESULT Elevator::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IElevator)) {
    *object = primary();
  } else if (IsEqualIID(iid, IID_IElevatorOrvane)) {
    *object = static_cast<IElevatorOrvane*>(this);
  } else if (IsEqualIID(iid, IID_IElevatorOrvaneBeta)) {
    *object = static_cast<IElevatorOrvaneBeta*>(this);
  } else if (IsEqualIID(iid, IID_IElevatorOrvaneDev)) {
    *object = static_cast<IElevatorOrvaneDev*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG Elevator::AddRef() { return references_.Increment(); }

ULONG Elevator::Release() {
  const ULONG count = references_.Decrement();
  if (count == 0) delete this;
  return count;
}

HRESULT Elevator::RunRecoveryVNXElevated(LPWSTR, LPWSTR, LPWSTR, LPWSTR, DWORD, ULONG_PTR*) {
  return E_NOTIMPL;
}

}  // namespace lifthost
