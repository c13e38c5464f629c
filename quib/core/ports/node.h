// The port graph of one process: the table of its ports, their creation,
// reading and closing, the routing of user messages between them, and the
// acceptance of every ports event addressed to this node.
//
// The node never touches a channel. Whatever must reach another node goes
// to its `NodeDelegate`, and the delegate hands every event that arrives for
// this node to AcceptEvent().
//
// What this node promises other nodes, and no more:
// - no ports event drops a node;
// - no honest message is lost without both ends of its pipe seeing the
//   pipe end (the reader reads its peer closed, the writer's writes fail);
// - one message costs time and memory in proportion to itself, and what a
//   node has this node hold ahead of order is at most its totals, counted
//   in memory (`ParkedTotals`);
// - an honest network never ends a pipe within those totals, whatever the
//   timing, however often an end is handed on.
// A node that legitimately reached a port (a former holder of either end,
// or a holder of a port on the same node) can end pipes there, and
// hand-overs on their way there, visibly and at the cost of filling an
// account; closing that needs flow control or authenticated sources.
//
// Where each event may come from. A port takes its control-sequenced events
// (user messages, observations and closures addressed to it, observation
// acknowledgements, read-acknowledgement requests and reports, previous-peer
// updates) from its previous peer alone, in control order (but for the
// refusal notice below, taken from its peer alone, at once). One from any
// other port is parked: that port may be about to become the previous peer
// (the successor of the peer, a proxy's own previous peer, the other port of
// a merge), and its events may overtake the update that says so. Besides:
// - `kPortAccepted` turns a buffering proxy into a forwarding one only when
//   it comes from the successor's node (the proxy's peer node);
// - `kMergePort` is taken only by a port that awaits a merge, from the node
//   that holds the successor's proxy; for a port that awaits none nothing is
//   built;
// - a broadcast `kObserveProxy` is taken only from the node whose proxy it
//   names (the node controller passes the broker's relay of it on under that
//   node's name);
// - an addressed `kObserveProxy` moves the port's peer only when it names
//   that peer as the proxy, and never to the proxy itself or to the port
//   itself. One that names another proxy is passed on to the peer, never
//   back to the port it came from, and only `Port::kMaxObservationsPassedOn`
//   times before the port's route changes, so none circulates;
// - a receiving port passes a closure on once, never back to its sender;
// - a `kUpdatePreviousPeer` never names the port itself;
// - no port received in a message or a merge is its own peer.
//
// How. An event is taken, parked, ignored or refused (kEventRefused, of
// which the node controller logs one error line per peer), decided in one
// place, Decide(). A third node can make an honest node send any event
// under names it chose, so:
// - ignored without a word: a control number already taken or parked (a
//   third node names the ports it sends, and can point a port back at an
//   old peer, which then numbers afresh), a message number already taken
//   (but below a hand-over, see below), an observation or update that
//   would point a port at itself, an observation with nowhere left to go,
//   an early event at a receiving port whose pipe ended unexpectedly (its
//   peer's node lost, or the pipe ended as below) or a message past the
//   last number its closure announced (another port's message at such a
//   port, and such a message, get their writer the refusal notice below).
//   A port whose peer closed in the ordinary way parks and charges early
//   events as any port does, until its owner closes it;
// - refused: a control number no source can still send next: another
//   port's 0 (every port numbers from 1), or one so far ahead that even
//   the smallest events in between would be more than a node may hold;
// - parked: any other early event, from however many source ports, while
//   the node charged stays within its totals; else it is refused.
// Who is charged: the previous peer's events that overtook one another
// are its own node's (its own account; this node's own, unbounded, are
// its threads racing); any other port's early event, a port of this node
// made from another node's descriptor included, and another node's
// message that waits in the queue for a number its source skipped (this
// node's own is charged nothing), are charged to the node that made the
// state they wait in (its answered account): the node that named the
// port's previous peer (the sender of the update, the node that sent the
// port here), else the previous peer's node, when that is another node.
// Not to the sender for that alone: a third node can make an honest one
// send early events to any port it can name, and must not use up the
// room of the pipes that the honest node answers for. But where no other
// node answers for the port (this node pointed it at a port of its own,
// or the node that answered was lost since), each sender answers for
// itself, in its answered account: a third node that can name such a
// port can fill an honest node's answered account through it (what a
// full one does is below), never its own account, the room for its own
// pipes.
// An event of the previous peer that cannot wait (over the totals, or too
// far ahead) is refused and ends the pipe at once (EndPipeAt()): the
// port's reader takes what is here and then sees its peer closed, and the
// closure travels to the other end, whose writes then fail. A message of
// another port that cannot wait while the node that answers for the port
// (another node) has no room left ends the pipe too: it may come from the
// next previous peer, which a spoiled hand-over never names. Its writer is
// told directly, by a closure without a control number (the refusal
// notice), and so is another port whose message reaches a pipe already
// ended (the far end moved on, or never named): a receiving port takes
// that notice from its peer alone, out of order, and ends its pipe.
// Another port's refused event ends the pipe should that port become the
// previous peer; the port remembers the source, charged like the event
// (without room, it takes every new previous peer for refused). So does a
// previous peer on a node already lost (an update that was on its way
// when the node went): nothing can come from there.
// A gap that no source can fill any more ends the pipe too. When a node
// names a port of another node as a port's new previous peer, the old one
// has sent all it will and the new one goes on from the number after the
// run that came (`Port::handed_over_at`): a message of the new one
// numbered below that or that would wait past a gap below it (its writer
// told), an update that finds messages waiting, and a
// closure or observation acknowledgement that puts the last number past
// such a gap all end the pipe, and what waits past the gap is dropped. A
// node that names a port of its own may number both as it likes; what
// then waits is charged as above.
// Dropping a peer stays with the node controller, for frames and node
// messages that the peer itself composed wrongly.
//
// Every operation may be called from any thread. Lock order: `ports_lock_`
// before any port lock, and several ports only through `PortLocker`. The
// delegate is called, and messages are destroyed, only while no lock is
// held, because both may run outside code.

#ifndef QUIB_CORE_PORTS_NODE_H_
#define QUIB_CORE_PORTS_NODE_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/synchronization/lock.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/gone_ports.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/node_delegate.h"
#include "quib/core/ports/parked_totals.h"
#include "quib/core/ports/port.h"

namespace quib::ports {

// Results of node operations.
enum PortsResult : int {
  kPortsOk = 0,
  // No port of that name on this node.
  kPortUnknown = -10,
  // The name is already in the table.
  kPortExists = -11,
  // The port is in the wrong state, or a message refused to leave the node.
  kPortStateUnexpected = -12,
  // A message carries the port it is sent from.
  kCannotSendSelf = -13,
  // The peer is closed (for reading: and nothing more can arrive).
  kPeerClosed = -14,
  // A message carries the sending port's own peer.
  kCannotSendPeer = -15,
  // An event that the port cannot take from its source (a control number
  // far ahead, more than may wait): the event is ignored. An honest node may
  // have been made to send it; no node is dropped for it.
  kEventRefused = -16,
};

// What a reader of a port may want to know.
struct PortStatus {
  bool has_messages = false;
  bool receiving_messages = false;
  bool peer_closed = false;
  bool peer_remote = false;
  uint64_t queued_message_count = 0;
  uint64_t queued_num_bytes = 0;
  uint64_t unacknowledged_message_count = 0;
};

class Node {
 public:
  // `delegate` must outlive the node.
  Node(const NodeName& name, NodeDelegate* delegate);
  ~Node();

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const NodeName& name() const { return name_; }

  // True when no port of this node is on its way to or from another node:
  // every port whose peer is elsewhere is a receiving port.
  bool CanShutdownCleanly();

  int GetPort(const PortName& port_name, PortRef* port_ref);

  // A new port without a peer, under a fresh name.
  int CreateUninitializedPort(PortRef* port_ref);
  // Gives an uninitialized port its peer and previous peer; it becomes a
  // receiving port.
  int InitializePort(const PortRef& port_ref, const NodeName& peer_node_name,
                     const PortName& peer_port_name, const NodeName& prev_node_name,
                     const PortName& prev_port_name);
  // Two receiving ports that are each other's peer.
  int CreatePortPair(PortRef* port0_ref, PortRef* port1_ref);

  // Stores the owner's data in the port; a closed port refuses it (and the
  // reference is dropped).
  int SetUserData(const PortRef& port_ref, base::RefPtr<UserData> user_data);
  int GetUserData(const PortRef& port_ref, base::RefPtr<UserData>* user_data);

  // The status of a receiving port.
  int GetStatus(const PortRef& port_ref, PortStatus* port_status);

  // The next message in sequence, or null while it has not arrived; a
  // reader sees every message that can still come before kPeerClosed.
  // (<windows.h>, included through the lock, renames this GetMessageW in
  // every file that sees this declaration.)
  int GetMessage(const PortRef& port_ref, std::unique_ptr<UserMessageEvent>* message);

  // Stamps `message` with the next sequence number and routes it to the
  // port's peer. On failure the message is destroyed and the ports it
  // carries (but the sending port) are closed.
  int SendUserMessage(const PortRef& port_ref, std::unique_ptr<UserMessageEvent> message);

  // Closes a receiving or uninitialized port, tells its peer, and closes the
  // ports carried by the messages still queued for it.
  int ClosePort(const PortRef& port_ref);

  // Sets how many messages apart the port asks its peer's reader to report
  // how far it has read (0 asks for nothing) and asks for the first report.
  int SetAcknowledgeRequestInterval(const PortRef& port_ref,
                                    uint64_t sequence_num_acknowledge_interval);

  // Called when `node` is gone: every port whose peer was there sees its
  // peer closed, and every proxy that pointed there dies. Each dead proxy
  // is announced to every node there is, and each receiving port whose
  // pipe thus ends is announced as gone to the node of its previous peer,
  // when that is another node: a proxy there may still send to it. A port
  // told later that its previous peer is there ends its pipe. Called again
  // for a node that is still gone, it deals only with the ports that have
  // turned to it since.
  int LostConnectionToNode(const NodeName& node);

  // Called when `node` is a peer again: a node that reconnects keeps its
  // name, and a port told that its previous peer is there waits for it.
  void ConnectedToNode(const NodeName& node);

  // How many lost nodes are remembered; beyond that the oldest is
  // forgotten, and a port told later that its previous peer is there waits
  // for it as for a live node. An update is late only by what was in
  // flight when the node was lost.
  static constexpr size_t kMaxRememberedLostNodes = 1024;

  // Called when the user message numbered `sequence_num`, sent from
  // `from_port` with `control_sequence_num` to `node`'s port `port_name`,
  // had to be dropped: `from_port`, while it still sends to that port, sees
  // its peer closed, and that port learns, in the lost message's place,
  // that nothing after what came before it will come. `carried_ports` are
  // the names the message gave the ports it carried: each of their pipes
  // ends as if `node` were lost for that port alone.
  int LostUserMessage(const NodeName& node, const PortName& port_name, const PortName& from_port,
                      uint64_t control_sequence_num, uint64_t sequence_num,
                      std::span<const PortName> carried_ports);

  // The events by which a node speaks for the ends of a user message that
  // had to be dropped, as LostUserMessage() does (the broker sends them for
  // a message it could not relay, in the names of the nodes they speak
  // for). The closure that takes the message numbered `sequence_num`, sent
  // from `from_port` with `control_sequence_num`, in its reader
  // `port_name`'s order:
  static std::unique_ptr<ObserveClosureEvent> NewLostMessageClosure(const PortName& port_name,
                                                                    const PortName& from_port,
                                                                    uint64_t control_sequence_num,
                                                                    uint64_t sequence_num) {
    return std::make_unique<ObserveClosureEvent>(port_name, from_port, control_sequence_num,
                                                 sequence_num - 1);
  }
  // The notice to `writer`, from its peer `refusing_port` (which sent
  // messages up to `last_sequence_num`), that its peer refused what it
  // wrote and ended its side.
  static std::unique_ptr<ObserveClosureEvent> NewRefusalNotice(const PortName& writer,
                                                               const PortName& refusing_port,
                                                               uint64_t last_sequence_num) {
    return std::make_unique<ObserveClosureEvent>(writer, refusing_port, kInvalidSequenceNum,
                                                 last_sequence_num);
  }
  // The news, for other nodes, that `node`'s port `port_name` is gone (a
  // dead proxy, an end whose pipe ended, a carried port never made): every
  // port that sends to it sees its peer closed. Taken only from `node`.
  static std::unique_ptr<ObserveProxyEvent> NewPortGoneNotice(const NodeName& node,
                                                              const PortName& port_name) {
    return std::make_unique<ObserveProxyEvent>(kInvalidPortName, kInvalidPortName,
                                               kInvalidSequenceNum, node, port_name,
                                               kInvalidNodeName, kInvalidPortName);
  }

  // The news, for the port `to` that sends to `node`'s port `gone`, that
  // `gone` takes nothing on: it is not there, a dead proxy, or its pipe
  // ended. A proxy that sends to `gone` goes, and whatever sends to it
  // hears so; any other port ignores it. Taken only from the node of
  // `gone`.
  static std::unique_ptr<ObserveProxyEvent> NewSuccessorGoneNotice(const PortName& to,
                                                                   const NodeName& node,
                                                                   const PortName& gone) {
    return std::make_unique<ObserveProxyEvent>(to, gone, kInvalidSequenceNum, node, gone,
                                               kInvalidNodeName, kInvalidPortName);
  }

  // Sends `port_ref` to `destination_node` to be merged there with
  // `destination_port_name`, which must expect the merge.
  int MergePorts(const PortRef& port_ref, const NodeName& destination_node,
                 const PortName& destination_port_name);

  // Joins two ports of this node so that their peers talk to each other;
  // both ports become proxies and go away. Both are closed when either is
  // in the wrong state.
  int MergeLocalPorts(const PortRef& port0_ref, const PortRef& port1_ref);

  // Takes one event for this node from `from_node`. Control-sequenced
  // events are processed in control order per source port; one that comes
  // early is parked and later processed by the thread that processes its
  // predecessor.
  int AcceptEvent(const NodeName& from_node, ScopedEvent event);

  // The names of every port in the table, for tests that look for what
  // is left behind.
  std::vector<PortName> GetPortNamesForTesting();

  // How many ports the losses of nodes have looked at so far, for tests
  // of what a loss costs.
  uint64_t LossPortVisitsForTesting() {
    base::AutoLock ports_locker(ports_lock_);
    return loss_port_visits_;
  }

  // What `node` holds in this node's ports ahead of order, in total.
  ParkedTotals::Totals ParkedTotalsOf(const NodeName& node) { return parked_totals_.Get(node); }
  ParkedTotals::Totals ParkedTotalsOf(const NodeName& node, ParkedTotals::Account account) {
    return parked_totals_.Get(node, account);
  }

 private:
  using MessageList = std::vector<std::unique_ptr<UserMessageEvent>>;
  // An update for a port's old peer, made while locks are held and sent
  // after they are released.
  struct PendingUpdate {
    NodeName node;
    std::unique_ptr<UpdatePreviousPeerEvent> event;
  };

  // Table maintenance. AddPortWithName() and ErasePort() take `ports_lock_`;
  // the others expect it held.
  int AddPortWithName(const PortName& port_name, base::RefPtr<Port> port);
  void ErasePort(const PortName& port_name);
  // With the table locked: `port`, named `port_name` and just entered, is
  // the last sender made for its peer when that is a port of this node.
  void RecordSenderMade(const PortName& port_name, const Port& port);
  void RemoveFromPeerPortMap(const PortName& port_name, Port* port);
  // Also expects the port locked; starts a new control sequence.
  void UpdatePortPeerAddress(const PortName& port_name, Port* port,
                             const NodeName& new_peer_node_name,
                             const PortName& new_peer_port_name);

  // Expects the port locked.
  bool CanAcceptMoreMessages(const Port* port) const;

  // ClosePort() without closing the carried ports: the messages still
  // queued for the port are appended to `*undelivered`.
  int ClosePortCollectingMessages(const PortRef& port_ref, MessageList* undelivered);
  // Processes events that a port drops, or other nodes' events taken out
  // of a port that leaves the table or whose pipe ends, as for a port that
  // is gone, so that a message's carried ports are made and closed (and
  // this node's own message's carried ports closed). No lock may be held.
  void ProcessAsForNoPort(std::vector<Port::ParkedEvent>* events);
  // Closes each port that a message in `messages` carries, and the ports
  // carried by the messages queued for those, and so on.
  void ClosePortsInMessages(const MessageList& messages);

  // What a port does with an event that arrives for it.
  struct Arrival {
    enum class Action {
      // Processed now.
      kTake,
      // Held until its source is the previous peer and its number is next.
      kPark,
      // Dropped: a repeat, or nothing is left to reach.
      kIgnore,
      // Dropped: no honest node sends it.
      kRefuse,
      // Dropped, and the pipe ends: an honest node may have sent it.
      kBreak,
      // Dropped, and the pipe ends here: the peer refused what this port
      // wrote and ended its own side.
      kEndedByPeer,
      // The port left the table: processed as for an unknown port.
      kNoPort,
      // A proxy whose successor takes nothing on dies.
      kSuccessorGone,
    };
    static Arrival Refused(Action action) {
      Arrival arrival;
      arrival.action = action;
      arrival.result = kEventRefused;
      return arrival;
    }
    Action action = Action::kTake;
    // What AcceptEvent() answers for an event that is not taken or parked.
    int result = kPortsOk;
    // The writer of a message that is refused, or that reaches a pipe
    // already ended, is told directly that its pipe ended.
    bool tell_writer = false;
    // A parked event, or a message that waits for a skipped number, is
    // charged to this node (none when nothing is charged).
    NodeName charged_node;
    uint64_t bytes = 0;
    ParkedTotals::Account account = ParkedTotals::Account::kOwn;
  };
  // The one place where the rule above is decided, with `port` locked:
  // what the port does with `event` from `from_node`, and, for what is held,
  // to whom it is charged (already charged on return). `in_control_order`
  // when the event is being processed as the port's next control event.
  Arrival Decide(Port* port, const NodeName& from_node, const Event& event, bool in_control_order);
  // Decide() for an event other than a user message in control order: an
  // observation acknowledgement or a closure tells where the previous
  // peer's messages end.
  static Arrival DecideEndOfMessages(const Port& port, const Event& event);
  // Whether a message numbered `sequence_num` from the previous peer
  // proves that the hand-over to it was spoiled: numbered below where the
  // earlier previous peers' run ended, or with a gap above it.
  static bool IsSpoiledHandOver(const Port& port, uint64_t sequence_num);
  // Decide() for an event of another port than the previous peer that
  // cannot wait: its source is remembered; a user message ends the pipe
  // when the node that answers for the port has no room left for it.
  Arrival RefuseFromAnotherPort(Port* port, const NodeName& from_node, const Event& event);
  // Whether `event` is the notice of a port that refused a message of the
  // port it is addressed to: a closure without a control number.
  static bool IsRefusalNotice(const Event& event) {
    return event.type() == EventType::kObserveClosure &&
           event.control_sequence_num() == kInvalidSequenceNum;
  }
  // Whether `event` is NewSuccessorGoneNotice(): an addressed observation
  // without a control number or a target.
  static bool IsSuccessorGoneNotice(const Event& event);
  // Erases `port_ref`, a proxy whose successor takes nothing on, and tells
  // its previous peer so in turn: nothing it forwards reaches a reader.
  void DropProxyOfGoneSuccessor(const PortRef& port_ref);
  // Tells the port `writer` of `node` that `port_ref`, its peer, refused
  // what it wrote and ended its pipe.
  void SendRefusalNotice(const PortRef& port_ref, const NodeName& node, const PortName& writer);
  // BreakPipe() at a receiving port whose peer refused what it wrote: its
  // reader takes what is here and then sees its peer closed, and its
  // writes fail. Nothing goes back; the peer ended its side already.
  void EndPipeRefusedByPeer(const PortRef& port_ref);
  // The node that answers for what waits in a port whose previous peer on
  // `prev_node` was named by `named_by` (`Port::answered_by`); see the rule
  // above.
  NodeName AnsweringNodeFor(const NodeName& named_by, const NodeName& prev_node) const;
  // Who is charged for what `from_node` has wait in `port`.
  NodeName AnsweringNode(const Port& port, const NodeName& from_node) const;
  // With the table and `port` locked, at the loss of `lost_node`: `port` is
  // a live proxy whose previous peer, named here by the lost node on this
  // node, was never made and never will be.
  bool IsLiveProxyOfSuccessorNeverMade(const Port& port, const NodeName& lost_node) const;
  // With `port_ref` locked: the pipe through the port ends because what
  // its previous peer sends can no longer all arrive. A receiving port's
  // reader takes what is here, then sees its peer closed, and its peer
  // learns of the closure; a proxy passes the closure on. Adds what to
  // send, report and remove once unlocked.
  void EndPipeAt(const PortRef& port_ref, std::vector<Port::ForwardedEvent>* sends,
                 std::vector<PortRef>* ports_to_notify, std::vector<PortRef>* proxies_to_remove);
  // EndPipeAt() for one port, done, after an event it may have needed was
  // refused.
  void BreakPipe(const PortRef& port_ref);

  int ProcessEvent(const PortRef& port_ref, const NodeName& from_node, ScopedEvent event);
  int OnUserMessage(const PortRef& port_ref, const NodeName& from_node,
                    std::unique_ptr<UserMessageEvent> message);
  int OnPortAccepted(const PortRef& port_ref, const NodeName& from_node);
  int OnObserveProxy(const PortRef& port_ref, const NodeName& from_node,
                     std::unique_ptr<ObserveProxyEvent> event);
  int OnObserveProxyAck(const PortRef& port_ref, const NodeName& from_node,
                        std::unique_ptr<ObserveProxyAckEvent> event);
  int OnObserveClosure(const PortRef& port_ref, const NodeName& from_node,
                       std::unique_ptr<ObserveClosureEvent> event);
  int OnMergePort(const PortRef& port_ref, const NodeName& from_node,
                  std::unique_ptr<MergePortEvent> event);
  int OnUserMessageReadAckRequest(const PortRef& port_ref,
                                  std::unique_ptr<UserMessageReadAckRequestEvent> event);
  int OnUserMessageReadAck(const PortRef& port_ref, std::unique_ptr<UserMessageReadAckEvent> event);
  int OnUpdatePreviousPeer(const PortRef& port_ref, const NodeName& from_node,
                           std::unique_ptr<UpdatePreviousPeerEvent> event);

  // Whether a port made under `port_name` from `descriptor` would be its
  // own peer.
  bool IsOwnPeer(const PortName& port_name, const PortDescriptor& descriptor) const {
    return descriptor.peer_node_name == name_ && descriptor.peer_port_name == port_name;
  }

  // A receiving port rebuilt from a descriptor: it stays silent until the
  // message that carried it is read.
  static base::RefPtr<Port> MakeReceivedPort(const PortDescriptor& descriptor);

  // Merges two local ports; on a bad state closes the receiving ones, or
  // both when `allow_close_on_bad_state`.
  int MergeLocalPortsInternal(const PortRef& port0_ref, const PortRef& port1_ref,
                              bool allow_close_on_bad_state);
  // With `ports_lock_` held and both ports locked: the two ports exchange
  // their peers, in the peer map too.
  void SwapPortPeers(const PortName& port0_name, Port* port0, const PortName& port1_name,
                     Port* port1);

  // Records `node` as lost, forgetting the oldest beyond
  // kMaxRememberedLostNodes; false when it was remembered already.
  // `ports_lock_` held.
  bool RememberLostNode(const NodeName& node);

  // A port just made from a descriptor or merge, or just given a new peer
  // by an observation, whose peer was announced gone while the port (or
  // the observation) was on its way (the news passed it) sees its peer
  // gone now. No lock may be held.
  void EndIfPeerGone(const PortRef& port_ref);
  // With `ports_lock_` held: whether this node's own `port_name` died
  // lately and was announced gone.
  bool IsOwnPortGone(const PortName& port_name) const;
  // The answer, for the port that passed `event` on, that the port of ours
  // it names takes nothing on. One that `died` here is answered with the
  // news of its death, which the answer may overtake on its way through
  // the broker: a proxy told less would go in silence, its senders never
  // told.
  std::unique_ptr<ObserveProxyEvent> AnswerThatNothingIsTaken(const ObserveProxyEvent& event,
                                                              bool died) const;

  // These three give ports in the order of their names, never in the
  // order of the keyed tables they are filed in: what a loss sends follows
  // that order, and another node chose many of the names those tables
  // hash.
  // With `ports_lock_` held, at the loss of `node`: the ports it may have
  // to do with other than as their peer.
  std::vector<PortRef> PortsTiedToLostNode(const NodeName& node, bool newly_lost);
  // With `ports_lock_` held: the ports filed under `node`'s `port_name`, or
  // under any port of `node` when it is invalid.
  std::vector<PortRef> PortsFiledUnder(const NodeName& node, const PortName& port_name) const;
  // With `ports_lock_` held: the ports filed under the lost `node` since
  // its loss was last dealt with, which they now are.
  std::vector<PortRef> TakePortsFiledSinceLoss(const NodeName& node);

  // With `ports_lock_` held, as `port`, named `port_name`, is filed under
  // its peer or taken out: notes one filed under a lost node.
  void FiledUnderPeer(const PortName& port_name, const Port& port);
  void UnfiledFromPeer(const PortName& port_name, const Port& port);
  // With `ports_lock_` held: files a port of the table under its previous
  // peer's node, or takes it out.
  void FileUnderPreviousPeer(const PortName& port_name, const Port& port);
  void UnfileFromPreviousPeer(const PortName& port_name, const Port& port);
  // Ports of the table filed under a node.
  using PortNamesByNode =
      std::unordered_map<NodeName, std::unordered_set<PortName, NameHash>, NameHash>;
  // Takes `port_name` out of what `filed` holds under `node`, and the
  // node's entry once it is empty.
  static void Unfile(PortNamesByNode* filed, const NodeName& node, const PortName& port_name);
  // With `ports_lock_` held: `port` is in the table under `port_name`.
  bool IsInTable(const PortName& port_name, const Port& port) const;
  // With `ports_lock_` held: a ref to the port of the table named
  // `port_name`, which must be there.
  PortRef TableRef(const PortName& port_name) const;

  // Closes, or marks closed, every local port filed under `node` (only
  // those under `port_name` when it is valid; only `only` when it is
  // given, which was told in place of a closure already), and deals with
  // the proxies that die with it.
  void DestroyAllPortsWithPeer(const NodeName& node, const PortName& port_name,
                               const PortRef& only = PortRef());

  // Checks the carried ports, numbers and addresses `message` for the
  // forwarding port's peer and, when that is on another node, turns each
  // carried port into a proxy. `*forward_to_node` receives the target.
  int PrepareToForwardUserMessage(const PortRef& forwarding_port_ref,
                                  Port::State expected_port_state, bool ignore_closed_peer,
                                  UserMessageEvent* message, NodeName* forward_to_node);
  // With `ports_lock_` held and `port` locked: makes `port` a buffering
  // proxy for a successor that `to_node` will create under the fresh name
  // written to `*port_name`, fills `*port_descriptor` for the successor and
  // adds the update for the port's peer to `*updates`.
  void ConvertToProxy(Port* port, const NodeName& to_node, PortName* port_name,
                      PortDescriptor* port_descriptor, std::vector<PendingUpdate>* updates);

  // Passes every message that is next in sequence at a proxy on to its
  // successor.
  int ForwardUserMessagesFromProxy(const PortRef& port_ref);
  // Erases a proxy once everything it owed has passed, telling its
  // successor where its control events come from now.
  void TryRemoveProxy(const PortRef& port_ref);
  // Sends a proxy's observation along its peer chain, so that the port
  // that sends to it learns its successor.
  void InitiateProxyRemoval(const PortRef& port_ref);

  // Sends `event` from `port` (locked) to its peer as the port's next
  // control event: either into `*sends` to go out after unlocking, or, for
  // a buffering port, into the port's held events.
  void PrepareSequencedEvent(const PortName& port_name, Port* port, ScopedEvent event,
                             std::vector<Port::ForwardedEvent>* sends);
  void SendEvents(std::vector<Port::ForwardedEvent>* sends);

  const NodeName name_;
  NodeDelegate* const delegate_;

  // Taken under port locks; see its file.
  ParkedTotals parked_totals_;

  // Guards `ports_`, the maps that file its ports, the lost nodes and the
  // senders. A port's peer and previous peer change only under it too.
  base::Lock ports_lock_;
  std::unordered_map<PortName, base::RefPtr<Port>, NameHash> ports_;
  // Every local port with a valid peer, filed under the peer's node and
  // port name; kept exactly in step with `ports_`.
  std::unordered_map<NodeName, std::unordered_map<PortName, std::map<PortName, PortRef>, NameHash>,
                     NameHash>
      peer_port_maps_;
  // Nodes lost lately, oldest first, and the same as a set: what a port
  // waits for from them can no longer come.
  std::deque<NodeName> lost_nodes_order_;
  std::unordered_set<NodeName, NameHash> lost_nodes_;
  // Ports announced gone lately (dead proxies, ends whose pipe ended), by
  // their node, this node's own among them; a lost node's are forgotten.
  GonePorts gone_ports_;
  // A loss looks at the ports it concerns, and at the whole table only for
  // a node that sent events here since it was last lost, so that events
  // for a node that is not there cost their own ports alone:
  // - every port of the table with a valid previous peer, filed under
  //   that peer's node;
  PortNamesByNode prev_port_maps_;
  // - the ports filed in `peer_port_maps_` under a node remembered as lost
  //   after that loss was dealt with;
  PortNamesByNode filed_since_loss_;
  // - the other nodes whose events this node took since their last loss:
  //   what they send may stay in any port, and only their loss looks at
  //   the whole table. (Their news of their gone ports stays in none.)
  std::unordered_set<NodeName, NameHash> senders_;
  uint64_t loss_port_visits_ = 0;
};

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_NODE_H_
