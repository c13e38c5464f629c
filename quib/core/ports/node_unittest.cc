/*
 * Tests how Node creates, links, sends through, closes and moves ports, on a TestNodeNetwork of
 * one or two nodes. The network records each status report with the thread that raised it, and in
 * the two-node fixture every event one node sends to another. Tests check results by locking ports
 * to read their fields, by GetStatus and by Read. Events that cross between nodes, including
 * closures, wait in the network until a test calls DeliverAll or DeliverAllTo, so tests deliver
 * explicitly before checking what a peer sees. Some tests build incoming events by hand to control
 * their numbers and order.
 */
#include "quib/core/ports/node.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::IsInTable;
using test::MakeTestMessage;
using test::NewPair;
using test::PayloadOf;
using test::Read;
using test::Send;
using test::StateOf;
using test::TestNodeNetwork;

class PortsNodeTest : public testing::Test {
 protected:
  // One node only; node() returns it.
  PortsNodeTest() : network_(1) {}

  Node& node() { return network_.node(0); }

  TestNodeNetwork network_;
};

TEST_F(PortsNodeTest, NewPairIsReceivingAndPeered) {
  PortRef a;
  PortRef b;
  ASSERT_EQ(node().CreatePortPair(&a, &b), kPortsOk);
  // Both ends are checked the same way: a fresh port's peer and previous port are both its partner
  // on this node.
  for (const auto& [port, other] : {std::pair(&a, &b), std::pair(&b, &a)}) {
    SinglePortLocker locker(port);
    EXPECT_EQ(locker.port()->state, Port::State::kReceiving);
    EXPECT_EQ(locker.port()->peer_node_name, node().name());
    EXPECT_EQ(locker.port()->peer_port_name, other->name());
    EXPECT_EQ(locker.port()->prev_port_name, other->name());
  }
  PortStatus status;
  ASSERT_EQ(node().GetStatus(a, &status), kPortsOk);
  EXPECT_FALSE(status.has_messages);
  EXPECT_TRUE(status.receiving_messages);
  EXPECT_FALSE(status.peer_closed);
  EXPECT_FALSE(status.peer_remote);
  EXPECT_EQ(status.queued_message_count, 0u);
  EXPECT_TRUE(node().CanShutdownCleanly());
}

TEST_F(PortsNodeTest, LocalMessageArrivesAtOnceAndReadsWithoutNumber) {
  auto [a, b] = NewPair(node());
  // Drains reports raised while the pair was made, so only the send's report is counted below.
  network_.TakeStatusReports();
  ASSERT_EQ(Send(node(), a, "hello"), kPortsOk);
  // Accepted on the sending thread, before any delivery.
  const auto reports = network_.TakeStatusReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].port, b.name());
  // The report comes from the test's own thread, showing the message was accepted inside Send and
  // not by a later delivery.
  EXPECT_EQ(reports[0].thread_id, ::GetCurrentThreadId());

  PortStatus status;
  node().GetStatus(b, &status);
  EXPECT_TRUE(status.has_messages);
  // "hello" is five bytes.
  EXPECT_EQ(status.queued_num_bytes, 5u);
  node().GetStatus(a, &status);
  // The sender still counts the message as unacknowledged even though it was accepted locally.
  EXPECT_EQ(status.unacknowledged_message_count, 1u);

  std::unique_ptr<UserMessageEvent> message;
  ASSERT_EQ(node().GetMessage(b, &message), kPortsOk);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(PayloadOf(*message), "hello");
  EXPECT_EQ(message->sequence_num(), 0u);
  // Sent on again from the other end, it gets that port's next number.
  ASSERT_EQ(node().SendUserMessage(b, std::move(message)), kPortsOk);
  ASSERT_EQ(node().GetMessage(a, &message), kPortsOk);
  EXPECT_EQ(PayloadOf(*message), "hello");
  // Read returns an empty string once a's only message has been taken.
  EXPECT_EQ(Read(node(), a), "");
}

TEST_F(PortsNodeTest, CarryingTheSendingPortIsRefused) {
  auto [a, b] = NewPair(node());
  auto [c, d] = NewPair(node());
  // The carried list holds c and the sending port a, so the send fails with kCannotSendSelf.
  EXPECT_EQ(Send(node(), a, "x", {c.name(), a.name()}), kCannotSendSelf);
  // The other carried ports are closed; the sender stays.
  EXPECT_EQ(StateOf(a), Port::State::kReceiving);
  EXPECT_EQ(StateOf(c), Port::State::kClosed);
  // The refused c is also removed from the node's port table.
  EXPECT_FALSE(IsInTable(node(), c.name()));
}

TEST_F(PortsNodeTest, CarryingThePeerIsRefusedAndKeepsTheNumber) {
  auto [a, b] = NewPair(node());
  auto [c, d] = NewPair(node());
  EXPECT_EQ(Send(node(), a, "x", {c.name(), b.name()}), kCannotSendPeer);
  {
    SinglePortLocker locker(&a);
    // The refused send did not use up a's next sequence number, which is still 1.
    EXPECT_EQ(locker.port()->next_sequence_num_to_send, 1u);
  }
  EXPECT_EQ(StateOf(b), Port::State::kClosed);
  EXPECT_EQ(StateOf(c), Port::State::kClosed);
  // Both closures reach their peers.
  network_.DeliverAll();
  // After delivery both a (peer b closed) and d (peer c closed) refuse sends with kPeerClosed.
  EXPECT_EQ(Send(node(), a, "y"), kPeerClosed);
  EXPECT_EQ(Send(node(), d, "z"), kPeerClosed);
}

TEST_F(PortsNodeTest, ReaderGetsRemainingMessagesThenPeerClosed) {
  auto [a, b] = NewPair(node());
  for (const char* payload : {"one", "two", "three"}) ASSERT_EQ(Send(node(), a, payload), kPortsOk);
  // Closing a after three sends; b must still get all three.
  ASSERT_EQ(node().ClosePort(a), kPortsOk);
  network_.DeliverAll();

  PortStatus status;
  ASSERT_EQ(node().GetStatus(b, &status), kPortsOk);
  EXPECT_TRUE(status.peer_closed);
  // b is peer-closed yet still receiving, because messages remain queued for it.
  EXPECT_TRUE(status.receiving_messages);
  // Sending from b already fails while b still holds unread messages.
  EXPECT_EQ(Send(node(), b, "late"), kPeerClosed);
  int result;
  for (const char* payload : {"one", "two", "three"}) {
    EXPECT_EQ(Read(node(), b, &result), payload);
    EXPECT_EQ(result, kPortsOk);
  }
  EXPECT_EQ(Read(node(), b, &result), "");
  // Only after the queue drains does Read report kPeerClosed.
  EXPECT_EQ(result, kPeerClosed);
  ASSERT_EQ(node().ClosePort(b), kPortsOk);
  // With both ends closed and events delivered the node can shut down cleanly.
  EXPECT_TRUE(node().CanShutdownCleanly());
}

// A closure that arrives ahead of a message sent before it waits for that
// message, and the reader sees the message first.
TEST_F(PortsNodeTest, ClosureBeforeTheLastMessage) {
  const NodeName far_node(0xFA, 0);
  PortRef port;
  ASSERT_EQ(node().CreateUninitializedPort(&port), kPortsOk);
  const PortName far_port(0xF0, 0);
  // The peer and the previous port are both a made-up remote port, so this test can build that
  // side's events itself.
  ASSERT_EQ(node().InitializePort(port, far_node, far_port, far_node, far_port), kPortsOk);

  // Builds a message from the remote port with the given sequence and control numbers.
  auto message = [&](uint64_t sequence_num, uint64_t control) {
    auto event = MakeTestMessage("m" + std::to_string(sequence_num));
    event->set_port_name(port.name());
    event->set_from_port(far_port);
    event->set_sequence_num(sequence_num);
    event->set_control_sequence_num(control);
    return event;
  };
  node().AcceptEvent(far_node, message(1, 1));
  // The closure arrives after m1 but before m2.
  node().AcceptEvent(far_node, std::make_unique<ObserveClosureEvent>(port.name(), far_port, 3, 2));
  int result;
  EXPECT_EQ(Read(node(), port, &result), "m1");
  EXPECT_EQ(Read(node(), port, &result), "");
  // With m2 still owed, an empty read reports kPortsOk and not kPeerClosed.
  EXPECT_EQ(result, kPortsOk);
  node().AcceptEvent(far_node, message(2, 2));
  EXPECT_EQ(Read(node(), port, &result), "m2");
  EXPECT_EQ(Read(node(), port, &result), "");
  // Once m2 has arrived and been read, the closure takes effect.
  EXPECT_EQ(result, kPeerClosed);
}

TEST_F(PortsNodeTest, ClosingClosesThePortsInQueuedMessages) {
  auto [a, b] = NewPair(node());
  auto [c, d] = NewPair(node());
  auto [e, f] = NewPair(node());
  // b holds a message carrying c; c holds one carrying e.
  ASSERT_EQ(Send(node(), d, "inner", {e.name()}), kPortsOk);
  ASSERT_EQ(Send(node(), a, "outer", {c.name()}), kPortsOk);
  // Closing b drops its queue, which closes c, whose own queue holds the message carrying e, so e
  // is closed too.
  ASSERT_EQ(node().ClosePort(b), kPortsOk);
  EXPECT_FALSE(IsInTable(node(), c.name()));
  EXPECT_FALSE(IsInTable(node(), e.name()));
  // Delivers the closure events so each surviving peer learns of its partner's closure.
  network_.DeliverAll();
  for (const PortRef* survivor : {&a, &d, &f}) {
    PortStatus status;
    ASSERT_EQ(node().GetStatus(*survivor, &status), kPortsOk);
    EXPECT_TRUE(status.peer_closed);
  }
}

TEST_F(PortsNodeTest, ClosingTwiceIsRefused) {
  auto [a, b] = NewPair(node());
  EXPECT_EQ(node().ClosePort(a), kPortsOk);
  // A closed port refuses a second close and any status query with kPortStateUnexpected.
  EXPECT_EQ(node().ClosePort(a), kPortStateUnexpected);
  PortStatus status;
  EXPECT_EQ(node().GetStatus(a, &status), kPortStateUnexpected);
  PortRef lone;
  node().CreateUninitializedPort(&lone);
  // A port never initialized can still be closed, and it leaves the table.
  EXPECT_EQ(node().ClosePort(lone), kPortsOk);
  EXPECT_FALSE(IsInTable(node(), lone.name()));
}

// Counts its own destruction.
class CountedUserData : public UserData {
 public:
  // Increments the counter at `destroyed` once, when the last reference goes away; the destructor
  // is private, so only reference counting destroys it.
  explicit CountedUserData(int* destroyed) : destroyed_(destroyed) {}

 private:
  ~CountedUserData() override { ++*destroyed_; }
  int* destroyed_;
};

TEST_F(PortsNodeTest, UserData) {
  auto [a, b] = NewPair(node());
  int destroyed = 0;
  ASSERT_EQ(node().SetUserData(a, base::MakeRefCounted<CountedUserData>(&destroyed)), kPortsOk);
  base::RefPtr<UserData> data;
  ASSERT_EQ(node().GetUserData(a, &data), kPortsOk);
  EXPECT_NE(data, nullptr);
  // Drops the test's extra reference so only the port's reference remains.
  data.reset();
  // Replacing releases the old data.
  ASSERT_EQ(node().SetUserData(a, nullptr), kPortsOk);
  // Setting null releases the port's reference, destroying the first data.
  EXPECT_EQ(destroyed, 1);

  node().ClosePort(a);
  EXPECT_EQ(node().SetUserData(a, base::MakeRefCounted<CountedUserData>(&destroyed)),
            kPortStateUnexpected);
  // The refused data is destroyed too, because the argument held its only reference.
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(node().GetUserData(a, &data), kPortStateUnexpected);
}

int g_same_name_fills = 0;
// Fills every requested name buffer with the same byte, so each new port is given the same name.
void SameNameFiller(void* buffer, size_t length) {
  ++g_same_name_fills;
  std::memset(buffer, 0x33, length);
}

TEST_F(PortsNodeTest, DuplicateNameIsRefused) {
  internal::SetPortNameRandomFillerForTesting(&SameNameFiller);
  PortRef first;
  PortRef second;
  const int first_result = node().CreateUninitializedPort(&first);
  const int second_result = node().CreateUninitializedPort(&second);
  // The normal filler is restored before the ASSERTs below, because an ASSERT that fails returns
  // early and would otherwise leave this filler in place for later tests.
  internal::SetPortNameRandomFillerForTesting(nullptr);
  ASSERT_EQ(first_result, kPortsOk);
  EXPECT_EQ(second_result, kPortExists);
  // The refused port reference is left invalid.
  EXPECT_FALSE(second.IsValid());
  PortRef found;
  ASSERT_EQ(node().GetPort(first.name(), &found), kPortsOk);
  // The table still maps the name to the first port.
  EXPECT_EQ(found.port(), first.port());
}

// A message from another node that would enter a port under a name in use
// is dropped, and the port of that name is left alone.
TEST_F(PortsNodeTest, ReceivedPortWithNameInUseIsRefused) {
  // a supplies the name that the incoming message tries to reuse.
  auto [a, b] = NewPair(node());
  const NodeName far_node(0xFA, 0);
  PortRef port;
  node().CreateUninitializedPort(&port);
  const PortName far_port(0xF0, 0);
  node().InitializePort(port, far_node, far_port, far_node, far_port);

  auto message = MakeTestMessage("carrier", 1);
  message->set_port_name(port.name());
  message->set_from_port(far_port);
  message->set_sequence_num(1);
  message->set_control_sequence_num(1);
  // The one carried port arrives under a's name, with a descriptor that points at a remote peer.
  message->ports()[0] = a.name();
  message->port_descriptors()[0].peer_node_name = far_node;
  message->port_descriptors()[0].peer_port_name = PortName(0xF1, 0);
  message->port_descriptors()[0].referring_node_name = far_node;
  message->port_descriptors()[0].next_sequence_num_to_send = 1;
  message->port_descriptors()[0].next_sequence_num_to_receive = 1;
  // AcceptEvent returns kPortExists for the whole message.
  EXPECT_EQ(node().AcceptEvent(far_node, std::move(message)), kPortExists);

  SinglePortLocker locker(&a);
  // a keeps its own peer and state.
  EXPECT_EQ(locker.port()->peer_port_name, b.name());
  EXPECT_EQ(locker.port()->state, Port::State::kReceiving);
}

// Control number 2 arrives first and waits; the thread that processes 1
// processes 2 after it.
TEST_F(PortsNodeTest, ControlOrderAcrossThreads) {
  const NodeName far_node(0xFA, 0);
  const PortName far_port(0xF0, 0);
  PortRef port;
  node().CreateUninitializedPort(&port);
  node().InitializePort(port, far_node, far_port, far_node, far_port);
  // Drops reports from port setup.
  network_.TakeStatusReports();

  auto message = [&](uint64_t number, const std::string& payload) {
    auto event = MakeTestMessage(payload);
    event->set_port_name(port.name());
    event->set_from_port(far_port);
    event->set_sequence_num(number);
    event->set_control_sequence_num(number);
    return event;
  };
  // Sizes tell the two apart in the status seen at each report.
  std::vector<uint64_t> bytes_at_report;
  // Records the queued byte count each time a report is raised, as seen at that moment.
  network_.set_status_observer([&](size_t, const PortRef& reported) {
    PortStatus status;
    node().GetStatus(reported, &status);
    bytes_at_report.push_back(status.queued_num_bytes);
  });
  std::thread([&] {
    EXPECT_EQ(node().AcceptEvent(far_node, message(2, "second")), kPortsOk);
  }).join();
  // Message 2 waits behind the missing 1 and raises no report.
  EXPECT_TRUE(network_.TakeStatusReports().empty());
  uint32_t first_thread = 0;
  std::thread([&] {
    first_thread = ::GetCurrentThreadId();
    // Accepting 1 here also releases the waiting 2 on this same thread.
    node().AcceptEvent(far_node, message(1, "1st"));
  }).join();
  network_.set_status_observer(nullptr);

  const auto reports = network_.TakeStatusReports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) EXPECT_EQ(report.thread_id, first_thread);
  // "1st" is 3 bytes; adding "second" (6 bytes) makes 9, so the two reports came after 1 and then
  // after 2.
  EXPECT_EQ(bytes_at_report, (std::vector<uint64_t>{3, 9}));
  EXPECT_EQ(Read(node(), port), "1st");
  EXPECT_EQ(Read(node(), port), "second");
}

// Eight threads write to one port while a ninth reads: every message
// arrives, in order per writer.
TEST_F(PortsNodeTest, ConcurrentWritersKeepTheirOrder) {
  constexpr int kThreads = 8;
  // 8 × 10000 = 80000 messages must all arrive.
  constexpr int kMessagesEach = 10000;
  auto [a, b] = NewPair(node());

  // Only the reader thread touches this per-writer counter, so it needs no lock.
  std::vector<int> next_expected(kThreads, 0);
  std::atomic<bool> out_of_order{false};
  // Local sends are accepted within the writers' calls, so once every
  // writer is done a message that is not there will never come.
  std::atomic<bool> writers_done{false};
  std::thread reader([&] {
    int received = 0;
    while (received < kThreads * kMessagesEach) {
      // The flag is read before GetMessage: if writers were already done and the read still finds
      // nothing, no message can still be coming. Reading it after the empty read could miss a
      // message sent in between.
      const bool last_look = writers_done;
      std::unique_ptr<UserMessageEvent> message;
      // On an error the loop stops, and the counter check below then fails.
      if (node().GetMessage(b, &message) != kPortsOk) break;
      if (message == nullptr) {
        if (last_look) break;
        ::SwitchToThread();
        continue;
      }
      const std::string payload = PayloadOf(*message);
      // Payload is the writer's letter followed by its index, for example "C42" for writer 2,
      // index 42.
      const int writer = payload[0] - 'A';
      const int index = std::stoi(payload.substr(1));
      // Each writer's indices must come in one by one from zero.
      if (index != next_expected[writer]++) out_of_order = true;
      ++received;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kMessagesEach; ++i) {
        if (Send(node(), a, std::string(1, static_cast<char>('A' + t)) + std::to_string(i)) !=
            kPortsOk) {
          // A failed send also fails the test, through the same flag.
          out_of_order = true;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  writers_done = true;
  reader.join();

  EXPECT_FALSE(out_of_order);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_expected[t], kMessagesEach);
  // Drains reports from the run before closing.
  network_.TakeStatusReports();
  EXPECT_EQ(node().ClosePort(a), kPortsOk);
  EXPECT_EQ(node().ClosePort(b), kPortsOk);
  // Delivers both closures so neither port remains and shutdown is clean.
  network_.DeliverAll();
  EXPECT_TRUE(node().CanShutdownCleanly());
  EXPECT_FALSE(IsInTable(node(), a.name()));
  EXPECT_FALSE(IsInTable(node(), b.name()));
}

class TwoNodeTest : public testing::Test {
 protected:
  // Two nodes, recording each event sent between nodes so tests can inspect it.
  TwoNodeTest() : network_(2) { network_.set_record_sent_events(true); }

  TestNodeNetwork network_;
};

TEST_F(TwoNodeTest, CarriedPortBecomesABufferingProxy) {
  Node& node_a = network_.node(0);
  auto [x, y] = NewPair(node_a);
  // s lives on node 0 and r on node 1.
  auto [s, r] = network_.NewRemotePair(0, 1);
  network_.TakeStatusReports();

  ASSERT_EQ(Send(node_a, s, "carrier", {x.name()}), kPortsOk);
  PortName successor;
  {
    SinglePortLocker locker(&x);
    // Carrying x to node 1 turns it into a buffering proxy whose peer is its successor on node 1.
    EXPECT_EQ(locker.port()->state, Port::State::kBuffering);
    EXPECT_EQ(locker.port()->peer_node_name, TestNodeNetwork::NodeNameAt(1));
    successor = locker.port()->peer_port_name;
  }
  // A node holding a proxy cannot shut down cleanly.
  EXPECT_FALSE(node_a.CanShutdownCleanly());
  // y's peer is now remote, so y's reader hears of it.
  const auto reports = network_.TakeStatusReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].port, y.name());

  // The message goes to B with the successor's name; y is told where its
  // control events come from now.
  const auto sent = network_.TakeSentEvents();
  // Two events: first y is told its new previous peer (sent to node 0, y's own node), then the
  // carrier goes to node 1.
  ASSERT_EQ(sent.size(), 2u);
  const auto update = Downcast<UpdatePreviousPeerEvent>(sent[0].Parse());
  EXPECT_EQ(update->type(), EventType::kUpdatePreviousPeer);
  EXPECT_EQ(sent[0].to, 0u);
  EXPECT_EQ(update->port_name(), y.name());
  EXPECT_EQ(update->from_port(), x.name());
  EXPECT_EQ(update->new_node_name(), TestNodeNetwork::NodeNameAt(1));
  EXPECT_EQ(update->new_port_name(), successor);
  const auto carrier = Downcast<UserMessageEvent>(sent[1].Parse());
  EXPECT_EQ(sent[1].to, 1u);
  ASSERT_EQ(carrier->num_ports(), 1u);
  // The carrier lists the successor's name, not x's.
  EXPECT_EQ(carrier->ports()[0], successor);
  const PortDescriptor& descriptor = carrier->port_descriptors()[0];
  // The descriptor tells the successor its peer is y and that it was referred by x on node 0.
  EXPECT_EQ(descriptor.peer_port_name, y.name());
  EXPECT_EQ(descriptor.referring_node_name, TestNodeNetwork::NodeNameAt(0));
  EXPECT_EQ(descriptor.referring_port_name, x.name());
  EXPECT_EQ(descriptor.next_sequence_num_to_send, 1u);
  EXPECT_EQ(descriptor.next_sequence_num_to_receive, 1u);
}

TEST_F(TwoNodeTest, ReceivedPortIsSilentUntilItsCarrierIsRead) {
  Node& node_a = network_.node(0);
  Node& node_b = network_.node(1);
  auto [x, y] = NewPair(node_a);
  auto [s, r] = network_.NewRemotePair(0, 1);
  ASSERT_EQ(Send(node_a, s, "carrier", {x.name()}), kPortsOk);
  PortName successor_name;
  {
    SinglePortLocker locker(&x);
    successor_name = locker.port()->peer_port_name;
  }
  // Only what goes to B: the carrier arrives and the successor is built.
  network_.DeliverAllTo(1);
  PortRef successor;
  ASSERT_EQ(node_b.GetPort(successor_name, &successor), kPortsOk);
  {
    SinglePortLocker locker(&successor);
    // The successor starts receiving, with peer y and previous port x on node 0.
    EXPECT_EQ(locker.port()->state, Port::State::kReceiving);
    EXPECT_EQ(locker.port()->peer_port_name, y.name());
    EXPECT_EQ(locker.port()->prev_node_name, TestNodeNetwork::NodeNameAt(0));
    EXPECT_EQ(locker.port()->prev_port_name, x.name());
  }
  network_.TakeStatusReports();

  // A message for the successor, as its proxy would pass it on.
  auto forwarded = [&](uint64_t number) {
    auto event = MakeTestMessage("fwd");
    event->set_port_name(successor_name);
    event->set_from_port(x.name());
    event->set_sequence_num(number);
    event->set_control_sequence_num(number);
    return event;
  };
  node_b.AcceptEvent(TestNodeNetwork::NodeNameAt(0), forwarded(1));
  for (const auto& report : network_.TakeStatusReports()) {
    // A message for the successor raises no report while the message that carried it is still
    // unread.
    EXPECT_NE(report.port, successor_name);
  }
  std::unique_ptr<UserMessageEvent> carrier;
  // Reading the carrier from r lets the successor report.
  ASSERT_EQ(node_b.GetMessage(r, &carrier), kPortsOk);
  ASSERT_NE(carrier, nullptr);
  node_b.AcceptEvent(TestNodeNetwork::NodeNameAt(0), forwarded(2));
  const auto reports = network_.TakeStatusReports();
  // The next forwarded message now raises exactly one report, for the successor.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].port, successor_name);
  EXPECT_EQ(Read(node_b, successor), "fwd");
}

TEST_F(TwoNodeTest, MessageThatMayNotLeaveIsRefused) {
  Node& node_a = network_.node(0);
  auto [s, r] = network_.NewRemotePair(0, 1);
  auto [c, d] = NewPair(node_a);
  // One carried port slot, holding c.
  auto message = std::make_unique<UserMessageEvent>(1);
  message->ports()[0] = c.name();
  message->AttachMessage(std::make_unique<test::TestMessage>("stay", /*may_leave_node=*/false));
  // A body that may not leave the node makes the remote send fail, and the carried port c is
  // closed.
  EXPECT_EQ(node_a.SendUserMessage(s, std::move(message)), kPortStateUnexpected);
  EXPECT_EQ(StateOf(c), Port::State::kClosed);
  // Nothing left the node but the carried port's closure.
  for (const auto& sent : network_.TakeSentEvents()) {
    EXPECT_EQ(sent.to, 0u);
    EXPECT_EQ(sent.Parse()->type(), EventType::kObserveClosure);
  }
  // Between ports of one node the body is not asked.
  auto [e, f] = NewPair(node_a);
  auto local = std::make_unique<UserMessageEvent>(0);
  local->AttachMessage(std::make_unique<test::TestMessage>("stay", /*may_leave_node=*/false));
  EXPECT_EQ(node_a.SendUserMessage(e, std::move(local)), kPortsOk);
  EXPECT_EQ(Read(node_a, f), "stay");
}

TEST_F(TwoNodeTest, RemoteMessagesArriveInOrderAndThePeerIsRemote) {
  Node& node_a = network_.node(0);
  Node& node_b = network_.node(1);
  auto [s, r] = network_.NewRemotePair(0, 1);
  PortStatus status;
  node_a.GetStatus(s, &status);
  EXPECT_TRUE(status.peer_remote);
  // Fifty messages, numbered 0 to 49.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Send(node_a, s, std::to_string(i)), kPortsOk);
  // Recording stops so the delivery below is not recorded as well.
  network_.set_record_sent_events(false);
  // Delivery in shuffled order still yields in-order reads at r.
  network_.DeliverAll(/*shuffled=*/true);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Read(node_b, r), std::to_string(i));
  EXPECT_TRUE(node_a.CanShutdownCleanly());
  EXPECT_TRUE(node_b.CanShutdownCleanly());
}

}  // namespace
}  // namespace quib::ports
