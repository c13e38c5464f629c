// Fixed shapes of timings an honest network meets, each between links
// that deliver in their own order: bursts behind a slow first message, an
// end handed on many times while its first holder's update is slow, and a
// pipe merged onto a proxy that had already ended, or that ends while what
// the pipe sent still waits there. No event is refused, every message is
// read in order, and nothing is left behind. (The seeded random network of
// honest nodes, with and without lost nodes, is node_model_unittest.cc.)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::Read;
using test::Send;
using test::TestNodeNetwork;
using Link = TestNodeNetwork::Link;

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
