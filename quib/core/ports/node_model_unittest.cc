// A randomized model of several nodes: pipes whose ends write, read, travel
// inside messages, close, merge on one node or across two, while events are
// delivered in a random interleaving and nodes are lost. After each run
// every end has read its peer's messages exactly once and in order, or has
// been told that its peer is gone, and every writer whose peer is gone knows
// it: no pipe is left half-open, also when it ran through a merge on a node
// that was lost. Then every end closes and everything is delivered: no
// port is left in a live node's table, and no live node holds anything for
// any node. A failing run names its seed.

#include <cstdint>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::MakeTestMessage;
using test::PayloadOf;
using test::TestNodeNetwork;

constexpr size_t kNone = SIZE_MAX;

// One end of a pipe as the model sees it.
struct End {
  enum class Where { kHeld, kInFlight, kClosed, kGone, kMerged };
  Where where = Where::kHeld;
  size_t node = 0;
  PortRef port;
  // The end it talks to; changes only by a merge.
  size_t peer = kNone;
  // How many messages it wrote, and read from its peer.
  uint64_t sent = 0;
  uint64_t read = 0;
  // A send was refused because the peer is closed.
  bool learned_peer_closed = false;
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
  size_t lose_node;
};

// Mostly traffic, now and then a merge, rarely a lost node.
constexpr Mix kTrafficMix = {35, 20, 15, 6, 8, 8, 5, 3};
// Many fresh pipes merged, on one node and across two, while nodes go:
// chains that run through merges made on a node that is then lost.
constexpr Mix kMergeAndLossMix = {20, 15, 8, 4, 18, 12, 16, 7};

class Model {
 public:
  Model(uint32_t seed, bool lose_nodes, const Mix& mix = kTrafficMix)
      : network_(kNodes, seed), random_(seed), lose_nodes_(lose_nodes), mix_(mix) {}

  // Runs the random operations and the final checks; failures name the seed
  // through the caller's trace.
  void Run() {
    for (size_t i = 0; i < kInitialPipes; ++i) NewPipe();
    for (size_t step = 0; step < kSteps; ++step) {
      Step();
      if (testing::Test::HasFatalFailure()) return;
      for (size_t n = Pick(4); n > 0 && network_.DeliverOne(/*shuffled=*/true); --n) {
      }
    }
    DeliverAll();
    if (testing::Test::HasFatalFailure()) return;
    // Readers take everything, which may bring carried ends in; their own
    // messages are taken in the same sweep until nothing changes.
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t i = 0; i < ends_.size(); ++i) progress |= DrainReads(i);
      DeliverAll();
      if (testing::Test::HasFatalFailure()) return;
    }
    CheckEnds();
    // Nothing a lost node sent ahead of order is still held anywhere.
    for (size_t lost = 0; lost < kNodes; ++lost) {
      if (!lost_[lost]) continue;
      for (size_t node = 0; node < kNodes; ++node) {
        if (!Live(node)) continue;
        EXPECT_EQ(NodeAt(node).ParkedTotalsOf(NodeAt(lost).name()).events, 0u)
            << "node " << node << " holds events of lost node " << lost;
      }
    }
    CloseEverything();
  }

 private:
  static constexpr size_t kNodes = 4;
  static constexpr size_t kInitialPipes = 10;
  static constexpr size_t kSteps = 300;

  // Far more deliveries than any run needs; more means events loop.
  static constexpr size_t kMaxDeliveries = 200'000;

  void DeliverAll() {
    size_t delivered = 0;
    while (network_.DeliverOne(/*shuffled=*/true)) {
      if (++delivered < kMaxDeliveries) continue;
      FAIL() << "events keep coming after " << delivered << " deliveries";
    }
  }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  bool Live(size_t node) const { return !lost_[node]; }
  Node& NodeAt(size_t index) { return network_.node(index); }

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
    size_t node0 = Pick(kNodes);
    size_t node1 = Pick(kNodes);
    while (!Live(node0)) node0 = Pick(kNodes);
    while (!Live(node1)) node1 = Pick(kNodes);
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
                              mix_.local_merge, mix_.remote_merge, mix_.new_pipe, mix_.lose_node};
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
        DrainReads(PickHeld(), /*at_most=*/1 + Pick(3));
        break;
      case 2:
        Move();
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
        if (lose_nodes_) LoseSomeNode();
        break;
    }
  }

  // Writes the next numbered message of `writer`, carrying `carried` when
  // it is not kNone. True when the node took it.
  bool Write(size_t writer, size_t carried) {
    if (writer == kNone) return false;
    End& end = ends_[writer];
    std::ostringstream payload;
    payload << writer << ' ' << end.sent + 1 << ' ' << (carried == kNone ? -1 : long(carried));
    auto message = MakeTestMessage(payload.str(), carried == kNone ? 0 : 1);
    if (carried != kNone) message->ports()[0] = ends_[carried].port.name();
    const int result = NodeAt(end.node).SendUserMessage(end.port, std::move(message));
    if (result == kPortsOk) {
      ++end.sent;
      return true;
    }
    EXPECT_EQ(result, kPeerClosed) << "end " << writer;
    end.learned_peer_closed = true;
    // A refused message closes what it carried.
    if (carried != kNone) ends_[carried].where = End::Where::kClosed;
    return false;
  }

  void Move() {
    const size_t carrier = PickHeld();
    const size_t carried = PickHeld();
    if (carrier == kNone || carried == kNone || carrier == carried) return;
    if (ends_[carrier].peer == carried || ends_[carrier].node != ends_[carried].node) return;
    // A port sent towards an end that is itself on its way would chase it,
    // perhaps inside its own queue: a cycle the embedder made, which
    // circulates for ever.
    if (ends_[ends_[carrier].peer].where != End::Where::kHeld) return;
    if (Write(carrier, carried)) ends_[carried].where = End::Where::kInFlight;
  }

  void Close(size_t index) {
    if (index == kNone) return;
    EXPECT_EQ(NodeAt(ends_[index].node).ClosePort(ends_[index].port), kPortsOk);
    ends_[index].where = End::Where::kClosed;
    ends_[index].port = PortRef();
  }

  // Merges two untouched held ends of different pipes, on one node or
  // across two; their peers become each other's.
  void Merge(bool remote) {
    const size_t a = PickHeld();
    const size_t b = PickHeld();
    if (a == kNone || b == kNone || a == b || ends_[a].peer == b) return;
    End& end_a = ends_[a];
    End& end_b = ends_[b];
    if (end_a.sent != 0 || end_a.read != 0 || end_b.sent != 0 || end_b.read != 0) return;
    // A message on its way to a merged end is passed on to the other
    // pipe's far end, not read where the model expects it.
    if (ends_[end_a.peer].sent != 0 || ends_[end_b.peer].sent != 0) return;
    if ((end_a.node != end_b.node) != remote) return;
    // Joined to an end on its way inside their own pipes, the far ends
    // would make such a cycle too.
    if (ends_[end_a.peer].where != End::Where::kHeld ||
        ends_[end_b.peer].where != End::Where::kHeld) {
      return;
    }
    if (remote) {
      {
        SinglePortLocker locker(&end_b.port);
        locker.port()->pending_merge_peer = true;
      }
      ASSERT_EQ(
          NodeAt(end_a.node).MergePorts(end_a.port, NodeAt(end_b.node).name(), end_b.port.name()),
          kPortsOk);
      awaited_merges_.push_back({end_a.node, end_b.node, end_b.port});
    } else {
      ASSERT_EQ(NodeAt(end_a.node).MergeLocalPorts(end_a.port, end_b.port), kPortsOk);
    }
    const size_t peer_a = end_a.peer;
    const size_t peer_b = end_b.peer;
    ends_[peer_a].peer = peer_b;
    ends_[peer_b].peer = peer_a;
    for (End* end : {&end_a, &end_b}) {
      end->where = End::Where::kMerged;
      end->port = PortRef();
    }
  }

  void LoseSomeNode() {
    size_t live = 0;
    for (size_t node = 0; node < kNodes; ++node) live += Live(node) ? 1 : 0;
    if (live <= 2) return;
    size_t node = Pick(kNodes);
    while (!Live(node)) node = Pick(kNodes);
    lost_[node] = true;
    lost_any_ = true;
    network_.LoseNode(node);
    // A port that still awaits a merge from the lost node would wait for
    // ever; its owner closes it, as the node controller does with the
    // ports it reserved for a peer that is gone.
    for (const AwaitedMerge& merge : awaited_merges_) {
      if (merge.from_node != node || lost_[merge.node]) continue;
      bool awaited;
      {
        SinglePortLocker locker(&merge.port);
        awaited = locker.port()->pending_merge_peer;
      }
      if (awaited) NodeAt(merge.node).ClosePort(merge.port);
    }
    for (End& end : ends_) {
      if (end.where == End::Where::kHeld && end.node == node) {
        end.where = End::Where::kGone;
        end.port = PortRef();
      }
    }
  }

  // Reads up to `at_most` messages from a held end, checking each; true
  // when one was read.
  bool DrainReads(size_t index, size_t at_most = SIZE_MAX) {
    if (index == kNone || ends_[index].where != End::Where::kHeld) return false;
    bool any = false;
    for (size_t n = 0; n < at_most; ++n) {
      End& end = ends_[index];
      std::unique_ptr<UserMessageEvent> message;
      const int result = NodeAt(end.node).GetMessage(end.port, &message);
      if (result == kPeerClosed) return any;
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
    }
    return any;
  }

  // Closes every end still held and delivers what that causes: no port
  // is left behind (a proxy that waits for a lost node, or a dead proxy
  // with events parked for ever, say), and no node is charged anything.
  void CloseEverything() {
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (ends_[i].where == End::Where::kHeld) Close(i);
    }
    DeliverAll();
    if (testing::Test::HasFatalFailure()) return;
    for (size_t node = 0; node < kNodes; ++node) {
      if (!Live(node)) continue;
      // Every end is closed and every merge arrived or was given up, so
      // nothing is still open.
      for (const PortName& name : NodeAt(node).GetPortNamesForTesting()) {
        PortRef port;
        if (NodeAt(node).GetPort(name, &port) != kPortsOk) continue;
        SinglePortLocker locker(&port);
        ADD_FAILURE() << "node " << node << " keeps a port in state "
                      << static_cast<int>(locker.port()->state) << " with "
                      << locker.port()->pending_event_count() << " parked events, "
                      << locker.port()->message_queue.queued_message_count()
                      << " queued messages, peer on node "
                      << locker.port()->peer_node_name.v1 - 1 << ", previous peer on node "
                      << locker.port()->prev_node_name.v1 - 1 << ", peer closed "
                      << locker.port()->peer_closed << ", removal awaited "
                      << locker.port()->remove_proxy_on_last_message << ", next to read "
                      << locker.port()->message_queue.next_sequence_num() << ", last to read "
                      << locker.port()->last_sequence_num_to_receive << "; lost nodes "
                      << lost_[0] << lost_[1] << lost_[2] << lost_[3];
      }
      for (size_t other = 0; other < kNodes; ++other) {
        const ParkedTotals::Totals totals = NodeAt(node).ParkedTotalsOf(NodeAt(other).name());
        EXPECT_EQ(totals.events, 0u) << "node " << node << " holds events of node " << other;
        EXPECT_EQ(totals.bytes, 0u) << "node " << node << " holds bytes of node " << other;
      }
    }
  }

  // Whether `index`'s peer can still write to it.
  bool PeerAlive(size_t index) const { return ends_[ends_[index].peer].where == End::Where::kHeld; }

  void CheckEnds() {
    for (size_t i = 0; i < ends_.size(); ++i) {
      End& end = ends_[i];
      if (end.where != End::Where::kHeld) continue;
      SCOPED_TRACE(testing::Message() << "end " << i << " on node " << end.node);
      PortStatus status;
      ASSERT_EQ(NodeAt(end.node).GetStatus(end.port, &status), kPortsOk);
      const End& peer = ends_[end.peer];
      // Everything was delivered and read: a message still owed means the
      // reader must have been told that it will never come.
      if (end.read < peer.sent) {
        EXPECT_TRUE(status.peer_closed) << "read " << end.read << " of the " << peer.sent
                                        << " messages end " << end.peer << " wrote";
        EXPECT_TRUE(lost_any_) << "messages lost without a lost node";
      }
      if (!PeerAlive(i)) {
        EXPECT_TRUE(status.peer_closed) << "the peer is gone but the reader waits";
        if (!lost_any_) {
          EXPECT_EQ(end.read, peer.sent) << "an ordinary closure loses nothing";
          continue;
        }
      }
      if (status.peer_closed) {
        // A writer whose peer is gone learns it.
        std::unique_ptr<UserMessageEvent> message = MakeTestMessage("after the end");
        EXPECT_EQ(NodeAt(end.node).SendUserMessage(end.port, std::move(message)), kPeerClosed);
        if (PeerAlive(i)) {
          EXPECT_TRUE(lost_any_) << "peer " << end.peer << " is alive";
          PortStatus peer_status;
          ASSERT_EQ(NodeAt(peer.node).GetStatus(peer.port, &peer_status), kPortsOk);
          EXPECT_TRUE(peer_status.peer_closed) << "end " << end.peer << " keeps writing";
        }
      }
    }
  }

  TestNodeNetwork network_;
  std::mt19937 random_;
  const bool lose_nodes_;
  const Mix mix_;
  bool lost_[kNodes] = {};
  bool lost_any_ = false;
  std::vector<End> ends_;
  // The targets of merges sent from another node.
  struct AwaitedMerge {
    size_t from_node;
    size_t node;
    PortRef port;
  };
  std::vector<AwaitedMerge> awaited_merges_;
};

TEST(PortsModelTest, RandomRunsWithoutLostNodes) {
  for (uint32_t seed = 1; seed <= 1300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Model(seed, /*lose_nodes=*/false).Run();
    if (HasFailure()) return;
  }
}

TEST(PortsModelTest, RandomRunsWithLostNodes) {
  // Beyond the first run, seeds where a port was sent towards a node lost
  // already, and where a lost node's message waited with a port in it.
  std::vector<uint32_t> seeds(200);
  std::iota(seeds.begin(), seeds.end(), 1u);
  seeds.insert(seeds.end(), {7518u, 19890u});
  for (uint32_t seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Model(seed, /*lose_nodes=*/true).Run();
    if (HasFailure()) return;
  }
}

// Merges and lost nodes together: no pipe is left half-open.
TEST(PortsModelTest, RandomRunsWithMergesAndLostNodes) {
  // Beyond the first run, seeds where merges met lost nodes while the far
  // end had moved on: a merge lost with its node, a port merged after its
  // peer's node was lost, a port given by a merge a peer on a node lost
  // already.
  std::vector<uint32_t> seeds(1400);
  std::iota(seeds.begin(), seeds.end(), 1u);
  seeds.insert(seeds.end(), {2220u, 2820u, 3093u, 4678u, 5371u, 5394u, 5949u});
  for (uint32_t seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Model(seed, /*lose_nodes=*/true, kMergeAndLossMix).Run();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quib::ports
