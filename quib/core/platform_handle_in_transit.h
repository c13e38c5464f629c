// A handle attached to an outgoing message, on its way into another process.

#ifndef QUIB_CORE_PLATFORM_HANDLE_IN_TRANSIT_H_
#define QUIB_CORE_PLATFORM_HANDLE_IN_TRANSIT_H_

#include <windows.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/win/owned_process.h"
#include "quib/public/cpp/platform/platform_handle.h"

namespace quib {

// Goes local (a handle of this process) -> transferred (duplicated into the
// receiver: `remote_handle` and `owning_process` set) -> completed (the
// receiver owns the value). Destroyed while transferred, it closes the copy
// inside the receiver, so a message dropped before it reached the pipe
// leaks nothing over there.
class PlatformHandleInTransit {
 public:
  // `remote_handle` while there is none.
  static constexpr uint64_t kNoRemoteHandle = ~uint64_t{0};

  PlatformHandleInTransit() = default;
  explicit PlatformHandleInTransit(PlatformHandle handle);
  PlatformHandleInTransit(PlatformHandleInTransit&& other) noexcept;
  PlatformHandleInTransit& operator=(PlatformHandleInTransit&& other) noexcept;
  PlatformHandleInTransit(const PlatformHandleInTransit&) = delete;
  PlatformHandleInTransit& operator=(const PlatformHandleInTransit&) = delete;
  ~PlatformHandleInTransit();

  const PlatformHandle& handle() const { return handle_; }
  uint64_t remote_handle() const { return remote_handle_; }
  bool owning_process_is_valid() const { return owning_process_.IsValid(); }

  PlatformHandle TakeHandle() { return std::move(handle_); }

  // Moves the local handle into `target_process` (the local handle is gone
  // either way). False when the duplication failed; the target process
  // handle is then closed.
  bool TransferToProcess(base::OwnedProcess target_process);
  // Moves every valid local handle of `handles` into `target_process`, each
  // with a copy of it of its own. False unless all of them arrived: one for
  // which no copy can be made (PeerProcessCopy) stays local.
  static bool TransferAllToProcess(std::vector<PlatformHandleInTransit>& handles,
                                   const base::OwnedProcess& target_process);

  // The message carrying the handle reached the pipe: the receiver owns the
  // value from now on, so nothing is closed here any more.
  void CompleteTransit();

  // Whose doing it is that a handle a peer's frame named could not be
  // taken into this process.
  enum class TakeFault {
    // The value names no handle open in the peer's process: the peer's own
    // frame is wrong, as with a pseudo value.
    kPeer,
    // Anything else is no fault of the frame's: this process's own
    // resources or rights (its handle table full, a process handle without
    // the duplication right), an object that cannot be duplicated, or a
    // process going away.
    kNotPeer,
  };
  // The one rule that tells the two apart, from the Windows error of the
  // failed duplication.
  static TakeFault FaultOfFailedTake(DWORD error);

  // Duplicates `value` out of `source_process` into this process, closing
  // it there; empty when that fails, and then `*fault`, when given, says
  // whose doing that was.
  static PlatformHandle TakeIncomingRemoteHandle(uint32_t value, HANDLE source_process,
                                                 TakeFault* fault = nullptr);

  // Takes `value`, a handle of this process that a peer handed over in a
  // frame, as a new handle of this process, closing the value. Empty when
  // that fails (adopting a value that names nothing as it is would make its
  // close fail, which ends the process), and then `*fault`, when given,
  // says whose doing that was.
  static PlatformHandle AdoptIncomingHandle(uint32_t value, TakeFault* fault = nullptr);

  // For tests, for the whole process until called with 0: every
  // TakeIncomingRemoteHandle() and AdoptIncomingHandle() fails with `error`
  // as though Windows had refused the duplication, and the value is closed
  // as a refused duplication closes it.
  static void FailTakesForTesting(DWORD error);

  // The values 0xFFFFFFF4 to 0xFFFFFFFF: the current process's and thread's
  // pseudo handles and -1, never a real handle a peer could send.
  static bool IsPseudoHandle(uint32_t value);

  // Duplicates `handle` from `source_process` into `target_process`, always
  // closing it in the source. Returns the new value, or
  // INVALID_HANDLE_VALUE, and then `*fault`, when given, says whose doing
  // the failure was. A duplication that fails because either process is
  // going away or gone is silent; any other failure (a peer naming no
  // handle of its own, say) is logged at ERROR: a peer must not be able to
  // stop this process with a bad value.
  static HANDLE DuplicateHandleBetweenProcesses(HANDLE handle, HANDLE source_process,
                                                HANDLE target_process, TakeFault* fault = nullptr);

 private:
  // Closes `remote_handle_` inside `owning_process_`, if any, and forgets both.
  void CloseRemoteHandle();

  // `handle`, just taken into this process, as a PlatformHandle; empty,
  // with `handle` closed, while FailTakesForTesting() makes takes fail.
  static PlatformHandle Taken(HANDLE handle, TakeFault* fault);

  uint64_t remote_handle_ = kNoRemoteHandle;
  PlatformHandle handle_;
  base::OwnedProcess owning_process_;
};

}  // namespace quib

#endif  // QUIB_CORE_PLATFORM_HANDLE_IN_TRANSIT_H_
