// The process-wide COM security of lifthost: only the local system,
// administrators and interactive users may launch and call it.

#ifndef SOLVANE_LIFTHOST_COM_SECURITY_H_
#define SOLVANE_LIFTHOST_COM_SECURITY_H_

#include <objbase.h>
#include <windows.h>

namespace lifthost {

// Calls CoInitializeSecurity with lifthost's descriptor, packet privacy and
// identify-level impersonation; returns its result.
HRESULT InitializeComSecurity();

namespace internal {

using CoInitializeSecurityFunction = HRESULT(WINAPI*)(
    PSECURITY_DESCRIPTOR descriptor, LONG authentication_service_count,
    SOLE_AUTHENTICATION_SERVICE* services, void* reserved1, DWORD authentication_level,
    DWORD impersonation_level, void* authentication_list, DWORD capabilities, void* reserved3);

// `InitializeComSecurity` with `initialize` in place of CoInitializeSecurity.
HRESULT InitializeComSecurityWith(CoInitializeSecurityFunction initialize);

}  // namespace internal
}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_COM_SECURITY_H_
