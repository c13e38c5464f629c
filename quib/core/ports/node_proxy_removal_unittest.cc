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
using test::NewPair;
using test::Read;
using test::Send;
using test::StateOf;
using test::TestNodeNetwork;

bool IsUserMessage(const Event& event) { return event.type() == EventType::kUserMessage; }

bool IsUpdate(const Event& event) { return event.type() == EventType::kUpdatePreviousPeer; }

// The port the next message on `carrier` brings, once it is there.
PortRef TakeCarriedPort(Node& node, const PortRef& carrier) {
  std::unique_ptr<UserMessageEvent> message;
  if (node.GetMessage(carrier, &message) != kPortsOk || message == nullptr) return PortRef();
  PortRef carried;
  EXPECT_EQ(message->num_ports(), 1u);
  EXPECT_EQ(node.GetPort(message->ports()[0], &carried), kPortsOk);
  return carried;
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
    Node& node2 = network.node(2);
    auto [r, w] = network.NewRemotePair(0, 1);
    // w moves to node 3, or on through node 3 to node 2, where it writes
    // k to r before node 0 hears of any move.
    size_t lost = 1;
    PortRef moved;
    {
      auto [carrier, carrier_end] = network.NewRemotePair(1, 3);
      ASSERT_EQ(Send(network.node(1), carrier, "w moves", {w.name()}), kPortsOk);
      network.DeliverAllTo(3);
      moved = TakeCarriedPort(network.node(3), carrier_end);
    }
    ASSERT_TRUE(moved.IsValid());
    if (c.timing == Timing::kUpdateNamesTheLostNode) {
      auto [carrier, carrier_end] = network.NewRemotePair(3, 2);
      ASSERT_EQ(Send(network.node(3), carrier, "w moves on", {moved.name()}), kPortsOk);
      network.DeliverAllTo(2);
      moved = TakeCarriedPort(node2, carrier_end);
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

// Node 1 hands its end w of a pipe with x on node 0 to node 0 itself:
// node 1 names w's successor z to x before z is made there. Then x moves
// on to node 2, and z, made and now x's peer, writes, closes and goes from
// the table while its events to x's proxy are still on their way and its
// messages wait there behind them; node 1 is lost. The proxy waits for
// them: z was made, so they come, and the reader on node 2 reads them all
// before its pipe ends.
TEST(PortsProxyRemovalTest, ASuccessorMadeAndGoneIsWaitedForAtTheLossOfTheNodeThatNamedIt) {
  TestNodeNetwork network(3);
  Node& node0 = network.node(0);
  Node& node2 = network.node(2);
  auto [w, x] = network.NewRemotePair(1, 0);
  auto [w_carrier, w_carrier_end] = network.NewRemotePair(1, 0);
  ASSERT_EQ(Send(network.node(1), w_carrier, "w moves", {w.name()}), kPortsOk);
  network.DeliverAll();
  const PortRef z = TakeCarriedPort(node0, w_carrier_end);
  ASSERT_TRUE(z.IsValid());
  auto [x_carrier, x_carrier_end] = network.NewRemotePair(0, 2);
  ASSERT_EQ(Send(node0, x_carrier, "x moves", {x.name()}), kPortsOk);
  network.DeliverAllTo(2);
  const PortRef moved_x = TakeCarriedPort(node2, x_carrier_end);
  ASSERT_TRUE(moved_x.IsValid());
  // x's proxy on node 0 has not heard that x was made on node 2. z asks
  // for read reports: that request is on its way to the proxy, and the
  // messages z writes after it wait there behind it.
  ASSERT_EQ(node0.SetAcknowledgeRequestInterval(z, 1), kPortsOk);
  for (const char* text : {"z1", "z2"}) ASSERT_EQ(Send(node0, z, text), kPortsOk);
  ASSERT_EQ(node0.ClosePort(z), kPortsOk);
  network.LoseNode(1);
  network.DeliverAll();

  int result = kPortsOk;
  EXPECT_EQ(Read(node2, moved_x, &result), "z1");
  EXPECT_EQ(Read(node2, moved_x, &result), "z2");
  EXPECT_EQ(Read(node2, moved_x, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_FALSE(IsInTable(node0, x.name()));
}

// y on node 0 has its peer p on node 1; p moves to node 0 as x, and p's
// proxy on node 1, removed, names y to x as x's previous peer: node 1
// names a port of node 0 that is there. Then x moves on to node 2, and y
// asks for read reports, writes behind that request, closes and goes from
// the table while its events to x's proxy are still on their way; node 1
// is lost. The proxy waits for them: y was there when named, so they
// come, and the reader on node 2 reads them all before its pipe ends.
TEST(PortsProxyRemovalTest, APreviousPeerNamedWhileHereIsWaitedForAtTheLossOfTheNodeThatNamedIt) {
  TestNodeNetwork network(3);
  Node& node0 = network.node(0);
  Node& node2 = network.node(2);
  auto [y, p] = network.NewRemotePair(0, 1);
  auto [p_carrier, p_carrier_end] = network.NewRemotePair(1, 0);
  ASSERT_EQ(Send(network.node(1), p_carrier, "p moves", {p.name()}), kPortsOk);
  network.DeliverAll();
  const PortRef x = TakeCarriedPort(node0, p_carrier_end);
  ASSERT_TRUE(x.IsValid());
  auto [x_carrier, x_carrier_end] = network.NewRemotePair(0, 2);
  ASSERT_EQ(Send(node0, x_carrier, "x moves", {x.name()}), kPortsOk);
  network.DeliverAllTo(2);
  const PortRef moved_x = TakeCarriedPort(node2, x_carrier_end);
  ASSERT_TRUE(moved_x.IsValid());
  ASSERT_EQ(node0.SetAcknowledgeRequestInterval(y, 1), kPortsOk);
  for (const char* text : {"y1", "y2"}) ASSERT_EQ(Send(node0, y, text), kPortsOk);
  ASSERT_EQ(node0.ClosePort(y), kPortsOk);
  network.LoseNode(1);
  network.DeliverAll();

  int result = kPortsOk;
  EXPECT_EQ(Read(node2, moved_x, &result), "y1");
  EXPECT_EQ(Read(node2, moved_x, &result), "y2");
  EXPECT_EQ(Read(node2, moved_x, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_FALSE(IsInTable(node0, x.name()));
}

}  // namespace
}  // namespace quib::ports
