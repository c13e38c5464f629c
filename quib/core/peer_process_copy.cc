/*
 * Of duplicates the held peer process, returning not-held when none is held and kCopyFailed when
 * duplication fails.
 */
#include "quib/core/peer_process_copy.h"

#include <utility>

namespace quib {

// static
PeerProcessCopy PeerProcessCopy::Of(const base::OwnedProcess& held) {
  PeerProcessCopy copy;
  if (!held.IsValid()) return copy;
  copy.process_ = held.Duplicate();
  copy.state_ = copy.process_.IsValid() ? State::kCopied : State::kCopyFailed;
  return copy;
}

}  // namespace quib
