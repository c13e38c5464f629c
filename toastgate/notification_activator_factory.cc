#include "toastgate/notification_activator_factory.h"

#include <new>

#include "base/win/scoped_winrt_initializer.h"
#include "toastgate/notification_activator.h"

namespace toastgate {
namespace {

// RoOriginateError; RoOriginateErrorW is a stub that aborts under Wine.
using RoOriginateErrorFunction = BOOL(WINAPI*)(HRESULT, void*);

// Reports `hr` to the Windows Runtime's error origination, when there is one.
void OriginateError(HRESULT hr) {
  const auto originate = reinterpret_cast<RoOriginateErrorFunction>(
      reinterpret_cast<void (*)()>(base::internal::GetCombaseFunction("RoOriginateError")));
  if (originate != nullptr) originate(hr, nullptr);
}

}  // namespace

HRESULT NotificationActivatorFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) {
    OriginateError(CLASS_E_NOAGGREGATION);
    return CLASS_E_NOAGGREGATION;
  }
  NotificationActivator* activator = new (std::nothrow) NotificationActivator();
  if (activator == nullptr) return E_OUTOFMEMORY;
  // The creation reference goes either way: a failed query destroys the
  // object again.
  const HRESULT hr = activator->QueryInterface(iid, object);
  activator->Release();
  return hr;
}

}  // namespace toastgate
