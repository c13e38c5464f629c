// The export through which the modules of a process find one verifier.
// Linked only into modules that offer their verifier: the deliverables, and
// test modules that need a shared one.

#include "base/win/handle_verifier.h"

extern "C" __declspec(dllexport) base::HandleVerifier* GetHandleVerifier() {
  return base::HandleVerifier::Get();
}
