// One end of a message channel as one node sees it, with its ordered
// message queue and the control events it holds back.
//
// The node reads and writes every field under `lock`; only the reference
// count is touched without it. Peer fields (`peer_node_name`,
// `peer_port_name`) of a port in the node's table change only while the
// node's table lock is held as well, so the table may read them under that
// lock alone.

#ifndef QUIB_CORE_PORTS_PORT_H_
#define QUIB_CORE_PORTS_PORT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/message_queue.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/parked_totals.h"
#include "quib/core/ports/user_data.h"

namespace quib::ports {

class Port : public base::AtomicRefCounted<Port> {
 public:
  enum class State : int32_t {
    // Created, no peer yet.
    kUninitialized = 0,
    // An end its owner reads and writes.
    kReceiving = 1,
    // Sent to another node whose successor port is not yet accepted:
    // messages and control events are held.
    kBuffering = 2,
    // Forwards what it receives to its successor until it is removed.
    kProxying = 3,
    // Closed by its owner, or a proxy that died with its peer's node.
    kClosed = 4,
  };

  // An event held back with the node it goes to.
  struct ForwardedEvent {
    NodeName node;
    ScopedEvent event;
  };

  Port(uint64_t next_sequence_num_to_send, uint64_t next_sequence_num_to_receive);

  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Whether `event` from `from_node` comes from this port's previous peer.
  bool IsFromPreviousPeer(const NodeName& from_node, const Event& event) const {
    return from_node == prev_node_name && event.from_port() == prev_port_name;
  }
  // Whether `event` from `from_node` is the control event this port expects
  // next: from its previous peer, with the next control number.
  bool IsNextEvent(const NodeName& from_node, const Event& event) const;

  // How far ahead of the next expected control number an event may be.
  static constexpr uint64_t kMaxControlSequenceGap = ParkedTotals::kMaxNumbersAhead;
  // How many observations naming another proxy a port passes on while its
  // route stays the same. An honest port passes on one for each proxy it
  // left behind on its way here, or a few more while the other end moves.
  static constexpr uint32_t kMaxObservationsPassedOn = 256;

  // Whether an event with the same source and control number is parked.
  bool IsParked(const NodeName& from_node, const Event& event) const;

  // What remembering one refused source costs: its entry, rounded up.
  static constexpr uint64_t kRefusedSourceBytes = ParkedTotals::kBookkeepingBytes;
  // Remembers that an early event from `from_node`'s port `from_port` was
  // refused: should that port become the previous peer, what it sent can
  // no longer all arrive. The memory is charged to `charged_node`'s
  // `account`; without room there, the port takes every new previous
  // peer for a refused one.
  void RememberRefusedSource(const NodeName& from_node, const PortName& from_port,
                             const NodeName& charged_node, ParkedTotals::Account account,
                             ParkedTotals* totals);
  // Whether an early event from that port may have been refused.
  bool WasRefused(const NodeName& from_node, const PortName& from_port) const;
  // Forgets every refused source, releasing each from `totals`: the port
  // leaves the table.
  void ForgetRefusedSources(ParkedTotals* totals);

  // Parks an event that arrived out of control order, charged to
  // `charged_node`'s `account` with `bytes` in the node's totals.
  void BufferEvent(const NodeName& from_node, ScopedEvent event, const NodeName& charged_node,
                   uint64_t bytes, ParkedTotals::Account account = ParkedTotals::Account::kOwn);

  // The parked event from the previous peer that is next in control order,
  // with its source node; null when it has not arrived. Its charge is
  // released from `totals`.
  ScopedEvent NextEvent(NodeName* from_node, ParkedTotals* totals);

  // An event taken out of the parked ones, with the node it came from.
  struct ParkedEvent {
    NodeName from_node;
    ScopedEvent event;
  };

  // Moves every event that `node` parked here to `events`: once the node is
  // lost, nothing waits for what it sent early.
  // Each event taken is released from `totals`.
  void TakePendingEventsFrom(const NodeName& node, std::vector<ParkedEvent>* events,
                             ParkedTotals* totals);
  // Once `node`, which answered for what waits here, is lost, each sender
  // answers for itself: while the previous peer is on another node, every
  // event charged to `node` is charged in `totals` to its own node instead
  // (the previous peer's, which overtook one another, to its own account;
  // any other port's to its answered account), and stays. The others, and
  // one whose sender has no room left, move to `events`, and their sources
  // are remembered as refused, as are those refused before that `node`
  // answered for, each now charged to its own node. Refused sources on
  // `node` itself are forgotten: the node remembers that it is lost.
  // True when an event of the previous peer moved: its pipe has a hole.
  bool TakePendingEventsChargedTo(const NodeName& node, std::vector<ParkedEvent>* events,
                                  ParkedTotals* totals);
  // Moves every event that nodes other than `local_node` parked here to
  // `events`, releasing each from `totals`.
  void TakePendingEventsOfOtherNodes(const NodeName& local_node, std::vector<ParkedEvent>* events,
                                     ParkedTotals* totals);

  // Empties the parked events into `events`, in control order per source.
  // Each event taken is released from `totals`.
  void TakeAllPendingEvents(std::vector<ParkedEvent>* events, ParkedTotals* totals);
  // Empties the parked events: appends every user message that
  // `local_node` (this port's node) parked to `messages`, and moves every
  // other event, with its node, to `others`. The ports that another node's
  // message names were never made here: only this node's messages carry
  // ports of this node to close.
  // Each event taken is released from `totals`.
  void TakePendingUserMessages(const NodeName& local_node,
                               std::vector<std::unique_ptr<UserMessageEvent>>* messages,
                               std::vector<ParkedEvent>* others, ParkedTotals* totals);

  // How many events are parked.
  size_t pending_event_count() const;

  State state = State::kUninitialized;
  NodeName peer_node_name;
  PortName peer_port_name;
  // The one port whose control events this port accepts.
  NodeName prev_node_name;
  PortName prev_port_name;
  // The node that answers for what waits in this port for an earlier
  // event: the node that named the previous peer (sent the update, or this
  // port), else the previous peer's node, when another than this one;
  // invalid when each sender answers for itself.
  NodeName answered_by;
  // The previous peer was named by a node lost since, on another node:
  // the event that would make it may have been lost with that node, so
  // nothing may ever come from it.
  bool prev_named_by_lost_node = false;
  // The number that the previous peer's messages start at, when another
  // node than its own handed over to it (0 otherwise): every number below
  // was the earlier previous peers' to send, and all they sent has come.
  uint64_t handed_over_at = 0;
  // A merge into this port from another node is awaited.
  bool pending_merge_peer = false;
  // The last port made on this node (received in a message or a merge)
  // with this port as its peer: tells a previous peer of this node that has
  // left the table from one that was never made.
  PortName last_sender_made;
  // The previous peer is a port of this node that another node named
  // before it was made here.
  bool prev_unmade_when_named = false;
  uint64_t next_control_sequence_num_to_send = 1;
  uint64_t next_control_sequence_num_to_receive = 1;
  uint64_t next_sequence_num_to_send;
  uint64_t last_sequence_num_acknowledged;
  // Distance between read-acknowledgement requests; 0 asks for none.
  uint64_t sequence_num_acknowledge_interval = 0;
  // Valid once `peer_closed` or `remove_proxy_on_last_message` is set.
  uint64_t last_sequence_num_to_receive = 0;
  // Reading this message must be reported to the peer; 0 when none.
  uint64_t sequence_num_to_acknowledge = 0;
  MessageQueue message_queue;
  // Events held while the port is buffering, in the order they were made.
  std::queue<ForwardedEvent> control_event_queue;
  // Sent when this proxy is removed.
  std::optional<ForwardedEvent> send_on_proxy_removal;
  base::RefPtr<UserData> user_data;
  bool remove_proxy_on_last_message = false;
  bool peer_closed = false;
  bool peer_lost_unexpectedly = false;
  // Observations this port passed on since its peer or previous peer last
  // changed; see Node::OnObserveProxy().
  uint32_t observations_passed_on = 0;
  // Out of the node's table: nothing more is parked here, since nothing
  // would release it.
  bool removed = false;

  base::Lock lock;

 private:
  friend class base::AtomicRefCounted<Port>;

  // One parked event with what it was charged, and to whom.
  struct Parked {
    ScopedEvent event;
    NodeName charged_node;
    uint64_t bytes;
    ParkedTotals::Account account;
  };
  // The events one source port parked, by control number.
  struct PendingEvents {
    std::map<uint64_t, Parked> events;
  };
  // Moves the events of every source `take` selects to `events`.
  template <typename Take>
  void TakePendingEventsIf(Take take, std::vector<ParkedEvent>* events, ParkedTotals* totals);
  using SourceKey = std::pair<NodeName, PortName>;

  ~Port();

  // Parked events by (source node, source port); the entries of one node
  // are next to each other.
  std::map<SourceKey, PendingEvents> pending_events_;
  // Whom remembering one refused source is charged to.
  struct RefusedCharge {
    NodeName charged_node;
    ParkedTotals::Account account;
  };
  // Sources whose early events were refused; the flag is set once one
  // could not be charged.
  std::map<SourceKey, RefusedCharge> refused_sources_;
  bool refused_sources_forgotten_ = false;
};

// A named reference to a port; two refs may name the same port.
class PortRef {
 public:
  PortRef();
  PortRef(const PortName& name, base::RefPtr<Port> port);
  ~PortRef();

  PortRef(const PortRef&);
  PortRef(PortRef&&) noexcept;
  PortRef& operator=(const PortRef&);
  PortRef& operator=(PortRef&&) noexcept;

  bool IsValid() const { return port_ != nullptr; }
  const PortName& name() const { return name_; }
  Port* port() const { return port_.get(); }

 private:
  PortName name_;
  base::RefPtr<Port> port_;
};

// Locks one port for the scope.
class SinglePortLocker {
 public:
  explicit SinglePortLocker(const PortRef* port_ref);
  ~SinglePortLocker();

  SinglePortLocker(const SinglePortLocker&) = delete;
  SinglePortLocker& operator=(const SinglePortLocker&) = delete;

  Port* port() const { return port_; }

 private:
  Port* const port_;
};

// Locks several ports for the scope, in ascending address order, so that
// any two threads take the same ports in the same order. Sorts the given
// array in place; the same port must not appear twice, and every ref must
// hold a port.
class PortLocker {
 public:
  PortLocker(const PortRef** port_refs, size_t num_ports);
  ~PortLocker();

  PortLocker(const PortLocker&) = delete;
  PortLocker& operator=(const PortLocker&) = delete;

 private:
  const PortRef** const port_refs_;
  const size_t num_ports_;
};

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_PORT_H_
