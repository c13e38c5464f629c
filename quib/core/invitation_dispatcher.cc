// Invitation handles.

#include "quib/core/invitation_dispatcher.h"

#include <algorithm>

#include "quib/core/core.h"

namespace quib {
namespace {

// The first entry whose name is not below `name`.
InvitationDispatcher::PortMap::iterator LowerBound(InvitationDispatcher::PortMap& ports,
                                                   std::string_view name) {
  // Compares only names, byte by byte, so the search relies on `attached_ports_` staying sorted.
  // For names "a", "ab", "b", a search for "aa" lands on "ab", so callers must still check that
  // the name matches exactly.
  return std::lower_bound(ports.begin(), ports.end(), name,
                          [](const std::pair<std::string, ports::PortRef>& entry,
                             std::string_view key) { return std::string_view(entry.first) < key; });
}

}  // namespace

InvitationDispatcher::InvitationDispatcher() = default;

InvitationDispatcher::~InvitationDispatcher() = default;

// Leaves `is_closed_` unset, so the invitation still accepts attaches after this.
InvitationDispatcher::PortMap InvitationDispatcher::TakeAttachedPorts() {
  base::AutoLock lock(lock_);
  return std::move(attached_ports_);
}

size_t InvitationDispatcher::attached_port_count() {
  base::AutoLock lock(lock_);
  return attached_ports_.size();
}

QuibResult InvitationDispatcher::TakeAttachedPortsAndClose(bool require_port, PortMap* ports) {
  base::AutoLock lock(lock_);
  // Refuses before touching any state, so the attached ports stay in place for a later call.
  if (is_closed_ || (require_port && attached_ports_.empty())) return QUIB_RESULT_INVALID_ARGUMENT;
  is_closed_ = true;
  *ports = std::move(attached_ports_);
  // A moved-from vector is only valid, not guaranteed empty; clearing it makes the count read
  // zero.
  attached_ports_.clear();
  return QUIB_RESULT_OK;
}

Dispatcher::Type InvitationDispatcher::GetType() const { return Type::kInvitation; }

QuibResult InvitationDispatcher::Close() {
  PortMap ports;
  {
    base::AutoLock lock(lock_);
    if (is_closed_) return QUIB_RESULT_INVALID_ARGUMENT;
    is_closed_ = true;
    // The ports are taken under the lock but closed after it is released, so `ClosePort` never
    // runs while `lock_` is held.
    ports = std::move(attached_ports_);
  }
  NodeController* node_controller = Core::Get()->GetNodeController();
  for (const auto& [name, port] : ports) node_controller->ClosePort(port);
  return QUIB_RESULT_OK;
}

QuibResult InvitationDispatcher::AttachMessagePipe(std::string_view name,
                                                   ports::PortRef remote_peer_port) {
  // This is the result left over when the name is already attached, since neither branch below
  // assigns it then.
  QuibResult result = QUIB_RESULT_ALREADY_EXISTS;
  {
    base::AutoLock lock(lock_);
    auto it = LowerBound(attached_ports_, name);
    if (is_closed_) {
      result = QUIB_RESULT_INVALID_ARGUMENT;
    } else if (it == attached_ports_.end() || it->first != name) {
      // Inserting at the lower bound keeps the names sorted and unique.
      attached_ports_.emplace(it, std::string(name), std::move(remote_peer_port));
      return QUIB_RESULT_OK;
    }
  }
  // Closed, the port tells the new pipe end that nothing will answer it.
  Core::Get()->GetNodeController()->ClosePort(remote_peer_port);
  return result;
}

QuibResult InvitationDispatcher::ExtractMessagePipe(std::string_view name, QuibHandle* handle) {
  ports::PortRef port;
  {
    base::AutoLock lock(lock_);
    if (is_closed_) return QUIB_RESULT_INVALID_ARGUMENT;
    auto it = LowerBound(attached_ports_, name);
    if (it == attached_ports_.end() || it->first != name) return QUIB_RESULT_NOT_FOUND;
    // The entry is taken and erased under the lock, so when two threads extract the same name, the
    // second gets NOT_FOUND.
    port = std::move(it->second);
    attached_ports_.erase(it);
  }
  *handle = Core::Get()->CreatePartialMessagePipe(port);
  // The entry is already gone, so retrying after a failure gives NOT_FOUND.
  return *handle == QUIB_HANDLE_INVALID ? QUIB_RESULT_RESOURCE_EXHAUSTED : QUIB_RESULT_OK;
}

}  // namespace quib
