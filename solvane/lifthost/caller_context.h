// The client of the current COM call, as the Elevator's data methods need
// it: impersonating it, ending the impersonation, and opening its process.

#ifndef SOLVANE_LIFTHOST_CALLER_CONTEXT_H_
#define SOLVANE_LIFTHOST_CALLER_CONTEXT_H_

#include <windows.h>

#include "base/win/owned_process.h"

namespace lifthost {

class CallerContext {
 public:
  virtual ~CallerContext() = default;

  // Impersonates the caller on the calling thread.
  virtual HRESULT Impersonate() = 0;
  // Ends the impersonation.
  virtual void Revert() = 0;
  // The caller's process with PROCESS_QUERY_LIMITED_INFORMATION access;
  // invalid when it cannot be opened.
  virtual base::OwnedProcess OpenCallerProcess() = 0;
};

// The caller of the COM call the thread is serving: CoImpersonateClient,
// CoRevertToSelf and rpcrt4's I_RpcOpenClientProcess. A thread that serves
// no RPC call is its own caller.
CallerContext& ComCallerContext();

// Impersonates the caller for a scope, and ends it when the scope ends.
class ScopedCallerImpersonation {
 public:
  explicit ScopedCallerImpersonation(CallerContext& context)
      : context_(context), hr_(context.Impersonate()) {}
  ScopedCallerImpersonation(const ScopedCallerImpersonation&) = delete;
  ScopedCallerImpersonation& operator=(const ScopedCallerImpersonation&) = delete;
  ~ScopedCallerImpersonation() { End(); }

  HRESULT hr() const { return hr_; }
  // Ends the impersonation early; the scope then does nothing more.
  void End() {
    if (SUCCEEDED(hr_)) context_.Revert();
    hr_ = E_ABORT;
  }

 private:
  CallerContext& context_;
  HRESULT hr_;
};

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_CALLER_CONTEXT_H_
