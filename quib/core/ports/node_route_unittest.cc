// The route changes of ports that travel between nodes, read
// acknowledgements and lost nodes, over a network of nodes that serializes
// every event and delivers out of order.

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::IsInTable;
using test::MakeTestMessage;
using test::MoveToNode;
using test::NewPair;
using test::Read;
using test::Send;
using test::StateOf;
using test::TakeCarriedPort;
using test::TestNodeNetwork;

// Reads from `port` while messages are there, checking that they are the
// decimal numbers from `*next` on.
void ReadNumbers(Node& node, const PortRef& port, int* next) {
  for (;;) {
    std::unique_ptr<UserMessageEvent> message;
    ASSERT_EQ(node.GetMessage(port, &message), kPortsOk);
    if (message == nullptr) return;
    ASSERT_EQ(test::PayloadOf(*message), std::to_string(*next));
    ++*next;
  }
}

PortStatus StatusOf(Node& node, const PortRef& port) {
  PortStatus status;
  EXPECT_EQ(node.GetStatus(port, &status), kPortsOk);
  return status;
}

enum class Delivery { kShuffled, kThreads };

class MovingReceiverTest : public testing::TestWithParam<Delivery> {};

// A writer keeps writing while its reader moves from node to node three
// times: every message arrives once and in order, and only the two ends
// remain.
TEST_P(MovingReceiverTest, MessagesStayInOrder) {
  constexpr int kBatch = 2500;
  TestNodeNetwork network(2, /*seed=*/7);
  auto [writer, reader] = NewPair(network.node(0));
  PortRef carriers[2];
  network.CreateRemotePortPair(0, &carriers[0], 1, &carriers[1]);

  size_t reader_node = 0;
  int sent = 0;
  int next_read = 0;
  std::vector<PortName> moved_names;
  for (int move = 0; move < 3; ++move) {
    for (int i = 0; i < kBatch; ++i) {
      ASSERT_EQ(Send(network.node(0), writer, std::to_string(sent++)), kPortsOk);
    }
    for (int i = 0; i < 500 && network.DeliverOne(/*shuffled=*/true); ++i) {
    }
    ReadNumbers(network.node(reader_node), reader, &next_read);

    moved_names.push_back(reader.name());
    ASSERT_EQ(Send(network.node(reader_node), carriers[reader_node], "carrier", {reader.name()}),
              kPortsOk);
    reader_node = 1 - reader_node;
    if (GetParam() == Delivery::kThreads) network.DeliverAllOnThreads(4);
    for (;;) {
      reader = TakeCarriedPort(network.node(reader_node), carriers[reader_node]);
      if (reader.IsValid()) break;
      ASSERT_TRUE(network.DeliverOne(/*shuffled=*/true));
    }
  }
  for (int i = 0; i < kBatch; ++i) {
    ASSERT_EQ(Send(network.node(0), writer, std::to_string(sent++)), kPortsOk);
  }
  if (GetParam() == Delivery::kThreads) {
    network.DeliverAllOnThreads(4);
  } else {
    network.DeliverAll(/*shuffled=*/true);
  }
  ReadNumbers(network.node(reader_node), reader, &next_read);
  EXPECT_EQ(next_read, 4 * kBatch);

  // Every proxy is gone; the ends know that their peers are remote.
  for (const PortName& name : moved_names) {
    EXPECT_FALSE(IsInTable(network.node(0), name));
    EXPECT_FALSE(IsInTable(network.node(1), name));
  }
  EXPECT_EQ(reader_node, 1u);
  EXPECT_TRUE(StatusOf(network.node(0), writer).peer_remote);
  EXPECT_TRUE(StatusOf(network.node(1), reader).peer_remote);
  EXPECT_TRUE(network.node(0).CanShutdownCleanly());
  EXPECT_TRUE(network.node(1).CanShutdownCleanly());

  // And talk both ways.
  ASSERT_EQ(Send(network.node(1), reader, "back"), kPortsOk);
  network.DeliverAll();
  EXPECT_EQ(Read(network.node(0), writer), "back");
}

INSTANTIATE_TEST_SUITE_P(All, MovingReceiverTest,
                         testing::Values(Delivery::kShuffled, Delivery::kThreads));

// Both ends of a pair travel at once, back and forth, with delivery on
// several threads.
TEST(PortsRouteTest, BothEndsTravel) {
  TestNodeNetwork network(3, /*seed=*/11);
  auto [a, b] = NewPair(network.node(0));
  PortRef carriers[3][3];
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = i + 1; j < 3; ++j) {
      network.CreateRemotePortPair(i, &carriers[i][j], j, &carriers[j][i]);
    }
  }
  PortRef ends[2] = {a, b};
  size_t at[2] = {0, 0};
  int sent[2] = {0, 0};
  int read[2] = {0, 0};
  for (int round = 0; round < 6; ++round) {
    for (int end = 0; end < 2; ++end) {
      for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(Send(network.node(at[end]), ends[end], std::to_string(sent[end]++)), kPortsOk);
      }
    }
    for (int end = 0; end < 2; ++end) {
      const size_t to = (at[end] + 1 + static_cast<size_t>(end)) % 3;
      ASSERT_EQ(Send(network.node(at[end]), carriers[at[end]][to], "carrier", {ends[end].name()}),
                kPortsOk);
      network.DeliverAllOnThreads(3);
      ends[end] = TakeCarriedPort(network.node(to), carriers[to][at[end]]);
      ASSERT_TRUE(ends[end].IsValid());
      at[end] = to;
    }
    for (int end = 0; end < 2; ++end) ReadNumbers(network.node(at[end]), ends[end], &read[1 - end]);
  }
  network.DeliverAllOnThreads(3);
  for (int end = 0; end < 2; ++end) ReadNumbers(network.node(at[end]), ends[end], &read[1 - end]);
  EXPECT_EQ(read[0], sent[0]);
  EXPECT_EQ(read[1], sent[1]);
  for (size_t node = 0; node < 3; ++node) EXPECT_TRUE(network.node(node).CanShutdownCleanly());
}

// A port that buffers, and whose peer is the proxy being observed, cannot
// take the new route yet. It keeps the acknowledgement and sends it, with
// its next control number, when its own proxy role ends; the proxy then
// observes itself again.
TEST(PortsRouteTest, BufferingPortDefersTheProxyAcknowledgement) {
  TestNodeNetwork network(3);
  Node& node0 = network.node(0);
  Node& node1 = network.node(1);
  auto [w, y] = NewPair(node0);
  auto [to1, from0] = network.NewRemotePair(0, 1);
  auto [to2, from1] = network.NewRemotePair(1, 2);

  // W goes to node 1 as W1 (its acceptance held back), and W1 on to node 2
  // as W2; W1 is accepted and observes itself, and W2 passes that on.
  ASSERT_EQ(Send(node0, to1, "w", {w.name()}), kPortsOk);
  network.DeliverAllTo(1);
  const PortRef w1 = TakeCarriedPort(node1, from0);
  ASSERT_TRUE(w1.IsValid());
  ASSERT_EQ(Send(node1, to2, "w1", {w1.name()}), kPortsOk);
  network.DeliverAllTo(2);
  network.DeliverAllTo(1);
  network.DeliverAllTo(2);
  EXPECT_EQ(StateOf(w1), Port::State::kProxying);

  // Everything for node 0 but W's acceptance: Y learns its new previous
  // peers and passes the observation to W, which still buffers.
  while (network.DeliverMatching(
      0, [](const Event& event) { return event.type() != EventType::kPortAccepted; })) {
  }
  {
    SinglePortLocker locker(&w);
    EXPECT_EQ(locker.port()->state, Port::State::kBuffering);
    ASSERT_TRUE(locker.port()->send_on_proxy_removal.has_value());
    EXPECT_EQ(locker.port()->send_on_proxy_removal->node, TestNodeNetwork::NodeNameAt(1));
  }

  network.set_record_sent_events(true);
  network.DeliverAll();
  const auto sent = network.TakeSentEvents();
  // W's last two events go to W1: the kept acknowledgement, then the
  // update, numbered one after the other.
  const ObserveProxyAckEvent* deferred = nullptr;
  std::vector<ScopedEvent> parsed;
  for (const auto& event : sent) parsed.push_back(event.Parse());
  size_t deferred_index = 0;
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (parsed[i]->type() == EventType::kObserveProxyAck && parsed[i]->from_port() == w.name()) {
      deferred = static_cast<const ObserveProxyAckEvent*>(parsed[i].get());
      deferred_index = i;
    }
  }
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(deferred->port_name(), w1.name());
  EXPECT_EQ(deferred->last_sequence_num(), kInvalidSequenceNum);
  const Event* update = nullptr;
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (parsed[i]->type() == EventType::kUpdatePreviousPeer && parsed[i]->from_port() == w.name()) {
      update = parsed[i].get();
    }
  }
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->control_sequence_num(), deferred->control_sequence_num() + 1);
  // W1 observes itself again after the deferred acknowledgement.
  bool observed_again = false;
  for (size_t i = deferred_index; i < parsed.size(); ++i) {
    if (parsed[i]->type() == EventType::kObserveProxy && parsed[i]->from_port() == w1.name() &&
        static_cast<const ObserveProxyEvent*>(parsed[i].get())->proxy_port_name() == w1.name()) {
      observed_again = true;
    }
  }
  EXPECT_TRUE(observed_again);

  // Both proxies are gone and the ends talk.
  EXPECT_FALSE(IsInTable(node0, w.name()));
  EXPECT_FALSE(IsInTable(node1, w1.name()));
  const PortRef w2 = TakeCarriedPort(network.node(2), from1);
  ASSERT_TRUE(w2.IsValid());
  ASSERT_EQ(Send(node0, y, "to w2"), kPortsOk);
  network.DeliverAll();
  EXPECT_EQ(Read(network.node(2), w2), "to w2");
  for (size_t node = 0; node < 3; ++node) EXPECT_TRUE(network.node(node).CanShutdownCleanly());
}

// A node outside the test network: what goes there is only recorded.
const NodeName kFarNode(0xFA, 0);
const PortName kFarPeer0(0xF0, 0);
const PortName kFarPeer1(0xF1, 0);

// A receiving port of `node` whose peer and previous peer is `far_port`.
PortRef PortFacingFarNode(Node& node, const PortName& far_port) {
  PortRef port;
  EXPECT_EQ(node.CreateUninitializedPort(&port), kPortsOk);
  EXPECT_EQ(node.InitializePort(port, kFarNode, far_port, kFarNode, far_port), kPortsOk);
  return port;
}

std::unique_ptr<UserMessageEvent> FarMessage(const PortRef& to, uint64_t sequence_num,
                                             uint64_t control_sequence_num) {
  auto message = MakeTestMessage("far " + std::to_string(sequence_num));
  message->set_port_name(to.name());
  message->set_from_port(kFarPeer0);
  message->set_sequence_num(sequence_num);
  message->set_control_sequence_num(control_sequence_num);
  return message;
}

// A proxy told that two messages are still due stays until both passed.
TEST(PortsRouteTest, ProxyStaysUntilOwedMessagesPass) {
  TestNodeNetwork network(1);
  network.set_record_sent_events(true);
  Node& node = network.node(0);
  const PortRef a = PortFacingFarNode(node, kFarPeer0);
  const PortRef b = PortFacingFarNode(node, kFarPeer1);
  // Merging makes both proxies that forward to the far node.
  ASSERT_EQ(node.MergeLocalPorts(a, b), kPortsOk);
  ASSERT_EQ(StateOf(a), Port::State::kProxying);
  network.TakeSentEvents();

  ASSERT_EQ(
      node.AcceptEvent(kFarNode, std::make_unique<ObserveProxyAckEvent>(a.name(), kFarPeer0, 1, 2)),
      kPortsOk);
  EXPECT_TRUE(IsInTable(node, a.name()));
  node.AcceptEvent(kFarNode, FarMessage(a, 1, 2));
  EXPECT_TRUE(IsInTable(node, a.name()));
  node.AcceptEvent(kFarNode, FarMessage(a, 2, 3));
  EXPECT_FALSE(IsInTable(node, a.name()));

  const auto sent = network.TakeSentEvents();
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const auto forwarded = Downcast<UserMessageEvent>(sent[i].Parse());
    EXPECT_EQ(forwarded->sequence_num(), static_cast<uint64_t>(i + 1));
    EXPECT_EQ(forwarded->port_name(), kFarPeer1);
  }
  const auto update = Downcast<UpdatePreviousPeerEvent>(sent[2].Parse());
  EXPECT_EQ(update->type(), EventType::kUpdatePreviousPeer);
  EXPECT_EQ(update->new_port_name(), kFarPeer0);
}

// A port closes while its peer is on its way elsewhere: the closure passes
// the proxy, which goes once it has forwarded what came before.
TEST(PortsRouteTest, ClosurePassesAProxy) {
  TestNodeNetwork network(2, /*seed=*/3);
  network.set_record_sent_events(true);
  Node& node0 = network.node(0);
  Node& node1 = network.node(1);
  auto [x, y] = NewPair(node0);
  auto [carrier0, carrier1] = network.NewRemotePair(0, 1);
  ASSERT_EQ(Send(node0, y, "one"), kPortsOk);
  ASSERT_EQ(Send(node0, carrier0, "x", {x.name()}), kPortsOk);
  ASSERT_EQ(Send(node0, y, "two"), kPortsOk);
  ASSERT_EQ(node0.ClosePort(y), kPortsOk);
  network.DeliverAll(/*shuffled=*/true);

  EXPECT_FALSE(IsInTable(node0, x.name()));
  bool closure_passed = false;
  for (const auto& sent : network.TakeSentEvents()) {
    const ScopedEvent event = sent.Parse();
    if (event->type() == EventType::kObserveClosure && event->from_port() == x.name()) {
      closure_passed = true;
    }
  }
  EXPECT_TRUE(closure_passed);
  const PortRef moved = TakeCarriedPort(node1, carrier1);
  ASSERT_TRUE(moved.IsValid());
  int result;
  EXPECT_EQ(Read(node1, moved, &result), "one");
  EXPECT_EQ(Read(node1, moved, &result), "two");
  EXPECT_EQ(Read(node1, moved, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_TRUE(node0.CanShutdownCleanly());
  EXPECT_TRUE(node1.CanShutdownCleanly());
}

// The read-acknowledgement request of the events that went out.
std::vector<uint64_t> AckRequests(const std::vector<TestNodeNetwork::SentEvent>& sent) {
  std::vector<uint64_t> numbers;
  for (const auto& event : sent) {
    const ScopedEvent parsed = event.Parse();
    if (parsed->type() == EventType::kUserMessageReadAckRequest) {
      numbers.push_back(static_cast<const UserMessageReadAckRequestEvent&>(*parsed)
                            .sequence_num_to_acknowledge());
    }
  }
  return numbers;
}

std::vector<uint64_t> Acks(const std::vector<TestNodeNetwork::SentEvent>& sent) {
  std::vector<uint64_t> numbers;
  for (const auto& event : sent) {
    const ScopedEvent parsed = event.Parse();
    if (parsed->type() == EventType::kUserMessageReadAck) {
      numbers.push_back(
          static_cast<const UserMessageReadAckEvent&>(*parsed).sequence_num_acknowledged());
    }
  }
  return numbers;
}

TEST(PortsRouteTest, ReadAcknowledgements) {
  TestNodeNetwork network(2);
  network.set_record_sent_events(true);
  Node& writer_node = network.node(0);
  Node& reader_node = network.node(1);
  auto [writer, reader] = network.NewRemotePair(0, 1);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(writer_node, writer, "m"), kPortsOk);
  EXPECT_EQ(StatusOf(writer_node, writer).unacknowledged_message_count, 10u);

  ASSERT_EQ(writer_node.SetAcknowledgeRequestInterval(writer, 3), kPortsOk);
  EXPECT_EQ(AckRequests(network.TakeSentEvents()), std::vector<uint64_t>{3});
  network.DeliverAll();
  Read(reader_node, reader);
  Read(reader_node, reader);
  EXPECT_TRUE(Acks(network.TakeSentEvents()).empty());
  Read(reader_node, reader);
  EXPECT_EQ(Acks(network.TakeSentEvents()), std::vector<uint64_t>{3});
  network.TakeStatusReports();
  network.DeliverAll();
  EXPECT_EQ(StatusOf(writer_node, writer).unacknowledged_message_count, 7u);
  EXPECT_EQ(network.TakeStatusReports().size(), 1u);
  EXPECT_EQ(AckRequests(network.TakeSentEvents()), std::vector<uint64_t>{6});

  // The reader reads on past 6 (reporting 6 as it goes); asked then for 9,
  // which it has read already, it answers at once with how far it read.
  network.DeliverAll();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Read(reader_node, reader), "m");
  EXPECT_EQ(Acks(network.TakeSentEvents()), std::vector<uint64_t>{6});
  network.DeliverAll();
  const auto sent = network.TakeSentEvents();
  EXPECT_EQ(AckRequests(sent), (std::vector<uint64_t>{9, 13}));
  EXPECT_EQ(Acks(sent), std::vector<uint64_t>{10});
  EXPECT_EQ(StatusOf(writer_node, writer).unacknowledged_message_count, 0u);
}

TEST(PortsRouteTest, AcknowledgementIntervalNeedsAReceivingPort) {
  TestNodeNetwork network(1);
  auto [a, b] = NewPair(network.node(0));
  network.node(0).ClosePort(a);
  EXPECT_EQ(network.node(0).SetAcknowledgeRequestInterval(a, 1), kPortStateUnexpected);
}

TEST(PortsRouteTest, LostNode) {
  TestNodeNetwork network(3);
  Node& node0 = network.node(0);
  Node& node2 = network.node(2);
  // A receiving port on node 0 whose peer is on node 1, with two messages.
  auto [receiver, sender] = network.NewRemotePair(0, 1);
  ASSERT_EQ(Send(network.node(1), sender, "first"), kPortsOk);
  ASSERT_EQ(Send(network.node(1), sender, "second"), kPortsOk);
  // A port of node 0 on its way to node 1, whose peer is on node 2.
  auto [traveller, far_end] = network.NewRemotePair(0, 2);
  auto [carrier, carrier_end] = network.NewRemotePair(0, 1);
  network.DeliverAll();
  ASSERT_EQ(Send(node0, carrier, "t", {traveller.name()}), kPortsOk);
  ASSERT_EQ(StateOf(traveller), Port::State::kBuffering);

  network.set_record_sent_events(true);
  network.TakeStatusReports();
  network.LoseNode(1);

  EXPECT_EQ(StateOf(traveller), Port::State::kClosed);
  EXPECT_TRUE(StatusOf(node0, receiver).peer_closed);
  int result;
  EXPECT_EQ(Read(node0, receiver, &result), "first");
  EXPECT_EQ(Read(node0, receiver, &result), "second");
  EXPECT_EQ(Read(node0, receiver, &result), "");
  EXPECT_EQ(result, kPeerClosed);

  // One broadcast announces the dead proxy.
  size_t broadcasts = 0;
  for (const auto& sent : network.TakeSentEvents()) {
    if (!sent.broadcast || sent.to != 0) continue;
    ++broadcasts;
    const auto announcement = Downcast<ObserveProxyEvent>(sent.Parse());
    EXPECT_FALSE(announcement->port_name().IsValid());
    EXPECT_EQ(announcement->proxy_node_name(), TestNodeNetwork::NodeNameAt(0));
    EXPECT_EQ(announcement->proxy_port_name(), traveller.name());
  }
  EXPECT_EQ(broadcasts, 1u);

  network.DeliverAll();
  // Node 2's port that pointed at the proxy sees its peer closed; the dead
  // proxy goes once that port's closure reached it.
  EXPECT_TRUE(StatusOf(node2, far_end).peer_closed);
  EXPECT_FALSE(IsInTable(node0, traveller.name()));
  EXPECT_TRUE(node0.CanShutdownCleanly());
  EXPECT_TRUE(node2.CanShutdownCleanly());
}

// A port whose peer's node was lost, moved afterwards: at its new node it
// reads what had arrived and then learns that the peer is gone.
TEST(PortsRouteTest, PortMovedAfterItsPeerWasLostReadsPeerClosed) {
  TestNodeNetwork network(3);
  Node& node0 = network.node(0);
  Node& node2 = network.node(2);
  auto [reader, writer] = network.NewRemotePair(0, 1);
  for (const char* text : {"1", "2", "3"}) ASSERT_EQ(Send(network.node(1), writer, text), kPortsOk);
  auto [carrier, carrier_end] = network.NewRemotePair(0, 2);
  network.DeliverAll();
  EXPECT_EQ(Read(node0, reader), "1");
  network.LoseNode(1);
  ASSERT_EQ(Send(node0, carrier, "the reader", {reader.name()}), kPortsOk);
  network.DeliverAll();
  PortRef moved = TakeCarriedPort(node2, carrier_end);
  ASSERT_TRUE(moved.IsValid());
  int result;
  EXPECT_EQ(Read(node2, moved, &result), "2");
  EXPECT_EQ(Read(node2, moved, &result), "3");
  EXPECT_EQ(Read(node2, moved, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_TRUE(StatusOf(node2, moved).peer_closed);
  EXPECT_FALSE(IsInTable(node0, reader.name()));
}

// A port that already knew its peer closed, moved with a message still
// unread: when the node of its proxy is lost, whatever the proxy still held
// can never come, and the moved port reads what did come, then
// kPeerClosed, never waiting for ever.
TEST(PortsRouteTest, MovedPortOfAClosedPeerReadsPeerClosedWhenItsProxyIsLost) {
  const struct Case {
    const char* name;
    // Whether the proxy passed its message on before its node was lost.
    bool passed;
    std::vector<std::string> read;
  } kCases[] = {{"the proxy holds the message", false, {}},
                {"the proxy passed it on", true, {"1"}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    Node& node1 = network.node(1);
    Node& node2 = network.node(2);
    auto [a, b] = network.NewRemotePair(0, 1);
    auto [carrier, carrier_end] = network.NewRemotePair(1, 2);
    ASSERT_EQ(Send(network.node(0), a, "1"), kPortsOk);
    ASSERT_EQ(network.node(0).ClosePort(a), kPortsOk);
    network.DeliverAll();
    ASSERT_TRUE(StatusOf(node1, b).peer_closed);
    ASSERT_EQ(Send(node1, carrier, "b moves", {b.name()}), kPortsOk);
    if (c.passed) {
      network.DeliverAll();
    } else {
      network.DeliverAllTo(2);
    }
    network.LoseNode(1);
    network.DeliverAll();
    PortRef moved = TakeCarriedPort(node2, carrier_end);
    ASSERT_TRUE(moved.IsValid());
    int result;
    for (const std::string& text : c.read) EXPECT_EQ(Read(node2, moved, &result), text);
    EXPECT_EQ(Read(node2, moved, &result), "");
    EXPECT_EQ(result, kPeerClosed);
  }
}

// Node 1 held only the proxy of a port that was moving to node 2 when it
// was lost: both ends of the pipe learn that it is broken.
TEST(PortsRouteTest, LosingTheNodeOfAProxyMidTransferClosesBothEnds) {
  TestNodeNetwork network(3);
  Node& node0 = network.node(0);
  Node& node2 = network.node(2);
  auto [a, b] = network.NewRemotePair(0, 1);
  // Node 2 builds b's successor; node 0 learns where b's events come from
  // now. The proxy on node 1 has not heard back yet.
  PortRef moved = MoveToNode(network, 1, 2, b);
  ASSERT_TRUE(moved.IsValid());
  for (const char* text : {"a1", "a2"}) ASSERT_EQ(Send(node0, a, text), kPortsOk);
  for (const char* text : {"b1", "b2"}) ASSERT_EQ(Send(node2, moved, text), kPortsOk);
  network.DeliverAllTo(0);
  network.LoseNode(1);
  network.DeliverAll();

  // The moved end was waiting for a proxy on node 1, which took a1 and a2.
  EXPECT_TRUE(StatusOf(node2, moved).peer_closed);
  EXPECT_EQ(Send(node2, moved, "b3"), kPeerClosed);
  EXPECT_EQ(Send(node0, a, "a3"), kPeerClosed);
  int result;
  EXPECT_EQ(Read(node0, a, &result), "b1");
  EXPECT_EQ(Read(node0, a, &result), "b2");
  EXPECT_EQ(Read(node0, a, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_EQ(Read(node2, moved, &result), "");
  EXPECT_EQ(result, kPeerClosed);
}

// Node 0 joins two pipes, with x on node 1 and with y on node 3, so that
// x and y talk through node 0's two ports, which become proxies. Then x
// moves to node 2, and node 2 is lost before node 0 learns of the move:
// the proxy whose events would now come from node 2 waits for nothing that
// can come. Both ends see the pipe end, and node 0 keeps no port.
TEST(PortsRouteTest, AMoveToANodeLostMeanwhileEndsThePipe) {
  TestNodeNetwork network(4);
  Node& node0 = network.node(0);
  Node& node3 = network.node(3);
  auto [a0, x] = network.NewRemotePair(0, 1);
  auto [a1, y] = network.NewRemotePair(0, 3);
  auto [carrier, carrier_end] = network.NewRemotePair(1, 2);
  ASSERT_EQ(node0.MergeLocalPorts(a0, a1), kPortsOk);
  ASSERT_EQ(Send(network.node(1), carrier, "x moves", {x.name()}), kPortsOk);
  // x's update for node 0, naming its successor on node 2, is still on its
  // way when node 2 is lost.
  network.LoseNode(2);
  network.DeliverAll();

  int result = kPortsOk;
  EXPECT_EQ(Read(node3, y, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_EQ(Send(node3, y, "after"), kPeerClosed);
  ASSERT_EQ(node3.ClosePort(y), kPortsOk);
  network.DeliverAll();
  EXPECT_TRUE(node0.GetPortNamesForTesting().empty());
  EXPECT_TRUE(node3.GetPortNamesForTesting().empty());
}

// Node 1 joins its ends of two pipes, with s on node 0 and with p, so that
// both become proxies; one of them, x, forwards from s to p. s moves to
// node 3, and node 0 is lost after x learns of the move but before node 3
// could make s's successor. x dies with p's node: with node 0 itself, or
// with node 2 lost later. Its previous peer, named by the lost node 0,
// never sends anything, so the dead proxy does not wait for it, and node 1
// keeps no port.
TEST(PortsRouteTest, ADeadProxyWhosePreviousPeerALostNodeNamedGoes) {
  struct Case {
    const char* name;
    size_t p_node;
  };
  const Case cases[] = {
      {"its peer on the node that named its previous peer", 0},
      {"its peer on a node lost later", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(4);
    Node& node1 = network.node(1);
    auto [s, x] = network.NewRemotePair(0, 1);
    auto [y, p] = network.NewRemotePair(1, c.p_node);
    ASSERT_EQ(node1.MergeLocalPorts(x, y), kPortsOk);
    auto [carrier0, carrier3] = network.NewRemotePair(0, 3);
    ASSERT_EQ(Send(network.node(0), carrier0, "s moves", {s.name()}), kPortsOk);
    // Only s's update, naming its successor on node 3, arrives.
    network.DeliverAllTo(1);
    {
      SinglePortLocker locker(&x);
      ASSERT_EQ(locker.port()->prev_node_name, network.node(3).name());
    }
    network.LoseNode(0);
    if (c.p_node != 0) network.LoseNode(c.p_node);
    network.DeliverAll();

    EXPECT_TRUE(node1.GetPortNamesForTesting().empty());
  }
}

// A port told that its previous peer moved to a node: the pipe ends when
// that node was lost, and goes on when it was lost and came back (a node
// that reconnects keeps its name).
TEST(PortsRouteTest, AMoveToALostNodeEndsThePipeUnlessItCameBack) {
  for (bool came_back : {false, true}) {
    SCOPED_TRACE(came_back ? "came back" : "lost");
    TestNodeNetwork network(2);
    Node& node0 = network.node(0);
    auto [a, b] = network.NewRemotePair(0, 1);
    const NodeName moved_to(0x3A, 0x3A);
    node0.LostConnectionToNode(moved_to);
    if (came_back) node0.ConnectedToNode(moved_to);
    uint64_t control;
    {
      SinglePortLocker locker(&b);
      control = locker.port()->next_control_sequence_num_to_send++;
    }
    EXPECT_EQ(node0.AcceptEvent(network.node(1).name(),
                                std::make_unique<UpdatePreviousPeerEvent>(
                                    a.name(), b.name(), control, moved_to, PortName(0x3A, 1))),
              kPortsOk);
    EXPECT_EQ(StatusOf(node0, a).peer_closed, !came_back);
  }
}

// Whether `event` is a user message.
bool IsUserMessage(const Event& event) { return event.type() == EventType::kUserMessage; }

// A port w of node 1 moves to node 2 and at once writes a port k there to
// its peer r on node 0, before node 0 learns of the move: the message waits
// at r for w's new place, and r closes. The port the message carries is
// made and closed as for a port that is gone, so k's proxy goes and k's
// peer sees its peer closed instead of waiting for ever.
TEST(PortsRouteTest, APortCarriedToAPortThatClosesBeforeTakingItIsClosed) {
  TestNodeNetwork network(3);
  Node& node0 = network.node(0);
  Node& node1 = network.node(1);
  Node& node2 = network.node(2);
  auto [r, w] = network.NewRemotePair(0, 1);
  const PortRef moved = MoveToNode(network, 1, 2, w);
  ASSERT_TRUE(moved.IsValid());
  auto [k, l] = NewPair(node2);
  ASSERT_EQ(Send(node2, moved, "k", {k.name()}), kPortsOk);
  // Only the message reaches node 0; the update that names w's new place
  // is still on its way.
  ASSERT_TRUE(network.DeliverMatching(0, IsUserMessage));
  ASSERT_EQ(node0.ClosePort(r), kPortsOk);
  network.DeliverAll();

  EXPECT_EQ(StateOf(l), Port::State::kReceiving);
  int result = kPortsOk;
  EXPECT_EQ(Read(node2, l, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_FALSE(IsInTable(node2, k.name()));
  EXPECT_EQ(Send(node2, moved, "after"), kPeerClosed);
  EXPECT_TRUE(node0.GetPortNamesForTesting().empty());
  EXPECT_EQ(node1.GetPortNamesForTesting().size(), 1u);
  EXPECT_EQ(node2.GetPortNamesForTesting().size(), 3u);
}

TEST(PortsRouteTest, UpdateWithInvalidNameIsRefused) {
  TestNodeNetwork network(1);
  Node& node = network.node(0);
  struct Case {
    const char* name;
    NodeName new_node;
    PortName new_port;
  };
  const Case cases[] = {
      {"invalid node", kInvalidNodeName, PortName(5, 5)},
      {"invalid port", TestNodeNetwork::NodeNameAt(0), kInvalidPortName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = NewPair(node);
    EXPECT_EQ(node.AcceptEvent(node.name(), std::make_unique<UpdatePreviousPeerEvent>(
                                                b.name(), a.name(), 1, c.new_node, c.new_port)),
              kPortStateUnexpected);
    SinglePortLocker locker(&b);
    EXPECT_EQ(locker.port()->prev_node_name, node.name());
    EXPECT_EQ(locker.port()->prev_port_name, a.name());
  }
}

TEST(PortsRouteTest, EventsForUnknownPorts) {
  TestNodeNetwork network(1);
  Node& node = network.node(0);
  const PortName nobody(0xDEAD, 0);
  struct Case {
    const char* name;
    ScopedEvent event;
    int result;
  };
  Case cases[] = {
      {"accepted",
       std::make_unique<PortAcceptedEvent>(nobody, kInvalidPortName, kInvalidSequenceNum),
       kPortUnknown},
      {"proxy ack", std::make_unique<ObserveProxyAckEvent>(nobody, nobody, 1, 1), kPortUnknown},
      {"update", std::make_unique<UpdatePreviousPeerEvent>(nobody, nobody, 1, node.name(), nobody),
       kPortUnknown},
      {"ack request", std::make_unique<UserMessageReadAckRequestEvent>(nobody, nobody, 1, 1),
       kPortUnknown},
      {"observe proxy",
       std::make_unique<ObserveProxyEvent>(nobody, nobody, 1, node.name(), nobody, node.name(),
                                           nobody),
       kPortsOk},
      {"closure", std::make_unique<ObserveClosureEvent>(nobody, nobody, 1, 1), kPortsOk},
      {"ack", std::make_unique<UserMessageReadAckEvent>(nobody, nobody, 1, 1), kPortsOk},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node.AcceptEvent(node.name(), std::move(c.event)), c.result);
  }
}

// A node names a successor of its own port on another node (a merge
// target's node) to the far end, which has moved on, and is lost before
// its merge arrives: the successor is never made, and the proxy the far
// end left behind, waiting for it, passes the end of the pipe on instead
// of staying for ever.
TEST(PortsRouteTest, ProxyOfASuccessorNeverMadeGoesWithTheMergingNode) {
  TestNodeNetwork network(3);
  Node& reader_node = network.node(0);
  Node& target_node = network.node(1);
  auto [a, p] = network.NewRemotePair(2, 1);
  auto [b, q] = NewPair(target_node);
  SinglePortLocker(&b).port()->pending_merge_peer = true;
  const PortRef moved = MoveToNode(network, 1, 0, p);
  ASSERT_TRUE(moved.IsValid());
  // The proxy left behind is accepted; its observation waits on its way
  // to the merging node.
  network.DeliverAllTo(1);
  network.DeliverAllTo(0);
  ASSERT_EQ(StateOf(p), Port::State::kProxying);
  ASSERT_EQ(network.node(2).MergePorts(a, target_node.name(), b.name()), kPortsOk);
  ASSERT_TRUE(network.DeliverMatching(
      1, [](const Event& event) { return event.type() == EventType::kUpdatePreviousPeer; }));
  network.LoseNode(2);
  // The merge never comes: the target's owner gives it up.
  ASSERT_EQ(target_node.ClosePort(b), kPortsOk);
  network.DeliverAll();

  EXPECT_EQ(Send(reader_node, moved, "after the loss"), kPeerClosed);
  EXPECT_EQ(Send(target_node, q, "after the loss"), kPeerClosed);
  ASSERT_EQ(reader_node.ClosePort(moved), kPortsOk);
  ASSERT_EQ(target_node.ClosePort(q), kPortsOk);
  network.DeliverAll();
  EXPECT_FALSE(IsInTable(target_node, p.name()));
  EXPECT_FALSE(IsInTable(reader_node, moved.name()));
}

}  // namespace
}  // namespace quib::ports
