// The node controller: its state, its peers and introductions, and the
// routing of events between nodes.

#include "quib/core/node_controller.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging/logging.h"
#include "base/random/random.h"
#include "base/task/current_thread.h"
#include "quib/core/broker.h"
#include "quib/core/configuration.h"
#include "quib/core/request_context.h"
#include "quib/core/user_message_impl.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

ports::NodeName RandomNodeName() {
  ports::NodeName name;
  base::FillRandomBytes(&name, sizeof(name));
  return name;
}

// The node that a dead proxy's announcement speaks for; invalid for every
// other event.
ports::NodeName AnnouncedProxyNode(const ports::Event& event) {
  if (event.type() != ports::EventType::kObserveProxy || event.port_name().IsValid()) {
    return ports::kInvalidNodeName;
  }
  return static_cast<const ports::ObserveProxyEvent&>(event).proxy_node_name();
}

// True while `port` waits for a merge from another node.
bool WaitsForMerge(const ports::PortRef& port) {
  ports::SinglePortLocker locker(&port);
  return locker.port()->pending_merge_peer;
}

// Stops `port` waiting for its merge; true when it still waited, and so
// was neither merged nor closed by a merge.
bool StopWaitingForMerge(const ports::PortRef& port) {
  ports::SinglePortLocker locker(&port);
  const bool waited = locker.port()->pending_merge_peer;
  locker.port()->pending_merge_peer = false;
  return waited;
}

// The nodes that `map` holds an entry for, in the order of their names:
// what losing each in turn sends must not follow the order of a table
// hashed under the process's secret key, which would tell the nodes it
// reaches which names share a bucket.
template <typename Map>
std::vector<ports::NodeName> NodesInNameOrder(const Map& map) {
  std::vector<ports::NodeName> nodes;
  nodes.reserve(map.size());
  for (const auto& [node, value] : map) nodes.push_back(node);
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace

// Runs DropAllPeers() once when the I/O thread's loop goes, on a controller
// that still lives. Shared by the controller and the thread: the thread's
// sequence manager destroys its tasks (among them the one that ends a core's
// controller) before it tells its observers, and a controller may end on
// another thread while the loop is going, so neither holds the other by a
// bare pointer.
class NodeController::IOThreadObserver : public base::AtomicRefCounted<IOThreadObserver>,
                                         public base::CurrentThread::DestructionObserver {
 public:
  explicit IOThreadObserver(NodeController* controller) : controller_(controller) {}

  // I/O thread. The thread's list holds a reference until the loop goes or
  // the controller withdraws it.
  void Register() {
    {
      base::AutoLock lock(lock_);
      if (controller_ == nullptr) return;
    }
    if (registered_) return;
    AddRef();
    registered_ = true;
    base::CurrentThread::AddDestructionObserver(this);
  }

  // The controller's destructor, on any thread: from here on the loop's end
  // finds no controller. Waits for a DropAllPeers() the loop's end runs now.
  // `on_io_thread`: the loop still exists and nothing else would withdraw
  // the observer.
  void ForgetController(bool on_io_thread) {
    const base::RefPtr<IOThreadObserver> keep_alive(this);
    {
      base::AutoLock lock(lock_);
      controller_ = nullptr;
    }
    if (on_io_thread) Unregister();
  }

  void WillDestroyCurrentMessageLoop() override {
    const base::RefPtr<IOThreadObserver> keep_alive(this);
    NodeController* to_delete = nullptr;
    {
      base::AutoLock lock(lock_);
      if (controller_ != nullptr) {
        controller_->DropAllPeers();
        // Deleted after the lock: its destructor comes back here.
        if (controller_->destroy_on_io_thread_shutdown_) to_delete = controller_;
      }
    }
    delete to_delete;
    Unregister();
  }

 private:
  friend class base::AtomicRefCounted<IOThreadObserver>;
  ~IOThreadObserver() override = default;

  // I/O thread.
  void Unregister() {
    if (!registered_) return;
    registered_ = false;
    base::CurrentThread::RemoveDestructionObserver(this);
    Release();
  }

  base::Lock lock_;
  NodeController* controller_;
  // I/O thread only.
  bool registered_ = false;
};

NodeController::NodeController()
    : name_(RandomNodeName()),
      node_(std::make_unique<ports::Node>(name_, this)),
      is_broker_process_(GetConfiguration().is_broker_process),
      broker_clients_(::GetCurrentProcessId()) {}

// The broker pipe, the tables and then the ports node go, in that order.
NodeController::~NodeController() {
  if (io_thread_observer_ != nullptr) {
    io_thread_observer_->ForgetController(io_task_runner_->RunsTasksInCurrentSequence());
  }
  broker_.reset();
}

// --- Life ---

void NodeController::SetIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> task_runner) {
  CHECK(io_task_runner_ == nullptr);
  io_task_runner_ = std::move(task_runner);
  io_thread_observer_ = base::MakeRefCounted<IOThreadObserver>(this);
  if (io_task_runner_->RunsTasksInCurrentSequence()) {
    io_thread_observer_->Register();
    return;
  }
  // The task holds the observer, not the controller: it may run after the
  // controller is gone, or never.
  io_task_runner_->PostTask(FROM_HERE,
                            base::BindOnce(&IOThreadObserver::Register, io_thread_observer_));
}

void NodeController::RequestShutdown(base::OnceClosure callback) {
  {
    base::AutoLock lock(shutdown_lock_);
    shutdown_callback_ = std::move(callback);
    shutdown_callback_flag_.store(true, std::memory_order_release);
  }
  AttemptShutdownIfRequested();
}

void NodeController::AttemptShutdownIfRequested() {
  if (!shutdown_callback_flag_.load(std::memory_order_acquire)) return;
  base::OnceClosure callback;
  {
    base::AutoLock lock(shutdown_lock_);
    if (shutdown_callback_.is_null()) return;
    if (!node_->CanShutdownCleanly()) return;
    callback = std::move(shutdown_callback_);
    shutdown_callback_flag_.store(false, std::memory_order_release);
  }
  std::move(callback).Run();
}

base::WritableSharedRegion NodeController::CreateSharedBuffer(size_t size) {
  // The invitee may lack the rights to make sections; its inviter makes
  // them for it.
  if (!GetConfiguration().force_direct_shared_memory_allocation && broker_ != nullptr) {
    return broker_->GetWritableSharedMemoryRegion(size);
  }
  return base::WritableSharedRegion::Create(size);
}

// --- Peers ---

base::RefPtr<NodeChannel> NodeController::GetPeerChannel(const ports::NodeName& name) {
  base::AutoLock lock(peers_lock_);
  const auto entry = peers_.find(name);
  if (entry == peers_.end()) return nullptr;
  return entry->second;
}

base::RefPtr<NodeChannel> NodeController::GetBrokerChannel() {
  if (is_broker_process_) return nullptr;
  ports::NodeName broker_name;
  {
    base::AutoLock lock(broker_lock_);
    broker_name = broker_name_;
  }
  return GetPeerChannel(broker_name);
}

bool NodeController::IsBrokerChannel(const ports::NodeName& from_node) {
  const base::RefPtr<NodeChannel> broker = GetBrokerChannel();
  return broker != nullptr && broker == GetPeerChannel(from_node);
}

bool NodeController::IsIsolatedPeer(const ports::NodeName& name, const NodeChannel* channel) {
  base::AutoLock lock(peers_lock_);
  const auto isolated = isolated_peer_channels_.find(name);
  return isolated != isolated_peer_channels_.end() && isolated->second == channel;
}

bool NodeController::HasBadMessageHandler(const ports::NodeName& name) {
  const base::RefPtr<NodeChannel> peer = GetPeerChannel(name);
  return peer != nullptr && peer->HasBadMessageHandler();
}

void NodeController::NotifyBadMessageFrom(const ports::NodeName& name, const std::string& error) {
  const base::RefPtr<NodeChannel> peer = GetPeerChannel(name);
  if (peer != nullptr) peer->NotifyBadMessage(error);
}

bool NodeController::AddPeer(const ports::NodeName& name, base::RefPtr<NodeChannel> channel,
                             bool start_channel, bool allow_name_reuse) {
  CHECK(channel != nullptr);
  channel->SetRemoteNodeName(name);
  MessageQueue pending_messages;
  bool refused;
  {
    base::AutoLock lock(peers_lock_);
    refused = allow_name_reuse ? !name.IsValid() || name == name_ || peers_.count(name) != 0
                               : !IsFreePeerNameLocked(name);
    if (!refused) {
      peers_.emplace(name, channel);
      const auto queued = pending_peer_messages_.find(name);
      if (queued != pending_peer_messages_.end()) {
        pending_messages = std::move(queued->second);
        pending_peer_messages_.erase(queued);
      }
    }
  }
  if (refused) {
    // Two introductions may race; the first channel stays. A refused
    // channel must not go on delivering what its peer sends.
    channel->ShutDown();
    return false;
  }
  // A name lost before may come back (a reconnecting node keeps it): the
  // ports layer waits for it again.
  node_->ConnectedToNode(name);
  // Read once, as the peer joins: refusing an announcement must not cost a
  // look at every peer's process.
  if (is_broker_process_) broker_clients_.AddPeer(name, channel->RemoteProcessId());
  if (start_channel) channel->Start();
  while (!pending_messages.empty()) {
    channel->SendChannelMessage(std::move(pending_messages.front()));
    pending_messages.PopFront();
  }
  return true;
}

bool NodeController::IsFreePeerNameLocked(const ports::NodeName& name) const {
  // A peer under this node's own name or none would be taken for this
  // node: dropping it would mark every local pipe as lost.
  return name.IsValid() && name != name_ && peers_.count(name) == 0 && !WasDroppedLocked(name);
}

bool NodeController::WasDroppedLocked(const ports::NodeName& name) const {
  return dropped_peers_.count(name) != 0 || previously_dropped_peers_.count(name) != 0;
}

bool NodeController::WasDropped(const ports::NodeName& name) {
  base::AutoLock lock(peers_lock_);
  return WasDroppedLocked(name);
}

bool NodeController::FirstRefusalFrom(const ports::NodeName& node) {
  base::AutoLock lock(peers_lock_);
  // Sources are nodes that reached this one; should there ever be this
  // many, some may be told of twice.
  if (refused_event_senders_.size() >= kMaxDroppedPeerNames) refused_event_senders_.clear();
  return refused_event_senders_.insert(node).second;
}

void NodeController::DropPeer(const ports::NodeName& name, NodeChannel* channel) {
  ports::NodeName broker_name;
  {
    base::AutoLock lock(broker_lock_);
    broker_name = broker_name_;
  }
  const bool lost_broker = broker_name.IsValid() && name == broker_name;
  // Channels and messages are released after the locks.
  base::RefPtr<NodeChannel> dropped_channel;
  MessageQueue dropped_messages;
  // What waited for the broker's introductions, when it is the broker that
  // goes.
  MessageQueueMap orphaned_messages;
  {
    base::AutoLock lock(peers_lock_);
    refused_event_senders_.erase(name);
    const auto peer = peers_.find(name);
    if (peer != peers_.end()) {
      dropped_channel = std::move(peer->second);
      peers_.erase(peer);
      if (dropped_peers_.size() >= kMaxDroppedPeerNames) {
        previously_dropped_peers_.clear();
        std::swap(previously_dropped_peers_, dropped_peers_);
      }
      const auto isolated = isolated_peer_channels_.find(name);
      dropped_peers_[name] =
          isolated != isolated_peer_channels_.end() && isolated->second == dropped_channel.get();
      if (lost_broker) std::swap(orphaned_messages, pending_peer_messages_);
    }
    isolated_peer_channels_.erase(name);
    const auto queued = pending_peer_messages_.find(name);
    if (queued != pending_peer_messages_.end()) {
      dropped_messages = std::move(queued->second);
      pending_peer_messages_.erase(queued);
    }
  }
  if (is_broker_process_) broker_clients_.RemovePeer(name);
  invitees_awaiting_broker_.erase(name);
  base::RefPtr<NodeChannel> dropped_invitation;
  const auto invitation = pending_invitations_.find(name);
  if (invitation != pending_invitations_.end()) {
    dropped_invitation = std::move(invitation->second);
    pending_invitations_.erase(invitation);
  }

  std::vector<ports::PortRef> ports_to_close;
  {
    base::AutoLock lock(reserved_ports_lock_);
    const auto reserved = reserved_ports_.find(name);
    if (reserved != reserved_ports_.end()) {
      for (auto& [merge_name, port] : reserved->second) ports_to_close.push_back(std::move(port));
      reserved_ports_.erase(reserved);
    }
  }

  bool lost_inviter;
  {
    base::AutoLock lock(inviter_lock_);
    lost_inviter = (inviter_name_.IsValid() && name == inviter_name_) ||
                   (channel != nullptr && channel == bootstrap_inviter_channel_.get());
  }
  if (lost_inviter) LoseInviter();
  // Their answer can no longer come, and their peers are local: the lost
  // node's closure would never reach them.
  for (ports::PortRef& port : TakeRequestedPortMerges(name)) {
    ports_to_close.push_back(std::move(port));
  }

  base::RefPtr<NodeChannel> dropped_connection;
  const auto connection = pending_isolated_connections_.find(name);
  if (connection != pending_isolated_connections_.end()) {
    IsolatedConnection taken = TakePendingIsolatedConnection(connection);
    ports_to_close.push_back(std::move(taken.local_port));
    dropped_connection = std::move(taken.channel);
  }
  ForgetConnectionNames(name);

  for (const ports::PortRef& port : ports_to_close) node_->ClosePort(port);
  node_->LostConnectionToNode(name);
  // No introduction will come: as the broker's answer for an unknown node.
  for (const ports::NodeName& destination : NodesInNameOrder(orphaned_messages)) {
    node_->LostConnectionToNode(destination);
  }
  // Nobody is left to answer for them.
  if (lost_broker) {
    RefuseInviteesAwaitingBroker();
    SettleIsolatedClaimsWithoutBroker();
  }
  AttemptShutdownIfRequested();
}

void NodeController::ForgetConnectionNames(const ports::NodeName& node) {
  std::erase_if(named_isolated_connections_,
                [&](const auto& named) { return named.second == node; });
}

void NodeController::DropAllPeers() {
  std::vector<base::RefPtr<NodeChannel>> channels;
  {
    base::AutoLock lock(inviter_lock_);
    // It stays set: it marks this node as invited.
    if (bootstrap_inviter_channel_ != nullptr) channels.push_back(bootstrap_inviter_channel_);
  }
  MessageQueueMap dropped_messages;
  {
    base::AutoLock lock(peers_lock_);
    for (auto& [peer_name, channel] : peers_) channels.push_back(std::move(channel));
    peers_.clear();
    isolated_peer_channels_.clear();
    std::swap(dropped_messages, pending_peer_messages_);
  }
  for (auto& [token, channel] : pending_invitations_) channels.push_back(std::move(channel));
  pending_invitations_.clear();
  invitees_awaiting_broker_.clear();
  broker_clients_.Clear();
  for (auto& [token, connection] : pending_isolated_connections_) {
    channels.push_back(std::move(connection.channel));
  }
  pending_isolated_connections_.clear();
  held_isolated_count_ = 0;
  held_isolated_bytes_ = 0;
  named_isolated_connections_.clear();

  for (const base::RefPtr<NodeChannel>& channel : channels) {
    if (channel != nullptr) channel->ShutDown();
  }
  channels.clear();
}

void NodeController::DropEarlierPeers() {
  base::RefPtr<NodeChannel> earlier_bootstrap;
  {
    base::AutoLock lock(inviter_lock_);
    earlier_bootstrap = std::move(bootstrap_inviter_channel_);
    bootstrap_inviter_channel_ = nullptr;
  }
  // An earlier invitation still on its way gives up its inviter's channel
  // only: nothing became a peer through it yet.
  if (earlier_bootstrap != nullptr) earlier_bootstrap->ShutDown();
  std::vector<std::pair<ports::NodeName, base::RefPtr<NodeChannel>>> earlier;
  {
    base::AutoLock lock(peers_lock_);
    for (const auto& [name, channel] : peers_) earlier.emplace_back(name, channel);
  }
  for (const auto& [token, channel] : pending_invitations_) earlier.emplace_back(token, channel);
  for (const auto& [token, connection] : pending_isolated_connections_) {
    earlier.emplace_back(token, connection.channel);
  }
  // Each is lost in turn: not in the order of the keyed tables.
  std::sort(earlier.begin(), earlier.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, channel] : earlier) {
    // Shut first: a late error of the channel would drop the name again.
    channel->ShutDown();
    DropPeer(name, nullptr);
  }
  named_isolated_connections_.clear();
  // The node starts over: the new invitation may bring any of them back.
  base::AutoLock lock(peers_lock_);
  for (const auto& [name, channel] : earlier) {
    dropped_peers_.erase(name);
    previously_dropped_peers_.erase(name);
  }
}

void NodeController::OnChannelError(const ports::NodeName& node, NodeChannel* channel) {
  if (io_task_runner_->RunsTasksInCurrentSequence()) {
    RequestContext request_context(RequestContext::Source::kSystem);
    DropPeer(node, channel);
    return;
  }
  io_task_runner_->PostTask(FROM_HERE,
                            base::BindOnce(
                                [](NodeController* controller, const ports::NodeName& node,
                                   const base::RefPtr<NodeChannel>& channel) {
                                  controller->OnChannelError(node, channel.get());
                                },
                                this, node, base::RefPtr<NodeChannel>(channel)));
}

// --- Introductions ---

void NodeController::OnRequestIntroduction(const ports::NodeName& from_node,
                                           const ports::NodeName& name) {
  bool has_broker;
  {
    base::AutoLock lock(broker_lock_);
    has_broker = broker_name_.IsValid();
  }
  const base::RefPtr<NodeChannel> requestor = GetPeerChannel(from_node);
  // Only the broker introduces, and only known peers to others. No honest
  // node asks for itself (it reaches its own ports directly); the zero name
  // it may ask for, when another node sent it a port whose peer is said to
  // be there, and that name is nobody's.
  if (has_broker || requestor == nullptr || name == from_node) {
    DropPeer(from_node, nullptr);
    return;
  }
  const base::RefPtr<NodeChannel> introduced = GetPeerChannel(name);
  if (introduced == nullptr) {
    requestor->Introduce(name, PlatformHandle(), 0);
    return;
  }
  if (!requestor->HasRemoteProcessHandle() || !introduced->HasRemoteProcessHandle()) {
    // A pipe end cannot be placed in a process this node does not hold.
    LOG(ERROR) << "Refusing to introduce a node whose process is not known.";
    RefuseIntroduction(from_node, name);
    return;
  }
  PlatformChannel channel;
  requestor->Introduce(name, channel.TakeLocalEndpoint().TakePlatformHandle(),
                       introduced->RemoteCapabilities());
  introduced->Introduce(from_node, channel.TakeRemoteEndpoint().TakePlatformHandle(),
                        requestor->RemoteCapabilities());
}

void NodeController::RefuseIntroduction(const ports::NodeName& node_a,
                                        const ports::NodeName& node_b) {
  const base::RefPtr<NodeChannel> channel_a = GetPeerChannel(node_a);
  const base::RefPtr<NodeChannel> channel_b = GetPeerChannel(node_b);
  if (channel_a != nullptr) channel_a->Introduce(node_b, PlatformHandle(), 0);
  if (channel_b != nullptr) channel_b->Introduce(node_a, PlatformHandle(), 0);
}

void NodeController::OnIntroduce(const ports::NodeName& from_node, const ports::NodeName& name,
                                 PlatformHandle channel_handle, uint64_t capabilities) {
  bool from_broker;
  {
    base::AutoLock lock(broker_lock_);
    from_broker = broker_name_.IsValid() && broker_name_ == from_node;
  }
  if (!from_broker) {
    DropPeer(from_node, nullptr);
    return;
  }
  // An isolated peer's claim of the name may wait for this answer.
  const ports::NodeName claim = IsolatedClaimToken(name);
  if (!channel_handle.is_valid()) {
    // The broker does not know the node: a claim of its name that nothing
    // else here knows of is taken; what else waited for it is lost.
    if (claim.IsValid() && SettleIsolatedClaim(claim)) return;
    LoseUnintroducedNode(name);
    return;
  }
  if (const base::RefPtr<NodeChannel> peer = GetPeerChannel(name);
      peer != nullptr && IsIsolatedPeer(name, peer.get())) {
    // Refused by closing this end of the introduced pipe as it goes: the
    // introduced node reads its channel to this one broken.
    DropContestedIsolatedPeer(name, peer);
    return;
  }
  // The two introduced nodes hold no process handle of each other, so
  // neither can place handles in the other: such frames go through the
  // broker.
  base::RefPtr<NodeChannel> channel = NodeChannel::Create(
      this, ConnectionParams(PlatformChannelEndpoint(std::move(channel_handle))),
      ChannelHandlePolicy::kRejectHandles, io_task_runner_, {});
  const bool added = AddPeer(name, channel, /*start_channel=*/true, /*allow_name_reuse=*/false);
  channel->SetRemoteCapabilities(capabilities);
  // A node dropped lately is refused (the broker may introduce it while
  // its loss is on the way there), and no later introduction brings it.
  if (!added) LoseUnintroducedNode(name);
  // A node of this node's network: no isolated peer takes its name.
  if (claim.IsValid()) SettleIsolatedClaim(claim);
}

void NodeController::DropContestedIsolatedPeer(const ports::NodeName& name,
                                               const base::RefPtr<NodeChannel>& channel) {
  // Neither road can be told from the other: the isolated peer may have
  // taken the name of a node that joined the broker's network since, or a
  // client of the broker may have named itself after the isolated peer.
  LOG(ERROR) << "Dropping an isolated peer whose name the broker introduced.";
  ShutAndDropPeer(name, channel);
  // Dropped as a peer of another road: no isolated connection brings the
  // name back either.
  base::AutoLock lock(peers_lock_);
  dropped_peers_[name] = false;
}

void NodeController::LoseUnintroducedNode(const ports::NodeName& name) {
  // A node this one has a channel to is not lost: it is lost when that
  // channel is (a node that ends breaks it), never on another node's
  // word: the broker may not know a node that an isolated connection
  // brought.
  MessageQueue dropped_messages;
  {
    base::AutoLock lock(peers_lock_);
    if (peers_.count(name) != 0) return;
    const auto queued = pending_peer_messages_.find(name);
    if (queued != pending_peer_messages_.end()) {
      dropped_messages = std::move(queued->second);
      pending_peer_messages_.erase(queued);
    }
  }
  node_->LostConnectionToNode(name);
  AttemptShutdownIfRequested();
}

// --- Ports ---

int NodeController::SetPortObserver(const ports::PortRef& port,
                                    base::RefPtr<PortObserver> observer) {
  return node_->SetUserData(port, std::move(observer));
}

int NodeController::ClosePort(const ports::PortRef& port) {
  SetPortObserver(port, nullptr);
  return node_->ClosePort(port);
}

int NodeController::SendUserMessage(const ports::PortRef& port,
                                    std::unique_ptr<ports::UserMessageEvent> message) {
  return node_->SendUserMessage(port, std::move(message));
}

int NodeController::MergeLocalPorts(const ports::PortRef& port0, const ports::PortRef& port1) {
  return node_->MergeLocalPorts(port0, port1);
}

void NodeController::RememberRequestedPortMerge(const ports::NodeName& node,
                                                const ports::PortRef& port) {
  {
    ports::SinglePortLocker locker(&port);
    locker.port()->pending_merge_peer = true;
  }
  RequestedPortMerges& requested = requested_port_merges_[node];
  requested.ports.push_back(port);
  if (requested.ports.size() < requested.sweep_at) return;
  std::erase_if(requested.ports, [](const ports::PortRef& p) { return !WaitsForMerge(p); });
  requested.sweep_at = std::max<size_t>(16, 2 * requested.ports.size());
}

std::vector<ports::PortRef> NodeController::TakeRequestedPortMerges(const ports::NodeName& node) {
  std::vector<ports::PortRef> ports;
  {
    base::AutoLock lock(pending_port_merges_lock_);
    const auto requested = requested_port_merges_.find(node);
    if (requested == requested_port_merges_.end()) return ports;
    ports = std::move(requested->second.ports);
    requested_port_merges_.erase(requested);
  }
  std::erase_if(ports, [](const ports::PortRef& port) { return !StopWaitingForMerge(port); });
  return ports;
}

void NodeController::MergePortIntoInviter(const std::string& merge_name,
                                          const ports::PortRef& port) {
  base::RefPtr<NodeChannel> inviter;
  bool reject;
  {
    base::AutoLock lock(pending_port_merges_lock_);
    ports::NodeName inviter_name;
    {
      base::AutoLock inviter_locker(inviter_lock_);
      inviter_name = inviter_name_;
    }
    inviter = GetPeerChannel(inviter_name);
    reject = reject_pending_merges_;
    if (inviter == nullptr && !reject) {
      pending_port_merges_.emplace_back(merge_name, port);
      return;
    }
    // Remembered in the same hold as the look-up: a drop of the inviter,
    // which forgets the peer before it takes these, then finds the port.
    if (!reject) RememberRequestedPortMerge(inviter_name, port);
  }
  if (reject) {
    node_->ClosePort(port);
    return;
  }
  inviter->RequestPortMerge(port.name(), merge_name);
}

void NodeController::SendPendingPortMerges() {
  std::vector<std::pair<std::string, ports::PortRef>> merges;
  base::RefPtr<NodeChannel> inviter;
  {
    base::AutoLock lock(pending_port_merges_lock_);
    std::swap(merges, pending_port_merges_);
    if (merges.empty()) return;
    ports::NodeName inviter_name;
    {
      base::AutoLock inviter_locker(inviter_lock_);
      inviter_name = inviter_name_;
    }
    inviter = GetPeerChannel(inviter_name);
    if (inviter != nullptr) {
      for (const auto& [merge_name, port] : merges) RememberRequestedPortMerge(inviter_name, port);
    }
  }
  for (const auto& [merge_name, port] : merges) {
    if (inviter == nullptr) {
      node_->ClosePort(port);
    } else {
      inviter->RequestPortMerge(port.name(), merge_name);
    }
  }
}

void NodeController::CancelPendingPortMerges() {
  std::vector<std::pair<std::string, ports::PortRef>> merges;
  {
    base::AutoLock lock(pending_port_merges_lock_);
    reject_pending_merges_ = true;
    std::swap(merges, pending_port_merges_);
  }
  for (const auto& [merge_name, port] : merges) node_->ClosePort(port);
}

void NodeController::OnRequestPortMerge(const ports::NodeName& from_node,
                                        const ports::PortName& connector_port_name,
                                        const std::string& merge_name) {
  ports::PortRef port;
  {
    base::AutoLock lock(reserved_ports_lock_);
    const auto reserved = reserved_ports_.find(from_node);
    if (reserved == reserved_ports_.end()) return;
    const auto entry = reserved->second.find(merge_name);
    if (entry == reserved->second.end()) return;
    port = std::move(entry->second);
    reserved->second.erase(entry);
    if (reserved->second.empty()) reserved_ports_.erase(reserved);
  }
  node_->MergePorts(port, from_node, connector_port_name);
}

// --- Event messages ---

// static
Channel::MessagePtr NodeController::SerializeEventMessage(ports::ScopedEvent event) {
  if (event->type() == ports::EventType::kUserMessage) {
    return UserMessageImpl::FinalizeEventMessage(
        ports::Downcast<ports::UserMessageEvent>(std::move(event)));
  }
  const size_t size = event->GetSerializedSize();
  void* data = nullptr;
  Channel::MessagePtr message = NodeChannel::CreateEventMessage(size, size, 0, &data);
  if (message == nullptr) return nullptr;
  event->Serialize(data);
  return message;
}

// static
ports::ScopedEvent NodeController::DeserializeEventMessage(const ports::NodeName& from_node,
                                                           Channel::MessagePtr message) {
  void* data = nullptr;
  size_t size = 0;
  if (!NodeChannel::GetEventMessageData(*message, &data, &size)) return nullptr;
  ports::ScopedEvent event = ports::Event::Deserialize(data, size);
  if (event == nullptr || event->type() != ports::EventType::kUserMessage) return event;

  auto user_event = ports::Downcast<ports::UserMessageEvent>(std::move(event));
  const size_t event_size = user_event->GetSerializedSize();
  if (event_size > size) return nullptr;
  std::unique_ptr<UserMessageImpl> body = UserMessageImpl::CreateFromChannelMessage(
      user_event.get(), std::move(message), static_cast<char*>(data) + event_size,
      size - event_size);
  if (body == nullptr) return nullptr;
  body->set_source_node(from_node);
  user_event->AttachMessage(std::move(body));
  return user_event;
}

void NodeController::ForwardEvent(const ports::NodeName& node, ports::ScopedEvent event) {
  if (node == name_) {
    node_->AcceptEvent(name_, std::move(event));
    AttemptShutdownIfRequested();
    return;
  }
  Channel::MessagePtr message = SerializeEventMessage(std::move(event));
  if (message == nullptr) {
    AttemptShutdownIfRequested();
    return;
  }
  base::RefPtr<NodeChannel> peer = GetPeerChannel(node);
  const bool has_handles = message->has_handles();
  if (peer != nullptr && (!has_handles || peer->HasRemoteProcessHandle())) {
    peer->SendChannelMessage(std::move(message));
  } else if (has_handles && invited_without_process_.load(std::memory_order_relaxed)) {
    // The broker could not take these handles out of this process.
    LOG(ERROR) << "Dropping an event message with handles from a process invited without it.";
    DropUndeliverableMessage(node, std::move(message));
  } else if (peer != nullptr && IsIsolatedPeer(node, peer.get())) {
    // Handles do not cross an isolated connection. Nor do they go through
    // the broker: this node cannot tell whether it knows the node, and its
    // refusal would read as that node lost, every pipe to it with it.
    LOG(ERROR) << "Dropping an event message with handles for a node joined without a broker.";
    DropUndeliverableMessage(node, std::move(message));
  } else if (peer == nullptr && (is_broker_process_ || (has_handles && WasDropped(node)))) {
    // The broker knows every node there is: the name is junk or gone. Nor
    // does any road bring a node dropped lately back, the broker's relay no
    // more than its introduction. The message has taken its sequence
    // number, so every later one on its pipe would wait for it; the sending
    // port learns that its peer is lost.
    message.reset();
    node_->LostConnectionToNode(node);
  } else if (is_broker_process_) {
    // A client invited without its process: nobody can place handles in
    // it, and nobody relays for the broker.
    LOG(ERROR) << "Dropping an event message with handles for a node they cannot reach.";
    DropUndeliverableMessage(node, std::move(message));
  } else if (!has_handles) {
    SendToUnknownPeer(node, std::move(message));
  } else {
    // Only the broker holds every client's process, so only it can place
    // these handles in the destination.
    SendThroughBroker(node, std::move(message), peer != nullptr);
  }
  AttemptShutdownIfRequested();
}

// static
std::unique_ptr<ports::UserMessageEvent> NodeController::ReadLostUserMessage(
    Channel::Message& message) {
  // Where a dropped message stands and what it carries are read back from
  // its frame: only a message that is dropped pays.
  void* data = nullptr;
  size_t size = 0;
  if (!NodeChannel::GetEventMessageData(message, &data, &size)) return nullptr;
  ports::ScopedEvent event = ports::Event::Deserialize(data, size);
  if (event == nullptr || event->type() != ports::EventType::kUserMessage) return nullptr;
  return ports::Downcast<ports::UserMessageEvent>(std::move(event));
}

void NodeController::DropUndeliverableMessage(const ports::NodeName& destination,
                                              Channel::MessagePtr message) {
  // This node wrote the frame, and only user messages carry handles.
  const std::unique_ptr<ports::UserMessageEvent> lost = ReadLostUserMessage(*message);
  CHECK(lost != nullptr);
  // Its handles are closed here, where they still are.
  message.reset();
  node_->LostUserMessage(destination, lost->port_name(), lost->from_port(),
                         lost->control_sequence_num(), lost->sequence_num(),
                         std::span<const ports::PortName>(lost->ports(), lost->num_ports()));
}

NodeController::BrokerHold NodeController::HoldForBroker(const ports::NodeName& destination,
                                                         Channel::MessagePtr* message) {
  base::AutoLock lock(broker_lock_);
  if (!awaiting_broker_) return BrokerHold::kNoBrokerAwaited;
  const size_t size = (*message)->data_num_bytes();
  if (pending_relay_count_ >= kMaxPendingRelayMessages ||
      size > kMaxPendingRelayBytes - pending_relay_bytes_) {
    return BrokerHold::kOverBound;
  }
  pending_relay_messages_[destination].PushBack(std::move(*message));
  ++pending_relay_count_;
  pending_relay_bytes_ += size;
  return BrokerHold::kHeld;
}

void NodeController::SendThroughBroker(const ports::NodeName& destination,
                                       Channel::MessagePtr message, bool destination_known) {
  base::RefPtr<NodeChannel> broker = GetBrokerChannel();
  // A known peer that takes no handles from this node is one the broker
  // knows (one it introduced, this node's inviter), which the broker known
  // now relays to; with none known, none will.
  if (broker == nullptr && !destination_known) {
    const BrokerHold hold = HoldForBroker(destination, &message);
    if (hold == BrokerHold::kHeld) return;
    if (hold == BrokerHold::kOverBound) {
      LOG(ERROR) << "Dropping an event message with handles: too many wait for the broker.";
      DropUndeliverableMessage(destination, std::move(message));
      return;
    }
    // It may have become known since.
    broker = GetBrokerChannel();
  }
  if (broker != nullptr) {
    broker->RelayEventMessage(destination, std::move(message));
    return;
  }
  if (destination_known) {
    LOG(ERROR) << "Dropping an event message with handles: no broker can relay it.";
    DropUndeliverableMessage(destination, std::move(message));
    return;
  }
  // No broker will come to relay it: as the broker's answer for an unknown
  // node.
  message.reset();
  node_->LostConnectionToNode(destination);
}

void NodeController::AbandonBrokerWait() {
  MessageQueueMap messages;
  {
    base::AutoLock lock(broker_lock_);
    if (!awaiting_broker_) return;
    awaiting_broker_ = false;
    std::swap(messages, pending_relay_messages_);
    pending_relay_count_ = 0;
    pending_relay_bytes_ = 0;
  }
  for (const ports::NodeName& destination : NodesInNameOrder(messages)) {
    // Their handles close here, before the ports hear of the loss.
    messages.erase(destination);
    node_->LostConnectionToNode(destination);
  }
  RefuseInviteesAwaitingBroker();
  SettleIsolatedClaimsWithoutBroker();
}

std::vector<std::pair<ports::NodeName, base::RefPtr<NodeChannel>>>
NodeController::InviteesAwaitingBroker() const {
  std::vector<std::pair<ports::NodeName, base::RefPtr<NodeChannel>>> invitees;
  for (const auto& [token, claimed_name] : invitees_awaiting_broker_) {
    // An invitee's claim and its invitation go together.
    const auto invitee = pending_invitations_.find(token);
    CHECK(invitee != pending_invitations_.end());
    invitees.emplace_back(token, invitee->second);
  }
  return invitees;
}

void NodeController::RefuseInviteesAwaitingBroker() {
  for (const auto& [token, channel] : InviteesAwaitingBroker()) {
    LOG(ERROR) << "Refusing an invitee: no broker can add it.";
    ShutAndDropPeer(token, channel);
  }
}

void NodeController::LoseInviter() {
  CancelPendingPortMerges();
  AbandonBrokerWait();
}

void NodeController::RelayPendingMessages(MessageQueueMap messages) {
  const base::RefPtr<NodeChannel> broker = GetBrokerChannel();
  if (broker == nullptr) return;
  for (auto& [destination, queue] : messages) {
    while (!queue.empty()) {
      broker->RelayEventMessage(destination, std::move(queue.front()));
      queue.PopFront();
    }
  }
}

void NodeController::SendToUnknownPeer(const ports::NodeName& destination,
                                       Channel::MessagePtr message) {
  ports::NodeName broker_name;
  {
    base::AutoLock lock(broker_lock_);
    broker_name = broker_name_;
  }
  base::RefPtr<NodeChannel> peer;
  bool queued = false;
  bool request_introduction = false;
  {
    base::AutoLock lock(peers_lock_);
    // An introduction may have finished meanwhile.
    const auto entry = peers_.find(destination);
    if (entry != peers_.end()) {
      peer = entry->second;
    } else if (broker_name.IsValid() && peers_.count(broker_name) != 0) {
      // Checked under the lock that dropping the broker takes: nothing
      // queues behind an introduction that can no longer come.
      MessageQueue& queue = pending_peer_messages_[destination];
      request_introduction = queue.empty();
      queue.PushBack(std::move(message));
      queued = true;
    }
  }
  if (peer != nullptr) {
    peer->SendChannelMessage(std::move(message));
    return;
  }
  if (queued) {
    if (!request_introduction) return;
    const base::RefPtr<NodeChannel> broker = GetBrokerChannel();
    if (broker != nullptr) broker->RequestIntroduction(destination);
    return;
  }
  // No broker to ask now. The broker's name is set only once it is a peer,
  // so a known name here is a lost broker.
  if (HoldForBroker(destination, &message) == BrokerHold::kHeld) return;
  // It may have become known since.
  if (const base::RefPtr<NodeChannel> broker = GetBrokerChannel()) {
    broker->RelayEventMessage(destination, std::move(message));
    return;
  }
  // No broker will come, or too much waits for it: as the broker's answer
  // for an unknown node.
  message.reset();
  node_->LostConnectionToNode(destination);
}

void NodeController::OnEventMessage(const ports::NodeName& from_node, Channel::MessagePtr message) {
  if (HoldForIsolatedClaim(from_node, &message)) return;
  ports::ScopedEvent event = DeserializeEventMessage(from_node, std::move(message));
  // A newer peer may send what this node does not know.
  if (event == nullptr) return;
  // A dead proxy's announcement comes through the broker, which passed it
  // on only from the node that it speaks for.
  const ports::NodeName announced = AnnouncedProxyNode(*event);
  const ports::NodeName source =
      announced.IsValid() && IsBrokerChannel(from_node) ? announced : from_node;
  // No ports event drops its sender: a third node can make an honest one
  // send any of them. A refusal is told once per peer, so that a flood of
  // them cannot flood the log.
  const int result = node_->AcceptEvent(source, std::move(event));
  if (result == ports::kEventRefused && FirstRefusalFrom(source)) {
    LOG(ERROR) << "Ignoring events that a port cannot take from a peer.";
  }
  AttemptShutdownIfRequested();
}

void NodeController::BroadcastEvent(ports::ScopedEvent event) {
  bool has_broker;
  {
    base::AutoLock lock(broker_lock_);
    has_broker = broker_name_.IsValid();
  }
  // This node is the broker, or alone: it passes its news on itself, to
  // every peer.
  if (!has_broker) {
    OnBroadcast(name_, SerializeEventMessage(std::move(event)));
    return;
  }
  // No broker passes news to a node that an isolated connection brought:
  // it hears this node's own from this node.
  SendToIsolatedPeers(*event);
  // A client whose broker channel is gone has nobody else to pass it to.
  const base::RefPtr<NodeChannel> broker = GetBrokerChannel();
  if (broker == nullptr) return;
  Channel::MessagePtr message = SerializeEventMessage(std::move(event));
  if (message != nullptr) broker->Broadcast(std::move(message));
}

void NodeController::SendToIsolatedPeers(const ports::Event& event) {
  std::vector<base::RefPtr<NodeChannel>> isolated_peers;
  {
    base::AutoLock lock(peers_lock_);
    for (const auto& [peer_name, channel] : isolated_peer_channels_) {
      const auto peer = peers_.find(peer_name);
      if (peer != peers_.end() && peer->second.get() == channel) {
        isolated_peers.push_back(peer->second);
      }
    }
  }
  for (const base::RefPtr<NodeChannel>& channel : isolated_peers) {
    ports::ScopedEvent clone = event.CloneForBroadcast();
    if (clone == nullptr) return;
    // An ordinary event message: a node that has a broker takes broadcasts
    // from it alone.
    Channel::MessagePtr message = SerializeEventMessage(std::move(clone));
    if (message != nullptr) channel->SendChannelMessage(std::move(message));
  }
}

void NodeController::OnBroadcast(const ports::NodeName& from_node, Channel::MessagePtr message) {
  if (message == nullptr) return;
  bool has_broker;
  {
    base::AutoLock lock(broker_lock_);
    has_broker = broker_name_.IsValid();
  }
  if (has_broker) {
    DropPeer(from_node, nullptr);
    return;
  }
  ports::ScopedEvent event = DeserializeEventMessage(from_node, std::move(message));
  if (event == nullptr) return;
  // Receivers believe the broker, so it passes on only a node's news of
  // its own proxies.
  if (AnnouncedProxyNode(*event) != from_node) return;
  {
    base::AutoLock lock(peers_lock_);
    for (const auto& [peer_name, channel] : peers_) {
      // The node the news came from has it already.
      if (peer_name == from_node) continue;
      ports::ScopedEvent clone = event->CloneForBroadcast();
      if (clone == nullptr) break;
      channel->SendChannelMessage(SerializeEventMessage(std::move(clone)));
    }
  }
  // This node's own ports may send to another node's dead proxy too; its
  // own news its ports have heard already.
  if (from_node == name_) return;
  node_->AcceptEvent(from_node, std::move(event));
  AttemptShutdownIfRequested();
}

bool NodeController::MayRelay(const ports::NodeName& from_node) {
  if (GetBrokerChannel() == nullptr) return true;
  LOG(ERROR) << "Non-broker refusing to relay message.";
  DropPeer(from_node, nullptr);
  return false;
}

void NodeController::OnRelayEventMessage(const ports::NodeName& from_node,
                                         const base::OwnedProcess& /*from_process*/,
                                         const ports::NodeName& destination,
                                         Channel::MessagePtr message) {
  if (!MayRelay(from_node)) return;
  if (destination == name_) {
    OnEventMessage(from_node, std::move(message));
    return;
  }
  // The channel to a client holds the client's process, so the handles,
  // already taken out of the sender, are placed in the destination as the
  // message is written.
  const base::RefPtr<NodeChannel> peer = GetPeerChannel(destination);
  if (peer == nullptr) {
    // The broker knows every node there is: the name is junk or gone. The
    // handles close here, and the sender hears of it as of an introduction
    // refused, so that its ports, this message's among them, see that
    // node lost rather than wait for it.
    message.reset();
    RefuseIntroduction(from_node, destination);
    return;
  }
  if (message->has_handles() && !peer->HasRemoteProcessHandle()) {
    // A client invited without its process can take no handles, and an
    // honest sender may not know that: the two lose each other, as they
    // would for a refused introduction, rather than a message in between.
    LOG(ERROR) << "Refusing to relay handles to a node whose process is not known.";
    message.reset();
    RefuseIntroduction(from_node, destination);
    return;
  }
  peer->EventMessageFromRelay(from_node, std::move(message));
}

bool NodeController::MayHaveRelayed(const ports::NodeName& from_node) {
  // Only the broker relays. The broker itself has no broker channel, and
  // any sender (a pending invitee, say) could claim any source there and
  // attach handles, so it takes relayed messages from nobody.
  if (!is_broker_process_ && IsBrokerChannel(from_node)) return true;
  LOG(ERROR) << "Refusing relayed message from non-broker node.";
  DropPeer(from_node, nullptr);
  return false;
}

void NodeController::OnEventMessageFromRelay(const ports::NodeName& from_node,
                                             const ports::NodeName& source_node,
                                             Channel::MessagePtr message) {
  if (!MayHaveRelayed(from_node)) return;
  OnEventMessage(source_node, std::move(message));
}

void NodeController::OnEventMessageUndeliverable(const ports::NodeName& destination,
                                                 Channel::MessagePtr message) {
  // Told once per destination, however many a third party has it drop.
  if (FirstRefusalFrom(destination)) {
    LOG(ERROR) << "Dropping an event message whose handles cannot be placed in its destination.";
  }
  DropUndeliverableMessage(destination, std::move(message));
  AttemptShutdownIfRequested();
}

void NodeController::OnRelayedMessageUndeliverable(const ports::NodeName& destination,
                                                   const ports::NodeName& source_node,
                                                   Channel::MessagePtr message) {
  TellEndsOfLostMessage(source_node, destination, *message, destination,
                        "Dropping a relayed event message whose handles cannot be placed in its "
                        "destination.");
}

void NodeController::OnEventMessageNotTaken(const ports::NodeName& from_node,
                                            const ports::NodeName& source_node,
                                            Channel::MessagePtr message) {
  if (source_node != from_node && !MayHaveRelayed(from_node)) return;
  TellEndsOfLostMessage(
      source_node, name_, *message, source_node,
      "Dropping an event message whose handles could not be taken into this process.");
}

void NodeController::OnRelayEventMessageNotTaken(const ports::NodeName& from_node,
                                                 const ports::NodeName& destination,
                                                 Channel::MessagePtr message) {
  if (!MayRelay(from_node)) return;
  TellEndsOfLostMessage(from_node, destination, *message, from_node,
                        "Dropping an event message to relay whose handles could not be taken.");
}

void NodeController::TellEndsOfLostMessage(const ports::NodeName& writer_node,
                                           const ports::NodeName& reader_node,
                                           Channel::Message& message,
                                           const ports::NodeName& logged_node, const char* why) {
  // Told once per node, however many a third party has lost.
  if (FirstRefusalFrom(logged_node)) LOG(ERROR) << why;
  // The writer composed it: only a user message carries handles, and
  // anything else is dropped without a word.
  const std::unique_ptr<ports::UserMessageEvent> read = ReadLostUserMessage(message);
  if (read == nullptr) return;
  const ports::UserMessageEvent& lost = *read;
  // Both ends hear of it in the names of the nodes that would tell them
  // had the message been lost between them (Node::LostUserMessage()): the
  // writing port that its peer refused it. (A proxy that wrote it on
  // another port's behalf ignores that: the reader passes its closure on
  // to that port, its peer.)
  SendEventAs(writer_node, reader_node,
              ports::Node::NewRefusalNotice(lost.from_port(), lost.port_name(),
                                            ports::kInvalidSequenceNum));
  // Each carried port is a buffering proxy on the writer's node whose
  // successor the reader's node never makes: it dies, and its pipe ends.
  for (size_t i = 0; i < lost.num_ports(); ++i) {
    SendEventAs(writer_node, reader_node,
                ports::Node::NewPortGoneNotice(reader_node, lost.ports()[i]));
  }
  // A dead proxy goes once a closure reaches it, which its sender sends on
  // hearing of its death; one whose sender was carried too would wait for
  // that sender's successor, never made either. The successor's closure,
  // which a dead proxy takes from anyone, lets each go.
  for (size_t i = 0; i < lost.num_ports(); ++i) {
    const ports::PortDescriptor& descriptor = lost.port_descriptors()[i];
    if (descriptor.referring_node_name != writer_node) continue;
    SendEventAs(writer_node, reader_node,
                std::make_unique<ports::ObserveClosureEvent>(
                    descriptor.referring_port_name, lost.ports()[i],
                    /*control_sequence_num=*/1, /*last_sequence_num=*/0));
  }
  // The reader reads what came before the message, then its peer closed.
  SendEventAs(reader_node, writer_node,
              ports::Node::NewLostMessageClosure(lost.port_name(), lost.from_port(),
                                                 lost.control_sequence_num(), lost.sequence_num()));
  AttemptShutdownIfRequested();
}

void NodeController::SendEventAs(const ports::NodeName& to, const ports::NodeName& as,
                                 ports::ScopedEvent event) {
  if (to == name_) {
    node_->AcceptEvent(as, std::move(event));
    return;
  }
  // This node's own word goes as any event of its own.
  if (as == name_) {
    ForwardEvent(to, std::move(event));
    return;
  }
  RelayEventFrom(to, as, std::move(event));
}

void NodeController::OnIntroductionUndeliverable(const ports::NodeName& destination,
                                                 const ports::NodeName& name) {
  if (FirstRefusalFrom(destination)) {
    LOG(ERROR) << "Refusing an introduction whose pipe end cannot be placed in its destination.";
  }
  // The other node may have its end already: its channel then breaks, and
  // it loses `destination` as it would any peer.
  RefuseIntroduction(destination, name);
  AttemptShutdownIfRequested();
}

void NodeController::RelayEventFrom(const ports::NodeName& to, const ports::NodeName& source,
                                    ports::ScopedEvent event) {
  const base::RefPtr<NodeChannel> peer = GetPeerChannel(to);
  if (peer == nullptr) return;
  Channel::MessagePtr message = SerializeEventMessage(std::move(event));
  if (message != nullptr) peer->EventMessageFromRelay(source, std::move(message));
}

void NodeController::PortStatusChanged(const ports::PortRef& port) {
  base::RefPtr<ports::UserData> user_data;
  node_->GetUserData(port, &user_data);
  if (user_data == nullptr) return;
  static_cast<PortObserver*>(user_data.get())->OnPortStatusChanged();
}

}  // namespace quib
