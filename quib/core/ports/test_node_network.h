// Ports nodes joined in one process for tests: every event one node sends is
// serialized to bytes, queued for its destination and parsed again on
// delivery, as a channel between processes would carry it.
//
// An event for a lost node is dropped, and its sender later told again that
// the node is lost, as a node controller learns from the broker.
//
// Each destination keeps one first-in first-out queue per source node, and
// a second one per source for user messages that go the slower road
// through a relay, as a node controller sends a message whose handles only
// the broker can place. Delivery takes the fronts of those queues in queue
// order, in a seeded random interleaving, link by link as a test chooses,
// or from several threads at once, so that events of one source may also
// be processed out of their sending order.

#ifndef QUIB_CORE_PORTS_TEST_NODE_NETWORK_H_
#define QUIB_CORE_PORTS_TEST_NODE_NETWORK_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/synchronization/lock.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/node_delegate.h"
#include "quib/core/ports/user_message.h"

namespace quib::ports::test {

// A body of text; its serialized form is the text itself.
class TestMessage : public UserMessage {
 public:
  static const TypeInfo kUserMessageTypeInfo;

  explicit TestMessage(std::string payload, bool may_leave_node = true);
  ~TestMessage() override;

  const std::string& payload() const { return payload_; }

  bool WillBeRoutedExternally() override;
  size_t GetSizeIfSerialized() const override;

  // How often WillBeRoutedExternally() was asked.
  int routed_externally_calls() const { return routed_externally_calls_; }

 private:
  std::string payload_;
  bool may_leave_node_;
  int routed_externally_calls_ = 0;
};

// A body that claims a payload size without holding it, so that byte
// bounds can be reached cheaply; it may claim to keep more than its
// payload (`held`, the payload when 0), as a frame whose header claims
// most of it does.
class ClaimedSizeMessage : public UserMessage {
 public:
  static const TypeInfo kTypeInfo;
  explicit ClaimedSizeMessage(uint64_t size, uint64_t held = 0)
      : UserMessage(&kTypeInfo), size_(size), held_(held == 0 ? size : held) {}
  size_t GetSizeIfSerialized() const override { return size_; }
  size_t GetHeldSize() const override { return held_; }

 private:
  const uint64_t size_;
  const uint64_t held_;
};

// A user-message event with a text body that carries `num_ports` ports.
std::unique_ptr<UserMessageEvent> MakeTestMessage(const std::string& payload, size_t num_ports = 0);
// A test message to `to` from the port `from`, addressed and numbered
// outright: control and sequence number both `control`.
std::unique_ptr<UserMessageEvent> MakeMessageFrom(const PortName& from, const PortName& to,
                                                  uint64_t control);
// A message addressed and numbered as by MakeMessageFrom(), whose body
// keeps so much that holding it is charged `charge` bytes in all (at least
// what an empty message is charged).
std::unique_ptr<UserMessageEvent> MakeChargedMessageFrom(const PortName& from, const PortName& to,
                                                         uint64_t control, uint64_t charge);
// The text of a message made by MakeTestMessage (or parsed from one).
std::string PayloadOf(const UserMessageEvent& message);

// The serialized form of an event and its body, and back.
std::vector<uint8_t> SerializeEventForTesting(const Event& event);
ScopedEvent ParseEventForTesting(const std::vector<uint8_t>& bytes);

// Sends `payload` from `port`, carrying `carried`; the node's result.
int Send(Node& node, const PortRef& port, const std::string& payload,
         const std::vector<PortName>& carried = {});
// The payload of the next message, "" when none is there; `*result` gets
// the node's answer.
std::string Read(Node& node, const PortRef& port, int* result = nullptr);
// A new pair of ports of `node` that are each other's peer.
std::pair<PortRef, PortRef> NewPair(Node& node);
Port::State StateOf(const PortRef& port);
bool IsInTable(Node& node, const PortName& name);

class TestNodeNetwork;

// The port that the next message on `carrier` brings; invalid while none
// has arrived, and a failure when the message carries other than one.
PortRef TakeCarriedPort(Node& node, const PortRef& carrier);
// Sends `port` of node `from` to node `to` inside a message on a new pipe
// and delivers only what is queued for `to`: the port's successor there,
// invalid when it was not made. The proxy left behind and the port's peer
// have not heard of it yet. The new pipe's ends, with their nodes, join
// `*carrier_ends` when it is given.
PortRef MoveToNode(TestNodeNetwork& network, size_t from, size_t to, const PortRef& port,
                   std::vector<std::pair<size_t, PortRef>>* carrier_ends = nullptr);

class TestNodeNetwork {
 public:
  // The destination of events for nodes outside the network, which are
  // dropped.
  static constexpr size_t kOutside = SIZE_MAX;

  // One event as it went out, for inspection.
  struct SentEvent {
    size_t from;
    size_t to;
    // One copy of a broadcast goes to each node; all are marked.
    bool broadcast;
    std::vector<uint8_t> bytes;
    // A fresh parse of `bytes`.
    ScopedEvent Parse() const { return ParseEventForTesting(bytes); }
  };

  // An event that a node refused (kEventRefused), with the node that sent
  // it.
  struct Refusal {
    size_t from;
    size_t to;
    EventType type;
    int result;
  };

  // A status report as the delegate saw it.
  struct StatusReport {
    size_t node;
    PortName port;
    uint32_t thread_id;
  };

  // `num_nodes` nodes named (i + 1, 0x5EED); `seed` drives the interleaving.
  explicit TestNodeNetwork(size_t num_nodes, uint32_t seed = 1);
  ~TestNodeNetwork();

  TestNodeNetwork(const TestNodeNetwork&) = delete;
  TestNodeNetwork& operator=(const TestNodeNetwork&) = delete;

  size_t num_nodes() const { return nodes_.size(); }
  Node& node(size_t index) { return *nodes_[index]->node; }
  static NodeName NodeNameAt(size_t index) { return NodeName(index + 1, 0x5EED); }

  // Makes two ports on different nodes that are each other's peer.
  void CreateRemotePortPair(size_t node0, PortRef* port0, size_t node1, PortRef* port1);
  std::pair<PortRef, PortRef> NewRemotePair(size_t node0, size_t node1);

  // Keeps a copy of every event sent from now on (off by default, so long
  // runs do not hoard memory).
  void set_record_sent_events(bool record);
  std::vector<SentEvent> TakeSentEvents();
  std::vector<StatusReport> TakeStatusReports();
  // Runs on every status report, on the reporting thread, with no lock of
  // the network held.
  void set_status_observer(std::function<void(size_t node, const PortRef& port)> observer);

  // Decides, for each event a node sends, whether it goes out at all, as a
  // node that withholds what it should send would. Runs on the sending
  // thread with no lock of the network held.
  void set_send_filter(std::function<bool(size_t from, size_t to, const Event& event)> filter);

  // One road between two nodes: the direct one, or the relayed one that a
  // user message may take instead.
  struct Link {
    size_t from;
    size_t to;
    bool relayed;
  };

  // Decides, for each user message a node sends to another, whether it
  // goes through the relay. Runs on the sending thread with no lock of the
  // network held.
  void set_relay_chooser(std::function<bool(size_t from, size_t to, const Event& event)> chooser);
  // The links on which events are queued, each once.
  std::vector<Link> QueuedLinks();
  // Delivers the oldest event queued on `link`; false when none.
  bool DeliverFrontOf(const Link& link);

  // A delivery run that goes on this long is taken for a livelock and
  // fails the test.
  static constexpr size_t kMaxDeliveries = 2'000'000;

  // Delivers queued events, and whatever they cause, until none is left;
  // returns how many were delivered. `shuffled` interleaves the queues at
  // random, else the oldest event goes first.
  size_t DeliverAll(bool shuffled = false);
  // Delivers one event; false when none is queued.
  bool DeliverOne(bool shuffled = false);
  // Delivers, oldest first, only what is queued for `node` (and whatever
  // that queues for it in turn); returns how many were delivered.
  size_t DeliverAllTo(size_t node);
  // Delivers until none is left from `num_threads` threads at once.
  void DeliverAllOnThreads(size_t num_threads);

  // Delivers the oldest event queued for `node` that `match` accepts, out
  // of its turn, as a faster delivery thread would; false when none.
  bool DeliverMatching(size_t node, const std::function<bool(const Event&)>& match);

  // Cuts `node` off: what is queued to or from it is dropped, whatever is
  // sent to it later too, and every other node is told it is gone (and told
  // again, later, by whatever it sends there).
  void LoseNode(size_t node);

  // Whether any event waits for delivery.
  bool HasQueuedEvents();
  // Results that AcceptEvent() gave, in delivery order.
  std::vector<int> TakeAcceptResults();
  // The refusals among the deliveries, in delivery order.
  std::vector<Refusal> TakeRefusals();

  // Hands `event` to node `to` as sent by node `from`, past the queues (a
  // test's own timing), and records it as a delivery would: a refusal is
  // kept for TakeRefusals(). Returns what the node answered.
  int Accept(size_t from, size_t to, ScopedEvent event);

 private:
  class Delegate;
  struct QueuedEvent {
    size_t from;
    // None for the notice that `from` is lost, queued on its link.
    std::vector<uint8_t> bytes;
    uint64_t order;
    bool IsLossNotice() const { return bytes.empty(); }
  };
  struct NodeState {
    std::unique_ptr<Delegate> delegate;
    std::unique_ptr<Node> node;
    // Inbound queues, one per source node, then one per source node for
    // what came through the relay (at InboundIndex()).
    std::vector<std::deque<QueuedEvent>> inbound;
  };
  size_t InboundIndex(size_t from, bool relayed) const {
    return relayed ? nodes_.size() + from : from;
  }

  void Enqueue(size_t from, size_t to, const Event& event, bool broadcast = false);
  void Broadcast(size_t from, const Event& event);
  void ReportStatus(size_t node, const PortRef& port);
  // Takes the next event to deliver under `lock_`, for `only_to` unless it
  // is kAnyNode; false when none.
  static constexpr size_t kAnyNode = SIZE_MAX - 1;
  bool TakeNext(bool shuffled, size_t only_to, size_t* to, QueuedEvent* queued);
  void Deliver(size_t to, const QueuedEvent& queued);

  std::vector<std::unique_ptr<NodeState>> nodes_;
  // Lost nodes; written only by LoseNode().
  std::vector<bool> lost_;

  base::Lock lock_;
  std::mt19937 random_;
  uint64_t next_order_ = 0;
  size_t queued_count_ = 0;
  bool record_sent_events_ = false;
  std::vector<SentEvent> sent_events_;
  std::vector<StatusReport> status_reports_;
  std::vector<int> accept_results_;
  std::vector<Refusal> refusals_;
  std::function<void(size_t, const PortRef&)> status_observer_;
  std::function<bool(size_t, size_t, const Event&)> send_filter_;
  std::function<bool(size_t, size_t, const Event&)> relay_chooser_;
};

}  // namespace quib::ports::test

#endif  // QUIB_CORE_PORTS_TEST_NODE_NETWORK_H_
