// An invitation handle: the named pipe ends an inviter attaches before it
// sends the invitation, or the handle an invitee extracts pipes from.
//
// It has no signals and cannot travel: an invitation is used where it was
// made, then sent or closed.

#ifndef QUIB_CORE_INVITATION_DISPATCHER_H_
#define QUIB_CORE_INVITATION_DISPATCHER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/synchronization/lock.h"
#include "quib/core/dispatcher.h"
#include "quib/core/ports/port.h"

namespace quib {

class InvitationDispatcher : public Dispatcher {
 public:
  // Attached ports by name, in byte-wise name order (a name that is a
  // prefix of another comes first).
  using PortMap = std::vector<std::pair<std::string, ports::PortRef>>;

  InvitationDispatcher();

  InvitationDispatcher(const InvitationDispatcher&) = delete;
  InvitationDispatcher& operator=(const InvitationDispatcher&) = delete;

  // Moves every attached port out; the invitation is left empty.
  PortMap TakeAttachedPorts();
  size_t attached_port_count();
  // For a send: moves every attached port into `*ports` and closes the
  // invitation, deciding on what was taken. Refused (3), changing nothing,
  // when it is closed already or when `require_port` and nothing is
  // attached (another thread may have just extracted the last pipe).
  QuibResult TakeAttachedPortsAndClose(bool require_port, PortMap* ports);

  // Dispatcher. Attaching to or extracting from a closed invitation is
  // refused (3): its ports went with the send or were closed, and a port
  // added now would never be.
  Type GetType() const override;
  QuibResult Close() override;
  QuibResult AttachMessagePipe(std::string_view name, ports::PortRef remote_peer_port) override;
  QuibResult ExtractMessagePipe(std::string_view name, QuibHandle* handle) override;

 private:
  ~InvitationDispatcher() override;

  base::Lock lock_;
  bool is_closed_ = false;
  // Sorted by name; at most one port a name.
  PortMap attached_ports_;
};

}  // namespace quib

#endif  // QUIB_CORE_INVITATION_DISPATCHER_H_
