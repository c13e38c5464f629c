#include "solvane/lifthost/elevator_class_factory.h"

#include <new>

#include "solvane/lifthost/elevator.h"

namespace lifthost {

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

}  // namespace lifthost
