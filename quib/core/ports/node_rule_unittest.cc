// Where each event may come from, held against what a hostile node can make
// honest nodes do: send events under names it chose, point their ports at
// each other or at themselves. No honest node's event is refused, no
// honest node is dropped, and every run of deliveries goes quiet.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::IsInTable;
using test::MakeTestMessage;
using test::Read;
using test::Send;
using test::StateOf;
using test::TestNodeNetwork;

// Far more than any exchange in these tests causes when nothing circulates.
constexpr size_t kDeliveryBound = 8 * Port::kMaxObservationsPassedOn;

size_t DeliverBounded(TestNodeNetwork& network, size_t bound = kDeliveryBound) {
  size_t delivered = 0;
  while (delivered < bound && network.DeliverOne()) ++delivered;
  return delivered;
}

// The next control number of `port`, taken as its node would for an event
// of its own.
uint64_t TakeControlNumber(const PortRef& port) {
  SinglePortLocker locker(&port);
  return locker.port()->next_control_sequence_num_to_send++;
}

size_t PendingEventCount(const PortRef& port) {
  SinglePortLocker locker(&port);
  return locker.port()->pending_event_count();
}

PortStatus StatusOf(Node& node, const PortRef& port) {
  PortStatus status;
  EXPECT_EQ(node.GetStatus(port, &status), kPortsOk);
  return status;
}

// Fails for each refusal of an event that `honest` sent.
void ExpectNoneRefusedFrom(TestNodeNetwork& network, const std::vector<size_t>& honest) {
  for (const TestNodeNetwork::Refusal& refusal : network.TakeRefusals()) {
    for (size_t node : honest) {
      EXPECT_NE(refusal.from, node)
          << "event of type " << static_cast<int>(refusal.type) << " from node " << refusal.from
          << " to node " << refusal.to << " answered " << refusal.result;
    }
  }
}

// `text` written on `from` is read on `to`.
void ExpectCarried(TestNodeNetwork& network, size_t from_node, const PortRef& from, size_t to_node,
                   const PortRef& to, const std::string& text) {
  ASSERT_EQ(Send(network.node(from_node), from, text), kPortsOk);
  DeliverBounded(network);
  EXPECT_EQ(Read(network.node(to_node), to), text);
}

// The hostile client C1 has the broker B make a port from a descriptor of
// its choosing, naming C2's port x (the peer of C1's pipe end) as its peer,
// and close it at once: B closes what it cannot deliver. However often C1
// repeats a name, x holds nothing of it against B, and the pipe between C1
// and x still works.
TEST(PortsRuleTest, PortsMadeFromAForgedDescriptorNeverGetTheirMakerRefused) {
  constexpr size_t kBroker = 0;
  constexpr size_t kC1 = 1;
  constexpr size_t kC2 = 2;
  enum class Way { kUndeliverableMessage, kMergeIntoAPortThatExpectsNone, kMergeIntoNoPort };
  const struct {
    const char* name;
    Way way;
  } kCases[] = {
      {"carried by a message for no port", Way::kUndeliverableMessage},
      {"merged into a port that expects no merge", Way::kMergeIntoAPortThatExpectsNone},
      {"merged into no port", Way::kMergeIntoNoPort},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    Node& broker = network.node(kBroker);
    auto [c1_end, x] = network.NewRemotePair(kC1, kC2);
    auto [on_broker, c1_to_broker] = network.NewRemotePair(kBroker, kC1);
    PortDescriptor descriptor;
    descriptor.peer_node_name = TestNodeNetwork::NodeNameAt(kC2);
    descriptor.peer_port_name = x.name();
    descriptor.referring_node_name = TestNodeNetwork::NodeNameAt(kC1);
    descriptor.referring_port_name = c1_to_broker.name();
    descriptor.next_sequence_num_to_send = 1;
    descriptor.next_sequence_num_to_receive = 1;
    auto forged = [&](const PortName& name) -> ScopedEvent {
      switch (c.way) {
        case Way::kUndeliverableMessage: {
          auto message = MakeTestMessage("for nobody", 1);
          message->set_port_name(PortName(0xDEAD, 1));
          message->set_from_port(c1_to_broker.name());
          message->set_control_sequence_num(1);
          message->set_sequence_num(1);
          message->ports()[0] = name;
          message->port_descriptors()[0] = descriptor;
          return message;
        }
        case Way::kMergeIntoAPortThatExpectsNone:
          return std::make_unique<MergePortEvent>(on_broker.name(), kInvalidPortName,
                                                  kInvalidSequenceNum, name, descriptor);
        case Way::kMergeIntoNoPort:
          break;
      }
      return std::make_unique<MergePortEvent>(PortName(0xDEAD, 2), kInvalidPortName,
                                              kInvalidSequenceNum, name, descriptor);
    };
    // One name twice, then a few more.
    for (uint64_t name : {1, 1, 2, 3, 1, 4}) {
      broker.AcceptEvent(TestNodeNetwork::NodeNameAt(kC1), forged(PortName(0x5C, name)));
      EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    }
    ExpectNoneRefusedFrom(network, {kBroker});
    EXPECT_FALSE(IsInTable(broker, PortName(0x5C, 1)));
    EXPECT_EQ(StateOf(on_broker), Port::State::kReceiving);
    ExpectCarried(network, kC1, c1_end, kC2, x, "C1 to x");
    ExpectCarried(network, kC2, x, kC1, c1_end, "x to C1");
    ExpectCarried(network, kBroker, on_broker, kC1, c1_to_broker, "B to C1");
    ExpectNoneRefusedFrom(network, {kBroker, kC2});
  }
}

// C1, the previous peer of C2's port x, tells x that x's peer is a proxy
// for one of the broker's ports, then points x from one of those ports to
// another and back. Each move starts x's control numbers afresh, so x
// acknowledges to the same broker port under the same number again: the
// broker drops the repeat and holds nothing against C2.
TEST(PortsRuleTest, ReTargetedAcknowledgementsNeverGetTheirSenderRefused) {
  constexpr size_t kBroker = 0;
  constexpr size_t kC1 = 1;
  constexpr size_t kC2 = 2;
  const struct {
    const char* name;
    // The broker ports x's peer is moved to, in turn: 0 and 1.
    std::vector<int> targets;
  } kCases[] = {
      {"a proxy for itself", {0, 0, 0}},
      {"back and forth", {0, 1, 0, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    auto [c1_end, x] = network.NewRemotePair(kC1, kC2);
    const PortRef broker_ports[] = {network.NewRemotePair(kBroker, kC1).first,
                                    network.NewRemotePair(kBroker, kC1).first};
    NodeName proxy_node = TestNodeNetwork::NodeNameAt(kC1);
    PortName proxy_port = c1_end.name();
    for (int target : c.targets) {
      network.node(kC2).AcceptEvent(
          TestNodeNetwork::NodeNameAt(kC1),
          std::make_unique<ObserveProxyEvent>(
              x.name(), c1_end.name(), TakeControlNumber(c1_end), proxy_node, proxy_port,
              TestNodeNetwork::NodeNameAt(kBroker), broker_ports[target].name()));
      EXPECT_LT(DeliverBounded(network), kDeliveryBound);
      proxy_node = TestNodeNetwork::NodeNameAt(kBroker);
      proxy_port = broker_ports[target].name();
    }
    // x writes on to where it was pointed; nothing of it is held against
    // C2.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Send(network.node(kC2), x, std::to_string(i)), kPortsOk);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    ExpectNoneRefusedFrom(network, {kBroker, kC2});
  }
}

// H (node 0) holds a pipe with each port of a ring on other nodes. As the
// previous peer of each, it points each port's peer at the next one and its
// previous peer at the one before (what fusing its pipes would do for a
// ring of two), and has one of them pass on an observation of a proxy that
// nobody points at. The observation dies out, no honest node is refused,
// and a ring of two works as one pipe.
TEST(PortsRuleTest, AnObservationNobodyCanUseDiesOut) {
  constexpr size_t kHostile = 0;
  for (size_t ring : {2, 3, 5}) {
    SCOPED_TRACE(testing::Message() << "a ring of " << ring);
    TestNodeNetwork network(ring + 1);
    std::vector<PortRef> pipe_ends;
    std::vector<PortRef> ring_ports;
    for (size_t i = 0; i < ring; ++i) {
      auto [hostile_end, ring_port] = network.NewRemotePair(kHostile, i + 1);
      pipe_ends.push_back(hostile_end);
      ring_ports.push_back(ring_port);
    }
    auto node_of = [&](size_t i) { return TestNodeNetwork::NodeNameAt(i % ring + 1); };
    auto name_of = [&](size_t i) { return ring_ports[i % ring].name(); };
    // Sends ring port `i` `event` as the hostile end of its pipe.
    auto send = [&](size_t i, ScopedEvent event) {
      event->set_port_name(ring_ports[i].name());
      event->set_from_port(pipe_ends[i].name());
      event->set_control_sequence_num(TakeControlNumber(pipe_ends[i]));
      network.node(i + 1).AcceptEvent(TestNodeNetwork::NodeNameAt(kHostile), std::move(event));
    };
    const NodeName hostile = TestNodeNetwork::NodeNameAt(kHostile);
    for (size_t i = 0; i < ring; ++i) {
      send(i, std::make_unique<ObserveProxyEvent>(kInvalidPortName, kInvalidPortName, 0, hostile,
                                                  pipe_ends[i].name(), node_of(i + 1),
                                                  name_of(i + 1)));
    }
    send(1, std::make_unique<ObserveProxyEvent>(kInvalidPortName, kInvalidPortName, 0, hostile,
                                                PortName(0xDEAD, 1), hostile, PortName(0xDEAD, 2)));
    for (size_t i = 0; i < ring; ++i) {
      send(i,
           std::make_unique<UpdatePreviousPeerEvent>(kInvalidPortName, kInvalidPortName, 0,
                                                     node_of(i + ring - 1), name_of(i + ring - 1)));
    }
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    EXPECT_FALSE(network.HasQueuedEvents());
    std::vector<size_t> honest;
    for (size_t i = 1; i <= ring; ++i) honest.push_back(i);
    ExpectNoneRefusedFrom(network, honest);
    if (ring == 2) {
      ExpectCarried(network, 1, ring_ports[0], 2, ring_ports[1], "joined");
      ExpectCarried(network, 2, ring_ports[1], 1, ring_ports[0], "both ways");
    }
  }
}

// A previous peer cannot make a port its own peer or its own previous peer,
// nor its proxy a proxy for itself; no port a peer sends is its own peer.
// The pipe goes on as before: what the port writes reaches the hostile end,
// and what that end writes reaches the port.
TEST(PortsRuleTest, NoPortIsMadeItsOwnPeer) {
  constexpr size_t kHostile = 0;
  constexpr size_t kVictim = 1;
  const NodeName hostile = TestNodeNetwork::NodeNameAt(kHostile);
  const NodeName victim = TestNodeNetwork::NodeNameAt(kVictim);
  // The forged event for the victim's port `x`, whose pipe's other end is
  // `h`.
  using Forge = std::function<ScopedEvent(const PortRef& h, const PortRef& x)>;
  const struct {
    const char* name;
    Forge forge;
  } kCases[] = {
      {"moved to itself",
       [&](const PortRef& h, const PortRef& x) {
         return std::make_unique<ObserveProxyEvent>(x.name(), h.name(), TakeControlNumber(h),
                                                    hostile, h.name(), victim, x.name());
       }},
      {"a proxy for itself",
       [&](const PortRef& h, const PortRef& x) {
         return std::make_unique<ObserveProxyEvent>(x.name(), h.name(), TakeControlNumber(h),
                                                    hostile, h.name(), hostile, h.name());
       }},
      {"its own previous peer",
       [&](const PortRef& h, const PortRef& x) {
         return std::make_unique<UpdatePreviousPeerEvent>(x.name(), h.name(), TakeControlNumber(h),
                                                          victim, x.name());
       }},
      {"a carried port that is its own peer",
       [&](const PortRef& h, const PortRef& x) {
         auto message = MakeTestMessage("carries itself", 1);
         message->set_port_name(x.name());
         message->set_from_port(h.name());
         message->set_control_sequence_num(TakeControlNumber(h));
         message->set_sequence_num(1);
         message->ports()[0] = PortName(0x5E1F, 1);
         PortDescriptor& descriptor = message->port_descriptors()[0];
         descriptor.peer_node_name = victim;
         descriptor.peer_port_name = PortName(0x5E1F, 1);
         descriptor.referring_node_name = hostile;
         descriptor.referring_port_name = h.name();
         descriptor.next_sequence_num_to_send = 1;
         descriptor.next_sequence_num_to_receive = 1;
         return message;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(2);
    Node& node = network.node(kVictim);
    auto [h, x] = network.NewRemotePair(kHostile, kVictim);
    node.AcceptEvent(hostile, c.forge(h, x));
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    EXPECT_FALSE(IsInTable(node, PortName(0x5E1F, 1)));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Send(node, x, std::to_string(i)), kPortsOk);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    EXPECT_EQ(PendingEventCount(x), 0u);
    std::vector<std::string> written, read;
    for (int i = 0; i < 50; ++i) {
      written.push_back(std::to_string(i));
      read.push_back(Read(network.node(kHostile), h));
    }
    EXPECT_EQ(read, written);
    ExpectCarried(network, kHostile, h, kVictim, x, "still a pipe");
    ExpectNoneRefusedFrom(network, {kVictim});
  }

  SCOPED_TRACE("a merge whose successor is its own peer");
  TestNodeNetwork network(2);
  Node& node = network.node(kVictim);
  auto [target, peer] = test::NewPair(node);
  SinglePortLocker(&target).port()->pending_merge_peer = true;
  PortDescriptor descriptor;
  descriptor.peer_node_name = victim;
  descriptor.peer_port_name = PortName(0x5E1F, 2);
  descriptor.referring_node_name = hostile;
  descriptor.referring_port_name = PortName(0x4, 1);
  descriptor.next_sequence_num_to_send = 1;
  descriptor.next_sequence_num_to_receive = 1;
  EXPECT_NE(node.AcceptEvent(hostile, std::make_unique<MergePortEvent>(
                                          target.name(), kInvalidPortName, kInvalidSequenceNum,
                                          PortName(0x5E1F, 2), descriptor)),
            kPortsOk);
  EXPECT_FALSE(IsInTable(node, PortName(0x5E1F, 2)));
}

// More early events than may wait, from made-up ports of node 1, whatever
// pipe the port is in: node 1 may have been made to send them by a third
// node, and one of them may come from the port's next previous peer. The
// one that finds no room is refused, and nobody is dropped for it. The
// pipe goes on while that source stays a stranger; should the previous
// peer name it as its successor, the pipe ends, and both its ends see it,
// since what the successor sent first is missing.
TEST(PortsRuleTest, AnEarlySourceRefusedEndsThePipeOnlyWhenItComesNext) {
  constexpr size_t kVictim = 0;
  constexpr size_t kSender = 1;
  constexpr size_t kOther = 2;
  const struct {
    const char* name;
    // The node of the other end of the victim's port.
    size_t pipe_with;
  } kPipes[] = {
      {"the sender's pipe", kSender},
      {"a pipe of the victim's own", kVictim},
      {"another node's pipe", kOther},
  };
  const PortName refused(0xBAD, 1);
  for (const auto& pipe : kPipes) {
    for (bool named_next : {false, true}) {
      SCOPED_TRACE(testing::Message() << pipe.name << (named_next ? ", named next" : ""));
      TestNodeNetwork network(3);
      Node& victim = network.node(kVictim);
      const auto [port, other_end] = pipe.pipe_with == kVictim
                                         ? test::NewPair(victim)
                                         : network.NewRemotePair(kVictim, pipe.pipe_with);
      const NodeName sender = TestNodeNetwork::NodeNameAt(kSender);
      auto early = [&](uint64_t made_up) {
        auto event =
            std::make_unique<UserMessageReadAckEvent>(port.name(), PortName(0xBAD, made_up), 1, 0);
        return victim.AcceptEvent(sender, std::move(event));
      };
      // A message that leaves room in its account for less than one more
      // event, though enough to remember the source refused.
      const uint64_t room =
          ParkedTotals::BytesOf(UserMessageReadAckEvent(port.name(), refused, 1, 0)) - 1;
      ASSERT_GE(room, Port::kRefusedSourceBytes);
      ASSERT_EQ(victim.AcceptEvent(sender, test::MakeChargedMessageFrom(
                                               PortName(0xBAD, 0), port.name(), 1,
                                               ParkedTotals::kMaxBytesPerNode - room)),
                kPortsOk);
      EXPECT_EQ(early(1), kEventRefused);
      EXPECT_EQ(PendingEventCount(port), 1u);
      if (!named_next) {
        ExpectCarried(network, kVictim, port, pipe.pipe_with, other_end, "there");
        ExpectCarried(network, pipe.pipe_with, other_end, kVictim, port, "back");
        continue;
      }
      // The other end moves to node 1, under the refused name.
      victim.AcceptEvent(TestNodeNetwork::NodeNameAt(pipe.pipe_with),
                         std::make_unique<UpdatePreviousPeerEvent>(
                             port.name(), other_end.name(), TakeControlNumber(other_end),
                             TestNodeNetwork::NodeNameAt(kSender), refused));
      EXPECT_LT(DeliverBounded(network), kDeliveryBound);
      EXPECT_TRUE(StatusOf(victim, port).peer_closed);
      EXPECT_TRUE(StatusOf(network.node(pipe.pipe_with), other_end).peer_closed);
      EXPECT_EQ(Send(network.node(pipe.pipe_with), other_end, "after"), kPeerClosed);
      // What can no longer be read went with it.
      EXPECT_EQ(PendingEventCount(port), 0u);
      for (size_t node = 0; node < 3; ++node) {
        EXPECT_EQ(victim.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(node)).events, 0u);
      }
    }
  }
}

// What another node's early event at a port comes to: parked only when its
// source can still send it next (its number not taken, not too far ahead,
// not parked already), however many other sources have events parked
// there. The previous peer's event that cannot come next ends the pipe.
TEST(PortsRuleTest, AnEarlyEventParksOnlyWhenItsSourceCanStillSendItNext) {
  constexpr uint64_t kGap = Port::kMaxControlSequenceGap;
  // Far more source ports than a pipe's far end passes through at once.
  constexpr uint64_t kSources = 1000;
  // The previous peer's port is `prev`; any other is `kOther` or made up.
  struct Offer {
    bool from_prev;
    uint64_t control;
    PortName other = PortName(0x7E, 1);
  };
  const struct Case {
    const char* name;
    // Parked first, all taken.
    std::vector<Offer> before;
    Offer offer;
    bool parked;
    int result;
    bool ends_pipe = false;
  } kCases[] = {
      {"the previous peer, a little ahead", {}, {true, 8}, true, kPortsOk},
      {"the previous peer, as far ahead as may be", {}, {true, 6 + kGap}, true, kPortsOk},
      {"the previous peer, further ahead", {}, {true, 7 + kGap}, false, kEventRefused, true},
      {"the previous peer, a number already taken", {}, {true, 5}, false, kPortsOk},
      {"the previous peer, long taken", {}, {true, 1}, false, kPortsOk},
      {"another port, its first number", {}, {false, 1}, true, kPortsOk},
      {"another port, as far ahead as may be", {}, {false, kGap}, true, kPortsOk},
      {"another port, further ahead", {}, {false, kGap + 1}, false, kEventRefused},
      {"number zero", {}, {false, 0}, false, kEventRefused},
      {"the unsequenced number", {}, {false, kInvalidSequenceNum}, false, kEventRefused},
      {"the invalid port name", {}, {false, 2, kInvalidPortName}, true, kPortsOk},
      {"a number parked already", {{false, 4}}, {false, 4}, false, kPortsOk},
      {"the next number after one parked", {{false, 4}}, {false, 5}, true, kPortsOk},
      {"many sources, one more",
       [] {
         std::vector<Offer> before;
         for (uint64_t i = 0; i < kSources; ++i) before.push_back({false, 2, PortName(0x70, i)});
         return before;
       }(),
       {false, 2, PortName(0x70, kSources)},
       true,
       kPortsOk},
      {"one more event of a waiting source",
       [] {
         std::vector<Offer> before;
         for (uint64_t i = 0; i < kSources; ++i) before.push_back({false, 2, PortName(0x70, i)});
         return before;
       }(),
       {false, 3, PortName(0x70, 0)},
       true,
       kPortsOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(2);
    Node& node = network.node(0);
    auto [port, prev] = network.NewRemotePair(0, 1);
    {
      // The previous peer has sent 1 to 5.
      SinglePortLocker locker(&port);
      locker.port()->next_control_sequence_num_to_receive = 6;
    }
    auto offer = [&](const Offer& o) {
      return node.AcceptEvent(TestNodeNetwork::NodeNameAt(1),
                              std::make_unique<UserMessageReadAckEvent>(
                                  port.name(), o.from_prev ? prev.name() : o.other, o.control, 0));
    };
    for (const Offer& o : c.before) ASSERT_EQ(offer(o), kPortsOk);
    const size_t parked = PendingEventCount(port);
    ASSERT_EQ(parked, c.before.size());
    EXPECT_EQ(offer(c.offer), c.result);
    EXPECT_EQ(PendingEventCount(port), parked + (c.parked ? 1 : 0));
    EXPECT_EQ(node.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(1)).events,
              parked + (c.parked ? 1 : 0));
    EXPECT_EQ(StatusOf(node, port).peer_closed, c.ends_pipe);
  }
}

// The next sequence number of `port`, taken as if it had sent a message.
uint64_t TakeSequenceNumber(const PortRef& port) {
  SinglePortLocker locker(&port);
  return locker.port()->next_sequence_num_to_send++;
}

// A message from `from` on node `from_node` to its peer `to`, numbered as
// `from` would number it, that carries `count` ports named (0x5C, first),
// (0x5C, first + 1), ..., each naming `peer` on `peer_node` as its peer.
std::unique_ptr<UserMessageEvent> CarryingPortsNaming(size_t from_node, const PortRef& from,
                                                      const PortName& to, size_t count,
                                                      uint64_t first, size_t peer_node,
                                                      const PortName& peer) {
  auto message = MakeTestMessage("ports for you", count);
  message->set_port_name(to);
  message->set_from_port(from.name());
  message->set_control_sequence_num(TakeControlNumber(from));
  message->set_sequence_num(TakeSequenceNumber(from));
  for (size_t i = 0; i < count; ++i) {
    message->ports()[i] = PortName(0x5C, first + i);
    PortDescriptor& descriptor = message->port_descriptors()[i];
    descriptor.peer_node_name = TestNodeNetwork::NodeNameAt(peer_node);
    descriptor.peer_port_name = peer;
    descriptor.referring_node_name = TestNodeNetwork::NodeNameAt(from_node);
    descriptor.referring_port_name = from.name();
    descriptor.next_sequence_num_to_send = 1;
    descriptor.next_sequence_num_to_receive = 1;
  }
  return message;
}

// H (node `h_node`) hands its end `h` of a pipe with `p` on `p_node` to
// node `c_node` as if it travelled, through its pipe `h_c` to `c_h`, but
// makes no proxy: p hears nothing of it.
void HandOverWithoutTelling(TestNodeNetwork& network, size_t h_node, const PortRef& h,
                            const PortRef& h_c, size_t c_node, const PortRef& c_h, size_t p_node,
                            const PortRef& p) {
  auto message = CarryingPortsNaming(h_node, h_c, c_h.name(), 1, 1, p_node, p.name());
  message->port_descriptors()[0].referring_port_name = h.name();
  network.node(c_node).AcceptEvent(TestNodeNetwork::NodeNameAt(h_node), std::move(message));
}

// Reads the next message at `port` of `node`, which carries one port, and
// returns that port.
PortRef ReadCarriedPort(Node& node, const PortRef& port) {
  const PortRef carried = test::TakeCarriedPort(node, port);
  EXPECT_TRUE(carried.IsValid()) << "no message with one port";
  return carried;
}

// Every refusal is kEventRefused: no ports event has its sender dropped.
void ExpectOnlyRefusals(TestNodeNetwork& network) {
  for (const TestNodeNetwork::Refusal& refusal : network.TakeRefusals()) {
    EXPECT_EQ(refusal.result, kEventRefused)
        << "event of type " << static_cast<int>(refusal.type) << " from node " << refusal.from
        << " to node " << refusal.to;
  }
}

// `node` still writes early events on a pipe of its own with `to_node`,
// and they wait there until the one they overtook comes.
void ExpectEarlyEventsStillWait(TestNodeNetwork& network, size_t node, size_t to_node) {
  auto [there, here] = network.NewRemotePair(to_node, node);
  ASSERT_EQ(Send(network.node(node), here, "1"), kPortsOk);
  ASSERT_EQ(Send(network.node(node), here, "2"), kPortsOk);
  ASSERT_TRUE(network.DeliverMatching(to_node, [](const Event& event) {
    return event.type() == EventType::kUserMessage &&
           static_cast<const UserMessageEvent&>(event).sequence_num() == 2;
  }));
  EXPECT_EQ(PendingEventCount(there), 1u);
  EXPECT_LT(DeliverBounded(network), kDeliveryBound);
  EXPECT_EQ(Read(network.node(to_node), there), "1");
  EXPECT_EQ(Read(network.node(to_node), there), "2");
}

// The hostile client C1 has the broker's port p take C2 as its previous
// peer, by a forged move or by honestly handing its end of p's pipe to C2.
// It fills what it answers for at the broker but for room for 16 early
// events, then sends C2 one message carrying 17 ports, each naming p as
// its peer; C2 makes them and, closing the port the message waits in,
// closes them. Their closures reach p from C2, which answers for none of
// them: the broker drops nobody, charges them to C1, which named p's
// previous peer, and refuses the one too many; p's pipe goes on.
TEST(PortsRuleTest, ClosuresOfPortsAThirdNodeForgedDropNobody) {
  constexpr size_t kBroker = 0;
  constexpr size_t kC1 = 1;
  constexpr size_t kC2 = 2;
  constexpr size_t kRoom = 16;
  constexpr size_t kPorts = kRoom + 1;
  const uint64_t kClosure = ParkedTotals::BytesOf(ObserveClosureEvent(PortName(), PortName(), 1, 0));
  for (bool forged_move : {true, false}) {
    SCOPED_TRACE(forged_move ? "a forged move" : "a pipe handed on");
    TestNodeNetwork network(3);
    Node& broker = network.node(kBroker);
    auto [p, h] = network.NewRemotePair(kBroker, kC1);
    auto [c1_x, x] = network.NewRemotePair(kC1, kC2);
    PortRef p_end;
    if (forged_move) {
      broker.AcceptEvent(TestNodeNetwork::NodeNameAt(kC1),
                         std::make_unique<UpdatePreviousPeerEvent>(
                             p.name(), h.name(), TakeControlNumber(h),
                             TestNodeNetwork::NodeNameAt(kC2), PortName(0xFA4E, 1)));
    } else {
      auto [c1_y, y] = network.NewRemotePair(kC1, kC2);
      ASSERT_EQ(Send(network.node(kC1), c1_y, "p's pipe", {h.name()}), kPortsOk);
      EXPECT_LT(DeliverBounded(network), kDeliveryBound);
      p_end = ReadCarriedPort(network.node(kC2), y);
      ASSERT_TRUE(p_end.IsValid());
    }
    ASSERT_EQ(broker.AcceptEvent(TestNodeNetwork::NodeNameAt(kC1),
                                 test::MakeChargedMessageFrom(
                                     PortName(0xF111, 1), p.name(), 1,
                                     ParkedTotals::kMaxBytesPerNode - kRoom * kClosure -
                                         (kClosure - 1))),
              kPortsOk);
    network.node(kC2).AcceptEvent(
        TestNodeNetwork::NodeNameAt(kC1),
        CarryingPortsNaming(kC1, c1_x, x.name(), kPorts, 1, kBroker, p.name()));
    ASSERT_EQ(network.node(kC2).ClosePort(x), kPortsOk);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);

    ExpectOnlyRefusals(network);
    EXPECT_EQ(broker.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kC2)).events, 0u);
    // The filler, the closures that found room, and the refused source.
    EXPECT_EQ(
        broker.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kC1), ParkedTotals::Account::kAnswered)
            .events,
        1 + kRoom + 1);
    EXPECT_EQ(PendingEventCount(p), 1 + kRoom);
    if (p_end.IsValid()) {
      // None of the refused closures comes from p's previous peer: p's
      // pipe, C2's now, goes on.
      ExpectCarried(network, kBroker, p, kC2, p_end, "p to C2");
      ExpectCarried(network, kC2, p_end, kBroker, p, "C2 to p");
    }
    // The broker and C2 serve each other as before.
    auto [on_broker, on_c2] = network.NewRemotePair(kBroker, kC2);
    ExpectCarried(network, kBroker, on_broker, kC2, on_c2, "B to C2");
    ExpectCarried(network, kC2, on_c2, kBroker, on_broker, "C2 to B");
    ExpectEarlyEventsStillWait(network, kC2, kBroker);
  }
}

// H once held the end of a pipe with A's port p and handed it to D. It
// fills what it answers for at A but for room for 16 early events, and has
// honest C close 16 forged ports naming p.
// D then hands its end to C, whose first message reaches p before D's
// update. That message cannot wait, so p's pipe ends: p reads its peer
// closed, and so does C's end, whose writes fail. Nothing waits for ever,
// nobody is dropped, and C's room at A for its own pipes is untouched.
TEST(PortsRuleTest, AnEarlyMessageThatCannotWaitEndsItsPipe) {
  constexpr size_t kA = 0;
  constexpr size_t kH = 1;
  constexpr size_t kD = 2;
  constexpr size_t kC = 3;
  TestNodeNetwork network(4);
  Node& a = network.node(kA);
  Node& c = network.node(kC);
  auto [p, h] = network.NewRemotePair(kA, kH);
  auto [h_d, d_h] = network.NewRemotePair(kH, kD);
  auto [h_c, c_h] = network.NewRemotePair(kH, kC);
  auto [d_c, c_d] = network.NewRemotePair(kD, kC);
  ASSERT_EQ(Send(network.node(kH), h_d, "p's pipe", {h.name()}), kPortsOk);
  EXPECT_LT(DeliverBounded(network), kDeliveryBound);
  const PortRef d_end = ReadCarriedPort(network.node(kD), d_h);
  ASSERT_TRUE(d_end.IsValid());

  constexpr size_t kRoom = 16;
  const uint64_t closure = ParkedTotals::BytesOf(ObserveClosureEvent(PortName(), PortName(), 1, 0));
  ASSERT_EQ(a.AcceptEvent(TestNodeNetwork::NodeNameAt(kH),
                          test::MakeChargedMessageFrom(
                              PortName(0xF111, 1), p.name(), 1,
                              ParkedTotals::kMaxBytesPerNode - kRoom * closure)),
            kPortsOk);
  c.AcceptEvent(TestNodeNetwork::NodeNameAt(kH),
                CarryingPortsNaming(kH, h_c, c_h.name(), kRoom, 1, kA, p.name()));
  ASSERT_EQ(c.ClosePort(c_h), kPortsOk);
  EXPECT_LT(DeliverBounded(network), kDeliveryBound);
  EXPECT_EQ(PendingEventCount(p), 1 + kRoom);

  ASSERT_EQ(Send(network.node(kD), d_c, "now yours", {d_end.name()}), kPortsOk);
  network.DeliverAllTo(kC);
  const PortRef c_end = ReadCarriedPort(c, c_d);
  ASSERT_TRUE(c_end.IsValid());
  ASSERT_EQ(Send(c, c_end, "first"), kPortsOk);
  // Ahead of D's update, which says that c_end writes to p now.
  ASSERT_TRUE(network.DeliverMatching(kA, [&](const Event& event) {
    return event.type() == EventType::kUserMessage && event.from_port() == c_end.name();
  }));
  EXPECT_LT(DeliverBounded(network), kDeliveryBound);

  int result = kPortsOk;
  const std::string read = Read(a, p, &result);
  EXPECT_TRUE(read == "first" || result == kPeerClosed)
      << "p neither has the message nor sees its pipe end";
  if (read != "first") {
    EXPECT_TRUE(StatusOf(c, c_end).peer_closed);
    EXPECT_EQ(Send(c, c_end, "later"), kPeerClosed);
  }
  ExpectOnlyRefusals(network);
  EXPECT_EQ(a.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kC)).events, 0u);
  EXPECT_EQ(a.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kD)).events, 0u);
  ExpectEarlyEventsStillWait(network, kC, kA);
}

// H spoils a hand-over of its end of a pipe with A's port p to C: it counts
// a message as sent that it never sends, or it never tells p that C's port
// writes to it now. Whatever of C's waits at A is charged to H, which made
// that state, never to C, whose own pipes with A still wait for early
// events. C's first message past the skipped number ends the pipe at once.
// With the update withheld, once H's room is full (H filled most of it
// itself) the pipe ends visibly, however long H stays: p reads its peer closed, and C's end reads its
// peer closed and its writes fail, learning it from p directly.
TEST(PortsRuleTest, ASpoiledHandOverIsChargedToTheNodeThatSpoiledIt) {
  constexpr size_t kA = 0;
  constexpr size_t kH = 1;
  constexpr size_t kC = 2;
  // H leaves room for this many of C's messages.
  constexpr uint64_t kRoom = 1000;
  const uint64_t kMessageBytes = ParkedTotals::BytesOf(*MakeTestMessage("m"));
  for (bool skipped_number : {true, false}) {
    SCOPED_TRACE(skipped_number ? "a message number skipped" : "the update withheld");
    TestNodeNetwork network(3);
    Node& a = network.node(kA);
    Node& c = network.node(kC);
    auto [p, h] = network.NewRemotePair(kA, kH);
    auto [h_c, c_h] = network.NewRemotePair(kH, kC);
    if (skipped_number) {
      TakeSequenceNumber(h);
      ASSERT_EQ(Send(network.node(kH), h_c, "p's pipe", {h.name()}), kPortsOk);
    } else {
      HandOverWithoutTelling(network, kH, h, h_c, kC, c_h, kA, p);
    }
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    const PortRef c_end = ReadCarriedPort(c, c_h);
    ASSERT_TRUE(c_end.IsValid());
    ASSERT_EQ(a.AcceptEvent(TestNodeNetwork::NodeNameAt(kH),
                            test::MakeChargedMessageFrom(
                                PortName(0xF111, 1), p.name(), 1,
                                ParkedTotals::kMaxBytesPerNode - kRoom * kMessageBytes)),
              kPortsOk);
    // C writes until it learns that the pipe ended.
    uint64_t written = 0;
    for (; written <= kRoom; ++written) {
      const int result = Send(c, c_end, "m");
      if (result == kPeerClosed) break;
      ASSERT_EQ(result, kPortsOk) << written;
      if (written % 1000 == 999) network.DeliverAll();
    }
    network.DeliverAll();

    ExpectOnlyRefusals(network);
    EXPECT_EQ(a.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kC)).events, 0u);
    EXPECT_LE(a.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kH)).bytes,
              ParkedTotals::kMaxBytesPerNode);
    ExpectEarlyEventsStillWait(network, kC, kA);
    int result = kPortsOk;
    EXPECT_EQ(Read(a, p, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    EXPECT_TRUE(StatusOf(c, c_end).peer_closed);
    EXPECT_EQ(Read(c, c_end, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    EXPECT_EQ(Send(c, c_end, "later"), kPeerClosed);
    if (skipped_number) continue;
    // What waited for H's update went with the pipe.
    EXPECT_EQ(a.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kH)).events, 0u);
    EXPECT_EQ(PendingEventCount(p), 0u);
  }
}

// H skips a message number on its end h of a pipe with A's port p and hands
// h to C. Once H's update has come, no source can fill the gap: p's pipe
// ends, whichever port on the pipe's path learns it, also a proxy on C's
// own node that then names C's end as the next sender (C's closure, which
// names the skipped number, cannot reopen the pipe). The reader takes what
// came before the gap and then reads its peer closed; C's end reads its
// peer closed and its writes fail; nothing stays held anywhere.
TEST(PortsRuleTest, AGapThatNoSourceCanFillEndsThePipe) {
  constexpr size_t kA = 0;
  constexpr size_t kH = 1;
  constexpr size_t kC = 2;
  constexpr size_t kD = 3;
  enum class Learnt {
    kByTheFirstMessage,
    kByTheUpdate,
    kByAProxyFromItsEnd,
    kByTheClosure,
    kByAProxyOnItsNode
  };
  const struct {
    const char* name;
    Learnt learnt;
  } kCases[] = {
      {"C's first message comes past the gap", Learnt::kByTheFirstMessage},
      {"H wrote past the gap before it handed h on", Learnt::kByTheUpdate},
      {"p went on to D, and C's end tells its proxy where C's messages end",
       Learnt::kByAProxyFromItsEnd},
      {"C closes its end, having written nothing", Learnt::kByTheClosure},
      {"p left C for A, its proxy on C learns it from C's end, and C closes its end",
       Learnt::kByAProxyOnItsNode},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(4);
    Node& a = network.node(kA);
    Node& h_node = network.node(kH);
    Node& c_node = network.node(kC);
    const bool on_c = c.learnt == Learnt::kByAProxyOnItsNode;
    auto [p, h] = network.NewRemotePair(on_c ? kC : kA, kH);
    auto [h_c, c_h] = network.NewRemotePair(kH, kC);
    auto [a_d, d_a] = network.NewRemotePair(kA, kD);
    ASSERT_EQ(Send(h_node, h, "before"), kPortsOk);
    TakeSequenceNumber(h);
    if (on_c) {
      // p moves to A while nothing reaches H: the proxy it leaves on C
      // waits for an answer from h, which h's successor gives.
      EXPECT_LT(DeliverBounded(network), kDeliveryBound);
      auto [c_a, a_c] = network.NewRemotePair(kC, kA);
      ASSERT_EQ(Send(c_node, c_a, "p", {p.name()}), kPortsOk);
      while (network.DeliverAllTo(kA) + network.DeliverAllTo(kC) != 0) {
      }
      p = ReadCarriedPort(a, a_c);
      ASSERT_TRUE(p.IsValid());
    }
    if (c.learnt == Learnt::kByTheUpdate) {
      ASSERT_EQ(Send(h_node, h, "past"), kPortsOk);
    }
    ASSERT_EQ(Send(h_node, h_c, "p's pipe", {h.name()}), kPortsOk);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    const PortRef c_end = ReadCarriedPort(c_node, c_h);
    ASSERT_TRUE(c_end.IsValid());
    Node* reader_node = &a;
    PortRef reader = p;
    if (c.learnt == Learnt::kByTheFirstMessage) {
      ASSERT_EQ(Send(c_node, c_end, "after"), kPortsOk);
    }
    const bool c_closes = c.learnt == Learnt::kByTheClosure || on_c;
    if (c_closes) {
      ASSERT_EQ(c_node.ClosePort(c_end), kPortsOk);
    }
    if (c.learnt == Learnt::kByAProxyFromItsEnd) {
      ASSERT_EQ(Send(a, a_d, "p", {p.name()}), kPortsOk);
      EXPECT_LT(DeliverBounded(network), kDeliveryBound);
      reader_node = &network.node(kD);
      reader = ReadCarriedPort(*reader_node, d_a);
      ASSERT_TRUE(reader.IsValid());
    }
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);

    int result = kPortsOk;
    EXPECT_EQ(Read(*reader_node, reader, &result), "before");
    EXPECT_EQ(Read(*reader_node, reader, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    if (!c_closes) {
      EXPECT_TRUE(StatusOf(c_node, c_end).peer_closed);
      EXPECT_EQ(Send(c_node, c_end, "later"), kPeerClosed);
    }
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    ExpectOnlyRefusals(network);
    for (size_t node = 0; node < network.num_nodes(); ++node) {
      for (size_t other = 0; other < network.num_nodes(); ++other) {
        EXPECT_EQ(network.node(node).ParkedTotalsOf(TestNodeNetwork::NodeNameAt(other)).events, 0u)
            << "node " << node << " holds events of node " << other;
      }
    }
    EXPECT_EQ(PendingEventCount(reader), 0u);
  }
}

// The refusal notices (closures without a control number) that `node` sent.
size_t RefusalNoticesFrom(TestNodeNetwork& network, size_t node) {
  size_t notices = 0;
  for (const TestNodeNetwork::SentEvent& sent : network.TakeSentEvents()) {
    const ScopedEvent event = sent.Parse();
    notices += sent.from == node && event->type() == EventType::kObserveClosure &&
               event->control_sequence_num() == kInvalidSequenceNum;
  }
  return notices;
}

// Node X sends messages to A's port p from made-up ports of its own, which
// p refuses. Only once the node that answers for p (B, the other end) has
// no room left, which X must fill itself, does the pipe end, and the
// notice goes to X's own made-up port. The cheaper refusals (a number out
// of range), and any refusal at a port whose writers answer for
// themselves (a pipe within A), leave the pipe as it was. However many
// sources X uses, only what they hold counts.
TEST(PortsRuleTest, ARefusedMessageOfAnotherPortEndsThePipeOnlyOnceItsAnswererIsFull) {
  constexpr size_t kA = 0;
  constexpr size_t kB = 1;
  constexpr size_t kX = 2;
  constexpr uint64_t kMaxBytes = ParkedTotals::kMaxBytesPerNode;
  const uint64_t kSmall = ParkedTotals::BytesOf(*test::MakeMessageFrom(PortName(), PortName(), 1));
  // A message accepted first: made-up source, control number, and what it
  // is charged (0 for a small one).
  struct Parked {
    uint64_t source;
    uint64_t control;
    uint64_t charge = 0;
  };
  const auto many_sources_after = [&](uint64_t room_for_small) {
    std::vector<Parked> parked = {{1000, 1, kMaxBytes - room_for_small * kSmall}};
    for (uint64_t i = 0; i < room_for_small; ++i) parked.push_back({i, 1});
    return parked;
  };
  const struct Case {
    const char* name;
    // The other end of p is on A itself.
    bool local_pipe;
    std::vector<Parked> parked;
    std::pair<uint64_t, uint64_t> refused;
    bool ends_pipe;
  } kCases[] = {
      {"a number far ahead", false, {}, {0, Port::kMaxControlSequenceGap + 1}, false},
      {"number zero", false, {}, {0, 0}, false},
      {"over the totals at a pipe within A", true, many_sources_after(100), {100, 1}, false},
      {"over the totals of the node that answers", false, {{0, 1, kMaxBytes}}, {1, 1}, true},
      {"many sources, then over the totals of the node that answers", false,
       many_sources_after(100), {100, 1}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    Node& a = network.node(kA);
    const size_t other_node = c.local_pipe ? kA : kB;
    const auto [p, q] =
        c.local_pipe ? test::NewPair(a) : network.NewRemotePair(kA, other_node);
    const NodeName x = TestNodeNetwork::NodeNameAt(kX);
    for (const Parked& parked : c.parked) {
      const PortName from(0xBAD, parked.source);
      ASSERT_EQ(a.AcceptEvent(x, parked.charge == 0
                                     ? test::MakeMessageFrom(from, p.name(), parked.control)
                                     : test::MakeChargedMessageFrom(from, p.name(), parked.control,
                                                                    parked.charge)),
                kPortsOk);
    }
    network.set_record_sent_events(true);
    EXPECT_EQ(a.AcceptEvent(x, test::MakeMessageFrom(PortName(0xBAD, c.refused.first), p.name(),
                                                     c.refused.second)),
              kEventRefused);
    EXPECT_EQ(RefusalNoticesFrom(network, kA), c.ends_pipe ? 1u : 0u);
    network.set_record_sent_events(false);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    ExpectOnlyRefusals(network);
    if (!c.ends_pipe) {
      EXPECT_FALSE(StatusOf(a, p).peer_closed);
      ExpectCarried(network, kA, p, other_node, q, "there");
      ExpectCarried(network, other_node, q, kA, p, "back");
      continue;
    }
    // Both ends see it; what X parked went with it.
    int result = kPortsOk;
    EXPECT_EQ(Read(a, p, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    EXPECT_EQ(Read(network.node(kB), q, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    EXPECT_EQ(Send(network.node(kB), q, "after"), kPeerClosed);
    EXPECT_EQ(PendingEventCount(p), 0u);
    EXPECT_EQ(a.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kB)).events, 0u);
  }
}

// C's port c writes to A's port p. A refusal notice ends c's pipe only
// when it comes from p's node under p's name: c reads what is here, then
// its peer closed, and its writes fail. Any other such notice, made up by
// a third node or naming another port, changes nothing.
TEST(PortsRuleTest, ARefusalNoticeIsTakenFromThePeerAlone) {
  constexpr size_t kA = 0;
  constexpr size_t kC = 1;
  constexpr size_t kX = 2;
  const struct Case {
    const char* name;
    size_t from_node;
    bool names_peer;
    bool ends_pipe;
  } kCases[] = {
      {"from the peer", kA, true, true},
      {"from another node under the peer's name", kX, true, false},
      {"from the peer's node under another name", kA, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    Node& node_c = network.node(kC);
    const auto [p, port] = network.NewRemotePair(kA, kC);
    ASSERT_EQ(Send(network.node(kA), p, "here"), kPortsOk);
    network.DeliverAll();
    EXPECT_EQ(node_c.AcceptEvent(TestNodeNetwork::NodeNameAt(c.from_node),
                                 std::make_unique<ObserveClosureEvent>(
                                     port.name(), c.names_peer ? p.name() : PortName(0xBAD, 1),
                                     kInvalidSequenceNum, 0)),
              kPortsOk);
    EXPECT_EQ(StatusOf(node_c, port).peer_closed, c.ends_pipe);
    int result = kPortsOk;
    EXPECT_EQ(Read(node_c, port, &result), "here");
    if (!c.ends_pipe) {
      ExpectCarried(network, kC, port, kA, p, "there");
      ExpectCarried(network, kA, p, kC, port, "back");
      continue;
    }
    EXPECT_EQ(Read(node_c, port, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    EXPECT_EQ(Send(node_c, port, "after"), kPeerClosed);
  }
}

// H hands its end of a pipe with A's port p to C without telling p, then
// announces that its end there died: p's pipe ends, and nothing of it
// reaches C's end, whose previous peer H still is. Once C's end, or its
// successor on D, writes to p, it learns from p that the pipe ended: it
// reads its peer closed and its writes fail.
TEST(PortsRuleTest, AWriterToAPipeThatEndedLearnsItFromTheReader) {
  constexpr size_t kA = 0;
  constexpr size_t kH = 1;
  constexpr size_t kC = 2;
  constexpr size_t kD = 3;
  for (bool moved_on : {false, true}) {
    SCOPED_TRACE(moved_on ? "C's end moved on to D" : "C's end");
    TestNodeNetwork network(4);
    Node& a = network.node(kA);
    Node& c = network.node(kC);
    auto [p, h] = network.NewRemotePair(kA, kH);
    auto [h_c, c_h] = network.NewRemotePair(kH, kC);
    HandOverWithoutTelling(network, kH, h, h_c, kC, c_h, kA, p);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    PortRef end = ReadCarriedPort(c, c_h);
    ASSERT_TRUE(end.IsValid());
    a.AcceptEvent(TestNodeNetwork::NodeNameAt(kH),
                  std::make_unique<ObserveProxyEvent>(
                      kInvalidPortName, kInvalidPortName, kInvalidSequenceNum,
                      TestNodeNetwork::NodeNameAt(kH), h.name(), kInvalidNodeName,
                      kInvalidPortName));
    int result = kPortsOk;
    EXPECT_EQ(Read(a, p, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    size_t end_node = kC;
    if (moved_on) {
      auto [c_d, d_c] = network.NewRemotePair(kC, kD);
      ASSERT_EQ(Send(c, c_d, "yours", {end.name()}), kPortsOk);
      EXPECT_LT(DeliverBounded(network), kDeliveryBound);
      end = ReadCarriedPort(network.node(kD), d_c);
      ASSERT_TRUE(end.IsValid());
      end_node = kD;
    }
    Node& writer = network.node(end_node);
    EXPECT_FALSE(StatusOf(writer, end).peer_closed);
    ASSERT_EQ(Send(writer, end, "into the void?"), kPortsOk);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    EXPECT_TRUE(StatusOf(writer, end).peer_closed);
    EXPECT_EQ(Read(writer, end, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    EXPECT_EQ(Send(writer, end, "later"), kPeerClosed);
    ExpectOnlyRefusals(network);
  }
}

// Sets the number `port` gives its next message, as a node that spoils a
// hand-over does before the port leaves.
void SetNextSequenceNumber(const PortRef& port, uint64_t next) {
  SinglePortLocker locker(&port);
  locker.port()->next_sequence_num_to_send = next;
}

// Every node's totals of every node are zero.
void ExpectNothingHeld(TestNodeNetwork& network) {
  for (size_t node = 0; node < network.num_nodes(); ++node) {
    for (size_t other = 0; other < network.num_nodes(); ++other) {
      EXPECT_EQ(network.node(node).ParkedTotalsOf(TestNodeNetwork::NodeNameAt(other)).events, 0u)
          << "node " << node << " holds events of node " << other;
    }
  }
}

// H writes three messages on its end h of a pipe with A's port p, then
// hands h to honest C, numbering C's first message below or past the 4th,
// or telling p first that h closed after its 3rd. Nothing C sends can then
// be read in its place, and the pipe ends at both ends: p's reader takes
// H's three messages and then sees its peer closed; C's end reads its peer
// closed and its writes fail, learnt from p directly, whatever H passes
// on. Only C's events are refused, nothing stays held, and once the ends
// are closed no node keeps a port. Numbered right and not closed, the
// hand-over is honest and the pipe goes on.
TEST(PortsRuleTest, AHandOverNumberedWrongEndsThePipeAtBothEnds) {
  constexpr size_t kA = 0;
  constexpr size_t kH = 1;
  constexpr size_t kC = 2;
  const struct Case {
    const char* name;
    // The number of C's first message; 4 is right.
    uint64_t first;
    bool closure_first;
    // How many messages C writes; with none it closes its end at once.
    size_t writes;
    bool ends;
  } kCases[] = {
      {"numbered backwards", 2, false, 4, true},
      {"numbered forwards", 6, false, 4, true},
      {"numbered backwards after a closure", 2, true, 4, true},
      {"numbered forwards after a closure", 6, true, 4, true},
      {"numbered right after a closure", 4, true, 4, true},
      {"numbered backwards, and C closes its end unwritten", 2, false, 0, true},
      {"numbered right", 4, false, 4, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    Node& a = network.node(kA);
    Node& h_node = network.node(kH);
    Node& c_node = network.node(kC);
    auto [p, h] = network.NewRemotePair(kA, kH);
    auto [h_c, c_h] = network.NewRemotePair(kH, kC);
    for (const char* text : {"h1", "h2", "h3"}) ASSERT_EQ(Send(h_node, h, text), kPortsOk);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    if (c.closure_first) {
      ASSERT_EQ(a.AcceptEvent(TestNodeNetwork::NodeNameAt(kH),
                              std::make_unique<ObserveClosureEvent>(p.name(), h.name(),
                                                                    TakeControlNumber(h), 3)),
                kPortsOk);
    }
    SetNextSequenceNumber(h, c.first);
    ASSERT_EQ(Send(h_node, h_c, "p's pipe", {h.name()}), kPortsOk);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    const PortRef c_end = ReadCarriedPort(c_node, c_h);
    ASSERT_TRUE(c_end.IsValid());
    for (size_t i = 1; i <= c.writes; ++i) {
      const int result = Send(c_node, c_end, "c" + std::to_string(i));
      EXPECT_TRUE(result == kPortsOk || (c.ends && result == kPeerClosed)) << result;
      EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    }
    if (c.writes == 0) {
      ASSERT_EQ(c_node.ClosePort(c_end), kPortsOk);
    }
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);

    int result = kPortsOk;
    for (const char* text : {"h1", "h2", "h3"}) EXPECT_EQ(Read(a, p, &result), text);
    for (const TestNodeNetwork::Refusal& refusal : network.TakeRefusals()) {
      EXPECT_EQ(refusal.result, kEventRefused);
      EXPECT_EQ(refusal.from, kC) << "refused an event of node " << refusal.from;
      EXPECT_EQ(refusal.to, kA);
    }
    if (!c.ends) {
      for (size_t i = 1; i <= c.writes; ++i) EXPECT_EQ(Read(a, p), "c" + std::to_string(i));
      EXPECT_FALSE(StatusOf(c_node, c_end).peer_closed);
      ExpectCarried(network, kA, p, kC, c_end, "back");
      continue;
    }
    EXPECT_EQ(Read(a, p, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    if (c.writes != 0) {
      EXPECT_TRUE(StatusOf(c_node, c_end).peer_closed);
      EXPECT_EQ(Send(c_node, c_end, "later"), kPeerClosed);
    }
    ExpectNothingHeld(network);
    EXPECT_EQ(PendingEventCount(p), 0u);

    ASSERT_EQ(a.ClosePort(p), kPortsOk);
    if (c.writes != 0) {
      ASSERT_EQ(c_node.ClosePort(c_end), kPortsOk);
    }
    ASSERT_EQ(h_node.ClosePort(h_c), kPortsOk);
    ASSERT_EQ(c_node.ClosePort(c_h), kPortsOk);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    for (size_t node = 0; node < network.num_nodes(); ++node) {
      EXPECT_TRUE(network.node(node).GetPortNamesForTesting().empty()) << "node " << node;
    }
    ExpectNothingHeld(network);
  }
}

// B hands its end of a pipe with A's port p to honest C, so that p goes on
// from where B's messages ended; then p travels to D, and D is lost: p is
// a dead proxy, which waits for no last message. What C's end sends p
// next announces no last number to p, whatever the hand-over left: the
// closure it sends on learning that p's successor is gone, or, when it
// had already taken that successor as its peer, its acknowledgement of
// p's observation, which reaches p dead. The dead proxy goes at it, as
// any does: A keeps no port of the pipe, nothing is refused, and C's end
// reads its peer closed.
TEST(PortsRuleTest, AnEventThatAnnouncesNoLastNumberEndsNothingAfterAHandOver) {
  constexpr size_t kA = 0;
  constexpr size_t kB = 1;
  constexpr size_t kC = 2;
  constexpr size_t kD = 3;
  // How far p's move to D got before D was lost.
  enum class Move { kSent, kTaken, kObserved };
  const struct Case {
    const char* name;
    Move move;
  } kCases[] = {
      {"D had not taken p: C's end's closure", Move::kSent},
      {"D had taken p: C's end's closure", Move::kTaken},
      {"C's end had taken p's successor: its acknowledgement", Move::kObserved},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(4);
    Node& a = network.node(kA);
    Node& c_node = network.node(kC);
    auto [p, b_end] = network.NewRemotePair(kA, kB);
    const PortRef c_end = test::MoveToNode(network, kB, kC, b_end);
    ASSERT_TRUE(c_end.IsValid());
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    {
      SinglePortLocker locker(&p);
      ASSERT_EQ(locker.port()->prev_node_name, TestNodeNetwork::NodeNameAt(kC));
      ASSERT_NE(locker.port()->handed_over_at, 0u);
    }

    auto [a_d, d_a] = network.NewRemotePair(kA, kD);
    ASSERT_EQ(Send(a, a_d, "p moves", {p.name()}), kPortsOk);
    if (c.move != Move::kSent) {
      // D makes p's successor; p forwards to it and observes itself.
      network.DeliverAllTo(kD);
      network.DeliverAllTo(kA);
      ASSERT_EQ(StateOf(p), Port::State::kProxying);
    }
    if (c.move == Move::kObserved) {
      // The observation passes D's port to C's end, which answers p.
      network.DeliverAllTo(kD);
      network.DeliverAllTo(kC);
      SinglePortLocker locker(&c_end);
      ASSERT_EQ(locker.port()->peer_node_name, TestNodeNetwork::NodeNameAt(kD));
    }
    network.LoseNode(kD);
    ASSERT_EQ(StateOf(p), Port::State::kClosed);
    EXPECT_LT(DeliverBounded(network), kDeliveryBound);

    EXPECT_FALSE(IsInTable(a, p.name()));
    for (const TestNodeNetwork::Refusal& refusal : network.TakeRefusals()) {
      ADD_FAILURE() << "event of type " << static_cast<int>(refusal.type) << " from node "
                    << refusal.from << " to node " << refusal.to << " answered "
                    << refusal.result;
    }
    int result = kPortsOk;
    EXPECT_EQ(Read(c_node, c_end, &result), "");
    EXPECT_EQ(result, kPeerClosed);
  }
}

// H sends A messages, for no port of A or for one that closes unread, each
// carrying ports whose descriptors name A's end a of H's own pipe with A as
// their peer. A makes and closes each, and each closure goes from a port of
// A to a, where it waits for H to name its sender. What waits is H's doing
// and is charged to H, which answers for a, within H's totals, never to A:
// A refuses the rest (only its own events, which it does not hold against
// itself), keeps serving every pipe with room for early events, and holds
// nothing once H's pipe ends, whichever way.
TEST(PortsRuleTest, WhatAThirdNodeMakesANodeSendItselfIsChargedToIt) {
  constexpr size_t kA = 0;
  constexpr size_t kH = 1;
  constexpr size_t kC = 2;
  constexpr size_t kPortsPerMessage = 64;
  constexpr size_t kMessages = 32;
  // H's account at A has room for this many closures once a filler of H's
  // waits at a: fewer than the closures sent.
  constexpr size_t kRoom = 1000;
  const uint64_t kClosure = ParkedTotals::BytesOf(ObserveClosureEvent(PortName(), PortName(), 1, 0));
  enum class Carrier { kNoPort, kPortClosedUnread };
  const struct Case {
    const char* name;
    Carrier carrier;
    // The descriptors name a's previous peer h as the port they came from.
    bool from_h;
    bool h_lost;
  } kCases[] = {
      {"for no port, from made-up ports; H closes its end", Carrier::kNoPort, false, false},
      {"for no port, from a's previous peer; H is lost", Carrier::kNoPort, true, true},
      {"to a port of A closed unread; H is lost", Carrier::kPortClosedUnread, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    Node& a_node = network.node(kA);
    const NodeName a_name = TestNodeNetwork::NodeNameAt(kA);
    const NodeName h_name = TestNodeNetwork::NodeNameAt(kH);
    auto [a, h] = network.NewRemotePair(kA, kH);
    auto [x, h_x] = network.NewRemotePair(kA, kH);
    const PortName to = c.carrier == Carrier::kNoPort ? PortName(0xDEAD, 1) : x.name();
    ASSERT_EQ(a_node.AcceptEvent(h_name, test::MakeChargedMessageFrom(
                                             PortName(0xF111, 1), a.name(), 1,
                                             ParkedTotals::kMaxBytesPerNode - kRoom * kClosure)),
              kPortsOk);
    for (size_t i = 0; i < kMessages; ++i) {
      auto message = CarryingPortsNaming(kH, h_x, to, kPortsPerMessage, 1 + i * kPortsPerMessage,
                                         kA, a.name());
      if (c.from_h) {
        for (size_t j = 0; j < kPortsPerMessage; ++j) {
          message->port_descriptors()[j].referring_port_name = h.name();
        }
      }
      a_node.AcceptEvent(h_name, std::move(message));
    }
    if (c.carrier == Carrier::kPortClosedUnread) {
      ASSERT_EQ(a_node.ClosePort(x), kPortsOk);
    }
    network.DeliverAll();

    for (const TestNodeNetwork::Refusal& refusal : network.TakeRefusals()) {
      EXPECT_EQ(refusal.result, kEventRefused);
      EXPECT_EQ(refusal.from, kA) << "refused an event of node " << refusal.from;
      EXPECT_EQ(refusal.to, kA);
    }
    EXPECT_EQ(a_node.ParkedTotalsOf(a_name).events, 0u);
    const ParkedTotals::Totals held = a_node.ParkedTotalsOf(h_name, ParkedTotals::Account::kAnswered);
    // The filler and the closures that found room; the rest were refused.
    EXPECT_EQ(held.events, 1 + kRoom);
    EXPECT_LE(held.bytes, ParkedTotals::kMaxBytesPerNode);
    EXPECT_EQ(PendingEventCount(a), held.events);
    EXPECT_LE(a_node.GetPortNamesForTesting().size(), 2u);
    // Every pipe of A's still works, H's own too.
    ExpectCarried(network, kH, h, kA, a, "h to a");
    ExpectCarried(network, kA, a, kH, h, "a to h");
    auto [on_a, on_c] = network.NewRemotePair(kA, kC);
    ExpectCarried(network, kA, on_a, kC, on_c, "A to C");
    ExpectCarried(network, kC, on_c, kA, on_a, "C to A");
    ExpectEarlyEventsStillWait(network, kC, kA);
    ExpectNoneRefusedFrom(network, {kC, kH});

    if (c.h_lost) {
      network.LoseNode(kH);
      EXPECT_EQ(PendingEventCount(a), 0u);
    } else {
      ASSERT_EQ(network.node(kH).ClosePort(h), kPortsOk);
      EXPECT_LT(DeliverBounded(network), kDeliveryBound);
      int result = kPortsOk;
      EXPECT_EQ(Read(a_node, a, &result), "");
      EXPECT_EQ(result, kPeerClosed);
      ASSERT_EQ(a_node.ClosePort(a), kPortsOk);
      network.DeliverAll();
    }
    EXPECT_EQ(a_node.ParkedTotalsOf(h_name).events, 0u);
    EXPECT_EQ(a_node.ParkedTotalsOf(a_name).events, 0u);
  }
}

// Honest H hands its end of a pipe with A's port a to A itself, and A's
// new port writes to a, or closes, before H's update names it. That waits
// at a, charged to H, which answers for a, not to A, also while a third
// node X has early events wait at a from many ports; once the update
// comes, a reads it in its place and nothing stays held.
TEST(PortsRuleTest, APortMovedHereThatWritesBeforeItIsNamedWaitsChargedToItsNamer) {
  constexpr size_t kA = 0;
  constexpr size_t kH = 1;
  constexpr size_t kX = 2;
  const struct Case {
    const char* name;
    bool closes;
    bool sources_full;
  } kCases[] = {
      {"it writes", false, false},
      {"it closes", true, false},
      {"it writes while X has early events wait at a from many ports", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool closes = c.closes;
    TestNodeNetwork network(3);
    Node& a_node = network.node(kA);
    auto [a, h] = network.NewRemotePair(kA, kH);
    auto [h_a, a_h] = network.NewRemotePair(kH, kA);
    const uint64_t x_sources = c.sources_full ? 64 : 0;
    for (uint64_t source = 0; source < x_sources; ++source) {
      ASSERT_EQ(a_node.AcceptEvent(TestNodeNetwork::NodeNameAt(kX),
                                   test::MakeMessageFrom(PortName(0xBAD, source), a.name(), 1)),
                kPortsOk);
    }
    ASSERT_EQ(Send(network.node(kH), h, "from H"), kPortsOk);
    const PortName carrier = h_a.name();
    ASSERT_EQ(Send(network.node(kH), h_a, "your own end", {h.name()}), kPortsOk);
    ASSERT_TRUE(network.DeliverMatching(kA, [&](const Event& event) {
      return event.type() == EventType::kUserMessage && event.from_port() == carrier;
    }));
    const PortRef end = ReadCarriedPort(a_node, a_h);
    ASSERT_TRUE(end.IsValid());
    if (closes) {
      ASSERT_EQ(a_node.ClosePort(end), kPortsOk);
    } else {
      ASSERT_EQ(Send(a_node, end, "from A"), kPortsOk);
    }
    while (network.DeliverMatching(kA, [](const Event& event) {
      return event.type() != EventType::kUpdatePreviousPeer;
    })) {
    }
    EXPECT_EQ(PendingEventCount(a), 1u + x_sources);
    EXPECT_EQ(a_node.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kA)).events, 0u);
    EXPECT_EQ(a_node.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kH), ParkedTotals::Account::kAnswered)
                  .events,
              1u + x_sources);

    EXPECT_LT(DeliverBounded(network), kDeliveryBound);
    int result = kPortsOk;
    EXPECT_EQ(Read(a_node, a, &result), "from H");
    if (closes) {
      EXPECT_EQ(Read(a_node, a, &result), "");
      EXPECT_EQ(result, kPeerClosed);
    } else {
      EXPECT_EQ(Read(a_node, a, &result), "from A");
      EXPECT_FALSE(StatusOf(a_node, a).peer_closed);
    }
    EXPECT_EQ(PendingEventCount(a), x_sources);
    EXPECT_TRUE(network.TakeRefusals().empty());
    ASSERT_EQ(a_node.ClosePort(a), kPortsOk);
    network.DeliverAll();
    ExpectNothingHeld(network);
  }
}

// H hands its end of a pipe with A's port a to A itself, and A's new port
// writes a message carrying a port z of A to a before H's update names the
// new port. The message cannot wait: H is lost while it waits (nothing can
// name its writer any more), or a's pipe has ended before it comes. It is
// dropped, and z, a port of A, is closed with it, so that z's peer sees
// its pipe end; the writer learns that its pipe ended, and nothing is left
// in A's table or held.
TEST(PortsRuleTest, AMessageOfThisNodeThatCannotWaitHasItsPortsClosed) {
  constexpr size_t kA = 0;
  constexpr size_t kH = 1;
  for (bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "H is lost while it waits" : "a's pipe ended before it comes");
    TestNodeNetwork network(2);
    Node& a_node = network.node(kA);
    auto [a, h] = network.NewRemotePair(kA, kH);
    auto [h_a, a_h] = network.NewRemotePair(kH, kA);
    const PortName carrier = h_a.name();
    ASSERT_EQ(Send(network.node(kH), h_a, "your own end", {h.name()}), kPortsOk);
    ASSERT_TRUE(network.DeliverMatching(kA, [&](const Event& event) {
      return event.type() == EventType::kUserMessage && event.from_port() == carrier;
    }));
    const PortRef end = ReadCarriedPort(a_node, a_h);
    ASSERT_TRUE(end.IsValid());
    auto [z, z_peer] = test::NewPair(a_node);
    if (!lost) {
      // H's end refused what a wrote: a's pipe ends.
      ASSERT_EQ(a_node.AcceptEvent(TestNodeNetwork::NodeNameAt(kH),
                                   std::make_unique<ObserveClosureEvent>(
                                       a.name(), h.name(), kInvalidSequenceNum, 0)),
                kPortsOk);
      ASSERT_TRUE(StatusOf(a_node, a).peer_closed);
    }
    ASSERT_EQ(Send(a_node, end, "with z", {z.name()}), kPortsOk);
    if (lost) {
      EXPECT_EQ(PendingEventCount(a), 1u);
      EXPECT_EQ(a_node.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(kA)).events, 0u);
      network.LoseNode(kH);
    }
    network.DeliverAll();
    EXPECT_FALSE(IsInTable(a_node, z.name()));
    EXPECT_TRUE(StatusOf(a_node, z_peer).peer_closed);
    EXPECT_TRUE(StatusOf(a_node, end).peer_closed);
    EXPECT_EQ(Send(a_node, end, "later"), kPeerClosed);
    for (const PortRef& port : {a, a_h, end, z_peer}) EXPECT_EQ(a_node.ClosePort(port), kPortsOk);
    network.DeliverAll();
    EXPECT_TRUE(a_node.GetPortNamesForTesting().empty());
    ExpectNothingHeld(network);
  }
}

// A merge into a port that awaits none builds no successor: nothing is
// made, nothing is sent, and the port named as the successor's peer hears
// nothing of it.
TEST(PortsRuleTest, AMergeIntoAPortThatAwaitsNoneBuildsNothing) {
  constexpr size_t kHostile = 0;
  constexpr size_t kVictim = 1;
  constexpr size_t kThird = 2;
  TestNodeNetwork network(3);
  Node& victim = network.node(kVictim);
  auto [h, x] = network.NewRemotePair(kHostile, kThird);
  auto [target, target_peer] = test::NewPair(victim);
  PortDescriptor descriptor;
  descriptor.peer_node_name = TestNodeNetwork::NodeNameAt(kThird);
  descriptor.peer_port_name = x.name();
  descriptor.referring_node_name = TestNodeNetwork::NodeNameAt(kHostile);
  descriptor.referring_port_name = h.name();
  descriptor.next_sequence_num_to_send = 1;
  descriptor.next_sequence_num_to_receive = 1;
  network.set_record_sent_events(true);
  EXPECT_EQ(victim.AcceptEvent(TestNodeNetwork::NodeNameAt(kHostile),
                               std::make_unique<MergePortEvent>(target.name(), kInvalidPortName,
                                                                kInvalidSequenceNum,
                                                                PortName(0x5C, 1), descriptor)),
            kPortStateUnexpected);
  EXPECT_FALSE(IsInTable(victim, PortName(0x5C, 1)));
  for (const TestNodeNetwork::SentEvent& sent : network.TakeSentEvents()) {
    EXPECT_NE(sent.from, kVictim) << "the victim sent an event of type "
                                  << static_cast<int>(sent.Parse()->type());
  }
  EXPECT_LT(DeliverBounded(network), kDeliveryBound);
  EXPECT_FALSE(StatusOf(network.node(kThird), x).peer_closed);
  ExpectCarried(network, kVictim, target, kVictim, target_peer, "still a pipe");
}

// A move that would make a port its own peer is ignored: its peer stays.
TEST(PortsRuleTest, AMoveThatPointsAPortAtItselfIsIgnored) {
  constexpr size_t kHostile = 0;
  constexpr size_t kVictim = 1;
  TestNodeNetwork network(2);
  Node& victim = network.node(kVictim);
  auto [h, x] = network.NewRemotePair(kHostile, kVictim);
  victim.AcceptEvent(
      TestNodeNetwork::NodeNameAt(kHostile),
      std::make_unique<ObserveProxyEvent>(x.name(), h.name(), TakeControlNumber(h),
                                          TestNodeNetwork::NodeNameAt(kHostile), h.name(),
                                          TestNodeNetwork::NodeNameAt(kVictim), x.name()));
  SinglePortLocker locker(&x);
  EXPECT_EQ(locker.port()->peer_node_name, TestNodeNetwork::NodeNameAt(kHostile));
  EXPECT_EQ(locker.port()->peer_port_name, h.name());
}

// Holds back every event from node `from` to node `to` while on, as a slow
// link would, and delivers what it held, in order, once let go.
class SlowLink {
 public:
  SlowLink(TestNodeNetwork& network, size_t from, size_t to)
      : network_(network), from_(from), to_(to) {
    network_.set_send_filter([this](size_t from, size_t to, const Event& event) {
      if (!slow_ || from != from_ || to != to_) return true;
      held_.push_back(test::SerializeEventForTesting(event));
      return false;
    });
  }
  ~SlowLink() { network_.set_send_filter(nullptr); }

  void Hold() { slow_ = true; }
  size_t held() const { return held_.size(); }
  void LetGo() {
    slow_ = false;
    for (const std::vector<uint8_t>& bytes : held_) {
      network_.Accept(from_, to_, test::ParseEventForTesting(bytes));
    }
    held_.clear();
  }

 private:
  TestNodeNetwork& network_;
  const size_t from_;
  const size_t to_;
  // Only the test thread delivers here.
  bool slow_ = false;
  std::vector<std::vector<uint8_t>> held_;
};

// The texts of the messages `port` reads, in order, until none is there;
// `*result` gets the last answer.
std::vector<std::string> ReadAll(Node& node, const PortRef& port, int* result) {
  std::vector<std::string> read;
  for (;;) {
    std::unique_ptr<UserMessageEvent> message;
    *result = node.GetMessage(port, &message);
    if (message == nullptr) return read;
    read.push_back(test::PayloadOf(*message));
  }
}

// A burst of messages that waits at the reader behind something late: the
// writer's first message (which took a slower route, as a relayed one
// does), or the update that names the writer, which has just been handed
// the end (over a slow link). Far more small messages than a count of
// 50,000 would hold all wait and are read in order. A burst past the byte
// bound ends the pipe visibly: the reader reads what came in order and
// then its peer closed, and the writer's writes fail. Nothing is left held.
TEST(PortsRuleTest, WhatWaitsIsBoundedByItsBytesAlone) {
  enum class Late { kFirstMessage, kUpdate };
  constexpr uint64_t kQuarterAndMore = ParkedTotals::kMaxBytesPerNode / 4 + 1;
  const struct Case {
    const char* name;
    Late late;
    uint64_t burst;
    // What each message of the burst is charged; 0 for a small one.
    uint64_t charge;
    bool ends;
  } kCases[] = {
      {"behind a late first message, small", Late::kFirstMessage, 50'002, 0, false},
      {"behind a late first message, past the bound", Late::kFirstMessage, 4, kQuarterAndMore,
       true},
      {"behind a late update, small", Late::kUpdate, 50'001, 0, false},
      {"behind a late update, past the bound", Late::kUpdate, 4, kQuarterAndMore, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    Node& reader_node = network.node(0);
    SlowLink slow(network, 1, 0);
    auto [p, x] = network.NewRemotePair(0, 1);
    // What the reader takes before the burst.
    ASSERT_EQ(Send(network.node(1), x, "before"), kPortsOk);
    network.DeliverAll();
    size_t writer_node = 1;
    PortRef writer = x;
    if (c.late == Late::kUpdate) {
      auto [c1, c2] = network.NewRemotePair(1, 2);
      slow.Hold();
      ASSERT_EQ(Send(network.node(1), c1, "carrier", {x.name()}), kPortsOk);
      network.DeliverAll();
      ASSERT_GT(slow.held(), 0u);
      writer_node = 2;
      writer = ReadCarriedPort(network.node(2), c2);
      ASSERT_TRUE(writer.IsValid());
    }
    // The writer's messages, numbered as it numbers them, arrive straight.
    // A small one says its own number.
    auto next_message = [&] {
      const uint64_t control = TakeControlNumber(writer);
      const uint64_t sequence_num = TakeSequenceNumber(writer);
      auto message =
          c.charge == 0
              ? MakeTestMessage(std::to_string(sequence_num))
              : test::MakeChargedMessageFrom(writer.name(), p.name(), control, c.charge);
      message->set_port_name(p.name());
      message->set_from_port(writer.name());
      message->set_control_sequence_num(control);
      message->set_sequence_num(sequence_num);
      return message;
    };
    std::unique_ptr<UserMessageEvent> first;
    if (c.late == Late::kFirstMessage) first = next_message();
    for (uint64_t i = 0; i < c.burst; ++i) network.Accept(writer_node, 0, next_message());
    network.DeliverAll();
    if (first != nullptr) network.Accept(writer_node, 0, std::move(first));
    slow.LetGo();
    network.DeliverAll();

    int result = kPortsOk;
    EXPECT_EQ(Read(reader_node, p, &result), "before");
    const std::vector<std::string> read = ReadAll(reader_node, p, &result);
    if (!c.ends) {
      ASSERT_EQ(read.size(), c.burst + (c.late == Late::kFirstMessage ? 1 : 0));
      for (size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], std::to_string(i + 2));
      EXPECT_EQ(result, kPortsOk);
      for (const TestNodeNetwork::Refusal& refusal : network.TakeRefusals()) {
        ADD_FAILURE() << "refused from node " << refusal.from;
      }
      ExpectCarried(network, writer_node, writer, 0, p, "after");
    } else {
      // At most the late first message, which is next in order.
      EXPECT_LE(read.size(), 1u);
      EXPECT_EQ(result, kPeerClosed);
      EXPECT_TRUE(StatusOf(network.node(writer_node), writer).peer_closed);
      EXPECT_EQ(Send(network.node(writer_node), writer, "after"), kPeerClosed);
      ExpectOnlyRefusals(network);
    }
    for (size_t node = 0; node < 3; ++node) {
      const ParkedTotals::Totals held =
          reader_node.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(node));
      EXPECT_EQ(held.events, 0u) << node;
      EXPECT_EQ(held.bytes, 0u) << node;
    }
  }
}

// An end handed on round three nodes many times while the update from its
// first holder's node is slow, its holder writing after each hop: every
// holder is another source at the reader, and each is what it holds, not
// one source more. No pipe ends, nothing is refused, and the reader reads
// every message in order once the update comes.
TEST(PortsRuleTest, AnEndHandedOnManyTimesBehindASlowUpdateEndsNothing) {
  constexpr size_t kHops = 40;
  TestNodeNetwork network(5);
  Node& reader_node = network.node(0);
  SlowLink slow(network, 1, 0);
  auto [p, x] = network.NewRemotePair(0, 1);
  ExpectCarried(network, 1, x, 0, p, "0");
  // Carriers from each holder's node to the next: 1 to 2, then round 2,
  // 3 and 4.
  std::map<std::pair<size_t, size_t>, std::pair<PortRef, PortRef>> carriers;
  auto next_node = [](size_t node) { return node == 1 || node == 4 ? size_t{2} : node + 1; };
  for (size_t node : {1, 2, 3, 4}) {
    carriers[{node, next_node(node)}] = network.NewRemotePair(node, next_node(node));
  }
  slow.Hold();
  size_t holder_node = 1;
  PortRef holder = x;
  for (size_t hop = 1; hop <= kHops; ++hop) {
    const size_t to = next_node(holder_node);
    const auto& [from_end, to_end] = carriers[{holder_node, to}];
    ASSERT_EQ(Send(network.node(holder_node), from_end, "carrier", {holder.name()}), kPortsOk);
    network.DeliverAll();
    holder = ReadCarriedPort(network.node(to), to_end);
    ASSERT_TRUE(holder.IsValid()) << hop;
    holder_node = to;
    ASSERT_EQ(Send(network.node(holder_node), holder, std::to_string(hop)), kPortsOk) << hop;
    network.DeliverAll();
  }
  slow.LetGo();
  network.DeliverAll();

  for (size_t hop = 1; hop <= kHops; ++hop) {
    int result = kPortsOk;
    ASSERT_EQ(Read(reader_node, p, &result), std::to_string(hop)) << "result " << result;
  }
  EXPECT_FALSE(StatusOf(reader_node, p).peer_closed);
  EXPECT_FALSE(StatusOf(network.node(holder_node), holder).peer_closed);
  for (const TestNodeNetwork::Refusal& refusal : network.TakeRefusals()) {
    ADD_FAILURE() << "refused from node " << refusal.from;
  }
  ExpectCarried(network, 0, p, holder_node, holder, "there");
  ExpectCarried(network, holder_node, holder, 0, p, "back");
  for (size_t node = 0; node < 5; ++node) {
    EXPECT_EQ(reader_node.ParkedTotalsOf(TestNodeNetwork::NodeNameAt(node)).events, 0u) << node;
  }
}

// A port's name with the index of its node.
struct Known {
  size_t node;
  PortName port;
};

// A hostile node (0) that knows only what it could know: its own ports,
// their peers, and the ports it received. It sends honest nodes (1 to 3)
// events of every kind from its ports, numbered as its ports would number
// them next or as they did before, while the honest nodes write, read, send
// ports to each other and to it, and close them. No event of an honest node
// is ever refused, no honest node is ever dropped, and every run of
// deliveries goes quiet.
TEST(PortsRuleMutationTest, AHostileNodeCannotTurnHonestNodesAgainstEachOther) {
  constexpr size_t kHostile = 0;
  constexpr size_t kNodes = 4;
  constexpr size_t kRounds = 5000;
  constexpr size_t kQuietBound = 100000;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    TestNodeNetwork network(kNodes, seed);
    // The ports each node holds (some may close or move away).
    std::vector<std::vector<PortRef>> held(kNodes);
    for (size_t a = 0; a < kNodes; ++a) {
      for (size_t b = a + 1; b < kNodes; ++b) {
        for (int i = 0; i < (a == kHostile ? 3 : 1); ++i) {
          auto [on_a, on_b] = network.NewRemotePair(a, b);
          held[a].push_back(on_a);
          held[b].push_back(on_b);
        }
      }
    }
    auto node_index = [](const NodeName& name) { return static_cast<size_t>(name.v1 - 1); };
    auto in_network = [&](const NodeName& name) {
      return name.v2 == 0x5EED && name.v1 >= 1 && name.v1 <= kNodes;
    };
    // Every name the hostile node can know now.
    auto known_names = [&] {
      std::vector<Known> known;
      for (const PortRef& port : held[kHostile]) {
        known.push_back({kHostile, port.name()});
        SinglePortLocker locker(&port);
        if (in_network(locker.port()->peer_node_name)) {
          known.push_back(
              {node_index(locker.port()->peer_node_name), locker.port()->peer_port_name});
        }
      }
      return known;
    };
    // Reads one message at `port` of `node`; the ports it carries are held
    // there from now on.
    auto read_one = [&](size_t node, const PortRef& port) {
      std::unique_ptr<UserMessageEvent> message;
      if (network.node(node).GetMessage(port, &message) != kPortsOk || message == nullptr) return;
      for (size_t i = 0; i < message->num_ports(); ++i) {
        PortRef carried;
        if (network.node(node).GetPort(message->ports()[i], &carried) == kPortsOk) {
          held[node].push_back(carried);
        }
      }
    };
    // A forged event from the hostile port `from` (receiving), which sends
    // to `peer`.
    auto forge = [&](const PortRef& from, const Known& peer, const std::vector<Known>& known,
                     size_t* to) -> ScopedEvent {
      const Known& any = known[pick(known.size())];
      const Known& other = known[pick(known.size())];
      const NodeName hostile = TestNodeNetwork::NodeNameAt(kHostile);
      uint64_t control = TakeControlNumber(from);
      if (pick(4) == 0) control = control > 1 ? control - 1 - pick(2) : control + 1;
      PortDescriptor descriptor;
      descriptor.peer_node_name = TestNodeNetwork::NodeNameAt(any.node);
      descriptor.peer_port_name = any.port;
      descriptor.referring_node_name = hostile;
      descriptor.referring_port_name = from.name();
      descriptor.next_sequence_num_to_send = 1;
      descriptor.next_sequence_num_to_receive = 1;
      // The name of a port it sends: new, or one it used before.
      const PortName carried(0xCA, 1 + pick(8));
      *to = peer.node;
      ScopedEvent event;
      switch (pick(9)) {
        case 0:
          event = std::make_unique<ObserveProxyEvent>(
              peer.port, from.name(), control, TestNodeNetwork::NodeNameAt(any.node), any.port,
              TestNodeNetwork::NodeNameAt(other.node), other.port);
          break;
        case 1:
          event = std::make_unique<ObserveProxyEvent>(
              peer.port, from.name(), control, TestNodeNetwork::NodeNameAt(peer.node), peer.port,
              TestNodeNetwork::NodeNameAt(any.node), any.port);
          break;
        case 2:
          event = std::make_unique<UpdatePreviousPeerEvent>(
              peer.port, from.name(), control, TestNodeNetwork::NodeNameAt(any.node), any.port);
          break;
        case 3:
          event = std::make_unique<ObserveClosureEvent>(peer.port, from.name(), control, pick(3));
          break;
        case 4:
          event = std::make_unique<ObserveProxyAckEvent>(peer.port, from.name(), control, pick(3));
          break;
        case 5: {
          auto message = MakeTestMessage("forged", 1);
          // To its peer, or to a port it knows elsewhere.
          const Known& target = pick(2) == 0 ? peer : other;
          *to = target.node;
          message->set_port_name(pick(4) == 0 ? PortName(0xDEAD, 1) : target.port);
          message->set_from_port(from.name());
          message->set_control_sequence_num(control);
          message->set_sequence_num(1 + pick(3));
          message->ports()[0] = carried;
          message->port_descriptors()[0] = descriptor;
          event = std::move(message);
          break;
        }
        case 6:
          *to = other.node;
          event = std::make_unique<MergePortEvent>(pick(4) == 0 ? PortName(0xDEAD, 2) : other.port,
                                                   kInvalidPortName, kInvalidSequenceNum, carried,
                                                   descriptor);
          break;
        case 7:
          *to = other.node;
          event = std::make_unique<PortAcceptedEvent>(other.port, kInvalidPortName,
                                                      kInvalidSequenceNum);
          break;
        default:
          event = std::make_unique<UserMessageReadAckRequestEvent>(peer.port, from.name(), control,
                                                                   1 + pick(3));
          break;
      }
      return event;
    };

    size_t text = 0;
    size_t forged = 0;
    size_t delivered = 0;
    for (size_t round = 0; round < kRounds; ++round) {
      // New pipes keep coming, as closures and moves take old ones away.
      if (pick(10) == 0) {
        const size_t a = pick(kNodes);
        const size_t b = (a + 1 + pick(kNodes - 1)) % kNodes;
        auto [on_a, on_b] = network.NewRemotePair(a, b);
        held[a].push_back(on_a);
        held[b].push_back(on_b);
      }
      const size_t node = pick(kNodes);
      std::vector<PortRef>& ports = held[node];
      if (ports.empty()) continue;
      const PortRef port = ports[pick(ports.size())];
      if (StateOf(port) != Port::State::kReceiving) continue;
      switch (pick(node == kHostile ? 14 : 6)) {
        case 0:
        case 1: {
          // A message, now and then carrying one end of a new pair.
          std::vector<PortName> carried;
          if (pick(3) == 0) {
            auto [stay, go] = test::NewPair(network.node(node));
            held[node].push_back(stay);
            carried.push_back(go.name());
          }
          Send(network.node(node), port, std::to_string(text++), carried);
          break;
        }
        case 2:
        case 3:
          read_one(node, port);
          break;
        case 4:
          if (pick(8) == 0) network.node(node).ClosePort(port);
          break;
        case 5:
          for (int i = 0; i < 20 && network.DeliverOne(/*shuffled=*/true); ++i) ++delivered;
          break;
        default: {
          const std::vector<Known> known = known_names();
          Known peer;
          {
            SinglePortLocker locker(&port);
            if (!in_network(locker.port()->peer_node_name)) break;
            peer = {node_index(locker.port()->peer_node_name), locker.port()->peer_port_name};
          }
          if (peer.node == kHostile) break;
          size_t to = 0;
          ScopedEvent event = forge(port, peer, known, &to);
          network.node(to).AcceptEvent(TestNodeNetwork::NodeNameAt(kHostile), std::move(event));
          ++forged;
          break;
        }
      }
      if (round % 100 == 99) {
        const size_t run = DeliverBounded(network, kQuietBound);
        ASSERT_LT(run, kQuietBound) << "round " << round;
        delivered += run;
        std::vector<size_t> honest = {1, 2, 3};
        ExpectNoneRefusedFrom(network, honest);
        if (testing::Test::HasFailure()) return;
      }
    }
    ASSERT_LT(DeliverBounded(network, kQuietBound), kQuietBound);
    ExpectNoneRefusedFrom(network, {1, 2, 3});
    // The loop did what it is for.
    EXPECT_GT(forged, kRounds / 20);
    EXPECT_GT(delivered, kRounds / 2);
  }
}

}  // namespace
}  // namespace quib::ports
