#include "base/win/com_apartment_scope.h"

#include <objbase.h>

namespace base {

// Empty: no caller asks for a balancer, so none is ever made.
class ComInitBalancer {};

ComApartmentScope::ComApartmentScope(Kind kind) {
  const DWORD model = kind == Kind::kSingleThreaded
                          ? COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE
                          : COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE;
  hr_ = ::CoInitializeEx(nullptr, model);
}

ComApartmentScope::~ComApartmentScope() {
  if (SUCCEEDED(hr_)) ::CoUninitialize();
}

}  // namespace base
