// Taking over the reference a newly made COM object is born with.
//
// mingw-w64's ComPtr::Attach adds a reference of its own, so `Attach(new T)`
// leaves every such object one reference short of ever being freed; objects
// made here are handed to their first ComPtr through AdoptComPtr instead.

#ifndef BASE_WIN_ADOPT_COM_PTR_H_
#define BASE_WIN_ADOPT_COM_PTR_H_

#include <wrl/client.h>

namespace base {

// Returns a ComPtr holding the one reference `object` (which may be null)
// already carries, without adding another.
template <typename T>
Microsoft::WRL::ComPtr<T> AdoptComPtr(T* object) {
  Microsoft::WRL::ComPtr<T> owner;
  *owner.GetAddressOf() = object;
  return owner;
}

}  // namespace base

#endif  // BASE_WIN_ADOPT_COM_PTR_H_
