/*
 * Joins several ports nodes in one process for tests by giving each node a Delegate that turns
 * every forwarded or broadcast event into bytes and queues them at the destination node. Each
 * destination keeps its queues indexed by source and by whether the message took the relay.
 * Deliveries pop a queue front under lock_, release the lock and then parse the bytes and hand
 * them to the node. Releasing first matters because a delivery can send more events back into
 * Enqueue(). Lost nodes, recorded sends, status reports and accept results all live in state
 * guarded by lock_, and the helper functions build, send, read and move test messages on top of
 * that.
 */
#include "quib/core/ports/test_node_network.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/check.h"
#include "gtest/gtest.h"

namespace quib::ports::test {

// Both are empty; only their addresses are handed to UserMessage.
const UserMessage::TypeInfo TestMessage::kUserMessageTypeInfo = {};
const UserMessage::TypeInfo ClaimedSizeMessage::kTypeInfo = {};

TestMessage::TestMessage(std::string payload, bool may_leave_node)
    : UserMessage(&kUserMessageTypeInfo),
      payload_(std::move(payload)),
      may_leave_node_(may_leave_node) {}

TestMessage::~TestMessage() = default;

// Counts every query so tests can check how often routing was asked, then answers with the flag
// given at construction.
bool TestMessage::WillBeRoutedExternally() {
  ++routed_externally_calls_;
  return may_leave_node_;
}

// Matches exactly the bytes SerializeEventForTesting appends after the event.
size_t TestMessage::GetSizeIfSerialized() const { return payload_.size(); }

std::unique_ptr<UserMessageEvent> MakeTestMessage(const std::string& payload, size_t num_ports) {
  auto message = std::make_unique<UserMessageEvent>(num_ports);
  message->AttachMessage(std::make_unique<TestMessage>(payload));
  return message;
}

std::unique_ptr<UserMessageEvent> MakeMessageFrom(const PortName& from, const PortName& to,
                                                  uint64_t control) {
  auto message = MakeTestMessage("early");
  message->set_port_name(to);
  message->set_from_port(from);
  message->set_control_sequence_num(control);
  // Both numbers take `control`, so the message looks like the control-th one sent from `from`.
  message->set_sequence_num(control);
  return message;
}

std::unique_ptr<UserMessageEvent> MakeChargedMessageFrom(const PortName& from, const PortName& to,
                                                         uint64_t control, uint64_t charge) {
  auto message = std::make_unique<UserMessageEvent>(0);
  // The charge of a bare event with no body is the floor; a body that holds the rest brings the
  // total to `charge`, e.g. if the bare event costs 64 and `charge` is 100, the body holds 36 with
  // a claimed payload of 0.
  const uint64_t empty = ParkedTotals::BytesOf(*message);
  CHECK_GE(charge, empty);
  // At `charge == empty` no body is attached at all.
  if (charge > empty) message->AttachMessage(std::make_unique<ClaimedSizeMessage>(0, charge - empty));
  message->set_port_name(to);
  message->set_from_port(from);
  message->set_control_sequence_num(control);
  message->set_sequence_num(control);
  return message;
}

std::string PayloadOf(const UserMessageEvent& message) {
  const TestMessage* const body = message.GetMessageAs<TestMessage>();
  // A body of any other type, or none, reads as "".
  return body != nullptr ? body->payload() : std::string();
}

int Send(Node& node, const PortRef& port, const std::string& payload,
         const std::vector<PortName>& carried) {
  auto message = MakeTestMessage(payload, carried.size());
  for (size_t i = 0; i < carried.size(); ++i) message->ports()[i] = carried[i];
  return node.SendUserMessage(port, std::move(message));
}

// The message is consumed; `*result` gets the node's code even when no message came back.
std::string Read(Node& node, const PortRef& port, int* result) {
  std::unique_ptr<UserMessageEvent> message;
  const int rv = node.GetMessage(port, &message);
  if (result != nullptr) *result = rv;
  return message != nullptr ? PayloadOf(*message) : std::string();
}

Port::State StateOf(const PortRef& port) {
  // The port's state is read under its own lock.
  SinglePortLocker locker(&port);
  return locker.port()->state;
}

std::pair<PortRef, PortRef> NewPair(Node& node) {
  std::pair<PortRef, PortRef> pair;
  CHECK_EQ(node.CreatePortPair(&pair.first, &pair.second), kPortsOk);
  return pair;
}

bool IsInTable(Node& node, const PortName& name) {
  PortRef ref;
  return node.GetPort(name, &ref) == kPortsOk;
}

PortRef TakeCarriedPort(Node& node, const PortRef& carrier) {
  std::unique_ptr<UserMessageEvent> message;
  // Both a failed GetMessage and an empty queue give an invalid PortRef, which callers read as
  // "not arrived yet".
  if (node.GetMessage(carrier, &message) != kPortsOk || message == nullptr) return PortRef();
  PortRef carried;
  // The message is already taken off the queue here, so a wrong port count still consumes it.
  if (message->num_ports() != 1) {
    ADD_FAILURE() << "the message carries " << message->num_ports() << " ports, not one";
    return carried;
  }
  EXPECT_EQ(node.GetPort(message->ports()[0], &carried), kPortsOk);
  return carried;
}

PortRef MoveToNode(TestNodeNetwork& network, size_t from, size_t to, const PortRef& port,
                   std::vector<std::pair<size_t, PortRef>>* carrier_ends) {
  // The carrier pipe's far end lives on `to`; only events queued for `to` are delivered, so
  // acknowledgements going back to `from` or to the peer stay queued.
  auto [carrier, carrier_end] = network.NewRemotePair(from, to);
  if (carrier_ends != nullptr) {
    carrier_ends->push_back({from, carrier});
    carrier_ends->push_back({to, carrier_end});
  }
  EXPECT_EQ(Send(network.node(from), carrier, "moves", {port.name()}), kPortsOk);
  network.DeliverAllTo(to);
  return TakeCarriedPort(network.node(to), carrier_end);
}

std::vector<uint8_t> SerializeEventForTesting(const Event& event) {
  std::string body;
  if (event.type() == EventType::kUserMessage) {
    body = PayloadOf(static_cast<const UserMessageEvent&>(event));
  }
  // Layout: the event's own serialized form, then the raw payload text with no length prefix; the
  // parser takes everything past GetSerializedSize() as the body.
  std::vector<uint8_t> bytes(event.GetSerializedSize() + body.size());
  event.Serialize(bytes.data());
  std::memcpy(bytes.data() + event.GetSerializedSize(), body.data(), body.size());
  return bytes;
}

ScopedEvent ParseEventForTesting(const std::vector<uint8_t>& bytes) {
  // Deserialization must succeed on bytes this file produced; a null event is a CHECK failure.
  ScopedEvent event = Event::Deserialize(bytes.data(), bytes.size());
  CHECK(event != nullptr);
  if (event->type() == EventType::kUserMessage) {
    auto* const message = static_cast<UserMessageEvent*>(event.get());
    const size_t body_start = event->GetSerializedSize();
    // The body is always rebuilt as a TestMessage, so a ClaimedSizeMessage arrives as an empty
    // text body.
    message->AttachMessage(std::make_unique<TestMessage>(
        std::string(bytes.begin() + static_cast<ptrdiff_t>(body_start), bytes.end())));
  }
  return event;
}

// The delegate of one node: everything goes through the network's queues.
class TestNodeNetwork::Delegate : public NodeDelegate {
 public:
  Delegate(TestNodeNetwork* network, size_t index) : network_(network), index_(index) {}

  void ForwardEvent(const NodeName& node, ScopedEvent event) override {
    // Undoes NodeNameAt(): only names with the network's second half and a first half in
    // 1..num_nodes map to index v1 - 1; any other name goes to kOutside and is dropped by Enqueue.
    const bool in_network = node.v2 == 0x5EED && node.v1 >= 1 && node.v1 <= network_->num_nodes();
    network_->Enqueue(index_, in_network ? static_cast<size_t>(node.v1 - 1) : kOutside, *event);
  }

  void BroadcastEvent(ScopedEvent event) override { network_->Broadcast(index_, *event); }

  void PortStatusChanged(const PortRef& port_ref) override {
    network_->ReportStatus(index_, port_ref);
  }

 private:
  TestNodeNetwork* const network_;
  const size_t index_;
};

TestNodeNetwork::TestNodeNetwork(size_t num_nodes, uint32_t seed)
    : lost_(num_nodes, false), random_(seed) {
  for (size_t i = 0; i < num_nodes; ++i) {
    auto state = std::make_unique<NodeState>();
    state->delegate = std::make_unique<Delegate>(this, i);
    state->node = std::make_unique<Node>(NodeNameAt(i), state->delegate.get());
    // Indices 0..n-1 hold direct queues by source, and n..2n-1 hold relayed queues by source (see
    // InboundIndex).
    state->inbound.resize(2 * num_nodes);
    nodes_.push_back(std::move(state));
  }
}

TestNodeNetwork::~TestNodeNetwork() = default;

void TestNodeNetwork::CreateRemotePortPair(size_t node0, PortRef* port0, size_t node1,
                                           PortRef* port1) {
  // Both ports are created before either is initialized, because each InitializePort needs the
  // other port's name; each port's peer and previous node are set to the other node.
  CHECK_EQ(node(node0).CreateUninitializedPort(port0), kPortsOk);
  CHECK_EQ(node(node1).CreateUninitializedPort(port1), kPortsOk);
  CHECK_EQ(node(node0).InitializePort(*port0, NodeNameAt(node1), port1->name(), NodeNameAt(node1),
                                      port1->name()),
           kPortsOk);
  CHECK_EQ(node(node1).InitializePort(*port1, NodeNameAt(node0), port0->name(), NodeNameAt(node0),
                                      port0->name()),
           kPortsOk);
}

std::pair<PortRef, PortRef> TestNodeNetwork::NewRemotePair(size_t node0, size_t node1) {
  std::pair<PortRef, PortRef> pair;
  CreateRemotePortPair(node0, &pair.first, node1, &pair.second);
  return pair;
}

void TestNodeNetwork::set_record_sent_events(bool record) {
  base::AutoLock locker(lock_);
  record_sent_events_ = record;
}

std::vector<TestNodeNetwork::SentEvent> TestNodeNetwork::TakeSentEvents() {
  base::AutoLock locker(lock_);
  // The collected events are moved out to the caller.
  return std::move(sent_events_);
}

std::vector<TestNodeNetwork::StatusReport> TestNodeNetwork::TakeStatusReports() {
  base::AutoLock locker(lock_);
  return std::move(status_reports_);
}

std::vector<int> TestNodeNetwork::TakeAcceptResults() {
  base::AutoLock locker(lock_);
  return std::move(accept_results_);
}

std::vector<TestNodeNetwork::Refusal> TestNodeNetwork::TakeRefusals() {
  base::AutoLock locker(lock_);
  std::vector<Refusal> refusals;
  // Swapping leaves refusals_ empty for the next collection.
  refusals.swap(refusals_);
  return refusals;
}

void TestNodeNetwork::set_status_observer(
    std::function<void(size_t node, const PortRef& port)> observer) {
  base::AutoLock locker(lock_);
  status_observer_ = std::move(observer);
}

void TestNodeNetwork::set_send_filter(
    std::function<bool(size_t from, size_t to, const Event& event)> filter) {
  base::AutoLock locker(lock_);
  send_filter_ = std::move(filter);
}

void TestNodeNetwork::set_relay_chooser(
    std::function<bool(size_t from, size_t to, const Event& event)> chooser) {
  base::AutoLock locker(lock_);
  relay_chooser_ = std::move(chooser);
}

void TestNodeNetwork::Enqueue(size_t from, size_t to, const Event& event, bool broadcast) {
  // The callbacks are copied under lock_ and called after it is released, so they can run without
  // the network's lock held and may call back into the network.
  std::function<bool(size_t, size_t, const Event&)> filter;
  std::function<bool(size_t, size_t, const Event&)> relay_chooser;
  {
    base::AutoLock locker(lock_);
    filter = send_filter_;
    relay_chooser = relay_chooser_;
  }
  if (filter && !filter(from, to, event)) return;
  // Only user messages carry handles, and a node's events to itself stay
  // inside it.
  const bool relayed = relay_chooser && to != kOutside && to != from &&
                       event.type() == EventType::kUserMessage && relay_chooser(from, to, event);
  // Serialization happens before the lock is taken.
  std::vector<uint8_t> bytes = SerializeEventForTesting(event);
  base::AutoLock locker(lock_);
  if (record_sent_events_) sent_events_.push_back({from, to, broadcast, bytes});
  if (to != kOutside && lost_[to] && !lost_[from]) {
    // The sender hears of the loss again, later, as a node controller does
    // from the broker when it asks to be introduced to a node that is gone;
    // what it sends there meanwhile waits for the same answer.
    std::deque<QueuedEvent>& notices = nodes_[from]->inbound[InboundIndex(to, /*relayed=*/false)];
    if (notices.empty()) {
      notices.push_back({to, {}, next_order_++});
      ++queued_count_;
    }
    return;
  }
  // This drops events for outside names and any event whose sender or destination is lost.
  if (to == kOutside || lost_[to] || lost_[from]) return;
  // next_order_ gives every queued item a network-wide age, which TakeNext and DeliverMatching use
  // to find the oldest.
  nodes_[to]->inbound[InboundIndex(from, relayed)].push_back(
      {from, std::move(bytes), next_order_++});
  ++queued_count_;
}

std::vector<TestNodeNetwork::Link> TestNodeNetwork::QueuedLinks() {
  base::AutoLock locker(lock_);
  std::vector<Link> links;
  // Links come out by destination, then source, with the direct link before the relayed one;
  // loss-notice queues count as direct links.
  for (size_t to = 0; to < nodes_.size(); ++to) {
    for (size_t from = 0; from < nodes_.size(); ++from) {
      for (bool relayed : {false, true}) {
        if (!nodes_[to]->inbound[InboundIndex(from, relayed)].empty()) {
          links.push_back({from, to, relayed});
        }
      }
    }
  }
  return links;
}

bool TestNodeNetwork::DeliverFrontOf(const Link& link) {
  QueuedEvent queued;
  {
    base::AutoLock locker(lock_);
    std::deque<QueuedEvent>& queue = nodes_[link.to]->inbound[InboundIndex(link.from, link.relayed)];
    if (queue.empty()) return false;
    queued = std::move(queue.front());
    queue.pop_front();
    --queued_count_;
  }
  // Delivery runs after lock_ is released because the node's reaction re-enters Enqueue(), which
  // takes lock_.
  Deliver(link.to, queued);
  return true;
}

void TestNodeNetwork::Broadcast(size_t from, const Event& event) {
  // Every node, the sender included, gets its own copy, each passed through the filter and the
  // loss rules.
  for (size_t to = 0; to < nodes_.size(); ++to) Enqueue(from, to, event, /*broadcast=*/true);
}

void TestNodeNetwork::ReportStatus(size_t node, const PortRef& port) {
  std::function<void(size_t, const PortRef&)> observer;
  {
    base::AutoLock locker(lock_);
    // The reporting thread is recorded so tests can see which thread delivered the status change.
    status_reports_.push_back({node, port.name(), ::GetCurrentThreadId()});
    observer = status_observer_;
  }
  if (observer) observer(node, port);
}

bool TestNodeNetwork::DeliverMatching(size_t node, const std::function<bool(const Event&)>& match) {
  QueuedEvent chosen;
  {
    base::AutoLock locker(lock_);
    std::deque<QueuedEvent>* chosen_queue = nullptr;
    std::deque<QueuedEvent>::iterator chosen_entry;
    for (auto& queue : nodes_[node]->inbound) {
      for (auto entry = queue.begin(); entry != queue.end(); ++entry) {
        // Each queue is scanned from its front only while its entries are older than the current
        // choice, so the result is the oldest match across all queues. For example, a first queue
        // with orders 5 and 9 matching at 9, then a second with 3 not matching and 7 matching,
        // yields 7.
        if (chosen_queue != nullptr && entry->order > chosen_entry->order) break;
        if (entry->IsLossNotice()) continue;
        // Each candidate is parsed afresh just to test it; `match` runs with lock_ held.
        if (!match(*ParseEventForTesting(entry->bytes))) continue;
        chosen_queue = &queue;
        chosen_entry = entry;
        break;
      }
    }
    if (chosen_queue == nullptr) return false;
    chosen = std::move(*chosen_entry);
    chosen_queue->erase(chosen_entry);
    --queued_count_;
  }
  Deliver(node, chosen);
  return true;
}

void TestNodeNetwork::LoseNode(size_t node) {
  {
    base::AutoLock locker(lock_);
    lost_[node] = true;
    for (size_t other = 0; other < nodes_.size(); ++other) {
      for (bool relayed : {false, true}) {
        for (auto* queue : {&nodes_[node]->inbound[InboundIndex(other, relayed)],
                            &nodes_[other]->inbound[InboundIndex(node, relayed)]}) {
          // queued_count_ falls by what is cleared: both directions, direct and relayed, between
          // the node and every other node, including its queues to itself.
          queued_count_ -= queue->size();
          queue->clear();
        }
      }
    }
  }
  for (size_t other = 0; other < nodes_.size(); ++other) {
    // Nodes are told outside the lock, since LostConnectionToNode may send events that reach
    // Enqueue().
    if (other != node && !lost_[other]) this->node(other).LostConnectionToNode(NodeNameAt(node));
  }
}

bool TestNodeNetwork::HasQueuedEvents() {
  base::AutoLock locker(lock_);
  return queued_count_ != 0;
}

bool TestNodeNetwork::TakeNext(bool shuffled, size_t only_to, size_t* to, QueuedEvent* queued) {
  // The whole choice and pop happen under one lock so that concurrent delivery threads never take
  // the same event.
  base::AutoLock locker(lock_);
  std::deque<QueuedEvent>* chosen = nullptr;
  size_t chosen_to = 0;
  size_t candidates = 0;
  for (size_t destination = 0; destination < nodes_.size(); ++destination) {
    if (only_to != kAnyNode && destination != only_to) continue;
    for (auto& queue : nodes_[destination]->inbound) {
      if (queue.empty()) continue;
      ++candidates;
      // Shuffled: each non-empty queue is equally likely (reservoir
      // sampling); else the oldest front wins.
      const bool take = shuffled
                            ? std::uniform_int_distribution<size_t>(1, candidates)(random_) == 1
                            : chosen == nullptr || queue.front().order < chosen->front().order;
      if (take) {
        chosen = &queue;
        chosen_to = destination;
      }
    }
  }
  if (chosen == nullptr) return false;
  *to = chosen_to;
  *queued = std::move(chosen->front());
  chosen->pop_front();
  --queued_count_;
  return true;
}

void TestNodeNetwork::Deliver(size_t to, const QueuedEvent& queued) {
  // A notice has no bytes; it tells `to` that `from` is gone instead of delivering an event.
  if (queued.IsLossNotice()) {
    node(to).LostConnectionToNode(NodeNameAt(queued.from));
    return;
  }
  Accept(queued.from, to, ParseEventForTesting(queued.bytes));
}

int TestNodeNetwork::Accept(size_t from, size_t to, ScopedEvent event) {
  // The type is read before the event is moved into the node.
  const EventType type = event->type();
  // AcceptEvent runs without lock_, and its result is recorded afterwards.
  const int result = node(to).AcceptEvent(NodeNameAt(from), std::move(event));
  base::AutoLock locker(lock_);
  accept_results_.push_back(result);
  if (result == kEventRefused) {
    refusals_.push_back({from, to, type, result});
  }
  return result;
}

bool TestNodeNetwork::DeliverOne(bool shuffled) {
  size_t to;
  QueuedEvent queued;
  if (!TakeNext(shuffled, kAnyNode, &to, &queued)) return false;
  Deliver(to, queued);
  return true;
}

size_t TestNodeNetwork::DeliverAll(bool shuffled) {
  size_t delivered = 0;
  while (DeliverOne(shuffled)) {
    // The run is cut off at kMaxDeliveries deliveries, with a test failure, rather than looping
    // forever.
    if (++delivered == kMaxDeliveries) {
      ADD_FAILURE() << "events keep coming after " << delivered << " deliveries";
      break;
    }
  }
  return delivered;
}

size_t TestNodeNetwork::DeliverAllTo(size_t node) {
  size_t delivered = 0;
  size_t to;
  QueuedEvent queued;
  // There is no delivery cap here; events that the deliveries queue for `node` itself are taken
  // too, in age order.
  while (TakeNext(/*shuffled=*/false, node, &to, &queued)) {
    Deliver(to, queued);
    ++delivered;
  }
  return delivered;
}

void TestNodeNetwork::DeliverAllOnThreads(size_t num_threads) {
  // A thread may stop only when nothing is queued and no other thread is
  // delivering, since a delivery can queue more.
  std::atomic<size_t> busy{0};
  std::atomic<size_t> delivered{0};
  auto run = [&] {
    for (;;) {
      size_t to;
      QueuedEvent queued;
      if (delivered >= kMaxDeliveries) return;
      // busy is raised before TakeNext, so a thread that sees busy fall to zero with nothing
      // queued knows no delivery is in flight that could still queue more.
      ++busy;
      if (TakeNext(/*shuffled=*/true, kAnyNode, &to, &queued)) {
        // The cap is checked only at the top of the loop, so several threads may each overshoot it
        // by one delivery.
        ++delivered;
        Deliver(to, queued);
        --busy;
        continue;
      }
      // When the queues are empty but another thread is still delivering, the thread yields and
      // tries again.
      if (--busy == 0 && !HasQueuedEvents()) return;
      ::SwitchToThread();
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 0; i < num_threads; ++i) threads.emplace_back(run);
  for (std::thread& thread : threads) thread.join();
  // Hitting the cap is reported as a failure once, after all threads have joined.
  if (delivered >= kMaxDeliveries) ADD_FAILURE() << "events keep coming";
}

}  // namespace quib::ports::test
