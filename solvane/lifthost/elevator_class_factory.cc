#include "solvane/lifthost/elevator_class_factory.h"

#include <new>

#include "solvane/lifthost/elevator.h"

namespace lifthost {

HRESULT ElevatorClassFactory::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) {
    return E_NOINTERFACE;
  }
  *object = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG ElevatorClassFactory::AddRef() { return references_.Increment(); }

ULONG ElevatorClassFactory::Release() {
  const ULONG count = references_.Decrement();
  if (count == 0) delete this;
  return count;
}

HRESULT ElevatorClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  Elevator* elevator = new (std::nothrow) Elevator();
  if (elevator == nullptr) return E_OUTOFMEMORY;
  // The creation reference goes either way: a failed query destroys the
  // object again.
  const HRESULT hr = elevator->QueryInterface(iid, object);
  elevator->Release();
  return hr;
}

HRESULT ElevatorClassFactory::LockServer(BOOL lock) {
  base::ComServerModule& module = base::ComServerModule::Get();
  if (lock) {
    module.IncrementObjectCount();
  } else {
    module.DecrementObjectCount();
  }
  return S_OK;
}

}  // namespace lifthost
