// Proxies that must go: timings in which a proxy, or the port whose events
// it waits for, is left behind once both ends of its pipe are gone, over a
// network of nodes that serializes every event.

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::IsInTable;
using test::MoveToNode;
using test::NewPair;
using test::Read;
using test::Send;
using test::StateOf;
using test::TakeCarriedPort;
using test::TestNodeNetwork;

bool IsUserMessage(const Event& event) { return event.type() == EventType::kUserMessage; }

bool IsUpdate(const Event& event) { return event.type() == EventType::kUpdatePreviousPeer; }

// The end `writer` on node 0 asks for read reports, writes behind that
// request and closes, and node 1 is lost while its events to the proxy of
// `x`, on node 0, are still on their way: the proxy waits for them, the
// reader `reader` on node 2 reads all that was written before its pipe
// ends, and the proxy goes.
void ExpectWritesPassTheProxyAcrossTheLoss(TestNodeNetwork& network, const PortRef& writer,
                                           const PortRef& x, const PortRef& reader) {
  Node& node0 = network.node(0);
  Node& node2 = network.node(2);
  ASSERT_EQ(node0.SetAcknowledgeRequestInterval(writer, 1), kPortsOk);
  for (const char* text : {"1", "2"}) ASSERT_EQ(Send(node0, writer, text), kPortsOk);
  ASSERT_EQ(node0.ClosePort(writer), kPortsOk);
  network.LoseNode(1);
  network.DeliverAll();

  int result = kPortsOk;
  EXPECT_EQ(Read(node2, reader, &result), "1");
  EXPECT_EQ(Read(node2, reader, &result), "2");
  EXPECT_EQ(Read(node2, reader, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_FALSE(IsInTable(node0, x.name()));
}

// Another node's message carrying a port reaches a port that drops it
// without taking it: its pipe ended when the node of its peer was lost,
// before or after the message came, or the update that would have made the
// message's writer its previous peer names a port of that lost node. The
// port it carries is made and closed as for a port that is gone, so its
// proxy at the writer goes and its peer sees its pipe end, instead of
// waiting for ever on a buffering proxy.
TEST(PortsProxyRemovalTest, APortCarriedToAPipeThatEndedWithALostNodeIsClosed) {
  enum class Timing { kLostBeforeTheMessage, kLostWhileItWaits, kUpdateNamesTheLostNode };
  struct Case {
    const char* name;
    Timing timing;
  };
  const Case cases[] = {
      {"the pipe ended before the message came", Timing::kLostBeforeTheMessage},
      {"the pipe ended while the message waited", Timing::kLostWhileItWaits},
      {"the update names a port of the lost node", Timing::kUpdateNamesTheLostNode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(4);
    Node& node0 = network.node(0);
    auto [r, w] = network.NewRemotePair(0, 1);
    // w moves to node 3, or on through node 3 to node 2, where it writes
    // k to r before node 0 hears of any move.
    size_t lost = 1;
    PortRef moved = MoveToNode(network, 1, 3, w);
    ASSERT_TRUE(moved.IsValid());
    if (c.timing == Timing::kUpdateNamesTheLostNode) {
      moved = MoveToNode(network, 3, 2, moved);
      ASSERT_TRUE(moved.IsValid());
      // Node 0 hears only of the first move, from node 1, once node 3 is
      // lost.
      lost = 3;
    }
    const size_t writer_node = c.timing == Timing::kUpdateNamesTheLostNode ? 2 : 3;
    Node& writer = network.node(writer_node);
    auto [k, l] = NewPair(writer);
    ASSERT_EQ(Send(writer, moved, "k", {k.name()}), kPortsOk);
    switch (c.timing) {
      case Timing::kLostBeforeTheMessage:
        network.LoseNode(lost);
        break;
      case Timing::kLostWhileItWaits:
        ASSERT_TRUE(network.DeliverMatching(0, IsUserMessage));
        network.LoseNode(lost);
        break;
      case Timing::kUpdateNamesTheLostNode:
        ASSERT_TRUE(network.DeliverMatching(0, IsUserMessage));
        network.LoseNode(lost);
        ASSERT_TRUE(network.DeliverMatching(0, IsUpdate));
        break;
    }
    network.DeliverAll();

    int result = kPortsOk;
    EXPECT_EQ(Read(writer, l, &result), "");
    EXPECT_EQ(result, kPeerClosed) << "k's peer waits on k's proxy";
    EXPECT_EQ(Send(writer, l, "after"), kPeerClosed);
    EXPECT_FALSE(IsInTable(writer, k.name())) << "k's proxy stays in state "
                                              << static_cast<int>(StateOf(k));
    EXPECT_EQ(Read(node0, r, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    ASSERT_EQ(node0.ClosePort(r), kPortsOk);
    ASSERT_EQ(writer.ClosePort(l), kPortsOk);
    ASSERT_EQ(writer.ClosePort(moved), kPortsOk);
    network.DeliverAll();
    for (size_t i = 0; i < network.num_nodes(); ++i) {
      if (i == lost) continue;
      for (size_t other = 0; other < network.num_nodes(); ++other) {
        EXPECT_EQ(network.node(i).ParkedTotalsOf(network.node(other).name()).events, 0u)
            << "node " << i << " holds events of node " << other;
      }
    }
    EXPECT_TRUE(node0.GetPortNamesForTesting().empty());
  }
}

// A pipe between node 1 and node 0 whose end on node 1 moves to node 0:
// node 1 names to the end that stayed its peer's successor there before it
// is made, and, as the proxy it left goes, names the end that stayed to
// the end that arrived, while it is there. Either one of the two then
// moves on to node 2, and the other writes, closes and goes from the table
// while its events to the proxy are still on their way (its messages wait
// there behind a request for read reports); node 1 is lost. The proxy
// waits for them: the port named was made, or there, so they come.
TEST(PortsProxyRemovalTest, APreviousPeerMadeOrThereIsWaitedForAtTheLossOfTheNodeThatNamedIt) {
  for (bool named_while_there : {false, true}) {
    SCOPED_TRACE(named_while_there ? "named while there" : "named before it was made");
    TestNodeNetwork network(3);
    auto [moving, staying] = network.NewRemotePair(1, 0);
    const PortRef arrived = MoveToNode(network, 1, 0, moving);
    ASSERT_TRUE(arrived.IsValid());
    network.DeliverAll();
    const PortRef& writer = named_while_there ? staying : arrived;
    const PortRef& proxy = named_while_there ? arrived : staying;
    // The proxy does not hear that its successor was made on node 2.
    const PortRef reader = MoveToNode(network, 0, 2, proxy);
    ASSERT_TRUE(reader.IsValid());
    ExpectWritesPassTheProxyAcrossTheLoss(network, writer, proxy, reader);
  }
}

// A node writes to r a message carrying c, whose peer b it has told to wait
// for c's successor at r's node; b has moved on (before or after it was
// told), so b is a proxy. The message waits at r for the update that makes
// its writer r's previous peer, and the writer's node is lost. The message
// is then processed as for a port that is gone: c's successor is made and
// closed, so b learns that its pipe ended and goes, instead of waiting for
// ever for a port that nothing else would make.
TEST(PortsProxyRemovalTest, APortCarriedByAMessageWaitingFromALostNodeIsMadeAndClosed) {
  for (bool moved_after_told : {false, true}) {
    SCOPED_TRACE(moved_after_told ? "b moved after it was told" : "b moved before it was told");
    TestNodeNetwork network(4);
    Node& node0 = network.node(0);
    Node& node1 = network.node(1);
    Node& node2 = network.node(2);
    // The writer w moves on to node 3; r hears of that late.
    auto [r, w] = network.NewRemotePair(0, 2);
    const PortRef writer = MoveToNode(network, 2, 3, w);
    ASSERT_TRUE(writer.IsValid());
    auto [b, c] = network.NewRemotePair(1, 3);
    PortRef moved_b;
    if (!moved_after_told) {
      moved_b = MoveToNode(network, 1, 2, b);
      network.DeliverAllTo(1);
    }
    ASSERT_EQ(Send(network.node(3), writer, "carries c", {c.name()}), kPortsOk);
    network.DeliverAllTo(1);
    if (moved_after_told) {
      moved_b = MoveToNode(network, 1, 2, b);
      network.DeliverAllTo(1);
    }
    ASSERT_TRUE(moved_b.IsValid());
    ASSERT_EQ(StateOf(b), Port::State::kProxying);
    ASSERT_TRUE(network.DeliverMatching(0, IsUserMessage));
    network.LoseNode(3);
    network.DeliverAll();

    EXPECT_FALSE(IsInTable(node1, b.name())) << "b stays in state " << static_cast<int>(StateOf(b));
    int result = kPortsOk;
    for (auto [node, end] : {std::pair<Node*, PortRef>(&node2, moved_b), {&node0, r}}) {
      EXPECT_EQ(Read(*node, end, &result), "");
      EXPECT_EQ(result, kPeerClosed);
      ASSERT_EQ(node->ClosePort(end), kPortsOk);
    }
    network.DeliverAll();
    for (size_t i = 0; i < 3; ++i) {
      for (size_t other = 0; other < network.num_nodes(); ++other) {
        EXPECT_EQ(network.node(i).ParkedTotalsOf(network.node(other).name()).events, 0u)
            << "node " << i << " holds events of node " << other;
      }
    }
  }
}

}  // namespace
}  // namespace quib::ports
