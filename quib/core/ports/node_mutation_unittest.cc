// A hostile node feeds a node events of every kind with forged sources,
// broadcasts, names and numbers, built at random and also mutated from its
// own real traffic. Whatever it sends, no delivery run grows beyond a small
// bound, no port outside the hostile node's own pipes changes, and the node
// still serves its other peers afterwards.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::NewPair;
using test::Read;
using test::Send;
using test::TestMessage;
using test::TestNodeNetwork;

constexpr size_t kVictim = 0;
constexpr size_t kHostile = 1;
constexpr size_t kHonest = 2;
// Deliveries that one hostile event may cause at most.
constexpr size_t kDeliveryBound = 500;

// What an honest port looks like from outside; none of it may change.
struct Snapshot {
  Port::State state;
  NodeName peer_node;
  PortName peer_port;
  NodeName prev_node;
  PortName prev_port;
  bool peer_closed;
  uint64_t next_to_send;
  uint64_t next_to_receive;
  uint64_t last_acknowledged;
  size_t queued;

  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const PortRef& port_ref) {
  SinglePortLocker locker(&port_ref);
  const Port* const port = locker.port();
  return {port->state,
          port->peer_node_name,
          port->peer_port_name,
          port->prev_node_name,
          port->prev_port_name,
          port->peer_closed,
          port->next_sequence_num_to_send,
          port->message_queue.next_sequence_num(),
          port->last_sequence_num_acknowledged,
          port->message_queue.queued_message_count()};
}

class Hostility {
 public:
  explicit Hostility(uint32_t seed) : network_(3, seed), random_(seed) {}

  void SetUp() {
    Node& victim = network_.node(kVictim);
    // Honest pipes: on the victim alone, and to the honest node, with
    // unread messages, a read-report interval and a port half way to the
    // honest node.
    for (int i = 0; i < 2; ++i) {
      auto [a, b] = NewPair(victim);
      AddHonest(kVictim, a);
      AddHonest(kVictim, b);
      ASSERT_EQ(Send(victim, a, "local"), kPortsOk);
      auto [c, d] = network_.NewRemotePair(kVictim, kHonest);
      AddHonest(kVictim, c);
      AddHonest(kHonest, d);
      ASSERT_EQ(Send(network_.node(kHonest), d, "remote"), kPortsOk);
      ASSERT_EQ(victim.SetAcknowledgeRequestInterval(c, 2), kPortsOk);
    }
    // The hostile node's own pipes with the victim, one of whose victim
    // ends came from the hostile node.
    for (int i = 0; i < 2; ++i) {
      auto [v, h] = network_.NewRemotePair(kVictim, kHostile);
      Remember(v.name());
      Remember(h.name());
      hostile_ports_.push_back(h);
      ASSERT_EQ(Send(network_.node(kHostile), h, "hostile"), kPortsOk);
    }
    network_.set_record_sent_events(true);
    auto [x, y] = NewPair(network_.node(kHostile));
    Remember(x.name());
    ASSERT_EQ(Send(network_.node(kHostile), hostile_ports_[0], "carrier", {x.name()}), kPortsOk);
    ASSERT_EQ(network_.node(kHostile).SetAcknowledgeRequestInterval(hostile_ports_[1], 1),
              kPortsOk);
    auto [closing, closing_peer] = network_.NewRemotePair(kHostile, kVictim);
    Remember(closing.name());
    Remember(closing_peer.name());
    ASSERT_EQ(network_.node(kHostile).ClosePort(closing), kPortsOk);
    network_.DeliverAll();
    for (const auto& sent : network_.TakeSentEvents()) {
      if (sent.from == kHostile) hostile_traffic_.push_back(sent.bytes);
    }
    network_.set_record_sent_events(false);
    // A port on its way from the victim to the honest node, stopped
    // before the honest node accepts it.
    auto [carrier, carrier_end] = network_.NewRemotePair(kVictim, kHonest);
    auto [traveller, stay] = NewPair(victim);
    ASSERT_EQ(Send(victim, carrier, "traveller", {traveller.name()}), kPortsOk);
    AddHonest(kVictim, traveller);
    AddHonest(kVictim, stay);
    AddHonest(kVictim, carrier);
    // The port left behind learns where its peer's successor will be.
    network_.DeliverAllTo(kVictim);
    for (const auto& [node, port] : honest_) snapshots_.push_back(Take(port));
  }

  // Feeds `rounds` hostile events, checking after each.
  void Run(size_t rounds) {
    for (size_t round = 0; round < rounds; ++round) {
      ScopedEvent event = Pick(3) == 0 ? MutatedTraffic() : RandomEvent();
      if (event == nullptr) continue;
      const EventType type = event->type();
      network_.node(kVictim).AcceptEvent(TestNodeNetwork::NodeNameAt(kHostile), std::move(event));
      // Only what the hostile node and the victim send each other moves;
      // the honest node's queue is left for the end.
      size_t delivered = 0;
      while (delivered < kDeliveryBound && DeliverBetweenVictimAndHostile()) ++delivered;
      ASSERT_LT(delivered, kDeliveryBound)
          << "round " << round << ": an event of kind " << int(type) << " keeps events coming";
      for (size_t i = 0; i < honest_.size(); ++i) {
        ASSERT_TRUE(Take(honest_[i].second) == snapshots_[i])
            << "round " << round << ": an event of kind " << int(type) << " changed honest port "
            << i << " on node " << honest_[i].first;
      }
    }
  }

  // The victim still serves its honest peers: every honest pipe carries
  // messages both ways and the travelling port arrives.
  void CheckStillServes() {
    network_.DeliverAll();
    Node& victim = network_.node(kVictim);
    Node& honest = network_.node(kHonest);
    // honest_: [a0, b0, c0, d0, a1, b1, c1, d1, traveller, stay, carrier].
    for (int i = 0; i < 2; ++i) {
      const PortRef& a = honest_[4 * i].second;
      const PortRef& b = honest_[4 * i + 1].second;
      const PortRef& c = honest_[4 * i + 2].second;
      const PortRef& d = honest_[4 * i + 3].second;
      EXPECT_EQ(Read(victim, b), "local");
      EXPECT_EQ(Read(victim, c), "remote");
      ASSERT_EQ(Send(victim, b, "back"), kPortsOk);
      ASSERT_EQ(Send(victim, c, "to honest"), kPortsOk);
      ASSERT_EQ(Send(honest, d, "to victim"), kPortsOk);
      network_.DeliverAll();
      EXPECT_EQ(Read(victim, a), "back");
      EXPECT_EQ(Read(honest, d), "to honest");
      EXPECT_EQ(Read(victim, c), "to victim");
    }
    const PortRef& stay = honest_[9].second;
    ASSERT_EQ(Send(victim, stay, "to the traveller"), kPortsOk);
    network_.DeliverAll();
    EXPECT_FALSE(test::IsInTable(victim, honest_[8].second.name()))
        << "the traveller's proxy never went";
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  void AddHonest(size_t node, const PortRef& port) {
    honest_.emplace_back(node, port);
    Remember(port.name());
  }
  void Remember(const PortName& name) { names_.push_back(name); }

  PortName AnyPortName() {
    switch (Pick(6)) {
      case 0:
        return kInvalidPortName;
      case 1:
        return PortName(random_(), random_());
      default:
        return names_[Pick(names_.size())];
    }
  }
  NodeName AnyNodeName() {
    switch (Pick(5)) {
      case 0:
        return kInvalidNodeName;
      case 1:
        return NodeName(random_(), random_());
      default:
        return TestNodeNetwork::NodeNameAt(Pick(3));
    }
  }
  uint64_t AnyNumber() {
    switch (Pick(6)) {
      case 0:
        return 0;
      case 1:
        return kInvalidSequenceNum;
      case 2:
        return kInvalidSequenceNum - 1;
      case 3:
        return (uint64_t(random_()) << 32) | random_();
      default:
        return 1 + Pick(5);
    }
  }
  PortDescriptor AnyDescriptor() {
    PortDescriptor descriptor;
    descriptor.peer_node_name = AnyNodeName();
    descriptor.peer_port_name = AnyPortName();
    descriptor.referring_node_name =
        Pick(2) == 0 ? TestNodeNetwork::NodeNameAt(kHostile) : AnyNodeName();
    descriptor.referring_port_name = AnyPortName();
    descriptor.next_sequence_num_to_send = AnyNumber();
    descriptor.next_sequence_num_to_receive = AnyNumber();
    descriptor.last_sequence_num_to_receive = AnyNumber();
    descriptor.peer_closed = static_cast<uint8_t>(Pick(2));
    return descriptor;
  }

  ScopedEvent RandomEvent() {
    const PortName port = AnyPortName();
    const PortName from = AnyPortName();
    const uint64_t control = AnyNumber();
    switch (static_cast<EventType>(Pick(9))) {
      case EventType::kUserMessage: {
        const size_t num_ports = Pick(3);
        auto message = std::make_unique<UserMessageEvent>(num_ports);
        message->set_port_name(port);
        message->set_from_port(from);
        message->set_control_sequence_num(control);
        message->set_sequence_num(AnyNumber());
        for (size_t i = 0; i < num_ports; ++i) {
          message->ports()[i] = AnyPortName();
          message->port_descriptors()[i] = AnyDescriptor();
        }
        message->AttachMessage(std::make_unique<TestMessage>("forged"));
        return message;
      }
      case EventType::kPortAccepted:
        return std::make_unique<PortAcceptedEvent>(port, from, control);
      case EventType::kObserveProxy:
        // Broadcasts half the time.
        return std::make_unique<ObserveProxyEvent>(Pick(2) == 0 ? kInvalidPortName : port, from,
                                                   control, AnyNodeName(), AnyPortName(),
                                                   AnyNodeName(), AnyPortName());
      case EventType::kObserveProxyAck:
        return std::make_unique<ObserveProxyAckEvent>(port, from, control, AnyNumber());
      case EventType::kObserveClosure:
        return std::make_unique<ObserveClosureEvent>(port, from, control, AnyNumber());
      case EventType::kMergePort:
        return std::make_unique<MergePortEvent>(port, from, control, AnyPortName(),
                                                AnyDescriptor());
      case EventType::kUserMessageReadAckRequest:
        return std::make_unique<UserMessageReadAckRequestEvent>(port, from, control, AnyNumber());
      case EventType::kUserMessageReadAck:
        return std::make_unique<UserMessageReadAckEvent>(port, from, control, AnyNumber());
      case EventType::kUpdatePreviousPeer:
        return std::make_unique<UpdatePreviousPeerEvent>(port, from, control, AnyNodeName(),
                                                         AnyPortName());
    }
    return nullptr;
  }

  // One of the hostile node's real events with some bytes changed, or with
  // a name of a port outside its pipes written over one of its names.
  ScopedEvent MutatedTraffic() {
    std::vector<uint8_t> bytes = hostile_traffic_[Pick(hostile_traffic_.size())];
    const size_t changes = 1 + Pick(4);
    for (size_t i = 0; i < changes; ++i) {
      if (Pick(2) == 0) {
        bytes[Pick(bytes.size())] = static_cast<uint8_t>(random_());
      } else if (bytes.size() >= sizeof(PortName)) {
        const PortName name = AnyPortName();
        std::memcpy(&bytes[Pick(bytes.size() - sizeof(PortName) + 1)], &name, sizeof(name));
      }
    }
    ScopedEvent event = Event::Deserialize(bytes.data(), bytes.size());
    if (event == nullptr || event->type() != EventType::kUserMessage) return event;
    auto* const message = static_cast<UserMessageEvent*>(event.get());
    message->AttachMessage(std::make_unique<TestMessage>("mutated"));
    return event;
  }

  // Delivers the oldest event queued for the victim or the hostile node.
  bool DeliverBetweenVictimAndHostile() {
    return network_.DeliverMatching(kVictim, [](const Event&) { return true; }) ||
           network_.DeliverMatching(kHostile, [](const Event&) { return true; });
  }

  TestNodeNetwork network_;
  std::mt19937 random_;
  std::vector<std::pair<size_t, PortRef>> honest_;
  std::vector<Snapshot> snapshots_;
  std::vector<PortRef> hostile_ports_;
  std::vector<PortName> names_;
  std::vector<std::vector<uint8_t>> hostile_traffic_;
};

TEST(PortsMutationTest, HostileEventsStayWithinTheSendersPipes) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Hostility hostility(seed);
    hostility.SetUp();
    ASSERT_FALSE(HasFatalFailure());
    hostility.Run(1500);
    ASSERT_FALSE(HasFatalFailure());
    hostility.CheckStillServes();
  }
}

size_t PendingEventCount(const PortRef& port) {
  SinglePortLocker locker(&port);
  return locker.port()->pending_event_count();
}

// The hostile node floods the victim's ports with early events, small and
// large, from its pipe's port and from made-up ports, at numbers near and
// far, again and again, while an honest node's messages reach the victim
// out of their order. What the victim holds, over all its ports, never
// passes the totals of the node charged, and reaches the hostile node's; what the hostile
// node sends towards the honest pipe is charged to what the honest node
// answers for, never to the room its own messages need. Only hostile
// events are refused, and every honest message is read, in order.
TEST(PortsMutationTest, EarlyEventsStayWithinTheBounds) {
  constexpr uint64_t kGap = Port::kMaxControlSequenceGap;
  constexpr uint64_t kMaxBytes = ParkedTotals::kMaxBytesPerNode;
  // Now and then a message keeps up to this much.
  constexpr uint64_t kMaxLarge = uint64_t{32} << 20;
  constexpr size_t kRounds = 450000;
  constexpr size_t kHonestMessages = 300;
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    auto pick = [&](uint64_t n) {
      return std::uniform_int_distribution<uint64_t>(0, n - 1)(random);
    };
    TestNodeNetwork network(3, seed);
    Node& victim = network.node(kVictim);
    auto [v0, h0] = network.NewRemotePair(kVictim, kHostile);
    auto [v1, h1] = network.NewRemotePair(kVictim, kHostile);
    auto [honest_end, honest] = network.NewRemotePair(kVictim, kHonest);
    PortRef victims[] = {v0, v1, honest_end};
    PortName pipe_ports[] = {h0.name(), h1.name()};

    const NodeName hostile_name = TestNodeNetwork::NodeNameAt(kHostile);
    const NodeName honest_name = TestNodeNetwork::NodeNameAt(kHonest);
    size_t refused = 0;
    size_t sent = 0;
    uint64_t most_held = 0;
    for (size_t round = 0; round < kRounds; ++round) {
      const size_t target_index = pick(10) < 9 ? pick(2) : 2;
      const PortRef& target = victims[target_index];
      PortName from;
      const size_t source = pick(16);
      switch (source) {
        case 0:
        case 1:
        case 2:
          from = pipe_ports[pick(2)];
          break;
        case 3:
          from = PortName(random(), random());
          break;
        default:
          // Made-up ports that come back.
          from = PortName(0xBAD, pick(20));
          break;
      }
      // The pipe's own ports send what cannot come next less often: it ends
      // their pipe.
      uint64_t control;
      switch (pick(source <= 2 ? 1024 : 8)) {
        case 0:
          control = pick(3) == 0 ? 0 : kInvalidSequenceNum - pick(2);
          break;
        case 1:
          control = kGap - 2 + pick(6);
          break;
        case 2:
          control = (uint64_t{random()} << 32) | random();
          break;
        default:
          control = 1 + pick(8000);
          break;
      }
      auto message = test::MakeTestMessage("hostile");
      // Large ones only towards its own pipes: filling what the honest node
      // answers for would end the honest pipe, as the README says a node
      // that reached a port can.
      if (target_index < 2 && pick(8) == 0) {
        message->AttachMessage(std::make_unique<test::ClaimedSizeMessage>(0, 1 + pick(kMaxLarge)));
      }
      message->set_port_name(target.name());
      message->set_from_port(from);
      message->set_control_sequence_num(control);
      message->set_sequence_num(1 + pick(4));
      const int result = victim.AcceptEvent(hostile_name, std::move(message));
      refused += result == kEventRefused;
      // A pipe of the hostile node's that ended is made anew, so that the
      // flood goes on.
      PortStatus status;
      if (target_index < 2 && victim.GetStatus(target, &status) == kPortsOk &&
          status.peer_closed) {
        auto [v, h] = network.NewRemotePair(kVictim, kHostile);
        victims[target_index] = v;
        pipe_ports[target_index] = h.name();
      }
      // Each account holds within the bounds; the hostile node's early
      // events towards the honest pipe are what the honest node answers
      // for, never room its own messages need.
      for (const NodeName& node : {hostile_name, honest_name}) {
        for (ParkedTotals::Account account :
             {ParkedTotals::Account::kOwn, ParkedTotals::Account::kAnswered}) {
          const ParkedTotals::Totals held = victim.ParkedTotalsOf(node, account);
          ASSERT_LE(held.bytes, kMaxBytes) << "round " << round;
        }
      }
      size_t pending = 0;
      for (const PortRef& port : victims) pending += PendingEventCount(port);
      ASSERT_LE(pending, victim.ParkedTotalsOf(hostile_name).events +
                             victim.ParkedTotalsOf(honest_name).events)
          << "round " << round;
      most_held = std::max(
          most_held, victim.ParkedTotalsOf(hostile_name, ParkedTotals::Account::kAnswered).bytes);

      // Now and then the honest node writes, and one of the messages on
      // their way to the victim, not always the oldest, arrives.
      if (sent < kHonestMessages && pick(100) == 0) {
        ASSERT_EQ(Send(network.node(kHonest), honest, std::to_string(sent++)), kPortsOk);
      }
      if (pick(150) == 0) {
        const uint64_t skip = pick(3);
        uint64_t seen = 0;
        network.DeliverMatching(kVictim, [&](const Event&) { return seen++ == skip; }) ||
            network.DeliverMatching(kVictim, [](const Event&) { return true; });
      }
    }
    EXPECT_GT(refused, 0u);
    // The flood went up to the bound, within one large message.
    EXPECT_GT(most_held, kMaxBytes - kMaxLarge);
    while (sent < kHonestMessages) {
      ASSERT_EQ(Send(network.node(kHonest), honest, std::to_string(sent++)), kPortsOk);
    }
    network.DeliverAll();
    for (int result : network.TakeAcceptResults()) EXPECT_NE(result, kEventRefused);
    for (size_t i = 0; i < kHonestMessages; ++i) {
      ASSERT_EQ(Read(victim, honest_end), std::to_string(i)) << "message " << i;
    }
    // The victim still writes to the hostile node (whose own pipes its
    // flood may have ended).
    auto [v2, h2] = network.NewRemotePair(kVictim, kHostile);
    ASSERT_EQ(Send(victim, v2, "served"), kPortsOk);
    network.DeliverAll();
    EXPECT_EQ(Read(network.node(kHostile), h2), "served");
    // Lost, the hostile node leaves nothing parked.
    network.LoseNode(kHostile);
    for (const PortRef& port : victims) EXPECT_EQ(PendingEventCount(port), 0u);
    EXPECT_EQ(victim.ParkedTotalsOf(hostile_name).events, 0u);
    EXPECT_EQ(victim.ParkedTotalsOf(honest_name, ParkedTotals::Account::kAnswered).events, 0u);
  }
}

}  // namespace
}  // namespace quib::ports
