/* Forced into the generated proxy/stub code of the test-only proxy DLL:
   GCC has no structured exception handling, so the guarded blocks become
   plain blocks, and rpcrt4's IUnknown proxies, which mingw-w64 does not
   declare, are declared here. */

#ifndef SOLVANE_LIFTHOST_PROXY_STUB_COMPAT_H_
#define SOLVANE_LIFTHOST_PROXY_STUB_COMPAT_H_

#include <objbase.h>
#include <rpcproxy.h>

// clang-format off
#define __try if (1)
#define __except(filter) else if (0)
#define __finally if (1)
#undef GetExceptionCode
#define GetExceptionCode() 0
// clang-format on

#ifdef __cplusplus
extern "C" {
#endif
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid,
                                                        void** ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);
#ifdef __cplusplus
}
#endif

#endif
