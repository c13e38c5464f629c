// A copy of a peer's process handle, made for one use, and the one rule
// that tells a peer whose process is not held from one whose process is
// held but could not be copied.
//
// Only a holder that never had the peer's process reads the peer's handle
// values as this process's (the peer placed them here itself). A copy that
// fails (this process's handle table full, a quota) is a failure of our own
// resources: what needed the process is lost alone, never done as though no
// process were held, and never the peer's fault.

#ifndef QUIB_CORE_PEER_PROCESS_COPY_H_
#define QUIB_CORE_PEER_PROCESS_COPY_H_

#include <utility>

#include "base/win/owned_process.h"

namespace quib {

class PeerProcessCopy {
 public:
  enum class State {
    // No process of the peer's is held.
    kNotHeld,
    kCopied,
    // The peer's process is held, but this process could not copy it.
    kCopyFailed,
  };

  // A copy of `held`, the holder's handle of the peer's process (empty
  // when it holds none).
  static PeerProcessCopy Of(const base::OwnedProcess& held);

  // Not held.
  PeerProcessCopy() = default;
  PeerProcessCopy(PeerProcessCopy&&) noexcept = default;
  PeerProcessCopy& operator=(PeerProcessCopy&&) noexcept = default;
  PeerProcessCopy(const PeerProcessCopy&) = delete;
  PeerProcessCopy& operator=(const PeerProcessCopy&) = delete;
  ~PeerProcessCopy() = default;

  State state() const { return state_; }
  bool not_held() const { return state_ == State::kNotHeld; }
  bool copied() const { return state_ == State::kCopied; }
  bool copy_failed() const { return state_ == State::kCopyFailed; }

  // The copy; empty unless copied().
  const base::OwnedProcess& process() const { return process_; }
  base::OwnedProcess Take() { return std::move(process_); }

 private:
  State state_ = State::kNotHeld;
  base::OwnedProcess process_;
};

}  // namespace quib

#endif  // QUIB_CORE_PEER_PROCESS_COPY_H_
