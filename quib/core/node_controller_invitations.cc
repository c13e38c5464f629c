// How a node controller joins other processes: the invitation handshake,
// broker clients and isolated connections. Every handshake message arrives
// on the I/O thread; one that does not fit the node's state drops its
// sender.

#include <windows.h>

#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging/logging.h"
#include "base/random/random.h"
#include "quib/core/broker.h"
#include "quib/core/broker_host.h"
#include "quib/core/node_controller.h"
#include "quib/core/request_context.h"
#include "quib/public/cpp/platform/named_platform_channel.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

constexpr char kSendChannelFailed[] = "Failed to send the node channel to the invitee";
constexpr char kNameInUseClaimed[] = "Refusing an isolated connection claiming a name in use.";
constexpr char kInviteeProcessNotCopied[] =
    "Abandoning an invitation: the invitee's process cannot be copied.";

ports::NodeName RandomName() {
  ports::NodeName name;
  base::FillRandomBytes(&name, sizeof(name));
  return name;
}

}  // namespace

void NodeController::SendBrokerClientInvitation(
    base::OwnedProcess target_process, ConnectionParams connection_params,
    std::vector<std::pair<std::string, ports::PortRef>> attached_ports,
    NodeChannel::ProcessErrorCallback process_error_callback) {
  const ports::NodeName temporary_name = RandomName();
  {
    base::AutoLock lock(reserved_ports_lock_);
    std::map<std::string, ports::PortRef>& reserved = reserved_ports_[temporary_name];
    for (auto& [name, port] : attached_ports) reserved.emplace(std::move(name), std::move(port));
  }
  io_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(&NodeController::SendBrokerClientInvitationOnIOThread, this,
                                std::move(target_process), std::move(connection_params),
                                temporary_name, std::move(process_error_callback)));
}

void NodeController::SendBrokerClientInvitationOnIOThread(
    base::OwnedProcess target_process, ConnectionParams connection_params,
    const ports::NodeName& temporary_name,
    NodeChannel::ProcessErrorCallback process_error_callback) {
  // Nothing can be duplicated into a process this node does not hold, so
  // what such an invitee sends must not carry handle values either: they
  // would be taken as this process's own.
  const ChannelHandlePolicy handle_policy = target_process.IsValid()
                                                ? ChannelHandlePolicy::kAcceptHandles
                                                : ChannelHandlePolicy::kRejectHandles;
  const bool is_async = connection_params.is_async();
  const bool is_untrusted_process = connection_params.is_untrusted_process();
  ConnectionParams node_connection;
  BrokerHost* broker_host = nullptr;
  if (is_async) {
    node_connection = std::move(connection_params);
  } else {
    // The given pipe becomes the invitee's broker pipe; the node channel
    // gets a pipe of its own.
    PeerProcessCopy host_process = PeerProcessCopy::Of(target_process);
    if (host_process.copy_failed()) {
      // This process's own resources ran short: the invitation alone fails,
      // and the invitee's wait ends as its pipe closes here.
      LOG(ERROR) << kInviteeProcessNotCopied;
      AbandonInvitation(temporary_name, process_error_callback);
      return;
    }
    broker_host =
        new BrokerHost(host_process.Take(), std::move(connection_params), process_error_callback);
    if (target_process.IsValid()) {
      PlatformChannel node_channel;
      node_connection = ConnectionParams(node_channel.TakeLocalEndpoint());
      if (!broker_host->SendChannel(node_channel.TakeRemoteEndpoint().TakePlatformHandle())) {
        // The invitee waits for this message in its accepting call; closing
        // the pipe ends that wait.
        broker_host->ShutDown();
        AbandonInvitation(temporary_name, process_error_callback);
        return;
      }
    } else {
      NamedPlatformChannelOptions options;
      options.enforce_uniqueness = true;
      NamedPlatformChannel named_channel(options);
      node_connection = ConnectionParams(named_channel.TakeServerEndpoint());
      broker_host->SendNamedChannel(named_channel.GetServerName());
    }
  }

  node_connection.set_is_untrusted_process(is_untrusted_process);
  base::RefPtr<NodeChannel> channel = NodeChannel::Create(
      this, std::move(node_connection), handle_policy, io_task_runner_, process_error_callback);
  if (target_process.IsValid() && !channel->SetRemoteProcessHandle(std::move(target_process))) {
    // As above; the invitee sees its pipes close.
    LOG(ERROR) << kInviteeProcessNotCopied;
    channel->ShutDown();
    if (broker_host != nullptr) broker_host->ShutDown();
    AbandonInvitation(temporary_name, process_error_callback);
    return;
  }
  // The asynchronous invitee sends the pipe of its broker host first.
  if (is_async) channel->ExpectBrokerHost();
  pending_invitations_[temporary_name] = channel;
  channel->SetRemoteNodeName(temporary_name);
  channel->Start();
  channel->AcceptInvitee(name_, temporary_name);
}

void NodeController::AbandonInvitation(
    const ports::NodeName& temporary_name,
    const NodeChannel::ProcessErrorCallback& process_error_callback) {
  std::map<std::string, ports::PortRef> reserved;
  {
    base::AutoLock lock(reserved_ports_lock_);
    auto it = reserved_ports_.find(temporary_name);
    if (it != reserved_ports_.end()) {
      reserved = std::move(it->second);
      reserved_ports_.erase(it);
    }
  }
  for (const auto& [name, port] : reserved) node_->ClosePort(port);
  if (process_error_callback) process_error_callback.Run(kSendChannelFailed);
}

void NodeController::AcceptBrokerClientInvitation(ConnectionParams connection_params) {
  PlatformHandle broker_host_handle;
  if (!connection_params.is_async()) {
    const bool leak_endpoint = connection_params.leak_endpoint();
    PlatformHandle broker_pipe = connection_params.endpoint().is_valid()
                                     ? connection_params.TakeEndpoint().TakePlatformHandle()
                                     : connection_params.TakeServerEndpoint().TakePlatformHandle();
    broker_ = std::make_unique<Broker>(std::move(broker_pipe), /*wait_for_channel_handle=*/true);
    invited_without_process_.store(broker_->inviter_lacks_process(), std::memory_order_relaxed);
    PlatformChannelEndpoint inviter_endpoint = broker_->GetInviterEndpoint();
    if (!inviter_endpoint.is_valid()) {
      // The inviter went away before it answered.
      CancelPendingPortMerges();
      return;
    }
    connection_params = ConnectionParams(std::move(inviter_endpoint));
    connection_params.set_leak_endpoint(leak_endpoint);
  } else {
    PlatformChannel broker_channel;
    broker_ = std::make_unique<Broker>(broker_channel.TakeLocalEndpoint().TakePlatformHandle(),
                                       /*wait_for_channel_handle=*/false);
    invited_without_process_.store(false, std::memory_order_relaxed);
    broker_host_handle = broker_channel.TakeRemoteEndpoint().TakePlatformHandle();
  }
  bool was_invited;
  std::vector<std::pair<std::string, ports::PortRef>> earlier_merges;
  {
    base::AutoLock lock(pending_port_merges_lock_);
    reject_pending_merges_ = false;
    // The earlier inviter is forgotten before this returns: pipes extracted
    // from the new invitation must wait for the new inviter, not go to the
    // old one, and those that waited for the old one close.
    base::AutoLock inviter_lock(inviter_lock_);
    was_invited = accepted_invitation_;
    accepted_invitation_ = true;
    inviter_name_ = ports::kInvalidNodeName;
    if (was_invited) std::swap(earlier_merges, pending_port_merges_);
  }
  {
    base::AutoLock lock(broker_lock_);
    awaiting_broker_ = true;
  }
  for (const auto& [merge_name, port] : earlier_merges) node_->ClosePort(port);
  io_task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(&NodeController::AcceptBrokerClientInvitationOnIOThread, this,
                     std::move(connection_params), std::move(broker_host_handle), was_invited));
}

void NodeController::AcceptBrokerClientInvitationOnIOThread(ConnectionParams connection_params,
                                                            PlatformHandle broker_host_handle,
                                                            bool was_invited) {
  // A node joins one inviter at a time: what it knew through the earlier
  // one goes.
  if (was_invited) {
    RequestContext request_context(RequestContext::Source::kSystem);
    DropEarlierPeers();
  }

  const bool leak_endpoint = connection_params.leak_endpoint();
  base::RefPtr<NodeChannel> channel;
  {
    base::AutoLock lock(inviter_lock_);
    bootstrap_inviter_channel_ =
        NodeChannel::Create(this, std::move(connection_params), ChannelHandlePolicy::kAcceptHandles,
                            io_task_runner_, NodeChannel::ProcessErrorCallback());
    if (leak_endpoint) bootstrap_inviter_channel_->LeakHandleOnShutdown();
    channel = bootstrap_inviter_channel_;
  }
  channel->Start();
  if (broker_host_handle.is_valid()) channel->BindBrokerHost(std::move(broker_host_handle));
}

void NodeController::OnAcceptInvitee(const ports::NodeName& from_node,
                                     const ports::NodeName& inviter_name,
                                     const ports::NodeName& token) {
  base::RefPtr<NodeChannel> inviter_channel;
  {
    base::AutoLock lock(inviter_lock_);
    if (bootstrap_inviter_channel_ != nullptr && inviter_name_ == ports::kInvalidNodeName) {
      inviter_name_ = inviter_name;
      inviter_channel = bootstrap_inviter_channel_;
    }
  }
  if (inviter_channel == nullptr) {
    DropPeer(from_node, nullptr);
    return;
  }
  inviter_channel->SetRemoteNodeName(inviter_name);
  inviter_channel->AcceptInvitation(token, name_);
}

void NodeController::OnAcceptInvitation(const ports::NodeName& from_node,
                                        const ports::NodeName& token,
                                        const ports::NodeName& invitee_name) {
  auto it = pending_invitations_.find(from_node);
  if (it == pending_invitations_.end() || token != from_node ||
      invitees_awaiting_broker_.count(from_node) != 0) {
    DropPeer(from_node, nullptr);
    return;
  }
  // An invitee names itself. A name this node already uses for something
  // would let it pose as that node, or take what waits for it.
  if (IsNameInUse(invitee_name, from_node)) {
    LOG(ERROR) << "Refusing an invitee that claims a name in use.";
    DropPeer(from_node, nullptr);
    return;
  }
  base::RefPtr<NodeChannel> channel = it->second;
  // A client's invitee joins only once the broker adds it, which needs a
  // broker, now or to come, and the invitee's process: without them it
  // would wait for ever. Only a node that is its own broker takes any.
  const base::RefPtr<NodeChannel> broker = GetBrokerChannel();
  bool awaiting_broker;
  bool had_broker;
  {
    base::AutoLock lock(broker_lock_);
    awaiting_broker = awaiting_broker_;
    had_broker = broker_name_.IsValid();
  }
  const bool can_be_added = broker != nullptr || awaiting_broker;
  const bool is_own_broker = !can_be_added && !had_broker && !HasInviter();
  if (!is_own_broker && !can_be_added) {
    LOG(ERROR) << "Refusing an invitee: no broker can add it.";
    ShutAndDropPeer(from_node, channel);
    return;
  }
  if (!is_own_broker && !channel->HasRemoteProcessHandle()) {
    LOG(ERROR) << "Refusing an invitee without its process: no broker can add it.";
    ShutAndDropPeer(from_node, channel);
    return;
  }
  channel->StopExpectingBrokerHost();
  if (is_own_broker) {
    // This node is the broker: its word is given.
    AdmitInvitee(from_node, invitee_name, name_, PlatformHandle(), channel->LocalCapabilities());
    return;
  }
  // The claimed name is only a claim until the broker takes it: another
  // node may have it, and this node's ports must not hear of it before.
  invitees_awaiting_broker_[from_node] = invitee_name;
  // Announced now when the broker is known; else once it is, or refused
  // should it not come.
  if (broker != nullptr) AnnounceBrokerClient(*broker, from_node, channel);
}

bool NodeController::AdmitInvitee(const ports::NodeName& token,
                                  const ports::NodeName& invitee_name,
                                  const ports::NodeName& broker_name, PlatformHandle broker_channel,
                                  uint64_t broker_capabilities) {
  const auto it = pending_invitations_.find(token);
  if (it == pending_invitations_.end()) return false;
  invitees_awaiting_broker_.erase(token);
  // The name may have come into use while the broker was asked.
  if (IsNameInUse(invitee_name, token)) {
    LOG(ERROR) << "Dropping an invitee whose name came into use.";
    DropPeer(token, nullptr);
    return false;
  }
  base::RefPtr<NodeChannel> channel = std::move(it->second);
  pending_invitations_.erase(it);
  {
    base::AutoLock lock(reserved_ports_lock_);
    auto reserved = reserved_ports_.find(token);
    if (reserved != reserved_ports_.end()) {
      std::map<std::string, ports::PortRef> ports = std::move(reserved->second);
      reserved_ports_.erase(reserved);
      reserved_ports_[invitee_name] = std::move(ports);
    }
  }
  if (!AddPeer(invitee_name, channel, /*start_channel=*/false, /*allow_name_reuse=*/false)) {
    // Only the ports just moved go: the name may be another node's.
    AbandonInvitation(invitee_name, NodeChannel::ProcessErrorCallback());
    return false;
  }
  channel->AcceptBrokerClient(broker_name, std::move(broker_channel), broker_capabilities);
  return true;
}

ports::NodeName NodeController::AwaitingInviteeToken(const ports::NodeName& invitee_name) const {
  for (const auto& [token, name] : invitees_awaiting_broker_) {
    if (name == invitee_name) return token;
  }
  return ports::kInvalidNodeName;
}

bool NodeController::HasInviter() {
  ports::NodeName inviter_name;
  {
    base::AutoLock lock(inviter_lock_);
    if (bootstrap_inviter_channel_ != nullptr) return true;
    inviter_name = inviter_name_;
  }
  return inviter_name != ports::kInvalidNodeName && GetPeerChannel(inviter_name) != nullptr;
}

void NodeController::AnnounceBrokerClient(NodeChannel& broker, const ports::NodeName& token,
                                          const base::RefPtr<NodeChannel>& client) {
  const auto claim = invitees_awaiting_broker_.find(token);
  if (claim == invitees_awaiting_broker_.end()) return;
  if (invited_without_process_.load(std::memory_order_relaxed)) {
    // The broker holds no handle of this process, so it can take no handle
    // out of it, the invitee's process among them: it could never add the
    // invitee, and must not read the announcement as this node's fault.
    LOG(ERROR) << "Refusing an invitee: the broker can take no handle from a node invited "
                  "without its process.";
    ShutAndDropPeer(token, client);
    return;
  }
  // Its process is held (OnAcceptInvitation); a copy that cannot be made
  // is this node's own failure, and costs the invitee alone.
  PeerProcessCopy process = client->CloneRemoteProcessHandle();
  if (!process.copied()) {
    LOG(ERROR) << "Refusing an invitee whose process cannot be handed to the broker.";
    ShutAndDropPeer(token, client);
    return;
  }
  broker.AddBrokerClient(claim->second, process.Take());
}

void NodeController::ShutAndDropPeer(const ports::NodeName& name,
                                   const base::RefPtr<NodeChannel>& channel) {
  // Shut first: a late error of the channel would drop the name again.
  channel->ShutDown();
  DropPeer(name, nullptr);
}

void NodeController::OnAddBrokerClient(const ports::NodeName& from_node,
                                       const ports::NodeName& client_name,
                                       base::OwnedProcess process_handle) {
  if (!is_broker_process_) return;
  base::RefPtr<NodeChannel> sender = GetPeerChannel(from_node);
  if (sender == nullptr) return;
  if (!process_handle.IsValid()) {
    // Its handle could not be taken out of the announcer, for no fault of
    // the announcer's (this process's handle table full, say).
    RefuseBrokerClient(from_node, *sender, client_name,
                       "Refusing AddBrokerClient whose process could not be taken.");
    return;
  }
  // The name first: a refused name costs no look at the handle.
  bool free_name;
  {
    base::AutoLock lock(peers_lock_);
    free_name = IsFreePeerNameLocked(client_name);
  }
  if (!free_name) {
    RefuseBrokerClient(from_node, *sender, client_name,
                       "Ignoring AddBrokerClient for known client.");
    return;
  }
  // The handle is the announcer's proof that it controls the process; see
  // BrokerClientRegistry for the rule and its bound.
  const DWORD process_id = broker_clients_.MayAnnounce(from_node, process_handle.Handle());
  if (process_id == 0) {
    RefuseBrokerClient(from_node, *sender, client_name,
                       "Ignoring AddBrokerClient for a process the sender may not name.");
    return;
  }
  // The registry keeps both processes while the client lives, so that
  // neither ID names another process meanwhile: the announcer's handle as
  // it came, never widened (the broker acts on the client's process with
  // the announcer's own access only), and the announcer's own process.
  PeerProcessCopy registry_process = PeerProcessCopy::Of(process_handle);
  PeerProcessCopy announcer_process = sender->CloneRemoteProcessHandle();
  PlatformChannel client_pipe;
  PlatformHandle client_end = client_pipe.TakeRemoteEndpoint().TakePlatformHandle();
  base::RefPtr<NodeChannel> client = NodeChannel::Create(
      this, ConnectionParams(client_pipe.TakeLocalEndpoint()), ChannelHandlePolicy::kAcceptHandles,
      io_task_runner_, NodeChannel::ProcessErrorCallback());
  // Copies this process cannot make are its own failure: the announcement
  // is refused, as one whose process it cannot take.
  if (!registry_process.copied() || !announcer_process.copied() ||
      !client->SetRemoteProcessHandle(std::move(process_handle))) {
    RefuseBrokerClient(from_node, *sender, client_name,
                       "Refusing AddBrokerClient whose processes could not be copied.");
    return;
  }
  if (!AddPeer(client_name, client, /*start_channel=*/true, /*allow_name_reuse=*/false)) {
    RefuseBrokerClient(from_node, *sender, client_name,
                       "Ignoring AddBrokerClient for a name taken.");
    return;
  }
  broker_clients_.AddAnnouncedClient(client_name, from_node, process_id, registry_process.Take(),
                                     announcer_process.Take());
  sender->BrokerClientAdded(client_name, std::move(client_end));
}

void NodeController::RefuseBrokerClient(const ports::NodeName& from_node, NodeChannel& sender,
                                        const ports::NodeName& client_name, const char* why) {
  // Told once per announcer: a flood of refusals must not flood the log.
  if (FirstRefusalFrom(from_node)) LOG(ERROR) << why;
  // The announcer is told, never dropped: the name may be its invitee's
  // lie, which it could not check. It drops the invitee.
  sender.BrokerClientAdded(client_name, PlatformHandle());
}

void NodeController::OnBrokerClientAddedUndeliverable(const ports::NodeName& destination,
                                                      const ports::NodeName& client_name) {
  // The client added on `destination`'s word never gets the far end of its
  // channel: it goes, and the announcer hears a refusal in place of the
  // answer, as for any announcement this node cannot take. (Its channel may
  // have failed first: the far end closed with the answer.)
  if (broker_clients_.IsAnnouncedBy(client_name, destination)) {
    const base::RefPtr<NodeChannel> client = GetPeerChannel(client_name);
    if (client != nullptr) ShutAndDropPeer(client_name, client);
  }
  const base::RefPtr<NodeChannel> announcer = GetPeerChannel(destination);
  if (announcer != nullptr) {
    RefuseBrokerClient(destination, *announcer, client_name,
                       "Refusing AddBrokerClient: the client's pipe end cannot be placed in its "
                       "announcer.");
  }
  AttemptShutdownIfRequested();
}

void NodeController::OnBrokerClientAdded(const ports::NodeName& from_node,
                                         const ports::NodeName& client_name,
                                         PlatformHandle broker_channel) {
  if (!IsBrokerChannel(from_node)) return;
  const ports::NodeName token = AwaitingInviteeToken(client_name);
  if (!token.IsValid()) return;
  base::RefPtr<NodeChannel> broker = GetBrokerChannel();
  if (!broker_channel.is_valid()) {
    // Only the invitee's own channel and ports go: the name it claimed
    // never reached this node's ports, and may be another node's.
    LOG(ERROR) << "Dropping an invitee the broker refused.";
    const auto invitee = pending_invitations_.find(token);
    if (invitee != pending_invitations_.end()) {
      // A copy: dropping the name erases the entry.
      const base::RefPtr<NodeChannel> channel = invitee->second;
      ShutAndDropPeer(token, channel);
    } else {
      DropPeer(token, nullptr);
    }
    return;
  }
  if (broker == nullptr) return;
  AdmitInvitee(token, client_name, from_node, std::move(broker_channel),
               broker->RemoteCapabilities());
}

void NodeController::OnAcceptBrokerClient(const ports::NodeName& from_node,
                                          const ports::NodeName& broker_name,
                                          PlatformHandle broker_channel_handle,
                                          uint64_t broker_capabilities) {
  if (is_broker_process_) {
    DropPeer(from_node, nullptr);
    return;
  }
  ports::NodeName inviter_name;
  base::RefPtr<NodeChannel> inviter_channel;
  {
    base::AutoLock lock(inviter_lock_);
    inviter_name = inviter_name_;
    inviter_channel = std::move(bootstrap_inviter_channel_);
    bootstrap_inviter_channel_ = nullptr;
  }
  const bool refused = from_node != inviter_name || inviter_channel == nullptr ||
                       broker_name == ports::kInvalidNodeName ||
                       (broker_name != inviter_name && !broker_channel_handle.is_valid());
  if (refused) {
    if (inviter_channel != nullptr) {
      // The invitation is over: no broker comes through it.
      inviter_channel->ShutDown();
      LoseInviter();
    }
    DropPeer(from_node, nullptr);
    return;
  }

  // Both become peers before the broker's name is set: a set name without
  // its peer reads as a broker lost.
  base::RefPtr<NodeChannel> broker_channel;
  if (broker_name == inviter_name) {
    broker_channel = inviter_channel;
  } else {
    broker_channel = NodeChannel::Create(
        this, ConnectionParams(PlatformChannelEndpoint(std::move(broker_channel_handle))),
        ChannelHandlePolicy::kAcceptHandles, io_task_runner_, NodeChannel::ProcessErrorCallback());
    broker_channel->SetRemoteCapabilities(broker_capabilities);
    AddPeer(broker_name, broker_channel, /*start_channel=*/true, /*allow_name_reuse=*/false);
  }
  AddPeer(inviter_name, inviter_channel, /*start_channel=*/false, /*allow_name_reuse=*/false);

  MessageQueueMap relay_messages;
  {
    base::AutoLock lock(broker_lock_);
    broker_name_ = broker_name;
    awaiting_broker_ = false;
    relay_messages = std::move(pending_relay_messages_);
    pending_relay_messages_.clear();
    pending_relay_count_ = 0;
    pending_relay_bytes_ = 0;
  }

  SendPendingPortMerges();
  // Every claim waits for this broker: none could be announced before it
  // was known, and a broker lost refuses those it had.
  for (const auto& [token, client] : InviteesAwaitingBroker()) {
    AnnounceBrokerClient(*broker_channel, token, client);
  }
  // Nor could isolated peers' claims be asked about before.
  for (const auto& [token, connection] : pending_isolated_connections_) {
    if (connection.claimed_peer.IsValid()) {
      broker_channel->RequestIntroduction(connection.claimed_peer);
    }
  }
  RelayPendingMessages(std::move(relay_messages));
}

void NodeController::ConnectIsolated(ConnectionParams connection_params, const ports::PortRef& port,
                                     std::string_view connection_name) {
  io_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(&NodeController::ConnectIsolatedOnIOThread, this,
                                std::move(connection_params), port, std::string(connection_name)));
}

void NodeController::ConnectIsolatedOnIOThread(ConnectionParams connection_params,
                                               ports::PortRef port, std::string connection_name) {
  // Neither side holds the other's process, and no broker can relay
  // between them: handles cannot cross.
  base::RefPtr<NodeChannel> channel =
      NodeChannel::Create(this, std::move(connection_params), ChannelHandlePolicy::kRejectHandles,
                          io_task_runner_, NodeChannel::ProcessErrorCallback());
  RequestContext request_context(RequestContext::Source::kLocalApi);
  const ports::NodeName token = RandomName();
  IsolatedConnection connection;
  connection.channel = channel;
  connection.local_port = port;
  connection.name = connection_name;
  if (!connection_name.empty()) {
    auto named = named_isolated_connections_.find(connection_name);
    if (named != named_isolated_connections_.end()) {
      const ports::NodeName earlier = named->second;
      if (const base::RefPtr<NodeChannel> replaced = GetPeerChannel(earlier)) {
        // Its peer hears of it, and no late error of the channel drops the
        // node that may come back by the same name.
        ShutAndDropPeer(earlier, replaced);
      } else if (earlier != name_) {
        DropPeer(earlier, nullptr);
      } else {
        auto pending = pending_isolated_connections_.find(earlier);
        if (pending != pending_isolated_connections_.end()) {
          node_->ClosePort(TakePendingIsolatedConnection(pending).local_port);
        }
      }
      // Dropping the earlier peer may have erased the entry already.
      named_isolated_connections_.erase(connection_name);
    }
    named_isolated_connections_[connection_name] = token;
  }
  pending_isolated_connections_[token] = std::move(connection);
  channel->SetRemoteNodeName(token);
  channel->Start();
  {
    ports::SinglePortLocker locker(&port);
    locker.port()->pending_merge_peer = true;
  }
  channel->AcceptPeer(name_, token, port.name());
}

void NodeController::OnAcceptPeer(const ports::NodeName& from_node,
                                  const ports::NodeName& /*token*/,
                                  const ports::NodeName& peer_name,
                                  const ports::PortName& port_name) {
  auto it = pending_isolated_connections_.find(from_node);
  if (it == pending_isolated_connections_.end()) {
    DropPeer(from_node, nullptr);
    return;
  }
  IsolatedConnection& connection = it->second;
  // A peer answers once.
  if (connection.claimed_peer.IsValid()) {
    RefuseIsolatedConnection(from_node,
                             "Refusing an isolated connection whose peer answered twice.");
    return;
  }
  connection.claimed_peer = peer_name;
  connection.peer_port = port_name;
  // The peer names itself: it takes no name this node uses, nor one that
  // a node of its network it has not met may have.
  if (IsIsolatedClaimInUse(from_node, connection)) {
    RefuseIsolatedConnection(from_node, kNameInUseClaimed);
    return;
  }
  if (AskBrokerAboutIsolatedClaim(peer_name)) return;
  SettleIsolatedClaim(from_node);
}

bool NodeController::IsIsolatedClaimInUse(const ports::NodeName& token,
                                          const IsolatedConnection& connection) {
  const ports::NodeName& name = connection.claimed_peer;
  return IsNameInUse(name, token, IsDroppedIsolatedPeer(name) ? name : ports::kInvalidNodeName);
}

bool NodeController::IsDroppedIsolatedPeer(const ports::NodeName& name) {
  base::AutoLock lock(peers_lock_);
  // The latest drop tells.
  const auto current = dropped_peers_.find(name);
  if (current != dropped_peers_.end()) return current->second;
  const auto older = previously_dropped_peers_.find(name);
  return older != previously_dropped_peers_.end() && older->second;
}

bool NodeController::AskBrokerAboutIsolatedClaim(const ports::NodeName& name) {
  // The broker has every node of its network among its peers.
  if (is_broker_process_) return false;
  if (const base::RefPtr<NodeChannel> broker = GetBrokerChannel()) {
    broker->RequestIntroduction(name);
    return true;
  }
  // Asked once the broker is known (OnAcceptBrokerClient), or settled
  // should it not come.
  base::AutoLock lock(broker_lock_);
  return awaiting_broker_;
}

bool NodeController::SettleIsolatedClaim(const ports::NodeName& token) {
  const auto it = pending_isolated_connections_.find(token);
  if (it == pending_isolated_connections_.end()) return false;
  if (IsIsolatedClaimInUse(token, it->second)) {
    RefuseIsolatedConnection(token, kNameInUseClaimed);
    return false;
  }
  IsolatedConnection connection = TakePendingIsolatedConnection(it);
  const ports::NodeName peer_name = connection.claimed_peer;
  if (!connection.name.empty()) named_isolated_connections_[connection.name] = peer_name;
  {
    // Marked before the peer shows: no message with handles for it may
    // take the broker's way.
    base::AutoLock lock(peers_lock_);
    isolated_peer_channels_[peer_name] = connection.channel.get();
  }
  // Only a name that isolated connections alone brought may come back.
  if (!AddPeer(peer_name, connection.channel, /*start_channel=*/false,
               /*allow_name_reuse=*/IsDroppedIsolatedPeer(peer_name))) {
    // Checked above on this thread, where peers come and go: not reached.
    {
      base::AutoLock lock(peers_lock_);
      isolated_peer_channels_.erase(peer_name);
    }
    ForgetConnectionNames(peer_name);
    node_->ClosePort(connection.local_port);
    return false;
  }
  // One side starts the merge; the other waits for it. Until the merge
  // comes, the port belongs to the peer: should the peer go first, the
  // port closes with it, or its pipe would wait for ever.
  if (connection.local_port.name() < connection.peer_port) {
    node_->MergePorts(connection.local_port, peer_name, connection.peer_port);
  } else {
    base::AutoLock lock(pending_port_merges_lock_);
    RememberRequestedPortMerge(peer_name, connection.local_port);
  }
  // What the peer sent while its claim waited, now in its name.
  while (!connection.held_messages.empty()) {
    OnEventMessage(peer_name, std::move(connection.held_messages.front()));
    connection.held_messages.PopFront();
  }
  return true;
}

bool NodeController::HoldForIsolatedClaim(const ports::NodeName& from_node,
                                          Channel::MessagePtr* message) {
  const auto it = pending_isolated_connections_.find(from_node);
  if (it == pending_isolated_connections_.end() || !it->second.claimed_peer.IsValid()) {
    return false;
  }
  IsolatedConnection& connection = it->second;
  const size_t size = (*message)->data_num_bytes();
  if (held_isolated_count_ >= kMaxHeldIsolatedMessages ||
      size > kMaxHeldIsolatedBytes - held_isolated_bytes_) {
    message->reset();
    RefuseIsolatedConnection(from_node,
                             "Refusing an isolated connection: too much came before its peer was "
                             "taken.");
    return true;
  }
  connection.held_bytes += size;
  connection.held_messages.PushBack(std::move(*message));
  held_isolated_bytes_ += size;
  ++held_isolated_count_;
  return true;
}

NodeController::IsolatedConnection NodeController::TakePendingIsolatedConnection(
    IsolatedConnectionMap::iterator it) {
  IsolatedConnection connection = std::move(it->second);
  pending_isolated_connections_.erase(it);
  // The totals count exactly what pending connections hold.
  CHECK(held_isolated_count_ >= connection.held_messages.size() &&
        held_isolated_bytes_ >= connection.held_bytes);
  held_isolated_count_ -= connection.held_messages.size();
  held_isolated_bytes_ -= connection.held_bytes;
  return connection;
}

void NodeController::SettleIsolatedClaimsWithoutBroker() {
  std::vector<ports::NodeName> waiting;
  for (const auto& [token, connection] : pending_isolated_connections_) {
    if (connection.claimed_peer.IsValid()) waiting.push_back(token);
  }
  for (const ports::NodeName& token : waiting) SettleIsolatedClaim(token);
}

ports::NodeName NodeController::IsolatedClaimToken(const ports::NodeName& name) const {
  for (const auto& [token, connection] : pending_isolated_connections_) {
    if (connection.claimed_peer == name) return token;
  }
  return ports::kInvalidNodeName;
}

void NodeController::RefuseIsolatedConnection(const ports::NodeName& token, const char* why) {
  const auto it = pending_isolated_connections_.find(token);
  if (it == pending_isolated_connections_.end()) return;
  IsolatedConnection connection = TakePendingIsolatedConnection(it);
  LOG(ERROR) << why;
  ForgetConnectionNames(token);
  connection.channel->ShutDown();
  node_->ClosePort(connection.local_port);
}

bool NodeController::IsNameInUse(const ports::NodeName& name, const ports::NodeName& claimant,
                                 const ports::NodeName& reusable) {
  if (!name.IsValid() || name == name_) return true;
  {
    base::AutoLock lock(peers_lock_);
    const bool dropped = name != reusable && (dropped_peers_.count(name) != 0 ||
                                              previously_dropped_peers_.count(name) != 0);
    if (dropped || peers_.count(name) != 0 || pending_peer_messages_.count(name) != 0) {
      return true;
    }
  }
  {
    // Another invitation's ports; the claimant's own move to its new name.
    base::AutoLock lock(reserved_ports_lock_);
    if (name != claimant && reserved_ports_.count(name) != 0) return true;
  }
  {
    base::AutoLock lock(inviter_lock_);
    if (name == inviter_name_) return true;
  }
  {
    base::AutoLock lock(broker_lock_);
    if (name == broker_name_ || pending_relay_messages_.count(name) != 0) return true;
  }
  // Another invitee's or isolated peer's claim that the broker has not
  // answered yet.
  const ports::NodeName awaiting = AwaitingInviteeToken(name);
  if (awaiting.IsValid() && awaiting != claimant) return true;
  const ports::NodeName claiming = IsolatedClaimToken(name);
  if (claiming.IsValid() && claiming != claimant) return true;
  return pending_invitations_.count(name) != 0 || pending_isolated_connections_.count(name) != 0;
}

}  // namespace quib
