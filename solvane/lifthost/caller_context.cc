#include "solvane/lifthost/caller_context.h"

#include <objbase.h>
#include <rpc.h>

namespace lifthost {
namespace {

// RPC_S_NO_CALL_ACTIVE: the method was called directly, not through RPC.
constexpr RPC_STATUS kNoCallActive = 1725;

using OpenClientProcessFunction = RPC_STATUS(RPC_ENTRY*)(RPC_BINDING_HANDLE binding,
                                                         ULONG desired_access, void** process);

// Not every rpcrt4 exports it (Wine's does not), and mingw-w64 does not
// declare it: looked up once, null when missing.
OpenClientProcessFunction GetOpenClientProcess() {
  static const OpenClientProcessFunction function = [] {
    const HMODULE rpcrt4 = ::GetModuleHandleW(L"rpcrt4.dll");
    if (rpcrt4 == nullptr) return static_cast<OpenClientProcessFunction>(nullptr);
    return reinterpret_cast<OpenClientProcessFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(rpcrt4, "I_RpcOpenClientProcess")));
  }();
  return function;
}

class ComCaller : public CallerContext {
 public:
  HRESULT Impersonate() override { return ::CoImpersonateClient(); }
  void Revert() override { ::CoRevertToSelf(); }
  base::OwnedProcess OpenCallerProcess() override {
    const OpenClientProcessFunction open = GetOpenClientProcess();
    if (open == nullptr) return base::OwnedProcess();
    void* process = nullptr;
    const RPC_STATUS status = open(nullptr, PROCESS_QUERY_LIMITED_INFORMATION, &process);
    if (status == RPC_S_OK) return base::OwnedProcess(static_cast<HANDLE>(process));
    if (status == kNoCallActive) return base::OwnedProcess::Current();
    return base::OwnedProcess();
  }
};

}  // namespace

CallerContext& ComCallerContext() {
  static ComCaller caller;
  return caller;
}

}  // namespace lifthost
