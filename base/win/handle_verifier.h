// The process's one registry of open handles, through which every owned
// handle is closed.
//
// All modules of a process that are built on this library share one
// verifier: each looks up the export `GetHandleVerifier` of the process's
// main executable on first use. When this module is the main executable and
// exports it, the module creates an enabled verifier; when the main
// executable is another module that exports it, this module adopts that
// module's verifier; when the main executable exports none, each module
// keeps a disabled verifier of its own.
//
// Modules talk to a verifier made by another module, perhaps built by
// another compiler, only through its virtual functions: their order is an
// interface between modules. Never reorder them, add overloads or a virtual
// destructor, or add virtual functions anywhere but at the end.
//
// An enabled verifier keeps a map of the handles that modules track, and a
// handle tracked twice, untracked by another owner or without being
// tracked, or closed behind the verifier's back while tracked, ends the
// process with the evidence on the crashing thread's stack.

#ifndef BASE_WIN_HANDLE_VERIFIER_H_
#define BASE_WIN_HANDLE_VERIFIER_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/debug/stack_trace.h"
#include "base/threading/thread_local_slot.h"

namespace base {

class Lock;

// Why a verifier stopped the process.
enum class HandleVerifierFault : int32_t {
  kAlreadyTracked = 0,
  kNotTracked = 1,
  kWrongOwner = 2,
};

class HandleVerifier {
 public:
  // Process-wide verifiers come from Get(); hosts and tests may make others.
  explicit HandleVerifier(bool enabled);
  HandleVerifier(const HandleVerifier&) = delete;
  HandleVerifier& operator=(const HandleVerifier&) = delete;
  // Not virtual: see the file comment. The process's verifier is never
  // destroyed.
  ~HandleVerifier();

  // This module's active verifier, chosen on first use.
  static HandleVerifier* Get();

  // Closes `handle`; traps when CloseHandle fails. Always returns true.
  virtual bool CloseHandle(HANDLE handle);
  // Records that `owner` holds `handle`. The program counters are kept as
  // given. Does nothing when disabled.
  virtual void StartTracking(HANDLE handle, const void* owner, const void* pc1, const void* pc2);
  // Forgets the record of `handle`, which `owner` must hold. Does nothing
  // when disabled.
  virtual void StopTracking(HANDLE handle, const void* owner, const void* pc1, const void* pc2);
  virtual void Disable();
  // Called by a closing hook elsewhere in the process: a tracked handle
  // closed outside CloseHandle() ends the process with `code`.
  virtual void OnHandleBeingClosed(HANDLE handle, HandleVerifierFault code);
  // The module that created this verifier.
  virtual HMODULE GetModule();

 private:
  struct HandleRecord {
    const void* owner;
    const void* pc1;
    const void* pc2;
    std::unique_ptr<StackTrace> creation_stack;
    uint32_t thread_id;
  };

  [[noreturn]] void ReportHandleVerifierFault(const HandleRecord& record,
                                              HandleVerifierFault code) const;
  [[noreturn]] void ReportUntrackedHandle() const;

  bool enabled() const { return enabled_.load(std::memory_order_relaxed) != 0; }

  const StackTrace creation_stack_;
  std::atomic<int32_t> enabled_;
  // Non-null on a thread while it is inside CloseHandle().
  ThreadLocalSlot closing_;
  Lock* const lock_;
  std::unordered_map<HANDLE, HandleRecord> handles_;
};

}  // namespace base

// Exported by modules that offer their verifier to the modules they load
// (link the `base_handle_verifier_export` objects): this module's active
// verifier.
extern "C" base::HandleVerifier* GetHandleVerifier();

#endif  // BASE_WIN_HANDLE_VERIFIER_H_
