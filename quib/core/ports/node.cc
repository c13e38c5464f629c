#include "quib/core/ports/node.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <queue>
#include <utility>

#include "base/check.h"
#include "base/logging/logging.h"

namespace quib::ports {

namespace {

// An array whose length is known only at run time but is usually small: up
// to `kInline` elements live in place, more on the heap.
template <typename T, size_t kInline>
class InlineArray {
 public:
  explicit InlineArray(size_t size) : size_(size) {
    if (size_ > kInline) heap_ = std::make_unique<T[]>(size_);
  }

  T* data() { return heap_ != nullptr ? heap_.get() : inline_.data(); }
  T& operator[](size_t index) {
    CHECK_LT(index, size_);
    return data()[index];
  }

 private:
  const size_t size_;
  std::array<T, kInline> inline_ = {};
  std::unique_ptr<T[]> heap_;
};

// Carried ports kept in place: one message usually carries a few at most.
constexpr size_t kInlineCarriedPorts = 4;

// Whether two of the refs hold the same port. Sorts the array, as
// PortLocker would.
bool HasDuplicatePort(const PortRef** port_refs, size_t num_ports) {
  std::sort(port_refs, port_refs + num_ports, [](const PortRef* a, const PortRef* b) {
    return std::less<Port*>()(a->port(), b->port());
  });
  for (size_t i = 1; i < num_ports; ++i) {
    if (port_refs[i - 1]->port() == port_refs[i]->port()) return true;
  }
  return false;
}

// Puts `ports` in the order of their names. What a loss sends follows the
// order it visits ports in, and the tables it collects them from are hashed
// under the process's secret key: in their order, the answers would tell a
// peer which of the names it chose share a bucket.
std::vector<PortRef> InNameOrder(std::vector<PortRef> ports) {
  std::sort(ports.begin(), ports.end(),
            [](const PortRef& a, const PortRef& b) { return a.name() < b.name(); });
  return ports;
}

Port::State StateOf(const PortRef& port_ref) {
  SinglePortLocker locker(&port_ref);
  return locker.port()->state;
}

// Read-acknowledgement events, addressed and numbered when they are sent.
ScopedEvent NewReadAckRequest(uint64_t sequence_num_to_acknowledge) {
  return std::make_unique<UserMessageReadAckRequestEvent>(
      kInvalidPortName, kInvalidPortName, kInvalidSequenceNum, sequence_num_to_acknowledge);
}

ScopedEvent NewReadAck(uint64_t sequence_num_acknowledged) {
  return std::make_unique<UserMessageReadAckEvent>(kInvalidPortName, kInvalidPortName,
                                                   kInvalidSequenceNum, sequence_num_acknowledged);
}

// The last message that passes through `port` (locked) towards its peer's
// side, once its own peer is closed: a lost peer sends nothing more, so
// only the run of messages already here.
uint64_t LastSequenceNumPassedOn(const Port& port) {
  return port.peer_lost_unexpectedly ? port.message_queue.LastContiguousSequenceNum()
                                     : port.last_sequence_num_to_receive;
}

}  // namespace

Node::Node(const NodeName& name, NodeDelegate* delegate) : name_(name), delegate_(delegate) {}

Node::~Node() = default;

bool Node::CanShutdownCleanly() {
  base::AutoLock ports_locker(ports_lock_);
  for (const auto& [port_name, port] : ports_) {
    base::AutoLock port_locker(port->lock);
    if (port->peer_node_name != name_ && port->state != Port::State::kReceiving) return false;
  }
  return true;
}

std::vector<PortName> Node::GetPortNamesForTesting() {
  base::AutoLock ports_locker(ports_lock_);
  std::vector<PortName> names;
  for (const auto& [port_name, port] : ports_) names.push_back(port_name);
  return names;
}

int Node::GetPort(const PortName& port_name, PortRef* port_ref) {
  base::AutoLock ports_locker(ports_lock_);
  const auto entry = ports_.find(port_name);
  if (entry == ports_.end()) return kPortUnknown;
  *port_ref = PortRef(port_name, entry->second);
  return kPortsOk;
}

int Node::CreateUninitializedPort(PortRef* port_ref) {
  const PortName port_name = GenerateRandomPortName();
  base::RefPtr<Port> port = base::MakeRefCounted<Port>(1, 1);
  const int result = AddPortWithName(port_name, port);
  if (result != kPortsOk) return result;
  *port_ref = PortRef(port_name, std::move(port));
  return kPortsOk;
}

int Node::InitializePort(const PortRef& port_ref, const NodeName& peer_node_name,
                         const PortName& peer_port_name, const NodeName& prev_node_name,
                         const PortName& prev_port_name) {
  {
    base::AutoLock ports_locker(ports_lock_);
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state != Port::State::kUninitialized) return kPortStateUnexpected;
    port->state = Port::State::kReceiving;
    UpdatePortPeerAddress(port_ref.name(), port, peer_node_name, peer_port_name);
    UnfileFromPreviousPeer(port_ref.name(), *port);
    port->prev_node_name = prev_node_name;
    port->prev_port_name = prev_port_name;
    FileUnderPreviousPeer(port_ref.name(), *port);
    port->answered_by = AnsweringNodeFor(name_, prev_node_name);
  }
  delegate_->PortStatusChanged(port_ref);
  return kPortsOk;
}

int Node::CreatePortPair(PortRef* port0_ref, PortRef* port1_ref) {
  int result = CreateUninitializedPort(port0_ref);
  if (result != kPortsOk) return result;
  result = CreateUninitializedPort(port1_ref);
  if (result != kPortsOk) return result;
  result = InitializePort(*port0_ref, name_, port1_ref->name(), name_, port1_ref->name());
  if (result != kPortsOk) return result;
  return InitializePort(*port1_ref, name_, port0_ref->name(), name_, port0_ref->name());
}

int Node::SetUserData(const PortRef& port_ref, base::RefPtr<UserData> user_data) {
  // Swapped out and dropped after unlocking: the owner's data may run its
  // owner's code when it dies.
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state == Port::State::kClosed) return kPortStateUnexpected;
    port->user_data.swap(user_data);
  }
  return kPortsOk;
}

int Node::GetUserData(const PortRef& port_ref, base::RefPtr<UserData>* user_data) {
  SinglePortLocker locker(&port_ref);
  Port* const port = locker.port();
  if (port->state == Port::State::kClosed) return kPortStateUnexpected;
  *user_data = port->user_data;
  return kPortsOk;
}

int Node::GetStatus(const PortRef& port_ref, PortStatus* port_status) {
  SinglePortLocker locker(&port_ref);
  Port* const port = locker.port();
  if (port->state != Port::State::kReceiving) return kPortStateUnexpected;
  port_status->has_messages = port->message_queue.HasNextMessage();
  port_status->receiving_messages = CanAcceptMoreMessages(port);
  port_status->peer_closed = port->peer_closed;
  port_status->peer_remote = port->peer_node_name != name_;
  port_status->queued_message_count = port->message_queue.queued_message_count();
  port_status->queued_num_bytes = port->message_queue.queued_num_bytes();
  port_status->unacknowledged_message_count =
      port->next_sequence_num_to_send - port->last_sequence_num_acknowledged - 1;
  return kPortsOk;
}

int Node::GetMessage(const PortRef& port_ref, std::unique_ptr<UserMessageEvent>* message) {
  message->reset();
  std::vector<Port::ForwardedEvent> sends;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state != Port::State::kReceiving) return kPortStateUnexpected;
    // The reader sees every message that can still come before the closure.
    if (!CanAcceptMoreMessages(port)) return kPeerClosed;
    *message = port->message_queue.GetNextMessage();
    if (*message != nullptr) {
      if ((*message)->sequence_num() == port->sequence_num_to_acknowledge) {
        PrepareSequencedEvent(port_ref.name(), port, NewReadAck(port->sequence_num_to_acknowledge),
                              &sends);
      }
      port->message_queue.MessageProcessed();
    }
  }
  SendEvents(&sends);
  if (*message == nullptr) return kPortsOk;

  // The carried ports belong to the reader now and may report their status.
  for (size_t i = 0; i < (*message)->num_ports(); ++i) {
    PortRef carried;
    if (GetPort((*message)->ports()[i], &carried) != kPortsOk) continue;
    SinglePortLocker locker(&carried);
    locker.port()->message_queue.set_signalable(true);
  }
  // A message sent on again gets a new number from its new sender.
  (*message)->set_sequence_num(0);
  return kPortsOk;
}

int Node::SendUserMessage(const PortRef& port_ref, std::unique_ptr<UserMessageEvent> message) {
  message->set_from_port(port_ref.name());
  int result = kPortsOk;
  for (size_t i = 0; i < message->num_ports(); ++i) {
    if (message->ports()[i] == port_ref.name()) result = kCannotSendSelf;
  }
  NodeName target_node;
  if (result == kPortsOk) {
    result = PrepareToForwardUserMessage(port_ref, Port::State::kReceiving,
                                         /*ignore_closed_peer=*/false, message.get(), &target_node);
  }
  if (result != kPortsOk) {
    for (size_t i = 0; i < message->num_ports(); ++i) {
      if (message->ports()[i] == port_ref.name()) continue;
      PortRef carried;
      if (GetPort(message->ports()[i], &carried) == kPortsOk) ClosePort(carried);
    }
    return result;
  }
  // What happens to the message from here on is not the sender's concern.
  if (target_node == name_) {
    AcceptEvent(name_, std::move(message));
  } else {
    delegate_->ForwardEvent(target_node, std::move(message));
  }
  return kPortsOk;
}

int Node::ClosePort(const PortRef& port_ref) {
  MessageList undelivered;
  const int result = ClosePortCollectingMessages(port_ref, &undelivered);
  ClosePortsInMessages(undelivered);
  return result;
}

int Node::ClosePortCollectingMessages(const PortRef& port_ref, MessageList* undelivered) {
  bool was_receiving = false;
  NodeName peer_node_name;
  PortName peer_port_name;
  uint64_t last_sequence_num = 0;
  uint64_t control_sequence_num = 0;
  // Other nodes' parked events, processed after the lock is released.
  std::vector<Port::ParkedEvent> parked;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    switch (port->state) {
      case Port::State::kReceiving:
        was_receiving = true;
        port->state = Port::State::kClosed;
        peer_node_name = port->peer_node_name;
        peer_port_name = port->peer_port_name;
        last_sequence_num = port->next_sequence_num_to_send - 1;
        control_sequence_num = port->next_control_sequence_num_to_send++;
        port->message_queue.TakeAllMessages(undelivered);
        port->TakePendingUserMessages(name_, undelivered, &parked, &parked_totals_);
        break;
      case Port::State::kUninitialized:
        break;
      default:
        return kPortStateUnexpected;
    }
  }
  ErasePort(port_ref.name());
  if (was_receiving) {
    delegate_->ForwardEvent(peer_node_name, std::make_unique<ObserveClosureEvent>(
                                                peer_port_name, port_ref.name(),
                                                control_sequence_num, last_sequence_num));
  }
  ProcessAsForNoPort(&parked);
  return kPortsOk;
}

void Node::ClosePortsInMessages(const MessageList& messages) {
  std::vector<PortName> to_close;
  for (const auto& message : messages) {
    to_close.insert(to_close.end(), message->ports(), message->ports() + message->num_ports());
  }
  // Worked off as a list rather than by recursion, so that a long chain of
  // ports inside messages inside ports cannot exhaust the stack.
  while (!to_close.empty()) {
    const PortName port_name = to_close.back();
    to_close.pop_back();
    PortRef port_ref;
    if (GetPort(port_name, &port_ref) != kPortsOk) continue;
    MessageList undelivered;
    ClosePortCollectingMessages(port_ref, &undelivered);
    for (const auto& message : undelivered) {
      to_close.insert(to_close.end(), message->ports(), message->ports() + message->num_ports());
    }
  }
}

int Node::AcceptEvent(const NodeName& from_node, ScopedEvent event) {
  const bool broadcast = event->type() == EventType::kObserveProxy && !event->port_name().IsValid();
  // Only a node may announce that a proxy of its own died: believed from
  // anyone else, it would close live pipes of third parties.
  if (broadcast && static_cast<const ObserveProxyEvent&>(*event).proxy_node_name() != from_node) {
    return kPortStateUnexpected;
  }
  PortRef port_ref;
  {
    base::AutoLock ports_locker(ports_lock_);
    // What it sends may stay in any port; only its loss clears that. Its
    // news of its gone ports stays in none, and every node hears every
    // node's, linked to it or not: most of those losses are never heard of.
    if (from_node != name_ && !broadcast) senders_.insert(from_node);
    const auto entry = ports_.find(event->port_name());
    if (entry != ports_.end()) port_ref = PortRef(event->port_name(), entry->second);
  }

  const bool sequenced = event->type() != EventType::kPortAccepted &&
                         event->type() != EventType::kMergePort && !broadcast;
  if (!sequenced || !port_ref.IsValid()) return ProcessEvent(port_ref, from_node, std::move(event));

  Arrival arrival;
  {
    SinglePortLocker locker(&port_ref);
    arrival = Decide(locker.port(), from_node, *event, /*in_control_order=*/false);
    if (arrival.action == Arrival::Action::kPark) {
      locker.port()->BufferEvent(from_node, std::move(event), arrival.charged_node, arrival.bytes,
                                 arrival.account);
      return kPortsOk;
    }
  }
  if (arrival.tell_writer) SendRefusalNotice(port_ref, from_node, event->from_port());
  switch (arrival.action) {
    case Arrival::Action::kTake:
      break;
    case Arrival::Action::kNoPort:
      return ProcessEvent(PortRef(), from_node, std::move(event));
    case Arrival::Action::kEndedByPeer:
      EndPipeRefusedByPeer(port_ref);
      return arrival.result;
    case Arrival::Action::kSuccessorGone:
      DropProxyOfGoneSuccessor(port_ref);
      return arrival.result;
    default: {
      if (arrival.action == Arrival::Action::kBreak) BreakPipe(port_ref);
      // Whatever is not taken goes after unlocking, as for a port that is
      // gone: destroying a message may run its owner's code, the ports
      // another node's message carries must be made and closed, and those
      // this node's own message carries closed.
      std::vector<Port::ParkedEvent> dropped;
      dropped.push_back({from_node, std::move(event)});
      ProcessAsForNoPort(&dropped);
      return arrival.result;
    }
  }
  const int result = ProcessEvent(port_ref, from_node, std::move(event));

  // Whatever came early from the (possibly new) previous peer is processed
  // here, on this thread, in control order.
  for (;;) {
    NodeName next_from_node;
    ScopedEvent next_event;
    {
      SinglePortLocker locker(&port_ref);
      Port* const port = locker.port();
      ++port->next_control_sequence_num_to_receive;
      next_event = port->NextEvent(&next_from_node, &parked_totals_);
    }
    if (next_event == nullptr) break;
    ProcessEvent(port_ref, next_from_node, std::move(next_event));
  }
  return result;
}

NodeName Node::AnsweringNodeFor(const NodeName& named_by, const NodeName& prev_node) const {
  // The node that named the previous peer chose where the port's events
  // come from: it made the state that lets events wait here. A port this
  // node pointed at another node's port waits for that node.
  if (named_by.IsValid() && named_by != name_) return named_by;
  if (prev_node.IsValid() && prev_node != name_) return prev_node;
  return NodeName();
}

NodeName Node::AnsweringNode(const Port& port, const NodeName& from_node) const {
  const NodeName& answered_by = port.answered_by;
  return answered_by.IsValid() && answered_by != name_ ? answered_by : from_node;
}

Node::Arrival Node::Decide(Port* port, const NodeName& from_node, const Event& event,
                           bool in_control_order) {
  Arrival arrival;
  if (port->removed) {
    // Nothing would ever release what waits in a port out of the table.
    arrival.action = Arrival::Action::kNoPort;
    return arrival;
  }
  // A notice is taken out of order, and only from the peer, by a port in
  // the one state it is for: the port that a receiving port writes to
  // refused a message and ended its side, or the port that a proxy
  // forwards to takes nothing on. Anything else of the kind is stale (the
  // port moved on) or made up.
  const bool from_peer =
      from_node == port->peer_node_name && event.from_port() == port->peer_port_name;
  if (IsRefusalNotice(event)) {
    arrival.action = port->state == Port::State::kReceiving && from_peer
                         ? Arrival::Action::kEndedByPeer
                         : Arrival::Action::kIgnore;
    return arrival;
  }
  if (IsSuccessorGoneNotice(event)) {
    arrival.action = port->state == Port::State::kProxying && from_peer
                         ? Arrival::Action::kSuccessorGone
                         : Arrival::Action::kIgnore;
    return arrival;
  }
  const bool own = from_node == name_;
  // A dead proxy waits for nothing in order: it only absorbs what is still
  // sent to it, and goes at the first closure or acknowledgement, whoever
  // sends it. Parked there, an event would be held for ever once its
  // sender is lost or moves on.
  const bool dead_proxy = port->state == Port::State::kClosed;
  if (in_control_order || dead_proxy || port->IsNextEvent(from_node, event)) {
    if (!in_control_order) return arrival;
    if (event.type() != EventType::kUserMessage) return DecideEndOfMessages(*port, event);
    // A user message in control order goes into the queue, which hands
    // messages out in their own order.
    const auto& message = static_cast<const UserMessageEvent&>(event);
    const MessageQueue& queue = port->message_queue;
    const uint64_t sequence_num = message.sequence_num();
    // Decided before a repeat or a closed peer is: a hand-over that
    // numbered its successor below where the run here ended, or past it,
    // spoiled the pipe, and its honest writer must learn that.
    if (IsSpoiledHandOver(*port, sequence_num)) {
      Arrival refused = Arrival::Refused(Arrival::Action::kBreak);
      refused.tell_writer = true;
      return refused;
    }
    if (!queue.CanAcceptSequenceNum(sequence_num)) {
      // A number already taken or queued would block the queue; a third
      // node can make an honest one repeat a number.
      arrival.action = Arrival::Action::kIgnore;
      arrival.result = kPortStateUnexpected;
      return arrival;
    }
    // A message past the last one its pipe's closure announced, or that
    // arrives once the pipe is over, is never read: a writer that still
    // writes learns that its pipe is over.
    const bool past_last = port->peer_closed && !port->peer_lost_unexpectedly &&
                           sequence_num > port->last_sequence_num_to_receive;
    if (past_last || !CanAcceptMoreMessages(port)) {
      arrival.action = Arrival::Action::kIgnore;
      arrival.tell_writer = port->state == Port::State::kReceiving;
      return arrival;
    }
    if (!queue.WouldWait(sequence_num)) return arrival;
    if (own) return arrival;
    // Sized only here and for parking: a message taken in order is charged
    // nothing.
    arrival.bytes = ParkedTotals::BytesOf(event);
    // It waits for a number its source skipped: whoever set that source up
    // answers for it. Waiting too long, it can never be read.
    arrival.charged_node = AnsweringNode(*port, from_node);
    arrival.account = ParkedTotals::Account::kAnswered;
    const bool far_ahead =
        sequence_num - queue.LastContiguousSequenceNum() > ParkedTotals::kMaxNumbersAhead;
    if (far_ahead || !parked_totals_.Charge(arrival.charged_node, arrival.bytes,
                                            /*bounded=*/true, arrival.account)) {
      return Arrival::Refused(Arrival::Action::kBreak);
    }
    return arrival;
  }

  // Out of control order: parked, if its source can still send it next.
  arrival.action = Arrival::Action::kPark;
  arrival.bytes = ParkedTotals::BytesOf(event);
  const bool from_prev = port->IsFromPreviousPeer(from_node, event);
  // What this node sends itself out of order: its previous peer's events
  // overtook one another on this node's threads and are always released,
  // but at a pipe already ended (below), which drops what comes early: the
  // start of a port that became the previous peer only later (the other
  // port of a merge) may have been dropped, and its later events would
  // wait for it for ever, with the ports its messages carry.
  // Any other port of this node writes here only because another node's
  // descriptor or update made it or pointed it here (or a merge here), and
  // may never be named: it is charged and bounded as another node's port
  // is, to the node that answers for this port, else to this node.
  const bool ended = port->state == Port::State::kReceiving && port->peer_lost_unexpectedly;
  if (own && from_prev && !ended) {
    arrival.charged_node = name_;
    parked_totals_.Charge(name_, arrival.bytes, /*bounded=*/false);
    return arrival;
  }
  const uint64_t control_sequence_num = event.control_sequence_num();
  // A third node can make an honest one repeat a number: it chooses the
  // names of the ports it sends, and can point a port back at an old
  // peer, which then numbers its events from 1 again.
  if ((from_prev && control_sequence_num < port->next_control_sequence_num_to_receive) ||
      port->IsParked(from_node, event)) {
    arrival.action = Arrival::Action::kIgnore;
    return arrival;
  }
  // The previous peer goes on from the next expected number; any other
  // port starts at 1 once it becomes the previous peer. A number further
  // ahead than a node's totals could hold never comes next.
  const uint64_t taken = from_prev ? port->next_control_sequence_num_to_receive : 0;
  if (control_sequence_num <= taken ||
      control_sequence_num - taken > Port::kMaxControlSequenceGap) {
    // The previous peer's own events in between could not all have waited
    // here: what it sent can no longer all arrive. Of another port's, only
    // a message can be an honest one lost: it may be the one after a full
    // account's worth that waits here.
    if (from_prev) return Arrival::Refused(Arrival::Action::kBreak);
    if (event.type() != EventType::kUserMessage) return Arrival::Refused(Arrival::Action::kRefuse);
    return RefuseFromAnotherPort(port, from_node, event);
  }
  // A pipe already ended has nothing left to wait for. Another port that
  // still writes to it may be its far end, which no closure of the pipe
  // reaches (moved on, or never named): it is told directly.
  if (ended) {
    arrival.action = Arrival::Action::kIgnore;
    arrival.tell_writer = !from_prev && event.type() == EventType::kUserMessage;
    return arrival;
  }
  // The previous peer's events that overtook one another are its own
  // doing; any other port's wait in a state that the answering node made.
  if (from_prev) {
    arrival.charged_node = from_node;
  } else {
    arrival.charged_node = AnsweringNode(*port, from_node);
    arrival.account = ParkedTotals::Account::kAnswered;
  }
  // However many ports a pipe's far end passed through on its way, what
  // they sent early is bounded by what it holds.
  if (parked_totals_.Charge(arrival.charged_node, arrival.bytes, /*bounded=*/true,
                            arrival.account)) {
    return arrival;
  }
  // What the previous peer sent is missing now. Another port's event is
  // missing only should that port become the previous peer: the pipe ends
  // then (OnUpdatePreviousPeer()).
  if (from_prev) return Arrival::Refused(Arrival::Action::kBreak);
  return RefuseFromAnotherPort(port, from_node, event);
}

Node::Arrival Node::RefuseFromAnotherPort(Port* port, const NodeName& from_node,
                                          const Event& event) {
  port->RememberRefusedSource(from_node, event.from_port(), AnsweringNode(*port, from_node),
                              ParkedTotals::Account::kAnswered, &parked_totals_);
  // Only what the answering node made can use up its room: a third node
  // that ends a pipe this way must fill that node's whole account, while
  // the cheaper refusals, and a port whose writers each answer for
  // themselves, end nothing at once.
  const NodeName& answerer = port->answered_by;
  const bool answered_elsewhere = answerer.IsValid() && answerer != name_;
  if (event.type() != EventType::kUserMessage || !answered_elsewhere ||
      parked_totals_.HasRoom(answerer, ParkedTotals::BytesOf(event),
                             ParkedTotals::Account::kAnswered)) {
    return Arrival::Refused(Arrival::Action::kRefuse);
  }
  Arrival arrival = Arrival::Refused(Arrival::Action::kBreak);
  arrival.tell_writer = true;
  return arrival;
}

bool Node::IsSpoiledHandOver(const Port& port, uint64_t sequence_num) {
  // Set only while the previous peer is the port that another node handed
  // over to, whose first number must be `handed_over_at`: all below came
  // from the earlier ones, and nothing else can fill a gap above them.
  // Without such a hand-over a repeat proves nothing (a third node can
  // make an honest port repeat one) and is only ignored.
  const uint64_t handed_over_at = port.handed_over_at;
  if (handed_over_at == 0) return false;
  if (sequence_num < handed_over_at) return true;
  const MessageQueue& queue = port.message_queue;
  return queue.WouldWait(sequence_num) && queue.LastContiguousSequenceNum() < handed_over_at;
}

Node::Arrival Node::DecideEndOfMessages(const Port& port, const Event& event) {
  uint64_t last = kInvalidSequenceNum;
  if (event.type() == EventType::kObserveProxyAck && port.state == Port::State::kProxying) {
    last = static_cast<const ObserveProxyAckEvent&>(event).last_sequence_num();
  } else if (event.type() == EventType::kObserveClosure && port.state != Port::State::kClosed) {
    last = static_cast<const ObserveClosureEvent&>(event).last_sequence_num();
  }
  if (last == kInvalidSequenceNum) return Arrival();
  // The previous peer, told where to go on, has sent all that it ever
  // will: a gap below where it took over and below its last number is
  // never filled, and the pipe could never pass everything on. Nor can it
  // end below where it took over: what came from the earlier ones would
  // be cut off unread.
  const uint64_t last_here = port.message_queue.LastContiguousSequenceNum();
  const uint64_t handed_over_at = port.handed_over_at;
  const bool gap = last_here < last && last_here < handed_over_at;
  const bool before = last + 1 < handed_over_at;
  return gap || before ? Arrival::Refused(Arrival::Action::kBreak) : Arrival();
}

int Node::ProcessEvent(const PortRef& port_ref, const NodeName& from_node, ScopedEvent event) {
  switch (event->type()) {
    case EventType::kUserMessage:
      return OnUserMessage(port_ref, from_node, Downcast<UserMessageEvent>(std::move(event)));
    case EventType::kPortAccepted:
      if (!port_ref.IsValid()) return kPortUnknown;
      return OnPortAccepted(port_ref, from_node);
    case EventType::kObserveProxy:
      return OnObserveProxy(port_ref, from_node, Downcast<ObserveProxyEvent>(std::move(event)));
    case EventType::kObserveProxyAck:
      return OnObserveProxyAck(port_ref, from_node,
                               Downcast<ObserveProxyAckEvent>(std::move(event)));
    case EventType::kObserveClosure:
      return OnObserveClosure(port_ref, from_node, Downcast<ObserveClosureEvent>(std::move(event)));
    case EventType::kMergePort:
      return OnMergePort(port_ref, from_node, Downcast<MergePortEvent>(std::move(event)));
    case EventType::kUserMessageReadAckRequest:
      return OnUserMessageReadAckRequest(
          port_ref, Downcast<UserMessageReadAckRequestEvent>(std::move(event)));
    case EventType::kUserMessageReadAck:
      return OnUserMessageReadAck(port_ref, Downcast<UserMessageReadAckEvent>(std::move(event)));
    case EventType::kUpdatePreviousPeer:
      return OnUpdatePreviousPeer(port_ref, from_node,
                                  Downcast<UpdatePreviousPeerEvent>(std::move(event)));
  }
  return kPortStateUnexpected;
}

int Node::OnUserMessage(const PortRef& port_ref, const NodeName& from_node,
                        std::unique_ptr<UserMessageEvent> message) {
  if (from_node != name_) {
    // The carried ports arrive here: each becomes a receiving port that
    // stays silent until the message carrying it is read.
    std::vector<PortRef> made;
    for (size_t i = 0; i < message->num_ports(); ++i) {
      const PortName& port_name = message->ports()[i];
      const PortDescriptor& descriptor = message->port_descriptors()[i];
      base::RefPtr<Port> port = MakeReceivedPort(descriptor);
      // The all-zero name stands for no port: entered, it would catch every
      // event that names none. Only the sending node holds the proxy that
      // the port's descriptor refers to, and no port is its own peer.
      const int result = port_name.IsValid() && descriptor.referring_node_name == from_node &&
                                 !IsOwnPeer(port_name, descriptor)
                             ? AddPortWithName(port_name, port)
                             : kPortStateUnexpected;
      if (result != kPortsOk) {
        // The ports made for earlier descriptors would belong to nobody:
        // closed, they tell their peers.
        for (const PortRef& made_port : made) ClosePort(made_port);
        return result;
      }
      made.emplace_back(port_name, std::move(port));
      delegate_->ForwardEvent(
          descriptor.referring_node_name,
          std::make_unique<PortAcceptedEvent>(descriptor.referring_port_name, kInvalidPortName,
                                              kInvalidSequenceNum));
    }
    for (const PortRef& made_port : made) EndIfPeerGone(made_port);
  }

  Arrival arrival;
  arrival.action = Arrival::Action::kIgnore;
  bool has_next_message = false;
  bool forward = false;
  if (port_ref.IsValid()) {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    arrival = Decide(port, from_node, *message, /*in_control_order=*/true);
    if (arrival.action == Arrival::Action::kTake) {
      MessageQueue& queue = port->message_queue;
      const uint64_t sequence_num = message->sequence_num();
      has_next_message = queue.AcceptMessage(std::move(message));
      if (arrival.charged_node.IsValid()) {
        queue.RecordWaitingCharge(sequence_num, arrival.charged_node, arrival.bytes,
                                  &parked_totals_, arrival.account);
      }
      // A proxy's queue has no reader to tell.
      if (port->state == Port::State::kBuffering || port->state == Port::State::kProxying) {
        has_next_message = false;
      }
      forward = port->state == Port::State::kProxying;
    }
  }

  if (forward) {
    const int result = ForwardUserMessagesFromProxy(port_ref);
    if (result != kPortsOk) return result;
    TryRemoveProxy(port_ref);
  } else if (has_next_message) {
    delegate_->PortStatusChanged(port_ref);
  }

  if (arrival.action == Arrival::Action::kTake) return kPortsOk;
  if (arrival.tell_writer) SendRefusalNotice(port_ref, from_node, message->from_port());
  MessageList refused;
  refused.push_back(std::move(message));
  ClosePortsInMessages(refused);
  if (arrival.action == Arrival::Action::kBreak) BreakPipe(port_ref);
  return arrival.result;
}

base::RefPtr<Port> Node::MakeReceivedPort(const PortDescriptor& descriptor) {
  base::RefPtr<Port> port = base::MakeRefCounted<Port>(descriptor.next_sequence_num_to_send,
                                                       descriptor.next_sequence_num_to_receive);
  port->state = Port::State::kReceiving;
  port->peer_node_name = descriptor.peer_node_name;
  port->peer_port_name = descriptor.peer_port_name;
  port->prev_node_name = descriptor.referring_node_name;
  port->prev_port_name = descriptor.referring_port_name;
  port->answered_by = descriptor.referring_node_name;
  port->last_sequence_num_to_receive = descriptor.last_sequence_num_to_receive;
  port->peer_closed = descriptor.peer_closed != 0;
  port->message_queue.set_signalable(false);
  return port;
}

int Node::OnPortAccepted(const PortRef& port_ref, const NodeName& from_node) {
  std::queue<Port::ForwardedEvent> held_events;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state != Port::State::kBuffering) return kPortStateUnexpected;
    // Only the node that made the successor can say so; taken from anyone
    // else, the proxy would forward into a port that does not exist yet.
    if (from_node != port->peer_node_name) return kPortStateUnexpected;
    port->state = Port::State::kProxying;
    held_events.swap(port->control_event_queue);
  }
  for (; !held_events.empty(); held_events.pop()) {
    delegate_->ForwardEvent(held_events.front().node, std::move(held_events.front().event));
  }

  const int result = ForwardUserMessagesFromProxy(port_ref);
  if (result != kPortsOk) return result;

  // A read report asked of this port while it buffered is now asked of its
  // successor.
  std::vector<Port::ForwardedEvent> sends;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state == Port::State::kProxying && port->sequence_num_to_acknowledge != 0) {
      PrepareSequencedEvent(port_ref.name(), port,
                            NewReadAckRequest(port->sequence_num_to_acknowledge), &sends);
      port->sequence_num_to_acknowledge = 0;
    }
  }
  SendEvents(&sends);

  bool remove_now;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state != Port::State::kProxying) return kPortStateUnexpected;
    remove_now = port->remove_proxy_on_last_message;
  }
  if (remove_now) {
    TryRemoveProxy(port_ref);
  } else {
    InitiateProxyRemoval(port_ref);
  }
  return kPortsOk;
}

void Node::InitiateProxyRemoval(const PortRef& port_ref) {
  std::vector<Port::ForwardedEvent> sends;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state == Port::State::kClosed) return;
    PrepareSequencedEvent(port_ref.name(), port,
                          std::make_unique<ObserveProxyEvent>(
                              kInvalidPortName, kInvalidPortName, kInvalidSequenceNum, name_,
                              port_ref.name(), port->peer_node_name, port->peer_port_name),
                          &sends);
  }
  SendEvents(&sends);
}

int Node::OnObserveProxy(const PortRef& port_ref, const NodeName& from_node,
                         std::unique_ptr<ObserveProxyEvent> event) {
  if (!event->port_name().IsValid()) {
    // A proxy died with its peer's node: the ports that sent to it learn
    // that their peer is gone.
    DestroyAllPortsWithPeer(event->proxy_node_name(), event->proxy_port_name());
    return kPortsOk;
  }
  if (!port_ref.IsValid()) {
    // The port that sent this on sends to a port that is not here: if it
    // is a proxy, it waits for nothing. Such a notice itself is not
    // answered, or two nodes would answer each other for ever.
    if (IsSuccessorGoneNotice(*event) || !event->from_port().IsValid()) return kPortsOk;
    bool died;
    {
      base::AutoLock ports_locker(ports_lock_);
      died = IsOwnPortGone(event->port_name());
    }
    delegate_->ForwardEvent(from_node, AnswerThatNothingIsTaken(*event, died));
    return kPortsOk;
  }

  std::vector<Port::ForwardedEvent> sends;
  std::unique_ptr<ObserveProxyEvent> answer;
  bool peer_changed = false;
  {
    // The table lock first: this may change the port's peer.
    base::AutoLock ports_locker(ports_lock_);
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    const bool asked_by_sender = from_node == event->proxy_node_name() &&
                                 event->from_port() == event->proxy_port_name();
    const bool peer_is_proxy = port->peer_node_name == event->proxy_node_name() &&
                               port->peer_port_name == event->proxy_port_name();
    const bool target_is_proxy = event->proxy_target_node_name() == event->proxy_node_name() &&
                                 event->proxy_target_port_name() == event->proxy_port_name();
    const bool target_is_self = event->proxy_target_node_name() == name_ &&
                                event->proxy_target_port_name() == port_ref.name();
    if (port->state == Port::State::kClosed && asked_by_sender &&
        IsOwnPortGone(port_ref.name())) {
      answer = AnswerThatNothingIsTaken(*event, /*died=*/true);
    } else if (!peer_is_proxy) {
      // Passed on towards the port that sends to the proxy, but never back
      // to the port it came from, and only so often before this port's
      // route changes: an observation must not circulate between ports
      // that a third node pointed at each other.
      const bool from_peer =
          from_node == port->peer_node_name && event->from_port() == port->peer_port_name;
      if (from_peer || port->observations_passed_on >= Port::kMaxObservationsPassedOn) {
        return kPortsOk;
      }
      // Nothing sent through a dead proxy, or a port whose pipe a loss
      // ended, reaches a reader: a proxy that sends to it waits for nothing.
      const bool ended = port->state == Port::State::kClosed ||
                         (port->state == Port::State::kReceiving && port->peer_lost_unexpectedly);
      if (ended) {
        answer = AnswerThatNothingIsTaken(*event, /*died=*/false);
      } else {
        ++port->observations_passed_on;
        PrepareSequencedEvent(port_ref.name(), port, std::move(event), &sends);
      }
    } else if (target_is_proxy || target_is_self) {
      // No proxy forwards to itself, and a port that sent to itself would
      // keep every message it writes.
      return kPortStateUnexpected;
    } else if (port->state == Port::State::kReceiving) {
      const uint64_t control_sequence_num = port->next_control_sequence_num_to_send++;
      UpdatePortPeerAddress(port_ref.name(), port, event->proxy_target_node_name(),
                            event->proxy_target_port_name());
      sends.push_back({event->proxy_node_name(),
                       std::make_unique<ObserveProxyAckEvent>(
                           event->proxy_port_name(), port_ref.name(), control_sequence_num,
                           port->next_sequence_num_to_send - 1)});
      peer_changed = true;
    } else {
      // This port cannot take the new peer now; the proxy hears back, and
      // repeats its observation, once this port's own proxy role ends.
      port->send_on_proxy_removal = Port::ForwardedEvent{
          event->proxy_node_name(),
          std::make_unique<ObserveProxyAckEvent>(event->proxy_port_name(), port_ref.name(),
                                                 kInvalidSequenceNum, kInvalidSequenceNum)};
    }
  }
  SendEvents(&sends);
  if (answer) delegate_->ForwardEvent(from_node, std::move(answer));
  if (!peer_changed) return kPortsOk;

  // The new peer hears what the old one was told about reading.
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    const uint64_t next_to_read = port->message_queue.next_sequence_num();
    if (port->state == Port::State::kReceiving && port->sequence_num_to_acknowledge != 0 &&
        next_to_read != 1) {
      PrepareSequencedEvent(port_ref.name(), port, NewReadAck(next_to_read - 1), &sends);
    }
  }
  SendEvents(&sends);
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state == Port::State::kReceiving && port->sequence_num_acknowledge_interval != 0) {
      PrepareSequencedEvent(port_ref.name(), port,
                            NewReadAckRequest(port->last_sequence_num_acknowledged +
                                              port->sequence_num_acknowledge_interval),
                            &sends);
    }
  }
  SendEvents(&sends);
  delegate_->PortStatusChanged(port_ref);
  // The news that the new peer is gone may have come before this
  // observation, which a buffering proxy of this end held back: as for a
  // port made after such news, the pipe ends now.
  EndIfPeerGone(port_ref);
  return kPortsOk;
}

int Node::OnObserveProxyAck(const PortRef& port_ref, const NodeName& from_node,
                            std::unique_ptr<ObserveProxyAckEvent> event) {
  if (!port_ref.IsValid()) return kPortUnknown;
  enum class Next { kErase, kRepeatObservation, kTryRemove, kBreak } next;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    const Arrival arrival = Decide(port, from_node, *event, /*in_control_order=*/true);
    if (arrival.action == Arrival::Action::kBreak) {
      next = Next::kBreak;
    } else if (port->state == Port::State::kClosed) {
      // A dead proxy waited only for this.
      next = Next::kErase;
    } else if (port->state != Port::State::kProxying) {
      return kPortStateUnexpected;
    } else if (event->last_sequence_num() == kInvalidSequenceNum) {
      // The observed end could not take the new route yet.
      next = Next::kRepeatObservation;
    } else {
      port->remove_proxy_on_last_message = true;
      port->last_sequence_num_to_receive = event->last_sequence_num();
      next = Next::kTryRemove;
    }
  }
  switch (next) {
    case Next::kErase:
      ErasePort(port_ref.name());
      break;
    case Next::kRepeatObservation:
      InitiateProxyRemoval(port_ref);
      break;
    case Next::kTryRemove:
      TryRemoveProxy(port_ref);
      break;
    case Next::kBreak:
      BreakPipe(port_ref);
      return kEventRefused;
  }
  return kPortsOk;
}

int Node::OnUpdatePreviousPeer(const PortRef& port_ref, const NodeName& from_node,
                               std::unique_ptr<UpdatePreviousPeerEvent> event) {
  if (!port_ref.IsValid()) return kPortUnknown;
  if (!event->new_node_name().IsValid() || !event->new_port_name().IsValid()) {
    return kPortStateUnexpected;
  }
  // A port that took its own events would wait for itself.
  if (event->new_node_name() == name_ && event->new_port_name() == port_ref.name()) {
    return kPortStateUnexpected;
  }
  bool missing = false;
  bool dead_proxy = false;
  {
    // The table lock first: the lost nodes are read under it, so that a
    // loss is either seen here or finds the new previous peer.
    base::AutoLock ports_locker(ports_lock_);
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    dead_proxy = port->state == Port::State::kClosed;
    if (!dead_proxy) {
      UnfileFromPreviousPeer(port_ref.name(), *port);
      port->prev_node_name = event->new_node_name();
      port->prev_port_name = event->new_port_name();
      FileUnderPreviousPeer(port_ref.name(), *port);
      port->answered_by = AnsweringNodeFor(from_node, event->new_node_name());
      port->prev_named_by_lost_node = false;
      // Another node names a port of this one that is not here: a
      // successor it is about to make here, unless it was made and has gone.
      port->prev_unmade_when_named = event->new_node_name() == name_ && from_node != name_ &&
                                     !ports_.contains(event->new_port_name()) &&
                                     port->last_sender_made != event->new_port_name();
      port->observations_passed_on = 0;
      // AcceptEvent() moves this to 1 and replays what the new previous
      // peer sent early: its control sequence starts afresh.
      port->next_control_sequence_num_to_receive = 0;
      // The old previous peer sent all it will. A port of another node
      // than the one that names it was told to go on from the number after
      // the run here: nothing fills a gap below that. A node that names a
      // port of its own may number both ports as it likes.
      const bool other_node = event->new_node_name() != from_node;
      port->handed_over_at =
          other_node ? port->message_queue.LastContiguousSequenceNum() + 1 : 0;
      missing = port->WasRefused(event->new_node_name(), event->new_port_name()) ||
                lost_nodes_.contains(event->new_node_name()) ||
                (other_node && port->message_queue.HasWaitingMessages());
    }
  }
  // A dead proxy whose sender moves on goes: the new sender may be on a
  // node that is gone already and would never release it, and whatever
  // the new sender still sends is handled as for a port that is gone.
  if (dead_proxy) ErasePort(port_ref.name());
  // The new previous peer sent something early that was refused, is on a
  // lost node, or a message waits for one the old one never sent: the pipe
  // would wait for it for ever.
  if (missing) BreakPipe(port_ref);
  return kPortsOk;
}

int Node::SetAcknowledgeRequestInterval(const PortRef& port_ref,
                                        uint64_t sequence_num_acknowledge_interval) {
  std::vector<Port::ForwardedEvent> sends;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state != Port::State::kReceiving) return kPortStateUnexpected;
    port->sequence_num_acknowledge_interval = sequence_num_acknowledge_interval;
    if (sequence_num_acknowledge_interval != 0) {
      PrepareSequencedEvent(port_ref.name(), port,
                            NewReadAckRequest(port->last_sequence_num_acknowledged +
                                              sequence_num_acknowledge_interval),
                            &sends);
    }
  }
  SendEvents(&sends);
  return kPortsOk;
}

int Node::OnUserMessageReadAckRequest(const PortRef& port_ref,
                                      std::unique_ptr<UserMessageReadAckRequestEvent> event) {
  if (!port_ref.IsValid()) return kPortUnknown;
  std::vector<Port::ForwardedEvent> sends;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state == Port::State::kProxying) {
      PrepareSequencedEvent(port_ref.name(), port, std::move(event), &sends);
    } else {
      const uint64_t requested = event->sequence_num_to_acknowledge();
      const uint64_t last_read = port->message_queue.next_sequence_num() - 1;
      if (last_read < requested) {
        // Reported by GetMessage() when that message is read.
        if (last_read >= port->sequence_num_to_acknowledge ||
            requested < port->sequence_num_to_acknowledge) {
          port->sequence_num_to_acknowledge = requested;
        }
      } else {
        PrepareSequencedEvent(port_ref.name(), port, NewReadAck(last_read), &sends);
        if (port->sequence_num_to_acknowledge < last_read) {
          port->sequence_num_to_acknowledge = last_read;
        }
      }
    }
  }
  SendEvents(&sends);
  return kPortsOk;
}

int Node::OnUserMessageReadAck(const PortRef& port_ref,
                               std::unique_ptr<UserMessageReadAckEvent> event) {
  if (!port_ref.IsValid()) return kPortsOk;
  std::vector<Port::ForwardedEvent> sends;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    const uint64_t acknowledged = event->sequence_num_acknowledged();
    if (acknowledged <= port->last_sequence_num_acknowledged ||
        acknowledged >= port->next_sequence_num_to_send) {
      return kPortsOk;
    }
    port->last_sequence_num_acknowledged = acknowledged;
    if (port->sequence_num_acknowledge_interval != 0 && !port->peer_closed) {
      PrepareSequencedEvent(
          port_ref.name(), port,
          NewReadAckRequest(acknowledged + port->sequence_num_acknowledge_interval), &sends);
    }
  }
  SendEvents(&sends);
  delegate_->PortStatusChanged(port_ref);
  return kPortsOk;
}

int Node::LostConnectionToNode(const NodeName& node) {
  DestroyAllPortsWithPeer(node, kInvalidPortName);
  return kPortsOk;
}

void Node::ConnectedToNode(const NodeName& node) {
  base::AutoLock ports_locker(ports_lock_);
  if (lost_nodes_.erase(node) == 0) return;
  lost_nodes_order_.erase(std::find(lost_nodes_order_.begin(), lost_nodes_order_.end(), node));
  filed_since_loss_.erase(node);
}

std::unique_ptr<ObserveProxyEvent> Node::AnswerThatNothingIsTaken(const ObserveProxyEvent& event,
                                                                 bool died) const {
  if (died) return NewPortGoneNotice(name_, event.port_name());
  return NewSuccessorGoneNotice(event.from_port(), name_, event.port_name());
}

bool Node::IsOwnPortGone(const PortName& port_name) const {
  return gone_ports_.Contains(name_, port_name);
}

void Node::EndIfPeerGone(const PortRef& port_ref) {
  NodeName peer_node;
  PortName peer_port;
  {
    base::AutoLock ports_locker(ports_lock_);
    SinglePortLocker locker(&port_ref);
    peer_node = locker.port()->peer_node_name;
    peer_port = locker.port()->peer_port_name;
    if (!gone_ports_.Contains(peer_node, peer_port)) return;
  }
  DestroyAllPortsWithPeer(peer_node, peer_port, port_ref);
}

bool Node::RememberLostNode(const NodeName& node) {
  if (!lost_nodes_.insert(node).second) return false;
  // Its ports are gone with it, every one.
  gone_ports_.ForgetNode(node);
  lost_nodes_order_.push_back(node);
  if (lost_nodes_order_.size() > kMaxRememberedLostNodes) {
    // Forgotten, its next loss is a first one again. What it sent since
    // its loss (the broker relays what it sent before, which may come
    // after) is forgotten with it: nothing may ever be sent towards it
    // again, and kept for every such node, its mark would grow with each.
    lost_nodes_.erase(lost_nodes_order_.front());
    filed_since_loss_.erase(lost_nodes_order_.front());
    senders_.erase(lost_nodes_order_.front());
    lost_nodes_order_.pop_front();
  }
  return true;
}

std::vector<PortRef> Node::PortsTiedToLostNode(const NodeName& node, bool newly_lost) {
  std::vector<PortRef> tied;
  // A node that sent events here since it was last lost, or that is
  // charged for what waits here, may have left them in any port: its loss
  // looks at the whole table.
  if (senders_.erase(node) != 0 || parked_totals_.Get(node).events != 0) {
    tied.reserve(ports_.size());
    for (const auto& [local_name, port] : ports_) tied.emplace_back(local_name, port);
    return InNameOrder(std::move(tied));
  }
  // Else only a port that waits for it as its previous peer has to do with
  // it, and only its first loss need look: a port told later that its
  // previous peer is there ends its pipe at once (OnUpdatePreviousPeer()).
  if (!newly_lost) return tied;
  const auto node_entry = prev_port_maps_.find(node);
  if (node_entry == prev_port_maps_.end()) return tied;
  for (const PortName& local_name : node_entry->second) tied.push_back(TableRef(local_name));
  return InNameOrder(std::move(tied));
}

std::vector<PortRef> Node::PortsFiledUnder(const NodeName& node, const PortName& port_name) const {
  std::vector<PortRef> filed;
  const auto node_entry = peer_port_maps_.find(node);
  if (node_entry == peer_port_maps_.end()) return filed;
  for (const auto& [peer_port_name, local_ports] : node_entry->second) {
    if (port_name.IsValid() && peer_port_name != port_name) continue;
    for (const auto& [local_name, local_ref] : local_ports) filed.push_back(local_ref);
  }
  return InNameOrder(std::move(filed));
}

std::vector<PortRef> Node::TakePortsFiledSinceLoss(const NodeName& node) {
  std::vector<PortRef> filed;
  const auto node_entry = filed_since_loss_.find(node);
  if (node_entry == filed_since_loss_.end()) return filed;
  for (const PortName& local_name : node_entry->second) filed.push_back(TableRef(local_name));
  filed_since_loss_.erase(node_entry);
  return InNameOrder(std::move(filed));
}

void Node::FiledUnderPeer(const PortName& port_name, const Port& port) {
  if (lost_nodes_.contains(port.peer_node_name) && IsInTable(port_name, port)) {
    filed_since_loss_[port.peer_node_name].insert(port_name);
  }
}

void Node::UnfiledFromPeer(const PortName& port_name, const Port& port) {
  Unfile(&filed_since_loss_, port.peer_node_name, port_name);
}

void Node::FileUnderPreviousPeer(const PortName& port_name, const Port& port) {
  if (port.prev_node_name.IsValid() && IsInTable(port_name, port)) {
    prev_port_maps_[port.prev_node_name].insert(port_name);
  }
}

PortRef Node::TableRef(const PortName& port_name) const {
  const auto entry = ports_.find(port_name);
  // The maps that file ports hold only ports of the table.
  CHECK(entry != ports_.end());
  return PortRef(port_name, entry->second);
}

bool Node::IsInTable(const PortName& port_name, const Port& port) const {
  const auto entry = ports_.find(port_name);
  return entry != ports_.end() && entry->second.get() == &port;
}

void Node::UnfileFromPreviousPeer(const PortName& port_name, const Port& port) {
  Unfile(&prev_port_maps_, port.prev_node_name, port_name);
}

void Node::Unfile(PortNamesByNode* filed, const NodeName& node, const PortName& port_name) {
  const auto node_entry = filed->find(node);
  if (node_entry == filed->end()) return;
  node_entry->second.erase(port_name);
  if (node_entry->second.empty()) filed->erase(node_entry);
}

int Node::LostUserMessage(const NodeName& node, const PortName& port_name,
                          const PortName& from_port, uint64_t control_sequence_num,
                          uint64_t sequence_num, std::span<const PortName> carried_ports) {
  PortRef sender;
  bool notify = false;
  bool through_proxy = false;
  {
    base::AutoLock ports_locker(ports_lock_);
    const auto entry = ports_.find(from_port);
    if (entry != ports_.end()) sender = PortRef(from_port, entry->second);
  }
  if (sender.IsValid()) {
    SinglePortLocker locker(&sender);
    Port* const port = locker.port();
    // Only the pipe the message was on is lost: another port may send to
    // the same port, one made from a descriptor a third node forged, say.
    if (port->peer_node_name == node && port->peer_port_name == port_name) {
      if (port->state != Port::State::kReceiving) {
        through_proxy = true;
      } else if (!port->peer_closed) {
        port->peer_closed = true;
        port->peer_lost_unexpectedly = true;
        notify = true;
      }
    }
  }
  // The closure takes the lost message's place in its sender's order, so
  // that the receiver, which would wait for that place for ever, reads what
  // came before it and then sees its peer closed.
  delegate_->ForwardEvent(
      node, NewLostMessageClosure(port_name, from_port, control_sequence_num, sequence_num));
  if (notify) delegate_->PortStatusChanged(sender);
  // A proxy that forwarded it dies as with its successor's node, and its
  // news reaches the ports that send through it wherever they are.
  if (through_proxy) DestroyAllPortsWithPeer(node, port_name, sender);
  // Each port the message carried is a buffering proxy whose successor
  // `node` was to make under the name carried: it never will, so the
  // proxy dies as it would with that node, and its pipe ends.
  std::vector<PortRef> carried_proxies;
  {
    base::AutoLock ports_locker(ports_lock_);
    for (const PortName& carried : carried_ports) {
      for (PortRef& proxy : PortsFiledUnder(node, carried)) {
        carried_proxies.push_back(std::move(proxy));
      }
    }
  }
  for (const PortName& carried : carried_ports) DestroyAllPortsWithPeer(node, carried);
  // A dead proxy goes when its sender closes. One whose sender was carried
  // too waits for that sender's successor, never made either: as a proxy
  // whose sender was on a lost node, nothing more can reach it.
  for (const PortRef& proxy : carried_proxies) {
    bool orphan;
    {
      SinglePortLocker locker(&proxy);
      const Port* const port = locker.port();
      orphan = port->state == Port::State::kClosed && port->prev_node_name == node &&
               std::find(carried_ports.begin(), carried_ports.end(), port->prev_port_name) !=
                   carried_ports.end();
    }
    if (orphan) ErasePort(proxy.name());
  }
  return kPortsOk;
}

void Node::DestroyAllPortsWithPeer(const NodeName& node, const PortName& port_name,
                                   const PortRef& only) {
  std::optional<Port::ForwardedEvent> closure;
  std::vector<PortRef> ports_to_notify;
  // Proxies of this node that died, or whose pipe ended because their
  // sender was on the lost node: every node hears of it, so that a port
  // still sending to one learns its pipe ended.
  std::vector<PortName> announced_proxies;
  MessageList undelivered;
  std::vector<Port::ForwardedEvent> sends;
  std::vector<PortRef> proxies_to_remove;
  // What the dying proxies held parked: each is processed by the dead
  // proxy, which takes anything, so that a closure that came early still
  // lets it go and the ports a parked message carries are closed.
  std::vector<std::pair<PortRef, Port::ParkedEvent>> replays;
  // Dead proxies that nothing more can reach: what they wait for came
  // already, or their senders were on the lost node or named by a lost one.
  std::vector<PortName> orphans;
  // What the lost node sent early, and what live nodes sent that it
  // answered for and that their nodes have no room for.
  std::vector<Port::ParkedEvent> unprocessed;
  // Receiving ports whose pipe ended here, and dead proxies that wait for
  // their sender, while another node's port, their previous peer, still
  // sends to them, with that port's node.
  std::vector<std::pair<NodeName, PortName>> ended_ends;
  // A receiving port whose pipe ended reads nothing more: what was sent it
  // early goes, from this node too, so that the ports it carries close.
  const auto drop_early_events = [&](Port* port) {
    if (port->state == Port::State::kReceiving && port->peer_lost_unexpectedly) {
      port->TakeAllPendingEvents(&unprocessed, &parked_totals_);
    }
  };
  // Proxies the lost node answered for: their removal, which waited for
  // it, starts again.
  std::vector<PortRef> removals_again;
  // Receiving ports whose pipe ended here while their previous peer is on
  // this node, or on the node that told of a port of its own gone, with
  // that peer: a proxy there that sends to them waits for nothing. (A
  // dead proxy's senders hear of it by the news of its death instead.)
  struct EndedBehind {
    NodeName prev_node;
    PortName prev_port;
    PortName ended;
  };
  std::vector<EndedBehind> ended_behind;
  {
    base::AutoLock ports_locker(ports_lock_);
    // Only the first loss of a node, since it was last connected, looks at
    // every port that sends to it; a later one (a closure that follows,
    // an event for a node nobody knows) only at those filed there since.
    const bool newly_lost = !port_name.IsValid() && RememberLostNode(node);
    if (port_name.IsValid() && !only.IsValid()) gone_ports_.Remember(node, port_name);
    if (!port_name.IsValid()) {
      // A port whose previous peer was on the lost node waited for a port or
      // a proxy there, which took whatever was on its way: both ends must
      // learn that the pipe is broken.
      for (const PortRef& tied : PortsTiedToLostNode(node, newly_lost)) {
        const PortName& local_name = tied.name();
        Port* const port = tied.port();
        base::AutoLock port_locker(port->lock);
        ++loss_port_visits_;
        // Nothing waits for the lost node's last events: what it sent early
        // goes. A message of its own carries ports whose peers it told to
        // wait for them: made and closed, they tell those peers that their
        // pipes ended. What live nodes sent that it answered for stays,
        // each sender answering for its own.
        port->TakePendingEventsFrom(node, &unprocessed, &parked_totals_);
        const bool prev_taken =
            port->TakePendingEventsChargedTo(node, &unprocessed, &parked_totals_);
        if (IsLiveProxyOfSuccessorNeverMade(*port, node)) {
          EndPipeAt(tied, &sends, &ports_to_notify, &proxies_to_remove);
        }
        // Each sender answers for itself from now on. A previous peer
        // that the lost node named on another node may never be made: the
        // event that would make it may have been on its way from there.
        if (port->answered_by == node) {
          port->answered_by = NodeName();
          port->prev_named_by_lost_node = true;
          if (port->state == Port::State::kProxying && !port->remove_proxy_on_last_message) {
            removals_again.push_back(tied);
          }
        }
        // Nor can the messages it answered for, which wait for an earlier
        // one, come next; the ports they carry were made here. The pipe
        // has a hole then, and ends, as it does where the previous peer's
        // own events had no room left in its node's account.
        const size_t undelivered_before = undelivered.size();
        port->message_queue.TakeWaitingMessagesFrom(node, &undelivered);
        if (port->state == Port::State::kClosed &&
            (port->prev_node_name == node || port->prev_named_by_lost_node)) {
          orphans.push_back(local_name);
        }
        // A port whose peer was there too hears below that its peer is
        // gone, unless it knew so already: then only what its peer sent
        // before its closure is lost.
        const bool hole = prev_taken || undelivered.size() != undelivered_before;
        const bool told_below = port->peer_node_name == node && !port->peer_closed;
        if (!hole && (port->prev_node_name != node || told_below)) continue;
        EndPipeAt(tied, &sends, &ports_to_notify, &proxies_to_remove);
        drop_early_events(port);
        // The lost node may have handed its sending side on, with the
        // update that names the new sender still on its way: that sender,
        // live, writes to this proxy and hears from nobody else.
        if (port->prev_node_name == node && (port->state == Port::State::kBuffering ||
                                             port->state == Port::State::kProxying)) {
          announced_proxies.push_back(local_name);
        }
      }
    }
    std::vector<PortRef> matching = port_name.IsValid() || newly_lost
                                        ? PortsFiledUnder(node, port_name)
                                        : TakePortsFiledSinceLoss(node);
    if (only.IsValid()) {
      std::erase_if(matching,
                    [&](const PortRef& port_ref) { return port_ref.port() != only.port(); });
    }
    for (const PortRef& port_ref : matching) {
      SinglePortLocker locker(&port_ref);
      ++loss_port_visits_;
      Port* const port = locker.port();
      if (port_name.IsValid() && !only.IsValid()) {
        // Lets a dead proxy of this node, which waits for its closure, go.
        // The gone port may be a live end that another node saw its pipe
        // end at: a receiving port tells it, as any closure does, what it
        // sent itself, and a proxy, dying here, what it passed on, all that
        // comes through it (it may not know yet where its messages end).
        const uint64_t last = port->state == Port::State::kReceiving
                                  ? port->next_sequence_num_to_send - 1
                                  : port->message_queue.next_sequence_num() - 1;
        closure = Port::ForwardedEvent{
            port->peer_node_name,
            std::make_unique<ObserveClosureEvent>(port->peer_port_name, port_ref.name(),
                                                  port->next_control_sequence_num_to_send++, last)};
      }
      if (!port->peer_closed) {
        port->peer_closed = true;
        port->peer_lost_unexpectedly = true;
        if (port->state == Port::State::kReceiving) {
          ports_to_notify.push_back(port_ref);
          // Its previous peer, a proxy or the far end moved on, writes to
          // it and may not hear of the loss otherwise: the node that made
          // this port, say, when this node cannot reach its peer's node.
          const NodeName& prev_node = port->prev_node_name;
          if (prev_node.IsValid() && prev_node != node && prev_node != name_) {
            ended_ends.emplace_back(prev_node, port_ref.name());
          } else if (prev_node == name_ || (prev_node == node && port_name.IsValid())) {
            ended_behind.push_back({prev_node, port->prev_port_name, port_ref.name()});
          }
        }
      }
      drop_early_events(port);
      // The pipe through it is over: what it remembers of sources it
      // refused, charged to their nodes once the node that answered for
      // them went, matters no more.
      port->ForgetRefusedSources(&parked_totals_);
      if (port->state == Port::State::kBuffering || port->state == Port::State::kProxying) {
        // A dead proxy stays in the table until its closure or proxy
        // acknowledgement arrives.
        port->state = Port::State::kClosed;
        announced_proxies.push_back(port_ref.name());
        port->message_queue.TakeAllMessages(&undelivered);
        std::vector<Port::ParkedEvent> parked;
        port->TakeAllPendingEvents(&parked, &parked_totals_);
        for (Port::ParkedEvent& event : parked) replays.emplace_back(port_ref, std::move(event));
        // One whose sender already closed or acknowledged sends no more;
        // nor one whose sender was on the lost node. One whose sender a
        // lost node named waits for it no longer: a dead proxy only absorbs.
        if (port->remove_proxy_on_last_message || port->prev_named_by_lost_node ||
            (!port_name.IsValid() && port->prev_node_name == node)) {
          orphans.push_back(port_ref.name());
        } else if (const NodeName& prev_node = port->prev_node_name;
                   prev_node.IsValid() && prev_node != name_ &&
                   (port_name.IsValid() || prev_node != node)) {
          // Its sender hears of it through the broker only on a node the
          // broker knows; an isolated peer of another node, told directly,
          // lets it go, or cannot be reached and is lost here, and the
          // proxy with it. The node of the gone port is live and is told
          // too: it may be such a peer.
          ended_ends.emplace_back(prev_node, port_ref.name());
        }
      }
    }
  }

  if (closure.has_value()) delegate_->ForwardEvent(closure->node, std::move(closure->event));
  SendEvents(&sends);
  for (const PortRef& port_ref : proxies_to_remove) TryRemoveProxy(port_ref);
  for (const PortRef& port_ref : ports_to_notify) delegate_->PortStatusChanged(port_ref);
  // Told as a dead proxy is: whatever sends to the port ends its pipe.
  for (const auto& [prev_node, port] : ended_ends) {
    delegate_->ForwardEvent(prev_node, NewPortGoneNotice(name_, port));
  }
  for (const PortName& proxy_name : announced_proxies) {
    delegate_->BroadcastEvent(NewPortGoneNotice(name_, proxy_name));
    DestroyAllPortsWithPeer(name_, proxy_name);
  }
  ClosePortsInMessages(undelivered);
  for (auto& [port_ref, parked] : replays) {
    ProcessEvent(port_ref, parked.from_node, std::move(parked.event));
  }
  for (const PortName& orphan : orphans) ErasePort(orphan);
  ProcessAsForNoPort(&unprocessed);
  for (const PortRef& port_ref : removals_again) InitiateProxyRemoval(port_ref);
  for (const EndedBehind& behind : ended_behind) {
    delegate_->ForwardEvent(behind.prev_node,
                            NewSuccessorGoneNotice(behind.prev_port, name_, behind.ended));
  }
}

bool Node::IsLiveProxyOfSuccessorNeverMade(const Port& port, const NodeName& lost_node) const {
  // Only the lost node could make a successor it named here, by a merge or
  // a message sent here after the update that names it; neither comes now.
  // Once made, the successor tells this proxy before it goes (an update
  // or a closure, in its control order), and a later sender with this
  // proxy as peer is made only after this proxy took that: a named port
  // that was not here when named, is not here now and is not the last
  // sender made was never made.
  if (port.state != Port::State::kBuffering && port.state != Port::State::kProxying) return false;
  return port.answered_by == lost_node && port.prev_unmade_when_named &&
         !ports_.contains(port.prev_port_name) && port.last_sender_made != port.prev_port_name;
}

void Node::EndPipeAt(const PortRef& port_ref, std::vector<Port::ForwardedEvent>* sends,
                     std::vector<PortRef>* ports_to_notify,
                     std::vector<PortRef>* proxies_to_remove) {
  Port* const port = port_ref.port();
  if (port->state == Port::State::kBuffering || port->state == Port::State::kProxying) {
    // A proxy passes on, as a closure, that nothing beyond what it holds
    // will come; also when it was told where its messages end but still
    // waits for some, which can no longer come.
    const uint64_t last = port->message_queue.LastContiguousSequenceNum();
    if (port->remove_proxy_on_last_message && port->last_sequence_num_to_receive <= last) return;
    port->peer_closed = true;
    port->remove_proxy_on_last_message = true;
    port->last_sequence_num_to_receive = last;
    if (port->state == Port::State::kProxying) proxies_to_remove->push_back(port_ref);
    PrepareSequencedEvent(port_ref.name(), port,
                          std::make_unique<ObserveClosureEvent>(kInvalidPortName, kInvalidPortName,
                                                                kInvalidSequenceNum, last),
                          sends);
    return;
  }
  if (port->state != Port::State::kReceiving || port->peer_lost_unexpectedly) return;
  ports_to_notify->push_back(port_ref);
  if (port->peer_closed) {
    // The peer's closure is known, but what it sent before that may be
    // lost: the reader takes what is here and then learns that nothing
    // more comes.
    port->peer_lost_unexpectedly = true;
    return;
  }
  port->peer_closed = true;
  port->peer_lost_unexpectedly = true;
  PrepareSequencedEvent(
      port_ref.name(), port,
      std::make_unique<ObserveClosureEvent>(kInvalidPortName, kInvalidPortName, kInvalidSequenceNum,
                                            port->next_sequence_num_to_send - 1),
      sends);
}

void Node::BreakPipe(const PortRef& port_ref) {
  std::vector<Port::ForwardedEvent> sends;
  std::vector<PortRef> ports_to_notify;
  std::vector<PortRef> proxies_to_remove;
  // Processed after unlocking.
  std::vector<Port::ParkedEvent> discarded;
  MessageList unreadable;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->removed) return;
    EndPipeAt(port_ref, &sends, &ports_to_notify, &proxies_to_remove);
    // What waits past a gap, and what other nodes sent early, can no
    // longer be read.
    port->message_queue.TakeWaitingMessages(&unreadable);
    if (port->state == Port::State::kReceiving) {
      port->TakePendingEventsOfOtherNodes(name_, &discarded, &parked_totals_);
      // Nor does any source matter any more.
      port->ForgetRefusedSources(&parked_totals_);
    }
  }
  ClosePortsInMessages(unreadable);
  SendEvents(&sends);
  for (const PortRef& proxy : proxies_to_remove) TryRemoveProxy(proxy);
  for (const PortRef& port : ports_to_notify) delegate_->PortStatusChanged(port);
  ProcessAsForNoPort(&discarded);
}

bool Node::IsSuccessorGoneNotice(const Event& event) {
  if (event.type() != EventType::kObserveProxy || !event.port_name().IsValid() ||
      event.control_sequence_num() != kInvalidSequenceNum) {
    return false;
  }
  return !static_cast<const ObserveProxyEvent&>(event).proxy_target_node_name().IsValid();
}

void Node::DropProxyOfGoneSuccessor(const PortRef& port_ref) {
  NodeName prev_node;
  PortName prev_port;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->removed || port->state != Port::State::kProxying) return;
    prev_node = port->prev_node_name;
    prev_port = port->prev_port_name;
    port->state = Port::State::kClosed;
  }
  ErasePort(port_ref.name());
  if (!prev_port.IsValid()) return;
  delegate_->ForwardEvent(prev_node, NewSuccessorGoneNotice(prev_port, name_, port_ref.name()));
}

void Node::SendRefusalNotice(const PortRef& port_ref, const NodeName& node,
                             const PortName& writer) {
  uint64_t last_sequence_num;
  {
    SinglePortLocker locker(&port_ref);
    last_sequence_num = locker.port()->next_sequence_num_to_send - 1;
  }
  delegate_->ForwardEvent(node, NewRefusalNotice(writer, port_ref.name(), last_sequence_num));
}

void Node::EndPipeRefusedByPeer(const PortRef& port_ref) {
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->removed || port->state != Port::State::kReceiving) return;
    // Known closed, the pipe ends in BreakPipe() with nothing sent back.
    // Until then the reader already stops where the messages here stop.
    if (!port->peer_closed) {
      port->peer_closed = true;
      port->last_sequence_num_to_receive = port->message_queue.LastContiguousSequenceNum();
    }
  }
  BreakPipe(port_ref);
}

int Node::MergePorts(const PortRef& port_ref, const NodeName& destination_node,
                     const PortName& destination_port_name) {
  PortName successor_name = port_ref.name();
  PortDescriptor descriptor;
  std::vector<PendingUpdate> updates;
  {
    base::AutoLock ports_locker(ports_lock_);
    SinglePortLocker locker(&port_ref);
    // A closed port would come back to life as a proxy, and one already on
    // its way elsewhere would be sent twice.
    if (locker.port()->state != Port::State::kReceiving) return kPortStateUnexpected;
    ConvertToProxy(locker.port(), destination_node, &successor_name, &descriptor, &updates);
  }
  for (PendingUpdate& update : updates) {
    delegate_->ForwardEvent(update.node, std::move(update.event));
  }
  if (descriptor.peer_node_name == name_ && destination_node != name_) {
    PortRef peer;
    if (GetPort(descriptor.peer_port_name, &peer) == kPortsOk) delegate_->PortStatusChanged(peer);
  }
  delegate_->ForwardEvent(destination_node, std::make_unique<MergePortEvent>(
                                                destination_port_name, kInvalidPortName,
                                                kInvalidSequenceNum, successor_name, descriptor));
  return kPortsOk;
}

int Node::OnMergePort(const PortRef& port_ref, const NodeName& from_node,
                      std::unique_ptr<MergePortEvent> event) {
  const PortName new_port_name = event->new_port_name();
  const PortDescriptor& descriptor = event->port_descriptor();
  // Only a port that waits for a merge takes one, once. Any other port is
  // left alone: a peer could otherwise close every port it can name.
  bool expected = false;
  if (port_ref.IsValid()) {
    SinglePortLocker locker(&port_ref);
    expected = locker.port()->pending_merge_peer;
    locker.port()->pending_merge_peer = false;
  }
  if (port_ref.IsValid() && !expected) {
    // Nothing is built: a successor made only to be closed would send its
    // closure to whatever port the sender named as its peer.
    LOG(ERROR) << "MergePort called on unexpected port: " << port_ref.name();
    return kPortStateUnexpected;
  }
  // The all-zero name stands for no port, only the sending node can hold
  // the successor's proxy, and no port is its own peer.
  if (!new_port_name.IsValid() || descriptor.referring_node_name != from_node ||
      IsOwnPeer(new_port_name, descriptor) ||
      AddPortWithName(new_port_name, MakeReceivedPort(descriptor)) != kPortsOk) {
    if (expected) ClosePort(port_ref);
    return kPortStateUnexpected;
  }
  delegate_->ForwardEvent(
      descriptor.referring_node_name,
      std::make_unique<PortAcceptedEvent>(descriptor.referring_port_name, kInvalidPortName,
                                          kInvalidSequenceNum));

  PortRef new_port_ref;
  GetPort(new_port_name, &new_port_ref);
  if (new_port_ref.IsValid()) EndIfPeerGone(new_port_ref);
  if (!port_ref.IsValid()) {
    if (new_port_ref.IsValid()) ClosePort(new_port_ref);
    return kPortUnknown;
  }
  if (!new_port_ref.IsValid()) {
    if (expected) ClosePort(port_ref);
    return kPortUnknown;
  }
  return MergeLocalPortsInternal(port_ref, new_port_ref,
                                 /*allow_close_on_bad_state=*/false);
}

int Node::MergeLocalPorts(const PortRef& port0_ref, const PortRef& port1_ref) {
  return MergeLocalPortsInternal(port0_ref, port1_ref,
                                 /*allow_close_on_bad_state=*/true);
}

int Node::MergeLocalPortsInternal(const PortRef& port0_ref, const PortRef& port1_ref,
                                  bool allow_close_on_bad_state) {
  const PortRef* const merged[2] = {&port0_ref, &port1_ref};
  std::vector<PendingUpdate> updates;
  uint64_t saved_control_sequence_nums[2];
  bool close[2] = {false, false};
  bool refused = false;
  if (port0_ref.port() == port1_ref.port()) {
    // One port cannot be merged with itself, and locking it twice would
    // never return.
    const bool receiving = StateOf(port0_ref) == Port::State::kReceiving;
    if (allow_close_on_bad_state || receiving) ClosePort(port0_ref);
    return kPortStateUnexpected;
  }
  {
    base::AutoLock ports_locker(ports_lock_);
    const PortRef* lock_order[2] = {&port0_ref, &port1_ref};
    PortLocker locker(lock_order, 2);
    Port* const port0 = port0_ref.port();
    Port* const port1 = port1_ref.port();
    auto is_peer = [this](const Port* port, const PortName& other) {
      return port->peer_node_name == name_ && port->peer_port_name == other;
    };
    // Only ports that never sent and never took a message can merge: each
    // peer's sequence must start at 1 towards the other peer.
    auto untouched = [](const Port* port) {
      return port->next_sequence_num_to_send == 1 && port->message_queue.next_sequence_num() == 1;
    };
    refused = port0->state != Port::State::kReceiving || port1->state != Port::State::kReceiving ||
              is_peer(port0, port1_ref.name()) || is_peer(port1, port0_ref.name()) ||
              !untouched(port0) || !untouched(port1);
    if (refused) {
      for (int i = 0; i < 2; ++i) {
        close[i] = allow_close_on_bad_state || merged[i]->port()->state == Port::State::kReceiving;
      }
    } else {
      // Each peer is told that the other port sends to it from now on.
      for (int i = 0; i < 2; ++i) {
        Port* const port = merged[i]->port();
        saved_control_sequence_nums[i] = port->next_control_sequence_num_to_send;
        updates.push_back({port->peer_node_name, std::make_unique<UpdatePreviousPeerEvent>(
                                                     port->peer_port_name, merged[i]->name(),
                                                     port->next_control_sequence_num_to_send++,
                                                     name_, merged[1 - i]->name())});
      }
      SwapPortPeers(port0_ref.name(), port0, port1_ref.name(), port1);
      for (const PortRef* port_ref : merged) {
        Port* const port = port_ref->port();
        port->state = Port::State::kProxying;
        port->next_control_sequence_num_to_send = 1;
        if (port->peer_closed) port->remove_proxy_on_last_message = true;
      }
    }
  }
  if (refused) {
    for (int i = 0; i < 2; ++i) {
      if (close[i]) ClosePort(*merged[i]);
    }
    return kPortStateUnexpected;
  }

  int result = ForwardUserMessagesFromProxy(port0_ref);
  if (result == kPortsOk) result = ForwardUserMessagesFromProxy(port1_ref);
  if (result == kPortsOk) {
    for (PendingUpdate& update : updates) {
      delegate_->ForwardEvent(update.node, std::move(update.event));
    }
    for (const PortRef* port_ref : merged) {
      std::optional<Port::ForwardedEvent> closure;
      bool remove_now;
      {
        SinglePortLocker locker(port_ref);
        Port* const port = locker.port();
        remove_now = port->remove_proxy_on_last_message;
        if (remove_now || port->peer_closed) {
          closure = Port::ForwardedEvent{
              port->peer_node_name,
              std::make_unique<ObserveClosureEvent>(port->peer_port_name, port_ref->name(),
                                                    port->next_control_sequence_num_to_send++,
                                                    LastSequenceNumPassedOn(*port))};
        }
      }
      if (remove_now) {
        TryRemoveProxy(*port_ref);
      } else {
        InitiateProxyRemoval(*port_ref);
      }
      if (closure.has_value()) delegate_->ForwardEvent(closure->node, std::move(closure->event));
    }
    return kPortsOk;
  }

  // Undone: both go back to their old peers, which then see an ordinary
  // closure.
  {
    base::AutoLock ports_locker(ports_lock_);
    const PortRef* lock_order[2] = {&port0_ref, &port1_ref};
    PortLocker locker(lock_order, 2);
    SwapPortPeers(port0_ref.name(), port0_ref.port(), port1_ref.name(), port1_ref.port());
    for (int i = 0; i < 2; ++i) {
      Port* const port = merged[i]->port();
      port->remove_proxy_on_last_message = false;
      port->state = Port::State::kReceiving;
      port->next_control_sequence_num_to_send = saved_control_sequence_nums[i];
    }
  }
  ClosePort(port0_ref);
  ClosePort(port1_ref);
  return kPortStateUnexpected;
}

void Node::SwapPortPeers(const PortName& port0_name, Port* port0, const PortName& port1_name,
                         Port* port1) {
  // Entries left empty are not removed here; every reader of the map
  // treats an empty entry as none.
  peer_port_maps_[port0->peer_node_name][port0->peer_port_name].erase(port0_name);
  peer_port_maps_[port1->peer_node_name][port1->peer_port_name].erase(port1_name);
  UnfiledFromPeer(port0_name, *port0);
  UnfiledFromPeer(port1_name, *port1);
  peer_port_maps_[port1->peer_node_name][port1->peer_port_name].emplace(
      port0_name, PortRef(port0_name, base::RefPtr<Port>(port0)));
  peer_port_maps_[port0->peer_node_name][port0->peer_port_name].emplace(
      port1_name, PortRef(port1_name, base::RefPtr<Port>(port1)));
  std::swap(port0->peer_node_name, port1->peer_node_name);
  std::swap(port0->peer_port_name, port1->peer_port_name);
  FiledUnderPeer(port0_name, *port0);
  FiledUnderPeer(port1_name, *port1);
  port0->observations_passed_on = 0;
  port1->observations_passed_on = 0;
}

int Node::OnObserveClosure(const PortRef& port_ref, const NodeName& from_node,
                           std::unique_ptr<ObserveClosureEvent> event) {
  if (!port_ref.IsValid()) return kPortsOk;
  Arrival arrival;
  {
    SinglePortLocker locker(&port_ref);
    arrival = Decide(locker.port(), from_node, *event, /*in_control_order=*/true);
  }
  if (arrival.action == Arrival::Action::kBreak) {
    BreakPipe(port_ref);
    return arrival.result;
  }
  bool notify = false;
  bool try_remove_proxy = false;
  bool erase_port = false;
  bool pass_on = true;
  std::vector<Port::ForwardedEvent> sends;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state == Port::State::kReceiving) {
      // A receiving port passes the closure on only to release proxies that
      // still point at it: once, and never back to the port it came from.
      // Two live ends would otherwise bounce it between them for ever.
      const bool from_peer =
          from_node == port->peer_node_name && event->from_port() == port->peer_port_name;
      pass_on = !port->peer_closed && !from_peer;
    }
    // A port that reached the end it was told of takes no more messages:
    // a later closure naming a later end (the pipe that sends to a proxy
    // was merged on after it ended, or a proxy that ended the pipe at a
    // spoiled hand-over named that hand-over's port as the next sender)
    // cannot bring them, so neither the port nor the ports past it wait
    // for them. A receiving port reached it once the run here does.
    const bool proxy_at_end = (port->state == Port::State::kBuffering ||
                               port->state == Port::State::kProxying) &&
                              port->remove_proxy_on_last_message && !CanAcceptMoreMessages(port);
    const bool receiver_at_end =
        port->state == Port::State::kReceiving && port->peer_closed &&
        port->message_queue.LastContiguousSequenceNum() >= port->last_sequence_num_to_receive;
    if (!proxy_at_end && !receiver_at_end) {
      port->last_sequence_num_to_receive = event->last_sequence_num();
    }
    port->peer_closed = true;
    uint64_t last_sequence_num = port->last_sequence_num_to_receive;
    switch (port->state) {
      case Port::State::kReceiving:
        // Passed on with what this port itself sent, all of which now
        // counts as acknowledged.
        notify = true;
        last_sequence_num = port->next_sequence_num_to_send - 1;
        port->last_sequence_num_acknowledged = last_sequence_num;
        break;
      case Port::State::kClosed:
        // It absorbed what came once it died: past it, the pipe ends at
        // what it passed on, whatever its sender closed at.
        erase_port = true;
        last_sequence_num = port->message_queue.next_sequence_num() - 1;
        break;
      default:
        port->remove_proxy_on_last_message = true;
        try_remove_proxy = port->state == Port::State::kProxying;
        break;
    }
    if (pass_on) {
      PrepareSequencedEvent(
          port_ref.name(), port,
          std::make_unique<ObserveClosureEvent>(kInvalidPortName, kInvalidPortName,
                                                kInvalidSequenceNum, last_sequence_num),
          &sends);
    }
  }
  if (try_remove_proxy) TryRemoveProxy(port_ref);
  if (erase_port) ErasePort(port_ref.name());
  SendEvents(&sends);
  if (notify) delegate_->PortStatusChanged(port_ref);
  return kPortsOk;
}

int Node::PrepareToForwardUserMessage(const PortRef& forwarding_port_ref,
                                      Port::State expected_port_state, bool ignore_closed_peer,
                                      UserMessageEvent* message, NodeName* forward_to_node) {
  Port* const forwarding_port = forwarding_port_ref.port();
  const size_t num_ports = message->num_ports();
  std::vector<PendingUpdate> updates;
  NodeName target_node;
  for (;;) {
    {
      SinglePortLocker locker(&forwarding_port_ref);
      target_node = forwarding_port->peer_node_name;
    }
    // May run the message's own code, so no lock is held.
    if (target_node != name_ && !message->NotifyWillBeRoutedExternally()) {
      LOG(ERROR) << "NotifyWillBeRoutedExternally failed unexpectedly.";
      return kPortStateUnexpected;
    }

    base::AutoLock ports_locker(ports_lock_);
    InlineArray<PortRef, kInlineCarriedPorts> carried(num_ports);
    for (size_t i = 0; i < num_ports; ++i) {
      const auto entry = ports_.find(message->ports()[i]);
      // A carried port must be a port of this node; one that is gone
      // cannot travel.
      if (entry == ports_.end()) return kPortStateUnexpected;
      carried[i] = PortRef(message->ports()[i], entry->second);
    }
    InlineArray<const PortRef*, kInlineCarriedPorts + 1> lock_order(num_ports + 1);
    lock_order[0] = &forwarding_port_ref;
    for (size_t i = 0; i < num_ports; ++i) lock_order[i + 1] = &carried[i];
    // A port named twice, or the forwarding port carried by its own
    // message, would be locked twice and never return.
    if (HasDuplicatePort(lock_order.data(), num_ports + 1)) return kPortStateUnexpected;
    PortLocker locker(lock_order.data(), num_ports + 1);

    if (forwarding_port->peer_node_name != target_node) {
      // A message that was to stay here must now ask its body first.
      if (target_node == name_) continue;
      target_node = forwarding_port->peer_node_name;
    }
    const bool remote = target_node != name_;
    if (forwarding_port->state != expected_port_state) return kPortStateUnexpected;
    if (forwarding_port->peer_closed && !ignore_closed_peer) return kPeerClosed;

    // A proxy forwards messages that already have their number.
    const bool numbered_here = message->sequence_num() == 0;
    if (numbered_here) message->set_sequence_num(forwarding_port->next_sequence_num_to_send++);
    for (size_t i = 0; i < num_ports; ++i) {
      int error = kPortsOk;
      if (carried[i].port()->state != Port::State::kReceiving) {
        error = kPortStateUnexpected;
      } else if (message->ports()[i] == forwarding_port->peer_port_name) {
        error = kCannotSendPeer;
      }
      if (error == kPortsOk) continue;
      if (numbered_here) {
        --forwarding_port->next_sequence_num_to_send;
        message->set_sequence_num(0);
      }
      return error;
    }

    if (remote) {
      for (size_t i = 0; i < num_ports; ++i) {
        ConvertToProxy(carried[i].port(), target_node, &message->ports()[i],
                       &message->port_descriptors()[i], &updates);
      }
    }
    message->set_port_name(forwarding_port->peer_port_name);
    message->set_from_port(forwarding_port_ref.name());
    message->set_control_sequence_num(forwarding_port->next_control_sequence_num_to_send++);
    break;
  }

  for (PendingUpdate& update : updates) {
    delegate_->ForwardEvent(update.node, std::move(update.event));
  }
  if (target_node != name_) {
    // A carried port whose peer is here has just made that peer remote.
    for (size_t i = 0; i < num_ports; ++i) {
      const PortDescriptor& descriptor = message->port_descriptors()[i];
      if (descriptor.peer_node_name != name_) continue;
      PortRef peer;
      if (GetPort(descriptor.peer_port_name, &peer) == kPortsOk) delegate_->PortStatusChanged(peer);
    }
  }
  *forward_to_node = target_node;
  return kPortsOk;
}

void Node::ConvertToProxy(Port* port, const NodeName& to_node, PortName* port_name,
                          PortDescriptor* port_descriptor, std::vector<PendingUpdate>* updates) {
  const PortName local_port_name = *port_name;
  const PortName successor_name = GenerateRandomPortName();
  *port_name = successor_name;

  // The peer accepts control events from the successor from now on.
  updates->push_back({port->peer_node_name,
                      std::make_unique<UpdatePreviousPeerEvent>(
                          port->peer_port_name, local_port_name,
                          port->next_control_sequence_num_to_send++, to_node, successor_name)});

  port->state = Port::State::kBuffering;
  if (port->peer_closed) port->remove_proxy_on_last_message = true;

  *port_descriptor = PortDescriptor();
  port_descriptor->peer_node_name = port->peer_node_name;
  port_descriptor->peer_port_name = port->peer_port_name;
  port_descriptor->referring_node_name = name_;
  port_descriptor->referring_port_name = local_port_name;
  port_descriptor->next_sequence_num_to_send = port->next_sequence_num_to_send;
  port_descriptor->next_sequence_num_to_receive = port->message_queue.next_sequence_num();
  // The proxy passes on what is here; the successor reads no further.
  port_descriptor->last_sequence_num_to_receive = LastSequenceNumPassedOn(*port);
  port_descriptor->peer_closed = port->peer_closed ? 1 : 0;

  UpdatePortPeerAddress(local_port_name, port, to_node, successor_name);
}

int Node::ForwardUserMessagesFromProxy(const PortRef& port_ref) {
  for (;;) {
    std::unique_ptr<UserMessageEvent> message;
    {
      SinglePortLocker locker(&port_ref);
      message = locker.port()->message_queue.GetNextMessage();
    }
    if (message == nullptr) return kPortsOk;
    NodeName target_node;
    const int result =
        PrepareToForwardUserMessage(port_ref, Port::State::kProxying,
                                    /*ignore_closed_peer=*/true, message.get(), &target_node);
    {
      SinglePortLocker locker(&port_ref);
      locker.port()->message_queue.MessageProcessed();
    }
    if (result != kPortsOk) return result;
    delegate_->ForwardEvent(target_node, std::move(message));
  }
}

void Node::TryRemoveProxy(const PortRef& port_ref) {
  std::optional<Port::ForwardedEvent> removal_event;
  Port::ForwardedEvent update;
  {
    SinglePortLocker locker(&port_ref);
    Port* const port = locker.port();
    if (port->state == Port::State::kClosed || !port->remove_proxy_on_last_message) return;
    const bool all_passed =
        port->peer_lost_unexpectedly
            ? !port->message_queue.HasNextMessage()
            : port->message_queue.next_sequence_num() - 1 == port->last_sequence_num_to_receive;
    if (!all_passed) return;
    if (port->send_on_proxy_removal.has_value()) {
      removal_event = std::move(port->send_on_proxy_removal);
      port->send_on_proxy_removal.reset();
      removal_event->event->set_control_sequence_num(port->next_control_sequence_num_to_send++);
    }
    // The successor accepts control events from this proxy's own previous
    // peer from now on.
    update.node = port->peer_node_name;
    update.event = std::make_unique<UpdatePreviousPeerEvent>(
        port->peer_port_name, port_ref.name(), port->next_control_sequence_num_to_send++,
        port->prev_node_name, port->prev_port_name);
  }
  delegate_->ForwardEvent(update.node, std::move(update.event));
  ErasePort(port_ref.name());
  if (removal_event.has_value()) {
    delegate_->ForwardEvent(removal_event->node, std::move(removal_event->event));
  }
}

void Node::PrepareSequencedEvent(const PortName& port_name, Port* port, ScopedEvent event,
                                 std::vector<Port::ForwardedEvent>* sends) {
  event->set_port_name(port->peer_port_name);
  event->set_from_port(port_name);
  event->set_control_sequence_num(port->next_control_sequence_num_to_send++);
  // A buffering port holds its control events until its successor exists.
  if (port->state == Port::State::kBuffering) {
    port->control_event_queue.push({port->peer_node_name, std::move(event)});
  } else {
    sends->push_back({port->peer_node_name, std::move(event)});
  }
}

void Node::SendEvents(std::vector<Port::ForwardedEvent>* sends) {
  for (Port::ForwardedEvent& send : *sends)
    delegate_->ForwardEvent(send.node, std::move(send.event));
  sends->clear();
}

int Node::AddPortWithName(const PortName& port_name, base::RefPtr<Port> port) {
  base::AutoLock ports_locker(ports_lock_);
  if (ports_.contains(port_name)) return kPortExists;
  ports_.emplace(port_name, port);
  if (port->peer_port_name.IsValid()) {
    peer_port_maps_[port->peer_node_name][port->peer_port_name].emplace(port_name,
                                                                        PortRef(port_name, port));
    FiledUnderPeer(port_name, *port);
    RecordSenderMade(port_name, *port);
  }
  FileUnderPreviousPeer(port_name, *port);
  return kPortsOk;
}

void Node::RecordSenderMade(const PortName& port_name, const Port& port) {
  if (port.peer_node_name != name_) return;
  const auto peer = ports_.find(port.peer_port_name);
  if (peer == ports_.end()) return;
  base::AutoLock peer_locker(peer->second->lock);
  peer->second->last_sender_made = port_name;
}

void Node::ErasePort(const PortName& port_name) {
  base::RefPtr<Port> port;
  {
    base::AutoLock ports_locker(ports_lock_);
    const auto entry = ports_.find(port_name);
    if (entry == ports_.end()) return;
    port = std::move(entry->second);
    RemoveFromPeerPortMap(port_name, port.get());
    UnfileFromPreviousPeer(port_name, *port);
    ports_.erase(entry);
  }
  // Destroyed after unlocking: destroying a message may run its owner's
  // code. What other nodes parked here is released from their totals.
  MessageList messages;
  std::vector<Port::ParkedEvent> parked;
  {
    base::AutoLock port_locker(port->lock);
    port->removed = true;
    port->message_queue.TakeAllMessages(&messages);
    port->TakePendingUserMessages(name_, &messages, &parked, &parked_totals_);
    port->ForgetRefusedSources(&parked_totals_);
  }
  // None of these messages can be read any more. The ports they carry are
  // in the table already (made when the message came, or this node's own)
  // and are closed, so that their peers learn it: a proxy that reached its
  // end may still hold what a pipe merged on behind it sent.
  ClosePortsInMessages(messages);
  ProcessAsForNoPort(&parked);
}

void Node::ProcessAsForNoPort(std::vector<Port::ParkedEvent>* events) {
  // The ports a message carries are made only when it is processed; never
  // made, they would leave their proxies at the sender buffering, and
  // their peers writing, for ever. Made for no port, they are closed at
  // once. The ports made are new, so this goes no deeper.
  for (Port::ParkedEvent& parked : *events) {
    ProcessEvent(PortRef(), parked.from_node, std::move(parked.event));
  }
  events->clear();
}

void Node::RemoveFromPeerPortMap(const PortName& port_name, Port* port) {
  if (!port->peer_port_name.IsValid()) return;
  UnfiledFromPeer(port_name, *port);
  const auto node_entry = peer_port_maps_.find(port->peer_node_name);
  if (node_entry == peer_port_maps_.end()) return;
  auto& ports_of_node = node_entry->second;
  const auto peer_entry = ports_of_node.find(port->peer_port_name);
  if (peer_entry == ports_of_node.end()) return;
  peer_entry->second.erase(port_name);
  if (peer_entry->second.empty()) ports_of_node.erase(peer_entry);
  if (ports_of_node.empty()) peer_port_maps_.erase(node_entry);
}

void Node::UpdatePortPeerAddress(const PortName& port_name, Port* port,
                                 const NodeName& new_peer_node_name,
                                 const PortName& new_peer_port_name) {
  RemoveFromPeerPortMap(port_name, port);
  port->peer_node_name = new_peer_node_name;
  port->peer_port_name = new_peer_port_name;
  // A new peer starts a new control sequence.
  port->next_control_sequence_num_to_send = 1;
  port->observations_passed_on = 0;
  if (new_peer_port_name.IsValid()) {
    peer_port_maps_[new_peer_node_name][new_peer_port_name].emplace(
        port_name, PortRef(port_name, base::RefPtr<Port>(port)));
    FiledUnderPeer(port_name, *port);
  }
}

bool Node::CanAcceptMoreMessages(const Port* port) const {
  if (port->state == Port::State::kClosed) return false;
  if (port->peer_closed || port->remove_proxy_on_last_message) {
    if (port->peer_lost_unexpectedly) return port->message_queue.HasNextMessage();
    return port->message_queue.next_sequence_num() - 1 != port->last_sequence_num_to_receive;
  }
  return true;
}

}  // namespace quib::ports
