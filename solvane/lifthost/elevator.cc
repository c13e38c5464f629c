/*
 * Implements the Elevator COM object. QueryInterface hands out one of four interface tables of the
 * same object, and the reference count decides its lifetime. RunRecoveryVNXElevated checks its
 * pointers, then passes the request and the caller context to StartRecoveryVnx. Construction and
 * destruction move the server module's object count.
 */
#include "solvane/lifthost/elevator.h"

#include "solvane/lifthost/elevated_recovery_impl.h"

namespace lifthost {

Elevator::Elevator(CallerContext* caller) : caller_(caller) {
  base::ComServerModule::Get().IncrementObjectCount();
}

Elevator::~Elevator() { base::ComServerModule::Get().DecrementObjectCount(); }

HRESULT Elevator::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // IUnknown and IElevator both get the primary table, so each IUnknown query on this object
  // yields the same pointer.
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
  // A reference is taken only on success; a refused query leaves *object null.
  AddRef();
  return S_OK;
}

ULONG Elevator::AddRef() { return references_.Increment(); }

ULONG Elevator::Release() {
  const ULONG count = references_.Decrement();
  if (count == 0) delete this;
  return count;
}

HRESULT Elevator::RunRecoveryVNXElevated(LPWSTR vnx_path, LPWSTR browser_appid,
                                         LPWSTR browser_version, LPWSTR session_id,
                                         DWORD caller_proc_id, ULONG_PTR* proc_handle) {
  // COM never passes null strings; an in-process caller might.
  if (proc_handle == nullptr) return E_INVALIDARG;
  *proc_handle = 0;
  // Checked after *proc_handle is zeroed, so a refused call still leaves it at 0.
  if (!vnx_path || !browser_appid || !browser_version || !session_id) return E_INVALIDARG;
  return StartRecoveryVnx(*caller_, vnx_path, browser_appid, browser_version, session_id,
                          caller_proc_id, proc_handle);
}

}  // namespace lifthost
