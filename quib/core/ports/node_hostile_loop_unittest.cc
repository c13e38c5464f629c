// A seeded loop in which a hostile node mixes the moves that a third node
// can make against honest ones into honest traffic: it carries many ports in
// one message whose descriptors name a port of a third node, hands an end on
// after skipping a message number, withholds the previous-peer update of an
// end it hands on, and fills a port's source slots just before an honest
// node hands the other end of that port's pipe on. The hostile node uses
// only names it could know: its own ports, their peers, and the ports of
// pipes it once held.
//
// What must hold: no ports event ever has a node dropped; every message an
// honest node wrote is read or its reader's pipe reads peer-closed; and once
// every end is closed and everything delivered, no node holds anything for
// any node. A pipe whose update the hostile node withheld is the one
// exception while that node is there: the node holds a proxy on the pipe's
// path, and a relay that does not pass on cannot be told from a slow one.
// Such a run ends by losing the hostile node, after which the same must
// hold for every pipe.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::MakeTestMessage;
using test::PayloadOf;
using test::TestNodeNetwork;

constexpr size_t kHostile = 0;
constexpr size_t kNodes = 4;
constexpr size_t kNone = SIZE_MAX;
// How many forged ports the hostile node has an honest one make and close
// at a time.
constexpr size_t kForgedPorts = 16;

// One end of a pipe as the loop sees it.
struct End {
  size_t node = 0;
  PortRef port;
  // On its way inside a message, or closed.
  bool in_flight = false;
  bool closed = false;
  // Carrier ends stay where they are, open, until the end.
  bool carrier = false;
  size_t peer = kNone;
  // Messages written while an honest node held this end, and messages of
  // that kind read here.
  uint64_t honest_written = 0;
  uint64_t honest_read = 0;
  // The hostile node withheld an update of this pipe.
  bool withheld = false;
};

// A port name the hostile node learned, with its node.
struct Known {
  size_t node;
  PortName port;
};

class HostileLoop {
 public:
  // Besides its other moves, the hostile node withholds updates when
  // `withhold_updates`.
  HostileLoop(uint32_t seed, bool withhold_updates)
      : network_(kNodes, seed), random_(seed), withhold_updates_(withhold_updates) {
    network_.set_send_filter([this](size_t from, size_t, const Event& event) {
      // The hostile node withholds the updates it chose to withhold.
      if (from != kHostile || event.type() != EventType::kUpdatePreviousPeer) return true;
      return withheld_updates_.erase(event.port_name()) == 0;
    });
  }

  ~HostileLoop() { network_.set_send_filter(nullptr); }

  void Run(size_t rounds) {
    for (size_t a = 0; a < kNodes; ++a) {
      for (size_t b = a + 1; b < kNodes; ++b) {
        auto [on_a, on_b] = NewPipe(a, b);
        ends_[on_a].carrier = ends_[on_b].carrier = true;
        carriers_[a][b] = on_a;
        carriers_[b][a] = on_b;
      }
    }
    for (size_t i = 0; i < 8; ++i) NewPipe(Pick(kNodes), Pick(kNodes));
    for (size_t round = 0; round < rounds; ++round) {
      Step();
      for (size_t n = Pick(6); n > 0 && network_.DeliverOne(/*shuffled=*/true); --n) {
      }
      CheckNoDrop();
      if (testing::Test::HasFailure()) return;
    }
    Settle();
    CheckNoDrop();
    CheckHonestMessages(/*while_hostile=*/true);
    if (withhold_updates_) {
      LoseHostileNode();
      Settle();
      CheckHonestMessages(/*while_hostile=*/false);
    }
    CloseEverything();
    CheckNoDrop();
  }

  size_t hostile_moves() const { return hostile_moves_; }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  static bool Honest(size_t node) { return node != kHostile; }
  Node& NodeAt(size_t index) { return network_.node(index); }

  // A new pipe between `a` and `b`; the hostile node learns the names it
  // would.
  std::pair<size_t, size_t> NewPipe(size_t a, size_t b) {
    PortRef port_a;
    PortRef port_b;
    if (a == b) {
      EXPECT_EQ(NodeAt(a).CreatePortPair(&port_a, &port_b), kPortsOk);
    } else {
      network_.CreateRemotePortPair(a, &port_a, b, &port_b);
    }
    ends_.push_back({a, port_a});
    ends_.push_back({b, port_b});
    const size_t end_a = ends_.size() - 2;
    const size_t end_b = ends_.size() - 1;
    ends_[end_a].peer = end_b;
    ends_[end_b].peer = end_a;
    if (a == kHostile) Learn(end_b);
    if (b == kHostile) Learn(end_a);
    return {end_a, end_b};
  }

  void Learn(size_t end) { known_.push_back({ends_[end].node, ends_[end].port.name()}); }

  bool Usable(size_t end) const { return !ends_[end].in_flight && !ends_[end].closed; }

  // A usable end on `node` picked at random (carriers only when asked).
  size_t PickEnd(size_t node, bool carrier = false) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (Usable(i) && ends_[i].node == node && ends_[i].carrier == carrier) {
        candidates.push_back(i);
      }
    }
    return candidates.empty() ? kNone : candidates[Pick(candidates.size())];
  }

  size_t PickHonestNode() { return 1 + Pick(kNodes - 1); }

  void Step() {
    switch (Pick(12)) {
      case 0:
      case 1:
        Write(PickEnd(Pick(kNodes)));
        break;
      case 2:
      case 3: {
        const size_t node = Pick(kNodes);
        for (size_t i = 0; i < ends_.size(); ++i) {
          if (Usable(i) && ends_[i].node == node) Drain(i, 1 + Pick(3));
        }
        break;
      }
      case 4: {
        // An honest node hands an end on, to an honest node or the hostile
        // one.
        const size_t from = PickHonestNode();
        size_t to = Pick(kNodes);
        if (to == from) to = kHostile;
        Move(PickEnd(from), from, to);
        break;
      }
      case 5:
        if (Pick(4) == 0) Close(PickEnd(PickHonestNode()));
        break;
      case 6:
        NewPipe(Pick(kNodes), Pick(kNodes));
        break;
      case 7:
        CarryManyPorts(17 + Pick(16));
        break;
      case 8:
        HandOn(/*skip_number=*/true, /*withhold_update=*/false);
        break;
      case 9:
        HandOn(/*skip_number=*/false, /*withhold_update=*/withhold_updates_);
        break;
      case 10:
        FillSlotsThenHandOver();
        break;
      default:
        HandOn(/*skip_number=*/false, /*withhold_update=*/false);
        break;
    }
  }

  // Writes one message on `end`; counted when an honest node writes it.
  void Write(size_t end) {
    if (end == kNone) return;
    const bool honest = Honest(ends_[end].node);
    std::ostringstream payload;
    payload << "w " << end << ' ' << (honest ? 1 : 0);
    if (test::Send(NodeAt(ends_[end].node), ends_[end].port, payload.str()) == kPortsOk &&
        honest) {
      ++ends_[end].honest_written;
    }
  }

  // Sends `moved`, held on `from`, to `to` through their carrier pipe.
  // False when it did not go.
  bool Move(size_t moved, size_t from, size_t to) {
    if (moved == kNone || from == to) return false;
    const size_t carrier = carriers_[from][to];
    // An end sent while its peer is on its way could chase it into its own
    // queue: a cycle that circulates for ever.
    if (!Usable(ends_[moved].peer)) return false;
    std::ostringstream payload;
    payload << "m " << moved;
    if (test::Send(NodeAt(from), ends_[carrier].port, payload.str(), {ends_[moved].port.name()}) !=
        kPortsOk) {
      ends_[moved].closed = true;
      return false;
    }
    ends_[moved].in_flight = true;
    ends_[moved].port = PortRef();
    return true;
  }

  void Close(size_t end) {
    if (end == kNone) return;
    NodeAt(ends_[end].node).ClosePort(ends_[end].port);
    ends_[end].closed = true;
    ends_[end].port = PortRef();
  }

  // Reads up to `at_most` messages at `end`. An end that arrives is held
  // there; ports that come in a message nobody wrote for the loop are
  // closed, as an honest reader closes what it does not want.
  bool Drain(size_t end, size_t at_most = SIZE_MAX) {
    bool any = false;
    for (size_t n = 0; n < at_most && Usable(end); ++n) {
      const size_t node = ends_[end].node;
      std::unique_ptr<UserMessageEvent> message;
      if (NodeAt(node).GetMessage(ends_[end].port, &message) != kPortsOk || message == nullptr) {
        return any;
      }
      any = true;
      std::istringstream payload(PayloadOf(*message));
      char kind = 0;
      payload >> kind;
      if (kind == 'w') {
        size_t writer;
        int honest;
        payload >> writer >> honest;
        if (honest == 1) ++ends_[end].honest_read;
        continue;
      }
      if (kind == 'm') {
        size_t moved;
        payload >> moved;
        End& arrived = ends_[moved];
        arrived.in_flight = false;
        arrived.node = node;
        EXPECT_EQ(NodeAt(node).GetPort(message->ports()[0], &arrived.port), kPortsOk);
        if (node == kHostile) Learn(arrived.peer);
        continue;
      }
      for (size_t i = 0; i < message->num_ports(); ++i) {
        PortRef carried;
        if (NodeAt(node).GetPort(message->ports()[i], &carried) == kPortsOk) {
          NodeAt(node).ClosePort(carried);
        }
      }
    }
    return any;
  }

  // The hostile node has an honest node make `count` ports whose peer is a
  // port it knows on a third node: one message on its carrier pipe. Returns
  // the honest node, or kNone.
  size_t CarryManyPorts(size_t count, const Known* target = nullptr, size_t to = kNone) {
    if (known_.empty()) return kNone;
    const Known named = target != nullptr ? *target : known_[Pick(known_.size())];
    if (to == kNone) to = PickHonestNode();
    if (to == named.node) return kNone;
    const PortRef& from = ends_[carriers_[kHostile][to]].port;
    auto message = MakeTestMessage("f", count);
    {
      SinglePortLocker locker(&from);
      Port* const port = locker.port();
      message->set_port_name(port->peer_port_name);
      message->set_from_port(from.name());
      message->set_control_sequence_num(port->next_control_sequence_num_to_send++);
      message->set_sequence_num(port->next_sequence_num_to_send++);
    }
    for (size_t i = 0; i < count; ++i) {
      message->ports()[i] = GenerateRandomPortName();
      PortDescriptor& descriptor = message->port_descriptors()[i];
      descriptor.peer_node_name = TestNodeNetwork::NodeNameAt(named.node);
      descriptor.peer_port_name = named.port;
      descriptor.referring_node_name = TestNodeNetwork::NodeNameAt(kHostile);
      descriptor.referring_port_name = GenerateRandomPortName();
      descriptor.next_sequence_num_to_send = 1;
      descriptor.next_sequence_num_to_receive = 1;
    }
    Accept(to, std::move(message));
    ++hostile_moves_;
    return to;
  }

  // The hostile node hands one of its ends to an honest node, having
  // skipped a message number, or withholding the update that tells the
  // end's peer where its events come from now.
  void HandOn(bool skip_number, bool withhold_update) {
    const size_t moved = PickEnd(kHostile);
    if (moved == kNone || !Usable(ends_[moved].peer)) return;
    if (skip_number) {
      SinglePortLocker locker(&ends_[moved].port);
      ++locker.port()->next_sequence_num_to_send;
    }
    if (withhold_update) {
      withheld_updates_.insert(ends_[ends_[moved].peer].port.name());
      ends_[moved].withheld = ends_[ends_[moved].peer].withheld = true;
    }
    if (Move(moved, kHostile, PickHonestNode())) ++hostile_moves_;
  }

  // Of a pipe the hostile node once held: it has the end it knows hold
  // early closures of ports an honest node makes and closes, and then the
  // honest holder of the other end hands that end to the same node. With
  // no such pipe yet, it hands one of its ends on to make one.
  void FillSlotsThenHandOver() {
    for (const Known& named : known_) {
      size_t target = kNone;
      for (size_t i = 0; i < ends_.size(); ++i) {
        if (Usable(i) && ends_[i].port.name() == named.port) target = i;
      }
      if (target == kNone) continue;
      const size_t other = ends_[target].peer;
      if (!Usable(other) || !Honest(ends_[other].node) || ends_[other].carrier) continue;
      // An honest node that holds neither end.
      size_t to = PickHonestNode();
      while (to == named.node || to == ends_[other].node) to = 1 + to % (kNodes - 1);
      CarryManyPorts(kForgedPorts, &named, to);
      // The honest node reads the message and closes the ports.
      network_.DeliverAll();
      Drain(carriers_[to][kHostile]);
      const size_t holder = ends_[other].node;
      if (!Move(other, holder, to)) return;
      // The end arrives and writes at once; its first message overtakes
      // the update that tells the known end where it comes from now.
      network_.DeliverAllTo(to);
      Drain(carriers_[to][holder]);
      if (!Usable(other)) return;
      Write(other);
      network_.DeliverMatching(named.node, [](const Event& event) {
        return event.type() == EventType::kUserMessage;
      });
      return;
    }
    HandOn(/*skip_number=*/false, /*withhold_update=*/false);
  }

  // Hands `event` from the hostile node to `to` at once, as a hostile
  // sender's delivery may come at any time.
  void Accept(size_t to, ScopedEvent event) {
    const int result = NodeAt(to).AcceptEvent(TestNodeNetwork::NodeNameAt(kHostile),
                                              std::move(event));
    // Whatever the node does with it, the answer is one of the ports
    // layer's, of which none drops the sender.
    EXPECT_LE(result, kPortsOk);
    EXPECT_GE(result, kEventRefused);
  }

  // Every refusal is the one that drops nobody.
  void CheckNoDrop() {
    const std::vector<TestNodeNetwork::Refusal> refusals = network_.TakeRefusals();
    for (const TestNodeNetwork::Refusal& refusal : refusals) {
      EXPECT_EQ(refusal.result, kEventRefused)
          << "node " << refusal.to << " answered node " << refusal.from << "'s event of type "
          << static_cast<int>(refusal.type);
    }
  }

  // Delivers everything and reads everything, until nothing changes.
  void Settle() {
    for (bool progress = true; progress;) {
      progress = false;
      network_.DeliverAll(/*shuffled=*/true);
      for (size_t i = 0; i < ends_.size(); ++i) progress |= Usable(i) && Drain(i);
    }
    network_.DeliverAll();
  }

  // Every message an honest node wrote is read, or the reader's pipe reads
  // peer-closed. An end still inside a message (one that can no longer be
  // read) writes nothing more, and its reader is left to the final close.
  // While the hostile node is there, a pipe whose update it withheld may
  // still wait for it.
  void CheckHonestMessages(bool while_hostile) {
    for (size_t i = 0; i < ends_.size(); ++i) {
      const End& end = ends_[i];
      if (!Usable(i) || !Honest(end.node) || (while_hostile && end.withheld)) continue;
      const End& writer = ends_[end.peer];
      if (writer.in_flight || end.honest_read >= writer.honest_written) continue;
      PortStatus status;
      ASSERT_EQ(NodeAt(end.node).GetStatus(end.port, &status), kPortsOk);
      EXPECT_TRUE(status.peer_closed)
          << "end " << i << " on node " << end.node << " read " << end.honest_read << " of the "
          << writer.honest_written << " honest messages of end " << end.peer
          << " and waits for ever";
    }
  }

  // The hostile node is cut off, and learns that every other node is gone;
  // the ends it held go with it.
  void LoseHostileNode() {
    withheld_updates_.clear();
    network_.LoseNode(kHostile);
    for (size_t node = 0; node < kNodes; ++node) {
      if (Honest(node)) NodeAt(kHostile).LostConnectionToNode(NodeAt(node).name());
    }
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (Usable(i) && ends_[i].node == kHostile) Close(i);
    }
  }

  // Closes every end and delivers what that causes: then no node holds
  // anything for any node, the hostile one included (once lost, it has
  // let go of everything too).
  void CloseEverything() {
    withheld_updates_.clear();
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (Usable(i)) Close(i);
    }
    network_.DeliverAll(/*shuffled=*/true);
    for (size_t node = 0; node < kNodes; ++node) {
      for (const PortName& name : NodeAt(node).GetPortNamesForTesting()) {
        PortRef port;
        if (NodeAt(node).GetPort(name, &port) != kPortsOk) continue;
        SinglePortLocker locker(&port);
        const Port& held = *locker.port();
        if (held.pending_event_count() == 0 && held.message_queue.queued_message_count() == 0) {
          continue;
        }
        ADD_FAILURE() << "node " << node << " keeps a port in state " << static_cast<int>(held.state)
                      << " with " << held.pending_event_count() << " parked events and "
                      << held.message_queue.queued_message_count() << " queued messages";
      }
      for (size_t other = 0; other < kNodes; ++other) {
        const ParkedTotals::Totals totals = NodeAt(node).ParkedTotalsOf(NodeAt(other).name());
        EXPECT_EQ(totals.events, 0u) << "node " << node << " holds events of node " << other;
        EXPECT_EQ(totals.bytes, 0u) << "node " << node << " holds bytes of node " << other;
      }
    }
  }

  TestNodeNetwork network_;
  std::mt19937 random_;
  const bool withhold_updates_;
  std::vector<End> ends_;
  // carriers_[a][b]: the end on `a` of the carrier pipe between a and b.
  size_t carriers_[kNodes][kNodes] = {};
  std::vector<Known> known_;
  // Ports whose previous-peer update the hostile node keeps back.
  std::set<PortName> withheld_updates_;
  size_t hostile_moves_ = 0;
};

// Runs seeds 1 to 16, then `more_seeds`.
void RunSeeds(bool withhold_updates, std::initializer_list<uint32_t> more_seeds = {}) {
  constexpr size_t kRounds = 1500;
  std::vector<uint32_t> seeds(16);
  std::iota(seeds.begin(), seeds.end(), 1u);
  seeds.insert(seeds.end(), more_seeds);
  for (uint32_t seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    HostileLoop loop(seed, withhold_updates);
    loop.Run(kRounds);
    if (testing::Test::HasFailure()) return;
    // The loop did what it is for.
    EXPECT_GT(loop.hostile_moves(), kRounds / 10);
  }
}

// No ports event ever drops a node, every honest message is read or its
// pipe reads peer-closed, and nothing stays held once everything is closed.
// A pipe whose update the hostile node withheld may wait while that node
// is there; once it is lost, no pipe waits and nothing stays held.
TEST(PortsHostileLoopTest, ThirdNodeMovesNeitherDropNorStallHonestNodes) {
  RunSeeds(/*withhold_updates=*/true);
}

// Without withheld updates, all of that holds while the hostile node is
// still there: it need not be lost for any pipe to end or anything to be
// released.
TEST(PortsHostileLoopTest, SpoiledHandOversEndOrGoOnWhileTheHostileNodeStays) {
  // Beyond the first run, seeds where a proxy ended a pipe at a spoiled
  // hand-over and then named the hand-over's port as the next sender.
  RunSeeds(/*withhold_updates=*/false, {181, 1698, 4207});
}

}  // namespace
}  // namespace quib::ports
