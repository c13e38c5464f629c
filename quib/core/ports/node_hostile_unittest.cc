// What a peer node may send and what it may not make this node do: forged
// events, stale numbers and bad names are refused, nothing loops, and no
// operation on a port named twice waits for ever.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::ClaimedSizeMessage;
using test::IsInTable;
using test::MakeTestMessage;
using test::NewPair;
using test::Read;
using test::Send;
using test::StateOf;
using test::TestNodeNetwork;

// Far more than any legitimate exchange in these tests causes.
constexpr size_t kDeliveryBound = 200;

// Runs `operation` and fails the whole program, saying what hung, when it
// has not returned after a generous wait: a thread that waits for a lock it
// holds can be neither joined nor stopped.
void RunBounded(const char* what, std::function<void()> operation) {
  std::packaged_task<void()> task(std::move(operation));
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return within 60 s\n", what);
    std::fflush(stderr);
    ::ExitProcess(3);
  }
  thread.join();
}

// Delivers what is queued, at most `bound` events; the number delivered.
size_t DeliverBounded(TestNodeNetwork& network, size_t bound = kDeliveryBound) {
  size_t delivered = 0;
  while (delivered < bound && network.DeliverOne()) ++delivered;
  return delivered;
}

PortStatus StatusOf(Node& node, const PortRef& port) {
  PortStatus status;
  EXPECT_EQ(node.GetStatus(port, &status), kPortsOk);
  return status;
}

// The next control number of `port`, taken as if the port had sent an
// event: what a node that owns the port can stamp on an event of its own.
uint64_t TakeControlNumber(const PortRef& port) {
  SinglePortLocker locker(&port);
  return locker.port()->next_control_sequence_num_to_send++;
}

// A user message from `from` to its peer `to`, as `from`'s node would send
// it, numbered `sequence_num`.
std::unique_ptr<UserMessageEvent> ForgedMessage(const PortRef& from, const PortRef& to,
                                                uint64_t sequence_num, const std::string& payload,
                                                size_t num_ports = 0) {
  auto message = MakeTestMessage(payload, num_ports);
  message->set_port_name(to.name());
  message->set_from_port(from.name());
  message->set_control_sequence_num(TakeControlNumber(from));
  message->set_sequence_num(sequence_num);
  return message;
}

TEST(PortsHostileTest, ForgedDeadProxyAnnouncementIsRefused) {
  TestNodeNetwork network(3);
  auto [a, b] = network.NewRemotePair(0, 1);
  // Node 2 claims that the live port `a` of node 0 is a dead proxy.
  auto forged = std::make_unique<ObserveProxyEvent>(kInvalidPortName, kInvalidPortName,
                                                    kInvalidSequenceNum, network.node(0).name(),
                                                    a.name(), kInvalidNodeName, kInvalidPortName);
  EXPECT_EQ(network.node(1).AcceptEvent(TestNodeNetwork::NodeNameAt(2), std::move(forged)),
            kPortStateUnexpected);
  EXPECT_LT(DeliverBounded(network), kDeliveryBound);
  EXPECT_FALSE(network.HasQueuedEvents());
  EXPECT_FALSE(StatusOf(network.node(0), a).peer_closed);
  EXPECT_FALSE(StatusOf(network.node(1), b).peer_closed);
  ASSERT_EQ(Send(network.node(0), a, "still open"), kPortsOk);
  network.DeliverAll();
  EXPECT_EQ(Read(network.node(1), b), "still open");
}

// A closure that the previous peer's node stamps on a live port: the two
// live ends must not bounce it between them.
TEST(PortsHostileTest, ClosureFromALiveEndDoesNotBounce) {
  TestNodeNetwork network(2);
  auto [a, b] = network.NewRemotePair(0, 1);
  ASSERT_EQ(Send(network.node(1), b, "before"), kPortsOk);
  network.DeliverAll();
  auto closure = std::make_unique<ObserveClosureEvent>(a.name(), b.name(), TakeControlNumber(b), 1);
  EXPECT_EQ(network.node(0).AcceptEvent(TestNodeNetwork::NodeNameAt(1), std::move(closure)),
            kPortsOk);
  const size_t delivered = DeliverBounded(network);
  EXPECT_LT(delivered, kDeliveryBound) << "the closure keeps bouncing";
  EXPECT_FALSE(network.HasQueuedEvents());
  // The reader still gets what was sent before the closure, then the end.
  int result;
  EXPECT_EQ(Read(network.node(0), a, &result), "before");
  EXPECT_EQ(Read(network.node(0), a, &result), "");
  EXPECT_EQ(result, kPeerClosed);
}

TEST(PortsHostileTest, PortAcceptedOnlyFromTheSuccessorsNode) {
  TestNodeNetwork network(3);
  auto [carrier, carrier_end] = network.NewRemotePair(0, 1);
  auto [traveller, stay] = NewPair(network.node(0));
  ASSERT_EQ(Send(network.node(0), carrier, "t", {traveller.name()}), kPortsOk);
  ASSERT_EQ(StateOf(traveller), Port::State::kBuffering);
  auto forged =
      std::make_unique<PortAcceptedEvent>(traveller.name(), kInvalidPortName, kInvalidSequenceNum);
  EXPECT_EQ(network.node(0).AcceptEvent(TestNodeNetwork::NodeNameAt(2), std::move(forged)),
            kPortStateUnexpected);
  EXPECT_EQ(StateOf(traveller), Port::State::kBuffering);
  // The real acceptance still works, and the moved port talks.
  network.DeliverAll();
  std::unique_ptr<UserMessageEvent> message;
  ASSERT_EQ(network.node(1).GetMessage(carrier_end, &message), kPortsOk);
  ASSERT_NE(message, nullptr);
  PortRef moved;
  ASSERT_EQ(network.node(1).GetPort(message->ports()[0], &moved), kPortsOk);
  ASSERT_EQ(Send(network.node(0), stay, "to the moved end"), kPortsOk);
  network.DeliverAll();
  EXPECT_EQ(Read(network.node(1), moved), "to the moved end");
  EXPECT_FALSE(IsInTable(network.node(0), traveller.name()));
}

// A number below the next one to read, or one already queued, would sit at
// the front of the queue for ever.
TEST(PortsHostileTest, StaleOrDuplicateSequenceNumberIsRefused) {
  struct Case {
    const char* name;
    // Read before the forged message comes.
    int read_first;
    uint64_t forged_number;
  };
  const Case cases[] = {
      {"stale", 2, 1},
      {"duplicate of a queued message", 0, 2},
      {"zero", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(2);
    Node& node0 = network.node(0);
    auto [a, b] = network.NewRemotePair(0, 1);
    ASSERT_EQ(Send(network.node(1), b, "1"), kPortsOk);
    ASSERT_EQ(Send(network.node(1), b, "2"), kPortsOk);
    network.DeliverAll();
    for (int i = 0; i < c.read_first; ++i) EXPECT_EQ(Read(node0, a), std::to_string(i + 1));
    EXPECT_EQ(node0.AcceptEvent(TestNodeNetwork::NodeNameAt(1),
                                ForgedMessage(b, a, c.forged_number, "forged")),
              kPortStateUnexpected);
    ASSERT_EQ(Send(network.node(1), b, "3"), kPortsOk);
    network.DeliverAll();
    for (int i = c.read_first; i < 3; ++i) EXPECT_EQ(Read(node0, a), std::to_string(i + 1));
    EXPECT_EQ(StatusOf(node0, a).queued_message_count, 0u);
  }
}

// A message from another node whose carried port has the all-zero name, or
// refers to a node other than the sender.
TEST(PortsHostileTest, CarriedPortWithTheInvalidNameIsRefused) {
  TestNodeNetwork network(3);
  Node& node0 = network.node(0);
  auto [a, b] = network.NewRemotePair(0, 1);
  PortDescriptor descriptor;
  descriptor.peer_node_name = TestNodeNetwork::NodeNameAt(1);
  descriptor.peer_port_name = PortName(0x77, 7);
  descriptor.referring_node_name = TestNodeNetwork::NodeNameAt(1);
  descriptor.referring_port_name = PortName(0x77, 8);
  descriptor.next_sequence_num_to_send = 1;
  descriptor.next_sequence_num_to_receive = 1;
  auto message = ForgedMessage(b, a, 1, "zero name", 1);
  message->ports()[0] = kInvalidPortName;
  message->port_descriptors()[0] = descriptor;
  EXPECT_NE(node0.AcceptEvent(TestNodeNetwork::NodeNameAt(1), std::move(message)), kPortsOk);
  EXPECT_FALSE(IsInTable(node0, kInvalidPortName));

  // A carried port that claims its proxy is on another node than the
  // sender: accepted, this node would tell that node's port that its
  // successor exists.
  auto [carrier, carrier_end] = network.NewRemotePair(0, 1);
  auto [traveller, stay] = NewPair(network.node(2));
  auto elsewhere = ForgedMessage(carrier_end, carrier, 1, "refers elsewhere", 1);
  const PortName successor(0x77, 9);
  elsewhere->ports()[0] = successor;
  elsewhere->port_descriptors()[0] = descriptor;
  elsewhere->port_descriptors()[0].referring_node_name = TestNodeNetwork::NodeNameAt(2);
  elsewhere->port_descriptors()[0].referring_port_name = traveller.name();
  EXPECT_NE(node0.AcceptEvent(TestNodeNetwork::NodeNameAt(1), std::move(elsewhere)), kPortsOk);
  EXPECT_FALSE(IsInTable(node0, successor));
  network.set_record_sent_events(true);
  network.DeliverAll();
  for (const auto& sent : network.TakeSentEvents()) {
    EXPECT_NE(sent.Parse()->type(), EventType::kPortAccepted) << "to node " << sent.to;
  }

  // Nor through a merge.
  SinglePortLocker(&a).port()->pending_merge_peer = true;
  EXPECT_EQ(node0.AcceptEvent(
                TestNodeNetwork::NodeNameAt(1),
                std::make_unique<MergePortEvent>(a.name(), kInvalidPortName, kInvalidSequenceNum,
                                                 kInvalidPortName, descriptor)),
            kPortStateUnexpected);
  EXPECT_FALSE(IsInTable(node0, kInvalidPortName));
}

// A message whose second carried name is in use: the port made for the
// first is closed, and its peer learns it.
TEST(PortsHostileTest, PortsMadeBeforeARefusedNameAreClosed) {
  TestNodeNetwork network(2);
  Node& node0 = network.node(0);
  Node& node1 = network.node(1);
  auto [a, b] = network.NewRemotePair(0, 1);
  auto [c1, d1] = NewPair(node1);
  auto [c2, d2] = NewPair(node1);
  network.set_record_sent_events(true);
  ASSERT_EQ(Send(node1, b, "two ports", {c1.name(), c2.name()}), kPortsOk);
  // The carried ports' peers learn where the successors will be.
  network.DeliverAllTo(1);
  std::unique_ptr<UserMessageEvent> message;
  for (const auto& sent : network.TakeSentEvents()) {
    if (sent.to != 0) continue;
    ScopedEvent event = sent.Parse();
    if (event->type() == EventType::kUserMessage)
      message = Downcast<UserMessageEvent>(std::move(event));
  }
  ASSERT_NE(message, nullptr);
  network.set_record_sent_events(false);
  const PortName first_successor = message->ports()[0];
  // The same message as it went out, but its second name is taken here.
  message->ports()[1] = a.name();
  EXPECT_EQ(node0.AcceptEvent(TestNodeNetwork::NodeNameAt(1), std::move(message)), kPortExists);
  EXPECT_FALSE(IsInTable(node0, first_successor));
  network.DeliverAll();
  EXPECT_TRUE(StatusOf(node1, d1).peer_closed);
  int result;
  EXPECT_EQ(Read(node1, d1, &result), "");
  EXPECT_EQ(result, kPeerClosed);
}

// One port named twice in one message, or merged with itself, would be
// locked twice.
TEST(PortsHostileTest, SamePortTwiceIsRefused) {
  TestNodeNetwork network(2);
  Node& node0 = network.node(0);
  {
    SCOPED_TRACE("carried twice, to this node");
    auto [a, b] = NewPair(node0);
    auto [c, d] = NewPair(node0);
    int result = kPortsOk;
    RunBounded("a send carrying one port twice", [&] {
      result = Send(node0, a, "twice", {c.name(), c.name()});
    });
    EXPECT_EQ(result, kPortStateUnexpected);
    network.DeliverAll();
    EXPECT_FALSE(IsInTable(node0, c.name()));
    EXPECT_TRUE(StatusOf(node0, d).peer_closed);
    EXPECT_EQ(Read(node0, b), "");
  }
  {
    SCOPED_TRACE("carried twice, to another node");
    auto [a, b] = network.NewRemotePair(0, 1);
    auto [c, d] = NewPair(node0);
    int result = kPortsOk;
    RunBounded("a remote send carrying one port twice", [&] {
      result = Send(node0, a, "twice", {c.name(), c.name()});
    });
    EXPECT_EQ(result, kPortStateUnexpected);
    network.DeliverAll();
    EXPECT_TRUE(StatusOf(node0, d).peer_closed);
    // The failed send took no number: the next message is the first.
    ASSERT_EQ(Send(node0, a, "next"), kPortsOk);
    network.DeliverAll();
    EXPECT_EQ(Read(network.node(1), b), "next");
  }
  {
    SCOPED_TRACE("merged with itself");
    auto [a, b] = NewPair(node0);
    int result = kPortsOk;
    RunBounded("a merge of a port with itself", [&] { result = node0.MergeLocalPorts(a, a); });
    EXPECT_EQ(result, kPortStateUnexpected);
    network.DeliverAll();
    EXPECT_FALSE(IsInTable(node0, a.name()));
    EXPECT_TRUE(StatusOf(node0, b).peer_closed);
  }
}

// A read report beyond the last message sent, or not beyond the last one
// reported, changes nothing.
TEST(PortsHostileTest, ReadAcknowledgementPastTheLastSentIsIgnored) {
  struct Case {
    uint64_t acknowledged;
    uint64_t unacknowledged_after;
  };
  const Case cases[] = {{4, 3}, {100, 3}, {kInvalidSequenceNum, 3}, {0, 3}, {2, 1}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acknowledged);
    TestNodeNetwork network(2);
    auto [a, b] = network.NewRemotePair(0, 1);
    for (const char* text : {"1", "2", "3"}) ASSERT_EQ(Send(network.node(0), a, text), kPortsOk);
    auto ack = std::make_unique<UserMessageReadAckEvent>(a.name(), b.name(), TakeControlNumber(b),
                                                         c.acknowledged);
    EXPECT_EQ(network.node(0).AcceptEvent(TestNodeNetwork::NodeNameAt(1), std::move(ack)),
              kPortsOk);
    EXPECT_EQ(StatusOf(network.node(0), a).unacknowledged_message_count, c.unacknowledged_after);
  }
}

// A carried name that is not in the table is refused with a result, not a
// stop; the other carried ports are closed and no number is taken.
TEST(PortsHostileTest, MissingCarriedPortIsAnError) {
  TestNodeNetwork network(2);
  Node& node0 = network.node(0);
  for (size_t to_node : {0u, 1u}) {
    SCOPED_TRACE(to_node);
    auto [a, b] = to_node == 0 ? NewPair(node0) : network.NewRemotePair(0, 1);
    auto [c, d] = NewPair(node0);
    EXPECT_EQ(Send(node0, a, "x", {c.name(), PortName(0xAB5E47, 1)}), kPortStateUnexpected);
    EXPECT_FALSE(IsInTable(node0, c.name()));
    network.DeliverAll();
    EXPECT_TRUE(StatusOf(node0, d).peer_closed);
    ASSERT_EQ(Send(node0, a, "next"), kPortsOk);
    network.DeliverAll();
    EXPECT_EQ(Read(network.node(to_node), b), "next");
  }
}

// A message that arrives for a port that is gone: the ports it carries are
// closed, so that their peers do not wait for ever.
TEST(PortsHostileTest, RefusedIncomingMessageClosesItsPorts) {
  TestNodeNetwork network(2);
  Node& node0 = network.node(0);
  auto [a, b] = network.NewRemotePair(0, 1);
  auto [c, d] = NewPair(node0);
  ASSERT_EQ(Send(node0, a, "carrier", {c.name()}), kPortsOk);
  ASSERT_EQ(network.node(1).ClosePort(b), kPortsOk);
  network.DeliverAll();
  EXPECT_TRUE(StatusOf(node0, d).peer_closed);
  int result;
  EXPECT_EQ(Read(node0, d, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_TRUE(node0.CanShutdownCleanly());
  EXPECT_TRUE(network.node(1).CanShutdownCleanly());
}

size_t PendingEventCount(const PortRef& port) {
  SinglePortLocker locker(&port);
  return locker.port()->pending_event_count();
}

// Early events that no honest node has on their way: far ahead, numbers
// taken or parked already, more than the node may hold. Each parks
// nothing: a repeat of a number taken or parked is dropped quietly, a
// number far ahead or going over the totals is refused; when the event is
// the previous peer's, or another port's message once the node that
// answers for the pipe (the hostile one) has no room left, the pipe ends
// with what waited in it, since it can no longer be read in order. How
// many source ports the events come from does not matter, only what they
// hold. What the hostile node parked stays within the bound and goes when
// it is lost; the victim's other pipe still takes an honest peer's
// messages out of order.
TEST(PortsHostileTest, EarlyEventsBeyondWhatAnHonestNodeSendsAreRefused) {
  constexpr size_t kVictim = 0;
  constexpr size_t kHostile = 1;
  constexpr size_t kHonest = 2;
  constexpr uint64_t kGap = Port::kMaxControlSequenceGap;
  constexpr uint64_t kMaxBytes = ParkedTotals::kMaxBytesPerNode;
  // What one small early message is charged.
  const uint64_t kSmall = ParkedTotals::BytesOf(*test::MakeMessageFrom(PortName(), PortName(), 1));
  // One event the hostile node sends: from its port in the pipe, or from a
  // made-up port of its.
  struct Early {
    bool from_pipe;
    uint64_t made_up;
    uint64_t control;
    // To the victim's end of a second pipe with the hostile node.
    bool to_second = false;
    // When not 0: a message that leaves room for this many small ones in
    // its account.
    uint64_t room_for_small = 0;
  };
  const auto made_up_ports = [](uint64_t first, uint64_t count) {
    std::vector<Early> early;
    for (uint64_t i = first; i < first + count; ++i) early.push_back({false, i, 1});
    return early;
  };
  const struct Case {
    const char* name;
    // Messages the hostile port sends first, delivered in order.
    int sent_first;
    std::vector<Early> accepted;
    Early refused;
    // What AcceptEvent() answers to `refused`.
    int result;
    // Whether the refusal ends the pipe it was for.
    bool ends_pipe = false;
  } kCases[] = {
      {"far ahead", 0, {}, {true, 0, 2 + kGap}, kEventRefused, true},
      {"far ahead of what was sent", 3, {{true, 0, 4 + kGap}}, {true, 0, 5 + kGap}, kEventRefused,
       true},
      {"unsequenced", 0, {}, {true, 0, kInvalidSequenceNum}, kEventRefused, true},
      {"from a made-up port, far ahead", 0, {}, {false, 1, kGap + 1}, kEventRefused},
      {"from a made-up port, number zero", 0, {}, {false, 1, 0}, kEventRefused},
      {"a number taken already", 2, {}, {true, 0, 2}, kPortsOk},
      {"a number parked already", 0, {{true, 0, 5}}, {true, 0, 5}, kPortsOk},
      {"made-up ports over the totals",
       0,
       [&] {
         std::vector<Early> early = {{false, 1000, 1, false, 100}};
         for (const Early& more : made_up_ports(1, 100)) early.push_back(more);
         return early;
       }(),
       {false, 101, 1},
       kEventRefused,
       true},
      {"a flood",
       0,
       {{true, 0, 2, false, 2}, {true, 0, 3}, {true, 0, 4}},
       {true, 0, 5},
       kEventRefused,
       true},
      {"a flood to another pipe",
       0,
       {{true, 0, 2, false, 1}, {true, 0, 3}},
       {true, 0, 2, true},
       kEventRefused,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    Node& victim = network.node(kVictim);
    auto [v, h] = network.NewRemotePair(kVictim, kHostile);
    auto [v2, h2] = network.NewRemotePair(kVictim, kHostile);
    auto [other, honest] = network.NewRemotePair(kVictim, kHonest);
    for (int i = 0; i < c.sent_first; ++i) {
      ASSERT_EQ(Send(network.node(kHostile), h, std::to_string(i)), kPortsOk);
    }
    network.DeliverAll();
    const NodeName hostile_name = TestNodeNetwork::NodeNameAt(kHostile);
    auto event_of = [&](const Early& early) {
      const PortRef& from = early.to_second ? h2 : h;
      const PortName from_name = early.from_pipe ? from.name() : PortName(0xBAD, early.made_up);
      const PortName to_name = (early.to_second ? v2 : v).name();
      if (early.room_for_small == 0) return test::MakeMessageFrom(from_name, to_name, early.control);
      return test::MakeChargedMessageFrom(from_name, to_name, early.control,
                                          kMaxBytes - early.room_for_small * kSmall);
    };
    for (const Early& early : c.accepted) {
      ASSERT_EQ(victim.AcceptEvent(hostile_name, event_of(early)), kPortsOk) << early.control;
    }
    const size_t parked = PendingEventCount(v);
    EXPECT_EQ(parked, c.accepted.size());
    EXPECT_EQ(victim.AcceptEvent(hostile_name, event_of(c.refused)), c.result);
    const PortRef& refused_at = c.refused.to_second ? v2 : v;
    EXPECT_EQ(StatusOf(victim, refused_at).peer_closed, c.ends_pipe);
    const size_t left = c.ends_pipe && !c.refused.to_second ? 0 : parked;
    EXPECT_EQ(PendingEventCount(v), left);
    EXPECT_EQ(PendingEventCount(v2), 0u);
    // Besides, a port remembers a made-up source it refused, charged alike,
    // as long as its pipe goes on.
    const bool remembered = !c.refused.from_pipe && !c.ends_pipe && c.result == kEventRefused;
    EXPECT_EQ(victim.ParkedTotalsOf(hostile_name).events, left + (remembered ? 1 : 0));
    EXPECT_LE(victim.ParkedTotalsOf(hostile_name, ParkedTotals::Account::kOwn).bytes, kMaxBytes);
    EXPECT_LE(victim.ParkedTotalsOf(hostile_name, ParkedTotals::Account::kAnswered).bytes,
              kMaxBytes);

    // The honest peer's messages, the last one first, all arrive in order.
    for (const char* text : {"1", "2", "3"}) {
      ASSERT_EQ(Send(network.node(kHonest), honest, text), kPortsOk);
    }
    ASSERT_TRUE(network.DeliverMatching(kVictim, [](const Event& event) {
      return event.type() == EventType::kUserMessage &&
             static_cast<const UserMessageEvent&>(event).sequence_num() == 3;
    }));
    EXPECT_EQ(PendingEventCount(other), 1u);
    network.DeliverAll();
    for (const char* text : {"1", "2", "3"}) EXPECT_EQ(Read(victim, other), text);
    for (int result : network.TakeAcceptResults()) EXPECT_NE(result, kEventRefused);

    // Once the hostile node is lost, nothing it parked stays.
    network.LoseNode(kHostile);
    EXPECT_EQ(PendingEventCount(v), 0u);
    EXPECT_EQ(victim.ParkedTotalsOf(hostile_name).events, 0u);
    EXPECT_TRUE(StatusOf(victim, v).peer_closed);
  }
}

// The ports that another node's early message names were never made here:
// when the port it waits in closes or dies as a proxy, no port of this node
// that bears one of those names may be closed.
TEST(PortsHostileTest, ParkedMessageOfAnotherNodeClosesNoPortByName) {
  enum class Ending { kClosed, kDeadProxy };
  for (Ending ending : {Ending::kClosed, Ending::kDeadProxy}) {
    SCOPED_TRACE(ending == Ending::kClosed ? "closed" : "dead proxy");
    TestNodeNetwork network(3);
    Node& victim = network.node(0);
    auto [v, h] = network.NewRemotePair(0, 1);
    auto [a, b] = NewPair(victim);
    PortRef waiting = v;
    if (ending == Ending::kDeadProxy) {
      // A port of the victim on its way to node 2, left as a buffering
      // proxy that dies with node 2.
      auto [carrier, carrier_end] = network.NewRemotePair(0, 2);
      auto [traveller, stay] = NewPair(victim);
      ASSERT_EQ(Send(victim, carrier, "t", {traveller.name()}), kPortsOk);
      ASSERT_EQ(StateOf(traveller), Port::State::kBuffering);
      waiting = traveller;
    }
    auto message = MakeTestMessage("names a port of the victim", 1);
    message->set_port_name(waiting.name());
    message->set_from_port(h.name());
    message->set_control_sequence_num(5);
    message->set_sequence_num(1);
    message->ports()[0] = a.name();
    message->port_descriptors()[0].referring_node_name = TestNodeNetwork::NodeNameAt(1);
    message->port_descriptors()[0].referring_port_name = h.name();
    EXPECT_EQ(victim.AcceptEvent(TestNodeNetwork::NodeNameAt(1), std::move(message)), kPortsOk);
    ASSERT_EQ(PendingEventCount(waiting), 1u);
    if (ending == Ending::kClosed) {
      EXPECT_EQ(victim.ClosePort(v), kPortsOk);
    } else {
      network.LoseNode(2);
      EXPECT_EQ(StateOf(waiting), Port::State::kClosed);
      EXPECT_EQ(PendingEventCount(waiting), 0u);
    }
    network.DeliverAll();
    EXPECT_TRUE(IsInTable(victim, a.name()));
    EXPECT_FALSE(StatusOf(victim, b).peer_closed);
    EXPECT_EQ(Send(victim, a, "still open"), kPortsOk);
    EXPECT_EQ(Read(victim, b), "still open");
  }
}

// Early events of a port's previous peer on this node are never refused,
// however early: they are not outside input.
TEST(PortsHostileTest, OwnEarlyEventsAreAlwaysParked) {
  TestNodeNetwork network(1);
  Node& node = network.node(0);
  auto [a, b] = NewPair(node);
  const uint64_t kFarAhead = Port::kMaxControlSequenceGap + 2;
  auto message = MakeTestMessage("far");
  message->set_port_name(b.name());
  message->set_from_port(a.name());
  message->set_control_sequence_num(kFarAhead);
  message->set_sequence_num(1);
  EXPECT_EQ(node.AcceptEvent(node.name(), std::move(message)), kPortsOk);
  EXPECT_EQ(PendingEventCount(b), 1u);
}


// The hostile node's pipe to the victim, and the ports it made on the
// victim by carrying them there in one message: for each, what the victim
// expects next from the hostile node.
class HeldAhead {
 public:
  static constexpr size_t kVictim = 0;
  static constexpr size_t kHostile = 1;
  static constexpr size_t kHonest = 2;
  static constexpr size_t kMadePorts = 20;

  void Build() {
    auto [v, h] = network_.NewRemotePair(kVictim, kHostile);
    std::vector<PortName> carried;
    for (size_t i = 0; i < kMadePorts; ++i) {
      auto [sent, kept] = NewPair(hostile());
      carried.push_back(sent.name());
      kept_.push_back(kept);
    }
    ASSERT_EQ(Send(hostile(), h, "ports", carried), kPortsOk);
    network_.DeliverAll();
    std::unique_ptr<UserMessageEvent> message;
    ASSERT_EQ(victim().GetMessage(v, &message), kPortsOk);
    ASSERT_NE(message, nullptr);
    for (size_t i = 0; i < kMadePorts; ++i) {
      PortRef made;
      ASSERT_EQ(victim().GetPort(message->ports()[i], &made), kPortsOk);
      made_.push_back(made);
    }
    auto [other, honest] = network_.NewRemotePair(kVictim, kHonest);
    other_ = other;
    honest_ = honest;
  }

  TestNodeNetwork& network() { return network_; }
  Node& victim() { return network_.node(kVictim); }
  Node& hostile() { return network_.node(kHostile); }
  const PortRef& made(size_t i) const { return made_[i]; }
  const PortRef& other() const { return other_; }
  const PortRef& honest() const { return honest_; }
  static NodeName HostileName() { return TestNodeNetwork::NodeNameAt(kHostile); }

  // A message from the hostile node for made port `i`: an early one (one
  // control number skipped), or the next in control order whose message
  // number skips one, so that it waits in the queue.
  // It may also carry `num_ports` fresh ports the hostile node made, and
  // keep `held` bytes whatever payload it claims.
  ScopedEvent Ahead(size_t i, bool early, uint64_t bytes, size_t num_ports = 0,
                    uint64_t held = 0) {
    SinglePortLocker locker(&made_[i]);
    Port* const port = locker.port();
    auto message = std::make_unique<UserMessageEvent>(num_ports);
    for (size_t p = 0; p < num_ports; ++p) {
      message->ports()[p] = GenerateRandomPortName();
      PortDescriptor& descriptor = message->port_descriptors()[p];
      descriptor.peer_node_name = HostileName();
      descriptor.peer_port_name = GenerateRandomPortName();
      descriptor.referring_node_name = HostileName();
      descriptor.referring_port_name = GenerateRandomPortName();
      descriptor.next_sequence_num_to_send = 1;
      descriptor.next_sequence_num_to_receive = 1;
    }
    message->AttachMessage(std::make_unique<ClaimedSizeMessage>(bytes, held));
    message->set_port_name(made_[i].name());
    message->set_from_port(port->prev_port_name);
    uint64_t& taken = early ? early_controls_[i] : waiting_numbers_[i];
    if (taken == 0) taken = early ? port->next_control_sequence_num_to_receive + 1 : 1;
    if (early) {
      message->set_control_sequence_num(taken++);
      message->set_sequence_num(1);
    } else {
      message->set_control_sequence_num(port->next_control_sequence_num_to_receive);
      message->set_sequence_num(port->message_queue.next_sequence_num() + taken++);
    }
    return message;
  }

  // What the victim holds for the hostile node: parked events and messages
  // that wait, over all its ports.
  uint64_t HeldEvents() {
    uint64_t held = 0;
    for (const PortRef& port : made_) {
      SinglePortLocker locker(&port);
      held += locker.port()->pending_event_count() +
              locker.port()->message_queue.queued_message_count();
    }
    return held;
  }

 private:
  TestNodeNetwork network_{3};
  std::vector<PortRef> kept_;
  std::vector<PortRef> made_;
  uint64_t early_controls_[kMadePorts] = {};
  uint64_t waiting_numbers_[kMadePorts] = {};
  PortRef other_;
  PortRef honest_;
};

// What one node holds ahead of order, early events parked and messages
// that wait for an earlier one, spread over many ports it made on the
// victim, counts in one total per node, the node that made those ports,
// counted in memory: however small the events, the one that goes over it
// is refused, nothing past the totals is kept, and the port it was for
// ends with what was parked in it. The victim still serves an honest node,
// and once the hostile node is lost everything it held is released.
TEST(PortsHostileTest, WhatANodeHoldsAheadOfOrderIsBoundedOverAllItsPorts) {
  constexpr uint64_t kMaxBytes = ParkedTotals::kMaxBytesPerNode;
  // Each message is charged its event besides its body.
  const uint64_t kOverhead = ParkedTotals::BytesOf(UserMessageEvent(0));
  const uint64_t kQuarter = kMaxBytes / 4 - kOverhead;
  // Small messages go after a large one that leaves room for this many.
  constexpr uint64_t kSmallAfterLarge = 1000;
  const uint64_t kLarge = kMaxBytes - kSmallAfterLarge * kOverhead;
  const struct Case {
    const char* name;
    // Early events or waiting messages, or both taking turns.
    enum { kEarly, kWaiting, kBoth } kind;
    // What the first message of each kind keeps, and each one after it.
    uint64_t first_held;
    uint64_t bytes_each;
    // How many the node may hold.
    uint64_t taken;
  } kCases[] = {
      {"early events", Case::kEarly, kLarge - kOverhead, 0, kSmallAfterLarge + 1},
      {"waiting messages", Case::kWaiting, kLarge - kOverhead, 0, kSmallAfterLarge + 1},
      // Early events of the previous peer are its own; messages that wait
      // for a number it skipped are what it answers for: each is bounded.
      {"both", Case::kBoth, kLarge - kOverhead, 0, 2 * (kSmallAfterLarge + 1)},
      {"early bytes", Case::kEarly, kQuarter, kQuarter, 4},
      {"waiting bytes", Case::kWaiting, kQuarter, kQuarter, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HeldAhead held;
    held.Build();
    ASSERT_FALSE(HasFatalFailure());
    Node& victim = held.victim();
    const NodeName hostile_name = HeldAhead::HostileName();
    const uint64_t firsts = c.kind == Case::kBoth ? 2 : 1;

    int result = kPortsOk;
    uint64_t sent = 0;
    while (result == kPortsOk && sent <= c.taken) {
      const bool early = c.kind == Case::kEarly || (c.kind == Case::kBoth && sent % 2 == 0);
      const uint64_t bytes = sent < firsts ? c.first_held : c.bytes_each;
      result = victim.AcceptEvent(hostile_name,
                                  held.Ahead(sent % HeldAhead::kMadePorts, early, bytes));
      ++sent;
    }
    EXPECT_EQ(result, kEventRefused);
    EXPECT_EQ(sent, c.taken + 1);
    const ParkedTotals::Totals totals = victim.ParkedTotalsOf(hostile_name);
    EXPECT_LE(totals.events, c.taken);
    // The first ones are still there: the port that ended held none.
    ASSERT_GE(totals.events, firsts);
    EXPECT_EQ(totals.bytes, firsts * (kOverhead + c.first_held) +
                                (totals.events - firsts) * (kOverhead + c.bytes_each));
    EXPECT_EQ(held.HeldEvents(), totals.events);
    EXPECT_TRUE(StatusOf(victim, held.made(c.taken % HeldAhead::kMadePorts)).peer_closed);

    // An honest node's messages, the last one first, still arrive in order.
    for (const char* text : {"1", "2", "3"})
      ASSERT_EQ(Send(held.network().node(HeldAhead::kHonest), held.honest(), text), kPortsOk);
    ASSERT_TRUE(held.network().DeliverMatching(HeldAhead::kVictim, [](const Event& event) {
      return event.type() == EventType::kUserMessage &&
             static_cast<const UserMessageEvent&>(event).sequence_num() == 3;
    }));
    held.network().DeliverAll();
    for (const char* text : {"1", "2", "3"}) EXPECT_EQ(Read(victim, held.other()), text);
    for (int accept_result : held.network().TakeAcceptResults()) {
      EXPECT_NE(accept_result, kEventRefused);
    }

    held.network().LoseNode(HeldAhead::kHostile);
    EXPECT_EQ(victim.ParkedTotalsOf(hostile_name).events, 0u);
    EXPECT_EQ(victim.ParkedTotalsOf(hostile_name).bytes, 0u);
    EXPECT_EQ(held.HeldEvents(), 0u);
  }
}

// A message so far ahead of the next one to read that even the smallest
// messages in between would be more than a node may hold can never come
// next: it is refused, and the ports it carries are closed. One just
// within waits.
TEST(PortsHostileTest, MessageTooFarAheadOfTheReaderIsRefused) {
  constexpr uint64_t kMaxAhead = ParkedTotals::kMaxNumbersAhead;
  const struct Case {
    uint64_t ahead;
    int result;
  } kCases[] = {{kMaxAhead - 1, kPortsOk}, {kMaxAhead, kEventRefused}};
  HeldAhead held;
  held.Build();
  ASSERT_FALSE(HasFatalFailure());
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(testing::Message() << c.ahead << " ahead");
    ScopedEvent event = held.Ahead(i, /*early=*/false, 1);
    auto& message = static_cast<UserMessageEvent&>(*event);
    message.set_sequence_num(message.sequence_num() - 1 + c.ahead);
    EXPECT_EQ(held.victim().AcceptEvent(HeldAhead::HostileName(), std::move(event)), c.result);
    SinglePortLocker locker(&held.made(i));
    EXPECT_EQ(locker.port()->message_queue.queued_message_count(), c.result == kPortsOk ? 1u : 0u);
  }
  EXPECT_EQ(held.victim().ParkedTotalsOf(HeldAhead::HostileName()).events, 1u);
}

// A message that waits, or is parked, is charged everything it keeps: the
// ports it carries (made here once it waits), its header and its whole
// body, not only the payload its body reports. The bound holds over all of
// it, and everything is released when the sender is lost.
TEST(PortsHostileTest, HeldMessagesAreChargedEverythingTheyKeep) {
  constexpr uint64_t kMaxBytes = ParkedTotals::kMaxBytesPerNode;
  constexpr uint64_t kQuarter = kMaxBytes / 4;
  constexpr size_t kPorts = 1000;
  constexpr uint64_t kPerPort = sizeof(PortDescriptor) + sizeof(PortName);
  // Each body claims no payload and keeps a quarter of the bound.
  const struct Case {
    const char* name;
    bool early;
    size_t num_ports;
  } kCases[] = {
      {"parked", true, 0},
      {"waiting", false, 0},
      {"parked, carrying ports", true, kPorts},
      {"waiting, carrying ports", false, kPorts},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HeldAhead held;
    held.Build();
    ASSERT_FALSE(HasFatalFailure());
    Node& victim = held.victim();
    const NodeName hostile_name = HeldAhead::HostileName();
    ScopedEvent first = held.Ahead(0, c.early, 0, c.num_ports, kQuarter);
    const uint64_t charge = ParkedTotals::BytesOf(*first);
    EXPECT_GE(charge, kQuarter + c.num_ports * kPerPort);
    ASSERT_EQ(victim.AcceptEvent(hostile_name, std::move(first)), kPortsOk);
    EXPECT_EQ(victim.ParkedTotalsOf(hostile_name).bytes, charge);

    // More of the same until the bytes run out: what is held never goes
    // over the bound, and the message that would is not kept.
    int result = kPortsOk;
    uint64_t sent = 1;
    while (result == kPortsOk && sent < kMaxBytes / charge + 2) {
      result = victim.AcceptEvent(
          hostile_name,
          held.Ahead(sent % HeldAhead::kMadePorts, c.early, 0, c.num_ports, kQuarter));
      ++sent;
    }
    EXPECT_NE(result, kPortsOk);
    const ParkedTotals::Totals totals = victim.ParkedTotalsOf(hostile_name);
    EXPECT_LE(totals.bytes, kMaxBytes);
    EXPECT_EQ(totals.events, kMaxBytes / charge);
    EXPECT_EQ(held.HeldEvents(), totals.events);

    held.network().LoseNode(HeldAhead::kHostile);
    EXPECT_EQ(victim.ParkedTotalsOf(hostile_name).events, 0u);
    EXPECT_EQ(victim.ParkedTotalsOf(hostile_name).bytes, 0u);
    EXPECT_EQ(held.HeldEvents(), 0u);
  }
}

}  // namespace
}  // namespace quib::ports
