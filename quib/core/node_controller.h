// The one object per process that joins the ports layer to the node
// channels: it owns this process's `ports::Node` and is that node's
// delegate, keeps the peers this node talks to, routes events to them
// (directly, queued behind an introduction, or relayed through the broker),
// and gives the dispatchers their few port operations.
//
// Roles: the broker answers introductions and relays events with handles;
// every other node learns the broker's name and gets a channel to it when it
// joins. Peers that the broker introduced hold no process handle of each
// other, so events with handles between them go through the broker.
//
// Locks, each guarding the fields listed under it: `peers_lock_`,
// `reserved_ports_lock_`, `pending_port_merges_lock_`, `inviter_lock_`,
// `broker_lock_`, `shutdown_lock_`. Only `pending_port_merges_lock_` is held
// while another is taken (`inviter_lock_`, then `peers_lock_`; or one
// port's lock, which nobody holds while calling in here). Channels are
// written to and shut down with no lock held, except broadcasts, which write
// to every peer under `peers_lock_`.

#ifndef QUIB_CORE_NODE_CONTROLLER_H_
#define QUIB_CORE_NODE_CONTROLLER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/containers/ring_deque.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/shared_memory/writable_shared_region.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/win/owned_process.h"
#include "quib/core/broker_client_registry.h"
#include "quib/core/channel.h"
#include "quib/core/connection_params.h"
#include "quib/core/node_channel.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/node_delegate.h"
#include "quib/core/ports/port.h"
#include "quib/core/ports/user_data.h"
#include "quib/public/cpp/platform/platform_handle.h"

namespace quib {

class Broker;

namespace test {
class NodeControllerTestApi;
}  // namespace test

// What a dispatcher attaches to its port to hear about status changes.
class PortObserver : public ports::UserData {
 public:
  // The port's status may have changed. Runs on whatever thread drives the
  // ports node, with no ports lock held.
  virtual void OnPortStatusChanged() = 0;
};

class NodeController : public ports::NodeDelegate, public NodeChannel::Delegate {
 public:
  // A dropped peer's name stays refused for the last this many to twice
  // this many drops.
  static constexpr size_t kMaxDroppedPeerNames = 50000;
  // Event messages wait for an awaited broker at most this many, and this
  // many bytes, together; more are dropped with a report.
  static constexpr size_t kMaxPendingRelayMessages = 10000;
  static constexpr size_t kMaxPendingRelayBytes = size_t{256} << 20;
  // Event messages that isolated peers send while the broker is asked
  // about the names they claim wait for the answers at most this many, and
  // this many bytes, over all such claims together: the peers that come
  // and go must not have this node hold more. A message past either bound
  // refuses its connection.
  static constexpr size_t kMaxHeldIsolatedMessages = 10000;
  static constexpr size_t kMaxHeldIsolatedBytes = size_t{256} << 20;

  NodeController();
  ~NodeController() override;

  NodeController(const NodeController&) = delete;
  NodeController& operator=(const NodeController&) = delete;

  const ports::NodeName& name() const { return name_; }
  ports::Node* node() { return node_.get(); }
  const base::RefPtr<base::SingleThreadTaskRunner>& io_task_runner() const {
    return io_task_runner_;
  }

  // --- Life (any thread) ---

  // Stores the I/O thread's runner (once) and arranges that every peer is
  // dropped when that thread's loop is destroyed.
  void SetIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> task_runner);

  // Runs `callback` as soon as this node can shut down cleanly (at once when
  // it can already): no port of it is on its way to or from another node.
  void RequestShutdown(base::OnceClosure callback);
  // Runs a stored shutdown callback when the node can shut down now.
  void AttemptShutdownIfRequested();

  // With this set, the controller deletes itself after dropping its peers
  // at the I/O thread's end.
  void MarkForDestructionOnIOShutdown() { destroy_on_io_thread_shutdown_ = true; }

  // A writable shared-memory region of `size` bytes: asked of the broker
  // pipe by an invitee that has one (unless direct allocation is forced),
  // else made here. Empty on failure; may block on the broker pipe.
  base::WritableSharedRegion CreateSharedBuffer(size_t size);

  // --- Peers (any thread unless noted) ---

  // The peer's channel, or null.
  base::RefPtr<NodeChannel> GetPeerChannel(const ports::NodeName& name);
  // The channel to this node's broker; null in the broker and before the
  // broker is known.
  base::RefPtr<NodeChannel> GetBrokerChannel();
  // True when the peer is known and its channel reports bad messages to
  // the embedder.
  bool HasBadMessageHandler(const ports::NodeName& name);
  // Tells the embedder, through the peer's channel, of a bad message.
  void NotifyBadMessageFrom(const ports::NodeName& name, const std::string& error);

  // Makes `channel` the peer `name` (starting it when `start_channel`) and
  // sends what waited for it. Refused when the name is none, this node's
  // own or a peer's already, or was dropped lately and `allow_name_reuse`
  // is false; then the channel is shut down and the result is false.
  bool AddPeer(const ports::NodeName& name, base::RefPtr<NodeChannel> channel, bool start_channel,
               bool allow_name_reuse);
  // Forgets the peer (and `channel`, when it is the inviter's bootstrap
  // channel or a pending connection), closes the ports reserved for it and
  // tells the ports layer the node is lost; the broker's loss also refuses
  // the invitees awaiting its word. I/O thread.
  void DropPeer(const ports::NodeName& name, NodeChannel* channel);
  // Shuts down every peer channel. I/O thread. (At the I/O thread's end a
  // controller marked for it is deleted after this.)
  void DropAllPeers();

  // --- Ports (any thread); each returns the ports result ---

  int SetPortObserver(const ports::PortRef& port, base::RefPtr<PortObserver> observer);
  // Clears the port's observer, then closes it.
  int ClosePort(const ports::PortRef& port);
  int SendUserMessage(const ports::PortRef& port, std::unique_ptr<ports::UserMessageEvent> message);
  int MergeLocalPorts(const ports::PortRef& port0, const ports::PortRef& port1);
  // Asks the inviter to merge `port` with the port it reserved under
  // `merge_name`; waits for the inviter when it is not known yet, and
  // closes the port when the inviter is gone.
  void MergePortIntoInviter(const std::string& merge_name, const ports::PortRef& port);
  // Closes every waiting merge's port; later merges close theirs at once.
  void CancelPendingPortMerges();

  // --- Joining other processes (any thread; each posts its I/O-thread half) ---

  // Invites `target_process` (invalid when unknown) over
  // `connection_params`; each attached (name, port) is merged with the
  // invitee's port of that name once the invitee answers.
  void SendBrokerClientInvitation(
      base::OwnedProcess target_process, ConnectionParams connection_params,
      std::vector<std::pair<std::string, ports::PortRef>> attached_ports,
      NodeChannel::ProcessErrorCallback process_error_callback);
  // Accepts the invitation that arrives over `connection_params`. A
  // synchronous one blocks until the inviter's broker host has answered or
  // its pipe broke.
  void AcceptBrokerClientInvitation(ConnectionParams connection_params);
  // Joins `port` with one port of the process at the other end of
  // `connection_params`, without a broker. A later connection of the same
  // non-empty `connection_name` replaces this one.
  void ConnectIsolated(ConnectionParams connection_params, const ports::PortRef& port,
                       std::string_view connection_name);

  // --- Event messages ---

  // The event message that carries `event` to another node; null when the
  // event cannot leave this node.
  static Channel::MessagePtr SerializeEventMessage(ports::ScopedEvent event);
  // The event an event message from `from_node` carries; null when it does
  // not hold one.
  static ports::ScopedEvent DeserializeEventMessage(const ports::NodeName& from_node,
                                                    Channel::MessagePtr message);

  // ports::NodeDelegate:
  void ForwardEvent(const ports::NodeName& node, ports::ScopedEvent event) override;
  void BroadcastEvent(ports::ScopedEvent event) override;
  void PortStatusChanged(const ports::PortRef& port) override;

  // NodeChannel::Delegate, on the I/O thread. Joining other processes:
  void OnAcceptInvitee(const ports::NodeName& from_node, const ports::NodeName& inviter_name,
                       const ports::NodeName& token) override;
  void OnAcceptInvitation(const ports::NodeName& from_node, const ports::NodeName& token,
                          const ports::NodeName& invitee_name) override;
  void OnAddBrokerClient(const ports::NodeName& from_node, const ports::NodeName& client_name,
                         base::OwnedProcess process_handle) override;
  void OnBrokerClientAdded(const ports::NodeName& from_node, const ports::NodeName& client_name,
                           PlatformHandle broker_channel) override;
  void OnAcceptBrokerClient(const ports::NodeName& from_node, const ports::NodeName& broker_name,
                            PlatformHandle broker_channel, uint64_t broker_capabilities) override;
  void OnAcceptPeer(const ports::NodeName& from_node, const ports::NodeName& token,
                    const ports::NodeName& peer_name, const ports::PortName& port_name) override;
  // Peers and introductions:
  void OnRequestIntroduction(const ports::NodeName& from_node,
                             const ports::NodeName& name) override;
  void OnIntroduce(const ports::NodeName& from_node, const ports::NodeName& name,
                   PlatformHandle channel_handle, uint64_t capabilities) override;
  void OnChannelError(const ports::NodeName& node, NodeChannel* channel) override;
  // Events, broadcasts, relays and merges:
  void OnEventMessage(const ports::NodeName& from_node, Channel::MessagePtr message) override;
  void OnBroadcast(const ports::NodeName& from_node, Channel::MessagePtr message) override;
  void OnRelayEventMessage(const ports::NodeName& from_node, const base::OwnedProcess& from_process,
                           const ports::NodeName& destination,
                           Channel::MessagePtr message) override;
  void OnEventMessageFromRelay(const ports::NodeName& from_node, const ports::NodeName& source_node,
                               Channel::MessagePtr message) override;
  void OnRequestPortMerge(const ports::NodeName& from_node,
                          const ports::PortName& connector_port_name,
                          const std::string& merge_name) override;
  // Messages whose handles could not be placed in their destination's
  // process: each ends its own pipe at both ends, and the link goes on.
  void OnEventMessageUndeliverable(const ports::NodeName& destination,
                                   Channel::MessagePtr message) override;
  void OnRelayedMessageUndeliverable(const ports::NodeName& destination,
                                     const ports::NodeName& source_node,
                                     Channel::MessagePtr message) override;
  // Nor can such an introduction: the two are refused to each other, as
  // for a node the broker does not know, and the link goes on.
  void OnIntroductionUndeliverable(const ports::NodeName& destination,
                                   const ports::NodeName& name) override;
  // Nor the answer to an announcement: the client added goes, and the
  // announcer is refused and stays.
  void OnBrokerClientAddedUndeliverable(const ports::NodeName& destination,
                                        const ports::NodeName& client_name) override;
  // Messages whose handles could not be taken into this process, for no
  // fault of theirs: each ends its own pipe at both ends, as above.
  void OnEventMessageNotTaken(const ports::NodeName& from_node, const ports::NodeName& source_node,
                              Channel::MessagePtr message) override;
  void OnRelayEventMessageNotTaken(const ports::NodeName& from_node,
                                   const ports::NodeName& destination,
                                   Channel::MessagePtr message) override;

 private:
  friend class test::NodeControllerTestApi;

  class IOThreadObserver;
  using MessageQueue = base::RingDeque<Channel::MessagePtr>;
  using NodeMap = std::unordered_map<ports::NodeName, base::RefPtr<NodeChannel>, ports::NameHash>;
  using NodeSet = std::unordered_set<ports::NodeName, ports::NameHash>;
  // Dropped names, each with whether isolated connections alone had
  // brought it.
  using DroppedNames = std::unordered_map<ports::NodeName, bool, ports::NameHash>;
  using MessageQueueMap = std::unordered_map<ports::NodeName, MessageQueue, ports::NameHash>;
  // A connection to a process without a broker, until its peer is taken.
  struct IsolatedConnection {
    base::RefPtr<NodeChannel> channel;
    ports::PortRef local_port;
    std::string name;
    // Once the peer answered: the name it claims and the port it joins,
    // while the broker is asked whether that name is a node it knows.
    ports::NodeName claimed_peer;
    ports::PortName peer_port;
    // What the peer sent meanwhile, for the name once it is taken (its
    // merge among them), and its frame bytes; counted in the node's
    // totals while the connection is pending.
    MessageQueue held_messages;
    size_t held_bytes = 0;
  };
  using IsolatedConnectionMap = std::map<ports::NodeName, IsolatedConnection>;

  // What became of a message offered to the broker that is awaited.
  enum class BrokerHold { kHeld, kOverBound, kNoBrokerAwaited };
  // Holds `*message` for `destination`, a node this node has no channel to,
  // while an accepted invitation has yet to bring the broker, within the
  // bounds above; otherwise leaves it with the caller.
  BrokerHold HoldForBroker(const ports::NodeName& destination, Channel::MessagePtr* message);
  // Sends `message`, a user message whose handles `destination` cannot
  // take from this node (`destination_known`: it is a peer), through
  // the broker's relay, holding it while the broker is awaited. With no
  // broker to come, the message is dropped as undeliverable, or an unknown
  // destination is lost.
  void SendThroughBroker(const ports::NodeName& destination, Channel::MessagePtr message,
                         bool destination_known);
  // The awaited broker will not come: what waited for it is released and
  // each node it was for is lost, as the broker answers for a node it does
  // not know; the invitees that waited for it are refused.
  void AbandonBrokerWait();
  // No broker will answer for the invitees that wait for its word: each is
  // refused, its channel shut and the ports reserved for it closed. I/O
  // thread.
  void RefuseInviteesAwaitingBroker();
  // The invitees whose claims wait for the broker's word, by token, with
  // their channels: a copy, for what may drop them. I/O thread.
  std::vector<std::pair<ports::NodeName, base::RefPtr<NodeChannel>>> InviteesAwaitingBroker()
      const;
  // The inviter is gone or unreachable: its merges are cancelled and the
  // broker it was to bring is no longer awaited.
  void LoseInviter();
  // The user message event that `message`, an event message, carries,
  // read from its frame alone (its body and handles stay there); null when
  // it carries none.
  static std::unique_ptr<ports::UserMessageEvent> ReadLostUserMessage(Channel::Message& message);
  // Drops `message`, a user message of this node's, which can never reach
  // its port: the port that sent it, and the port it was for, see their
  // pipe closed after what came before it, and so do the pipes of the ports
  // it carried.
  void DropUndeliverableMessage(const ports::NodeName& destination, Channel::MessagePtr message);
  // Relays `event` to the peer `to` as if `source` had sent it: the
  // broker speaks for the ends of a message it could not relay. Nothing
  // goes when `to` is no peer any more.
  void RelayEventFrom(const ports::NodeName& to, const ports::NodeName& source,
                      ports::ScopedEvent event);
  // True when this node relays for others, as the broker does; else drops
  // `from_node`, which asked it to: only the broker relays.
  bool MayRelay(const ports::NodeName& from_node);
  // True when `from_node` may hand on what another node sent, as the
  // broker does; else drops it, which claimed to.
  bool MayHaveRelayed(const ports::NodeName& from_node);
  // Gives `event` to the node `to` as if `as` had sent it: to this node's
  // own ports, as this node's own event, or relayed (the broker alone
  // speaks for others).
  void SendEventAs(const ports::NodeName& to, const ports::NodeName& as, ports::ScopedEvent event);
  // `message`, which `writer_node` wrote for a port of `reader_node`'s,
  // is lost between them: the writing port sees its peer closed, the
  // reading port reads what came before it and then its peer closed, and
  // the pipes of the ports it carried end. `why` is logged the first time
  // for `logged_node`.
  void TellEndsOfLostMessage(const ports::NodeName& writer_node, const ports::NodeName& reader_node,
                             Channel::Message& message, const ports::NodeName& logged_node,
                             const char* why);
  // Sends an event message to a peer that is not known yet, asking the
  // broker for an introduction when nothing waits for it already. While the
  // broker is awaited it waits for it; with no broker to come (none known,
  // or the known one lost), the destination's ports are told it is lost.
  void SendToUnknownPeer(const ports::NodeName& destination, Channel::MessagePtr message);
  // The broker's introduction to `name` brought no peer: unless `name` is
  // a peer already, what waited for it is released and its ports are told
  // it is lost, as the broker answers for a node it does not know.
  void LoseUnintroducedNode(const ports::NodeName& name);
  // Tells each of the two peers that the other cannot be introduced: the
  // ports between them see their peers lost. Broker only.
  void RefuseIntroduction(const ports::NodeName& node_a, const ports::NodeName& node_b);
  // Marks `port` as waiting for a merge asked of `node` and remembers it
  // there, so that the port closes if `node` goes before it answers.
  // Expects `pending_port_merges_lock_` held.
  void RememberRequestedPortMerge(const ports::NodeName& node, const ports::PortRef& port);
  // Takes the ports whose merge was asked of `node` and that still wait for
  // it, for the caller to close: `node` is gone and will never answer.
  std::vector<ports::PortRef> TakeRequestedPortMerges(const ports::NodeName& node);
  // Sends a copy of `event`, news of this node's own dead proxy, to each
  // peer that an isolated connection brought.
  void SendToIsolatedPeers(const ports::Event& event);
  // True when `from_node`'s channel is this node's broker channel.
  bool IsBrokerChannel(const ports::NodeName& from_node);
  // True when `channel` is the channel that an isolated connection brought
  // the peer `name` with. Handles do not cross an isolated connection, and
  // this node cannot tell whether its broker knows such a node, so none go
  // to it through the broker either; and only such a peer may be replaced
  // by a later isolated connection.
  bool IsIsolatedPeer(const ports::NodeName& name, const NodeChannel* channel);
  // True when `name` is among the names dropped lately.
  bool WasDropped(const ports::NodeName& name);
  // As WasDropped, with `peers_lock_` held.
  bool WasDroppedLocked(const ports::NodeName& name) const;
  // True the first time `node` sent an event or an announcement that was
  // refused, or could not be handed a handle, since it became, or was
  // dropped as, a peer: each such thing is logged once per node.
  bool FirstRefusalFrom(const ports::NodeName& node);
  // The inviter became a peer: sends the merges that waited for it.
  void SendPendingPortMerges();
  // The broker became a peer: relays what waited for it, destination by
  // destination, each in queue order.
  void RelayPendingMessages(MessageQueueMap messages);

  // The I/O-thread halves of joining other processes.
  void SendBrokerClientInvitationOnIOThread(
      base::OwnedProcess target_process, ConnectionParams connection_params,
      const ports::NodeName& temporary_name,
      NodeChannel::ProcessErrorCallback process_error_callback);
  // Gives up an invitation whose invitee cannot be reached: closes the
  // ports reserved under `temporary_name` and tells the embedder.
  void AbandonInvitation(const ports::NodeName& temporary_name,
                         const NodeChannel::ProcessErrorCallback& process_error_callback);
  // `was_invited`: an earlier invitation was accepted, and what it brought
  // must go.
  void AcceptBrokerClientInvitationOnIOThread(ConnectionParams connection_params,
                                              PlatformHandle broker_host_handle, bool was_invited);
  // A further invitation was accepted: every peer, pending invitation and
  // pending isolated connection of the earlier ones is dropped as DropPeer()
  // drops one, so that their ports, merges and queued messages hear of it.
  // I/O thread.
  void DropEarlierPeers();
  // True when this node has an inviter, or waits for one to answer.
  bool HasInviter();
  // Asks the broker to add the invitee waiting under `token` by the name it
  // claimed; its channel is `client`. An invitee whose process cannot be
  // handed on is refused: the broker would never answer for it.
  void AnnounceBrokerClient(NodeChannel& broker, const ports::NodeName& token,
                            const base::RefPtr<NodeChannel>& client);
  // Gives up the peer or invitee filed under `name` (an invitee's
  // temporary or own name): its channel shuts, so it hears of it, and its
  // reserved ports close. I/O thread.
  void ShutAndDropPeer(const ports::NodeName& name, const base::RefPtr<NodeChannel>& channel);
  void ConnectIsolatedOnIOThread(ConnectionParams connection_params, ports::PortRef port,
                                 std::string connection_name);
  // A connection name replaces only the node it still brings: forgets the
  // name whose connection brought `node` (a peer, or a pending
  // connection's token), which is gone. I/O thread.
  void ForgetConnectionNames(const ports::NodeName& node);
  // Gives up the isolated connection filed under `token`, if any, logging
  // `why`: its channel shuts, so that its peer hears of it, and its port
  // closes. Nothing else changes.
  void RefuseIsolatedConnection(const ports::NodeName& token, const char* why);
  // Takes the pending isolated connection at `it` out of the table, and
  // what it holds out of the node's totals. I/O thread.
  IsolatedConnection TakePendingIsolatedConnection(IsolatedConnectionMap::iterator it);
  // True when the name that the peer of the isolated connection `token`
  // claims is one this node has given a use itself, or none (see
  // IsNameInUse): a peer must not take the traffic or ports of a node this
  // one deals with. What only other nodes said of a name (a port's peer
  // there, a sender, news of its ports) does not count: any node can say
  // it, and so make this node refuse an honest peer. A name that isolated
  // connections alone brought, and that was dropped since, is free to them
  // again. I/O thread.
  bool IsIsolatedClaimInUse(const ports::NodeName& token, const IsolatedConnection& connection);
  // The broker introduced `name`, which the isolated peer on `channel`
  // holds: two roads contest the name, and it goes to neither. The peer
  // is dropped (its pipes end at both ends), and the name stays refused to
  // both roads for as long as dropped names are remembered. I/O thread.
  void DropContestedIsolatedPeer(const ports::NodeName& name,
                                 const base::RefPtr<NodeChannel>& channel);
  // True when `name` was dropped lately and isolated connections alone
  // had brought it: an isolated connection may bring it back.
  bool IsDroppedIsolatedPeer(const ports::NodeName& name);
  // Asks the broker whether it knows `name`, a name an isolated peer
  // claims that this node does not know: a node of this node's network
  // that it has not met yet may have it. False when no broker is there or
  // to come to ask (the broker itself knows every node of its network);
  // else the claim waits for the answer (OnIntroduce), or for the broker.
  bool AskBrokerAboutIsolatedClaim(const ports::NodeName& name);
  // Takes or refuses the claim of the isolated connection `token`, by
  // what this node knows now; true when it is taken. I/O thread.
  bool SettleIsolatedClaim(const ports::NodeName& token);
  // Holds `*message`, which `from_node` sent, when that is an isolated
  // connection whose peer's claim waits: such a peer speaks for its name
  // only once it is taken. True when the message was held, or dropped with
  // the connection for being over the bounds above.
  bool HoldForIsolatedClaim(const ports::NodeName& from_node, Channel::MessagePtr* message);
  // Settles every claim that waits for a broker that can no longer answer.
  void SettleIsolatedClaimsWithoutBroker();
  // The token of the isolated connection whose peer's claim of `name`
  // waits for the broker; invalid when none does. I/O thread.
  ports::NodeName IsolatedClaimToken(const ports::NodeName& name) const;
  // Answers the announcement of `client_name` by `sender`, the peer
  // `from_node`, with a refusal, logging `why` the first time; see
  // BrokerClientRegistry. Broker, I/O thread.
  void RefuseBrokerClient(const ports::NodeName& from_node, NodeChannel& sender,
                          const ports::NodeName& client_name, const char* why);
  // The invitee that answered under `token` claiming `invitee_name` is
  // taken as that node: its ports and channel move to the name, and it
  // learns of its broker through `broker_channel` (none when its inviter is
  // the broker). False, with the invitee dropped, when the name was taken
  // meanwhile. I/O thread.
  bool AdmitInvitee(const ports::NodeName& token, const ports::NodeName& invitee_name,
                    const ports::NodeName& broker_name, PlatformHandle broker_channel,
                    uint64_t broker_capabilities);
  // The token under which an invitee claiming `invitee_name` waits for the
  // broker's word; invalid when none does. I/O thread.
  ports::NodeName AwaitingInviteeToken(const ports::NodeName& invitee_name) const;
  // True when `name` may become a new peer: it is none of the names
  // AddPeer() refuses without reuse. Expects `peers_lock_` held.
  bool IsFreePeerNameLocked(const ports::NodeName& name) const;
  // True when `name` may not be taken by a node that names itself: it is
  // invalid, this node's, a peer's or a dropped peer's (but `reusable`,
  // when that is it), or something waits, is claimed or is kept under it.
  // `claimant` is the name the asking node has now. I/O thread.
  bool IsNameInUse(const ports::NodeName& name, const ports::NodeName& claimant,
                   const ports::NodeName& reusable = ports::kInvalidNodeName);

  const ports::NodeName name_;
  std::unique_ptr<ports::Node> node_;
  // Tasks posted here with a bare pointer to this controller may rely on it:
  // a controller that has a runner ends by a task posted to the same runner
  // after theirs (or, once the runner refuses tasks, unrun ones die unrun).
  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_;
  // Runs DropAllPeers() at the I/O thread's end while this controller
  // lives; withdrawn by the destructor. Set with `io_task_runner_`.
  base::RefPtr<IOThreadObserver> io_thread_observer_;
  // Read from the process-wide configuration at construction.
  bool is_broker_process_;

  base::Lock peers_lock_;
  NodeMap peers_;
  // The last 50000 to 100000 dropped names: the older set and the current.
  DroppedNames previously_dropped_peers_;
  DroppedNames dropped_peers_;
  // Nodes whose refusals were logged; see FirstRefusalFrom().
  NodeSet refused_event_senders_;
  // Event messages waiting for an introduction.
  MessageQueueMap pending_peer_messages_;
  // The channel each peer that an isolated connection brought came with;
  // see IsIsolatedPeer(). Kept for comparison only: holding them would
  // keep dropped channels open.
  std::unordered_map<ports::NodeName, const NodeChannel*, ports::NameHash> isolated_peer_channels_;

  base::Lock reserved_ports_lock_;
  // The ports an invitation attached, by invitee name, then merge name.
  std::map<ports::NodeName, std::map<std::string, ports::PortRef>> reserved_ports_;

  // Ports whose merge was asked of one node. Answered ones are swept out
  // whenever the list has doubled since the last sweep, so that it stays
  // within twice the merges still waiting.
  struct RequestedPortMerges {
    std::vector<ports::PortRef> ports;
    size_t sweep_at = 16;
  };

  base::Lock pending_port_merges_lock_;
  std::vector<std::pair<std::string, ports::PortRef>> pending_port_merges_;
  bool reject_pending_merges_ = false;
  // By the node asked; a node's entry goes when it is dropped.
  std::unordered_map<ports::NodeName, RequestedPortMerges, ports::NameHash> requested_port_merges_;

  base::Lock inviter_lock_;
  // Invalid while none.
  ports::NodeName inviter_name_;
  // The channel to the inviter until the broker accepts this node.
  base::RefPtr<NodeChannel> bootstrap_inviter_channel_;
  // Set once this node accepted an invitation; a further one starts over.
  bool accepted_invitation_ = false;

  base::Lock broker_lock_;
  // Invalid while none; never set in the broker.
  ports::NodeName broker_name_;
  // Set from the acceptance of an invitation until its broker becomes a
  // peer or cannot come; only then does anything wait for the broker.
  bool awaiting_broker_ = false;
  // Event messages for nodes this node has no channel to, waiting for the
  // broker to relay them, and their count and frame bytes.
  MessageQueueMap pending_relay_messages_;
  size_t pending_relay_count_ = 0;
  size_t pending_relay_bytes_ = 0;

  base::Lock shutdown_lock_;
  base::OnceClosure shutdown_callback_;
  // Read without the lock on every forwarded event: a cheap "nothing to do".
  std::atomic<bool> shutdown_callback_flag_{false};

  // I/O thread only.
  NodeMap pending_invitations_;
  IsolatedConnectionMap pending_isolated_connections_;
  // What the pending isolated connections hold, together: their messages
  // and frame bytes.
  size_t held_isolated_count_ = 0;
  size_t held_isolated_bytes_ = 0;
  // Each connection name with the node it brings: a pending connection's
  // token until its peer answers, then the peer, until that is dropped.
  std::map<std::string, ports::NodeName> named_isolated_connections_;
  bool destroy_on_io_thread_shutdown_ = false;

  // Invitees that answered, by token, with the name each claims: an
  // invitee is known by its token until the broker takes its name. Each
  // token here is one of `pending_invitations_`; both go together.
  std::map<ports::NodeName, ports::NodeName> invitees_awaiting_broker_;
  // The broker's record of its peers' processes; empty elsewhere.
  BrokerClientRegistry broker_clients_;

  // An invitee's end of the broker pipe.
  std::unique_ptr<Broker> broker_;
  // Set when this node's inviter holds no handle of its process: then no
  // handle can leave it, and messages with handles are dropped here rather
  // than cost it the connection to its broker. Read on any thread.
  std::atomic<bool> invited_without_process_{false};
};

}  // namespace quib

#endif  // QUIB_CORE_NODE_CONTROLLER_H_
