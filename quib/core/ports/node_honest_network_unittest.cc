// A seeded random network of honest nodes only: pipes whose ends write,
// read, travel inside messages (often on again at once, in chains of hops),
// close, and merge on one node or across two, while each link between two
// nodes delivers in its own order, links interleave at random, any link may
// stall for hundreds of steps, and a user message may take the slower road
// through a relay while the writer's later ones go direct.
//
// What must hold: at every read, each message is read once, in order, from
// its writer; no end reads or writes peer-closed while its peer is open; no
// event is ever refused; and once everything is read and closed, no node
// keeps a port and no node holds anything for any node. A failure names its
// seed and step.
//
// Beside the loop, the fixed shapes of timings an honest network meets:
// bursts behind a slow first message, an end handed on many times while its
// first holder's update is slow, and a pipe merged onto a proxy that had
// already ended, or that ends while what the pipe sent still waits there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::MakeTestMessage;
using test::PayloadOf;
using test::Read;
using test::Send;
using test::TestNodeNetwork;
using Link = TestNodeNetwork::Link;

constexpr size_t kNone = SIZE_MAX;

// Links in a fixed order, to key what is held back.
struct LinkLess {
  bool operator()(const Link& a, const Link& b) const {
    return std::tie(a.from, a.to, a.relayed) < std::tie(b.from, b.to, b.relayed);
  }
};

// Delivers, link by link in a seeded random order, whatever is queued on
// links that `stalled` does not hold back, and whatever that causes; the
// count delivered.
size_t DeliverAllBut(TestNodeNetwork& network, std::mt19937& random,
                     const std::function<bool(const Link&)>& stalled) {
  size_t delivered = 0;
  for (;;) {
    std::vector<Link> links = network.QueuedLinks();
    std::erase_if(links, stalled);
    if (links.empty()) return delivered;
    const Link& link = links[std::uniform_int_distribution<size_t>(0, links.size() - 1)(random)];
    network.DeliverFrontOf(link);
    if (++delivered == TestNodeNetwork::kMaxDeliveries) {
      ADD_FAILURE() << "events keep coming after " << delivered << " deliveries";
      return delivered;
    }
  }
}

// What the refusals name, one line each.
std::string Describe(const std::vector<TestNodeNetwork::Refusal>& refusals) {
  std::ostringstream text;
  for (const auto& refusal : refusals) {
    text << "node " << refusal.to << " refused an event of type "
         << static_cast<int>(refusal.type) << " from node " << refusal.from << "; ";
  }
  return text.str();
}

// One end of a pipe as the loop sees it.
struct End {
  enum class Where { kHeld, kInFlight, kClosed, kMerged };
  Where where = Where::kHeld;
  size_t node = 0;
  PortRef port;
  // The end it talks to; changes only by a merge.
  size_t peer = kNone;
  // Messages it wrote, and read from its peer.
  uint64_t sent = 0;
  uint64_t read = 0;
  // While in flight: the end that wrote the message carrying it, and the
  // message's number. Whoever reads that end's messages reads it.
  size_t carrier = kNone;
  uint64_t carrier_number = 0;
};

// How often each operation is picked, out of the sum.
struct Mix {
  size_t write;
  size_t read;
  size_t move;
  size_t close;
  size_t local_merge;
  size_t remote_merge;
  size_t new_pipe;
  size_t stall;
};

// Mostly traffic and moves.
constexpr Mix kTrafficMix = {34, 22, 18, 4, 5, 5, 6, 6};
// Fresh pipes merged again and again, on one node and across two, into
// chains of merges whose far ends write and close.
constexpr Mix kMergeMix = {24, 16, 8, 5, 12, 20, 18, 6};

class HonestNetwork {
 public:
  HonestNetwork(uint32_t seed, const Mix& mix)
      : random_(seed), num_nodes_(4 + Pick(3)), network_(num_nodes_, seed), mix_(mix) {
    network_.set_relay_chooser([this](size_t from, size_t to, const Event&) {
      if (Pick(8) != 0) return false;
      // The relay is the slower road: it often lags far behind.
      const Link relay = {from, to, /*relayed=*/true};
      if (!IsStalled(relay) && Pick(2) == 0) stalled_until_[relay] = step_ + 20 + Pick(300);
      return true;
    });
  }

  ~HonestNetwork() { network_.set_relay_chooser(nullptr); }

  void Run() {
    for (size_t i = 0; i < kInitialPipes; ++i) NewPipe();
    for (step_ = 0; step_ < kSteps; ++step_) {
      SCOPED_TRACE(testing::Message() << "step " << step_);
      Step();
      for (size_t n = Pick(6); n > 0 && DeliverOneLink(); --n) {
      }
      CheckNoRefusal();
      if (testing::Test::HasFailure()) return;
    }
    SCOPED_TRACE("after the last step");
    stalled_until_.clear();
    // Readers take everything, which may bring carried ends in, until
    // nothing changes.
    for (bool progress = true; progress;) {
      DeliverAll();
      progress = false;
      for (size_t i = 0; i < ends_.size(); ++i) progress |= DrainReads(i, SIZE_MAX, false);
    }
    CheckNoRefusal();
    CheckEnds();
    CloseEverything();
  }

 private:
  static constexpr size_t kInitialPipes = 10;
  static constexpr size_t kSteps = 400;

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  Node& NodeAt(size_t index) { return network_.node(index); }

  bool IsStalled(const Link& link) const {
    const auto entry = stalled_until_.find(link);
    return entry != stalled_until_.end() && entry->second > step_;
  }

  // Delivers the front of one link that is not stalled; false when none.
  bool DeliverOneLink() {
    std::vector<Link> links = network_.QueuedLinks();
    std::erase_if(links, [this](const Link& link) { return IsStalled(link); });
    if (links.empty()) return false;
    return network_.DeliverFrontOf(links[Pick(links.size())]);
  }

  void DeliverAll() {
    DeliverAllBut(network_, random_, [](const Link&) { return false; });
  }

  void CheckNoRefusal() {
    const std::vector<TestNodeNetwork::Refusal> refusals = network_.TakeRefusals();
    EXPECT_TRUE(refusals.empty()) << Describe(refusals);
  }

  // A held end picked at random, or kNone.
  size_t PickHeld() {
    std::vector<size_t> held;
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (ends_[i].where == End::Where::kHeld) held.push_back(i);
    }
    return held.empty() ? kNone : held[Pick(held.size())];
  }

  size_t AddEnd(size_t node, PortRef port) {
    End end;
    end.node = node;
    end.port = std::move(port);
    ends_.push_back(std::move(end));
    return ends_.size() - 1;
  }

  void NewPipe() {
    const size_t node0 = Pick(num_nodes_);
    const size_t node1 = Pick(num_nodes_);
    PortRef port0;
    PortRef port1;
    if (node0 == node1) {
      ASSERT_EQ(NodeAt(node0).CreatePortPair(&port0, &port1), kPortsOk);
    } else {
      network_.CreateRemotePortPair(node0, &port0, node1, &port1);
    }
    const size_t end0 = AddEnd(node0, port0);
    const size_t end1 = AddEnd(node1, port1);
    ends_[end0].peer = end1;
    ends_[end1].peer = end0;
  }

  void Step() {
    const size_t weights[] = {mix_.write,       mix_.read,         mix_.move,     mix_.close,
                              mix_.local_merge, mix_.remote_merge, mix_.new_pipe, mix_.stall};
    size_t total = 0;
    for (size_t weight : weights) total += weight;
    size_t choice = Pick(total);
    size_t operation = 0;
    while (choice >= weights[operation]) choice -= weights[operation++];
    switch (operation) {
      case 0:
        Write(PickHeld(), kNone);
        break;
      case 1:
        DrainReads(PickHeld(), 1 + Pick(4), /*hop=*/true);
        break;
      case 2:
        Move(PickHeld());
        break;
      case 3:
        Close(PickHeld());
        break;
      case 4:
        Merge(/*remote=*/false);
        break;
      case 5:
        Merge(/*remote=*/true);
        break;
      case 6:
        NewPipe();
        break;
      default:
        Stall();
        break;
    }
  }

  // Holds back one link between two nodes, direct or relayed, for hundreds
  // of steps, as a slow channel or a late introduction does.
  void Stall() {
    const size_t from = Pick(num_nodes_);
    const size_t to = Pick(num_nodes_);
    if (from == to) return;
    stalled_until_[{from, to, Pick(3) == 0}] = step_ + 100 + Pick(400);
  }

  bool PeerOpen(size_t index) const { return ends_[ends_[index].peer].where != End::Where::kClosed; }

  // Writes the next numbered message of `writer`, carrying `carried` when
  // it is not kNone; true when the node took it.
  bool Write(size_t writer, size_t carried) {
    if (writer == kNone) return false;
    End& end = ends_[writer];
    std::ostringstream payload;
    payload << writer << ' ' << end.sent + 1 << ' ' << (carried == kNone ? -1 : long(carried));
    auto message = MakeTestMessage(payload.str(), carried == kNone ? 0 : 1);
    if (carried != kNone) message->ports()[0] = ends_[carried].port.name();
    const int result = NodeAt(end.node).SendUserMessage(end.port, std::move(message));
    if (carried != kNone) {
      ends_[carried].carrier = writer;
      ends_[carried].carrier_number = end.sent + 1;
    }
    if (result == kPortsOk) {
      ++end.sent;
      if (carried == kNone) return true;
      ends_[carried].where = End::Where::kInFlight;
      // Sent to an end already closed, it is closed there.
      if (!PeerOpen(writer)) CloseInFlight(carried);
      return true;
    }
    EXPECT_EQ(result, kPeerClosed) << "end " << writer;
    EXPECT_FALSE(PeerOpen(writer)) << "end " << writer << " cannot write to open end " << end.peer;
    // A refused message closes what it carried.
    if (carried != kNone) ends_[carried].where = End::Where::kClosed;
    return false;
  }

  // An end in flight inside a message that will never be read is closed
  // where the message is dropped, and so is every end in flight to it.
  void CloseInFlight(size_t index) {
    ends_[index].where = End::Where::kClosed;
    ends_[index].port = PortRef();
    CloseUnreadCarriedEnds(ends_[index].peer, ends_[index].read);
  }

  // Closes the ends in flight inside messages of `writer` numbered past
  // `read`, whose reader has closed.
  void CloseUnreadCarriedEnds(size_t writer, uint64_t read) {
    for (size_t i = 0; i < ends_.size(); ++i) {
      const End& end = ends_[i];
      if (end.where == End::Where::kInFlight && end.carrier == writer && end.carrier_number > read) {
        CloseInFlight(i);
      }
    }
  }

  // Sends `carried` inside a message of another end on its node.
  void Move(size_t carried) {
    if (carried == kNone) return;
    std::vector<size_t> carriers;
    for (size_t i = 0; i < ends_.size(); ++i) {
      const End& end = ends_[i];
      if (i == carried || end.where != End::Where::kHeld || end.node != ends_[carried].node) {
        continue;
      }
      // A port sent towards an end that is itself on its way would chase
      // it, perhaps inside its own queue: a cycle the embedder made.
      if (end.peer == carried || ends_[end.peer].where != End::Where::kHeld) continue;
      carriers.push_back(i);
    }
    if (carriers.empty()) return;
    Write(carriers[Pick(carriers.size())], carried);
  }

  void Close(size_t index) {
    if (index == kNone) return;
    EXPECT_EQ(NodeAt(ends_[index].node).ClosePort(ends_[index].port), kPortsOk);
    ends_[index].where = End::Where::kClosed;
    ends_[index].port = PortRef();
    CloseUnreadCarriedEnds(ends_[index].peer, ends_[index].read);
  }

  // Merges two held ends of different pipes that never wrote or read, on
  // one node or across two; their peers, which may have written already,
  // become each other's.
  void Merge(bool remote) {
    // Joined to an end on its way inside their own pipes, the far ends
    // would make a cycle too.
    std::vector<size_t> untouched;
    for (size_t i = 0; i < ends_.size(); ++i) {
      const End& end = ends_[i];
      if (end.where == End::Where::kHeld && end.sent == 0 && end.read == 0 &&
          ends_[end.peer].where == End::Where::kHeld) {
        untouched.push_back(i);
      }
    }
    if (untouched.size() < 2) return;
    const size_t a = untouched[Pick(untouched.size())];
    std::vector<size_t> others;
    for (size_t b : untouched) {
      if (b != a && b != ends_[a].peer && (ends_[a].node != ends_[b].node) == remote) {
        others.push_back(b);
      }
    }
    if (others.empty()) return;
    const size_t b = others[Pick(others.size())];
    End& end_a = ends_[a];
    End& end_b = ends_[b];
    if (remote) {
      SinglePortLocker(&end_b.port).port()->pending_merge_peer = true;
      ASSERT_EQ(
          NodeAt(end_a.node).MergePorts(end_a.port, NodeAt(end_b.node).name(), end_b.port.name()),
          kPortsOk);
    } else {
      ASSERT_EQ(NodeAt(end_a.node).MergeLocalPorts(end_a.port, end_b.port), kPortsOk);
    }
    // What the far end of `a` wrote is read at the far end of `b`, from 1
    // on, and the other way round.
    const size_t peer_a = end_a.peer;
    const size_t peer_b = end_b.peer;
    ends_[peer_a].peer = peer_b;
    ends_[peer_b].peer = peer_a;
    for (End* end : {&end_a, &end_b}) {
      end->where = End::Where::kMerged;
      end->port = PortRef();
    }
  }

  // Reads up to `at_most` messages from a held end, checking each; an end
  // that arrives is sent on at once half the time when `hop`. True when a
  // message was read.
  bool DrainReads(size_t index, size_t at_most, bool hop) {
    if (index == kNone || ends_[index].where != End::Where::kHeld) return false;
    bool any = false;
    for (size_t n = 0; n < at_most; ++n) {
      End& end = ends_[index];
      std::unique_ptr<UserMessageEvent> message;
      const int result = NodeAt(end.node).GetMessage(end.port, &message);
      if (result == kPeerClosed) {
        const End& peer = ends_[end.peer];
        EXPECT_FALSE(PeerOpen(index)) << "end " << index << " reads its open peer "
                                      << end.peer << " closed";
        EXPECT_EQ(end.read, peer.sent) << "end " << index << " lost messages of end " << end.peer;
        return any;
      }
      EXPECT_EQ(result, kPortsOk) << "end " << index;
      if (message == nullptr) return any;
      any = true;
      std::istringstream payload(PayloadOf(*message));
      size_t writer;
      uint64_t number;
      long carried;
      payload >> writer >> number >> carried;
      EXPECT_EQ(writer, end.peer) << "end " << index << " read from end " << writer;
      EXPECT_EQ(number, end.read + 1) << "end " << index << " read out of order";
      end.read = number;
      if (carried < 0) continue;
      End& arrived = ends_[static_cast<size_t>(carried)];
      EXPECT_EQ(arrived.where, End::Where::kInFlight) << "end " << carried;
      EXPECT_EQ(message->num_ports(), 1u);
      arrived.where = End::Where::kHeld;
      arrived.node = end.node;
      EXPECT_EQ(NodeAt(end.node).GetPort(message->ports()[0], &arrived.port), kPortsOk)
          << "end " << carried << " is not where its carrier arrived";
      if (hop && Pick(2) == 0) Move(static_cast<size_t>(carried));
    }
    return any;
  }

  // Everything was delivered and read: each end has all its peer wrote,
  // and sees its peer closed exactly when it is.
  void CheckEnds() {
    for (size_t i = 0; i < ends_.size(); ++i) {
      const End& end = ends_[i];
      if (end.where != End::Where::kHeld) continue;
      PortStatus status;
      ASSERT_EQ(NodeAt(end.node).GetStatus(end.port, &status), kPortsOk);
      EXPECT_EQ(end.read, ends_[end.peer].sent)
          << "end " << i << " read only part of what end " << end.peer << " wrote";
      EXPECT_EQ(status.peer_closed, !PeerOpen(i)) << "end " << i << ", peer " << end.peer;
    }
  }

  // Closes every end still held and delivers what that causes: no port is
  // left behind, and no node is charged anything.
  void CloseEverything() {
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (ends_[i].where == End::Where::kHeld) Close(i);
    }
    DeliverAll();
    CheckNoRefusal();
    for (size_t node = 0; node < num_nodes_; ++node) {
      for (const PortName& name : NodeAt(node).GetPortNamesForTesting()) {
        PortRef port;
        if (NodeAt(node).GetPort(name, &port) != kPortsOk) continue;
        SinglePortLocker locker(&port);
        const Port& left = *locker.port();
        ADD_FAILURE() << "node " << node << " keeps a port in state "
                      << static_cast<int>(left.state) << " with " << left.pending_event_count()
                      << " parked events, " << left.message_queue.queued_message_count()
                      << " queued messages, peer on node " << left.peer_node_name.v1 - 1
                      << ", previous peer on node " << left.prev_node_name.v1 - 1
                      << ", peer closed " << left.peer_closed << ", removal awaited "
                      << left.remove_proxy_on_last_message << ", next to read "
                      << left.message_queue.next_sequence_num() << ", last to read "
                      << left.last_sequence_num_to_receive;
      }
      for (size_t other = 0; other < num_nodes_; ++other) {
        const ParkedTotals::Totals totals = NodeAt(node).ParkedTotalsOf(NodeAt(other).name());
        EXPECT_EQ(totals.events, 0u) << "node " << node << " holds events of node " << other;
        EXPECT_EQ(totals.bytes, 0u) << "node " << node << " holds bytes of node " << other;
      }
    }
  }

  std::mt19937 random_;
  const size_t num_nodes_;
  TestNodeNetwork network_;
  const Mix mix_;
  size_t step_ = 0;
  std::vector<End> ends_;
  // Links held back, with the step at which each goes again.
  std::map<Link, size_t, LinkLess> stalled_until_;
};

void RunSeeds(uint32_t first, uint32_t last, const Mix& mix) {
  for (uint32_t seed = first; seed <= last; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    HonestNetwork(seed, mix).Run();
    if (testing::Test::HasFailure()) return;
  }
}

TEST(PortsHonestNetworkTest, TrafficWithMovesAndHops) { RunSeeds(1, 150, kTrafficMix); }

TEST(PortsHonestNetworkTest, ChainsOfMerges) {
  RunSeeds(1, 100, kMergeMix);
  // Rare timings found far past those: a proxy at its end while a pipe
  // merged on behind it still sends it messages carrying ports.
  for (uint32_t seed : {7384u, 11867u}) RunSeeds(seed, seed, kMergeMix);
}

// More messages of one writer than a node may have waiting by count, all
// small: far below what the totals allow in bytes.
constexpr int kBurst = 50'001;

// Whether `link` is the one from `from` to `to`, by either road.
bool Joins(const Link& link, size_t from, size_t to) { return link.from == from && link.to == to; }

// Reads `count` messages numbered from `*next` on at `port`, which must be
// there, and then nothing.
void ExpectNumbers(Node& node, const PortRef& port, int count, int* next) {
  for (int i = 0; i < count; ++i) {
    int result = kPortsOk;
    ASSERT_EQ(Read(node, port, &result), std::to_string(*next)) << "result " << result;
    ++*next;
  }
  int result = kPortsOk;
  EXPECT_EQ(Read(node, port, &result), "");
  EXPECT_EQ(result, kPortsOk) << "the pipe ended";
}

// The writer's first message takes the relay, which is slow, and every
// later one goes direct: all are read in order, and the pipe stays open.
TEST(PortsHonestNetworkTest, AWriterWhoseFirstMessageIsOvertakenByABurstOfItsOwn) {
  TestNodeNetwork network(2);
  std::mt19937 random(1);
  auto [reader, writer] = network.NewRemotePair(0, 1);
  bool first = true;
  network.set_relay_chooser([&first](size_t, size_t, const Event&) {
    return std::exchange(first, false);
  });
  for (int i = 0; i <= kBurst; ++i) ASSERT_EQ(Send(network.node(1), writer, std::to_string(i)), kPortsOk);
  DeliverAllBut(network, random, [](const Link& link) { return link.relayed; });
  DeliverAllBut(network, random, [](const Link&) { return false; });
  network.set_relay_chooser(nullptr);

  EXPECT_TRUE(network.TakeRefusals().empty());
  int next = 0;
  ExpectNumbers(network.node(0), reader, kBurst + 1, &next);
  ASSERT_EQ(Send(network.node(1), writer, std::to_string(next)), kPortsOk);
  network.DeliverAll();
  ExpectNumbers(network.node(0), reader, 1, &next);
}

// Reader p on node 0, writer x on node 1, and the link from node 1 to node
// 0 is slow, so the update naming x's next holder waits. x is carried round
// nodes 2, 3 and 4, read at once at each, and each holder writes one
// message: every message is read in order once the link goes again.
TEST(PortsHonestNetworkTest, AnEndHandedOnManyTimesWhileItsFirstUpdateIsSlow) {
  constexpr int kHops = 20;
  TestNodeNetwork network(5);
  std::mt19937 random(1);
  auto [p, x] = network.NewRemotePair(0, 1);
  const auto slow = [](const Link& link) { return Joins(link, 1, 0); };
  size_t holder = 1;
  for (int hop = 0; hop < kHops; ++hop) {
    const size_t next_holder = 2 + static_cast<size_t>(hop) % 3;
    auto [carrier, carrier_end] = network.NewRemotePair(holder, next_holder);
    ASSERT_EQ(Send(network.node(holder), carrier, "x", {x.name()}), kPortsOk);
    DeliverAllBut(network, random, slow);
    x = test::TakeCarriedPort(network.node(next_holder), carrier_end);
    ASSERT_TRUE(x.IsValid()) << "hop " << hop;
    holder = next_holder;
    ASSERT_EQ(Send(network.node(holder), x, std::to_string(hop)), kPortsOk) << "hop " << hop;
    DeliverAllBut(network, random, slow);
  }
  DeliverAllBut(network, random, [](const Link&) { return false; });

  EXPECT_TRUE(network.TakeRefusals().empty());
  int next = 0;
  ExpectNumbers(network.node(0), p, kHops, &next);
  ASSERT_EQ(Send(network.node(holder), x, std::to_string(next)), kPortsOk);
  network.DeliverAll();
  ExpectNumbers(network.node(0), p, 1, &next);
}

// x moves from node 1 to node 2 while the link from node 1 to node 0 is
// slow, and its holder there writes a burst of small messages to p on node
// 0: all are read once the link goes again.
TEST(PortsHonestNetworkTest, ABurstOfAMovedEndWhileItsFirstUpdateIsSlow) {
  TestNodeNetwork network(3);
  std::mt19937 random(1);
  auto [p, x] = network.NewRemotePair(0, 1);
  const auto slow = [](const Link& link) { return Joins(link, 1, 0); };
  auto [carrier, carrier_end] = network.NewRemotePair(1, 2);
  ASSERT_EQ(Send(network.node(1), carrier, "x", {x.name()}), kPortsOk);
  DeliverAllBut(network, random, slow);
  x = test::TakeCarriedPort(network.node(2), carrier_end);
  ASSERT_TRUE(x.IsValid());
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(Send(network.node(2), x, std::to_string(i)), kPortsOk) << "message " << i;
  }
  DeliverAllBut(network, random, slow);
  DeliverAllBut(network, random, [](const Link&) { return false; });

  EXPECT_TRUE(network.TakeRefusals().empty());
  int next = 0;
  ExpectNumbers(network.node(0), p, kBurst, &next);
}

// x on node 0 moves to node 2, where its successor closes at once; the
// update and the closure reach t, x's peer on node 1, which awaits a merge
// and passes the closure on to x's proxy: nothing more comes from t. Then
// t is merged with s, whose peer w on node 2 wrote three messages: they
// reach x's proxy after all, through the merge, and then w closes, while
// the link that would tell the proxy that x's successor exists is slow.
// The proxy, which could take nothing past the first closure, goes once
// that link goes again, and no node keeps anything.
TEST(PortsHonestNetworkTest, AProxyThatEndedIsMergedOntoAnotherPipeThatEnds) {
  TestNodeNetwork network(3);
  std::mt19937 random(1);
  Node& node0 = network.node(0);
  Node& node2 = network.node(2);
  auto [x, t] = network.NewRemotePair(0, 1);
  SinglePortLocker(&t).port()->pending_merge_peer = true;
  const PortRef moved = test::MoveToNode(network, 0, 2, x);
  ASSERT_TRUE(moved.IsValid());
  ASSERT_EQ(node2.ClosePort(moved), kPortsOk);
  network.DeliverAllTo(1);

  auto [w, s] = test::NewPair(node2);
  for (const char* text : {"w1", "w2", "w3"}) ASSERT_EQ(Send(node2, w, text), kPortsOk);
  ASSERT_EQ(node2.MergePorts(s, network.node(1).name(), t.name()), kPortsOk);
  const auto slow = [](const Link& link) { return Joins(link, 2, 0); };
  DeliverAllBut(network, random, slow);
  ASSERT_EQ(node2.ClosePort(w), kPortsOk);
  DeliverAllBut(network, random, slow);
  DeliverAllBut(network, random, [](const Link&) { return false; });

  EXPECT_TRUE(network.TakeRefusals().empty());
  for (size_t i = 0; i < network.num_nodes(); ++i) {
    EXPECT_EQ(network.node(i).GetPortNamesForTesting().size(), i == 1 ? 0u : 1u) << "node " << i;
  }
  EXPECT_FALSE(test::IsInTable(node0, x.name())) << "x's proxy stays";
}

// r on node 0 and t on node 1 are a pipe, p on node 0 and z on node 2
// another; t is merged into p, so that t's proxy on node 1 and its
// successor t2 on node 0 stand between r and z, and the link from node 0 to
// node 1 is slow. r learns that t2 is its peer; then z closes, and r passes
// the closure on to t2, which waits there for t's update naming r. Then r
// is merged with s, whose peer w on node 2 wrote a message carrying c:
// that message reaches t2 through s's successor on node 0, and waits too.
// When the slow link goes again, t2 takes the closure, is at its end and
// goes: the message, which could only go to closed z, goes with it, and c,
// which it carried to node 0, is closed there, so that c's peer learns it.
TEST(PortsHonestNetworkTest, APortCarriedPastTheEndOfAProxyIsClosed) {
  TestNodeNetwork network(3);
  std::mt19937 random(1);
  Node& node0 = network.node(0);
  Node& node2 = network.node(2);
  auto [r, t] = network.NewRemotePair(0, 1);
  auto [p, z] = network.NewRemotePair(0, 2);
  SinglePortLocker(&p).port()->pending_merge_peer = true;
  ASSERT_EQ(network.node(1).MergePorts(t, node0.name(), p.name()), kPortsOk);
  const auto slow = [](const Link& link) { return Joins(link, 0, 1); };
  DeliverAllBut(network, random, slow);
  // Only the news that t's successor was made goes through: t proxies
  // from now on.
  ASSERT_TRUE(network.DeliverFrontOf({0, 1, /*relayed=*/false}));
  DeliverAllBut(network, random, slow);
  ASSERT_EQ(node2.ClosePort(z), kPortsOk);
  DeliverAllBut(network, random, slow);

  auto [w, s] = test::NewPair(node2);
  auto [c, c_peer] = test::NewPair(node2);
  ASSERT_EQ(Send(node2, w, "w1", {c.name()}), kPortsOk);
  SinglePortLocker(&r).port()->pending_merge_peer = true;
  ASSERT_EQ(node2.MergePorts(s, node0.name(), r.name()), kPortsOk);
  DeliverAllBut(network, random, slow);
  DeliverAllBut(network, random, [](const Link&) { return false; });

  EXPECT_TRUE(network.TakeRefusals().empty());
  PortStatus status;
  ASSERT_EQ(node2.GetStatus(c_peer, &status), kPortsOk);
  EXPECT_TRUE(status.peer_closed) << "c stays open on node 0";
  int result = kPortsOk;
  EXPECT_EQ(Read(node2, w, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  ASSERT_EQ(node2.ClosePort(w), kPortsOk);
  ASSERT_EQ(node2.ClosePort(c_peer), kPortsOk);
  network.DeliverAll();
  for (size_t i = 0; i < network.num_nodes(); ++i) {
    EXPECT_EQ(network.node(i).GetPortNamesForTesting().size(), 0u) << "node " << i;
  }
}

}  // namespace
}  // namespace quib::ports
