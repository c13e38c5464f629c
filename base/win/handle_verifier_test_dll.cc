// A library built on this library, for tests of verifier sharing between
// real modules. Like quibcore, it exports GetHandleVerifier too.

#include <windows.h>

#include "base/win/handle_verifier.h"

extern "C" __declspec(dllexport) base::HandleVerifier* HandleVerifierTestDllVerifier() {
  return base::HandleVerifier::Get();
}

extern "C" __declspec(dllexport) void HandleVerifierTestDllStartTracking(HANDLE handle,
                                                                         const void* owner) {
  base::HandleVerifier::Get()->StartTracking(handle, owner, nullptr, nullptr);
}
