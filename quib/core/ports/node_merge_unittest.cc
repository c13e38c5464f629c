// Merging ports: two local ports, and a port sent to another node to be
// merged there.

#include <sstream>
#include <string>
#include <vector>

#include "base/logging/log_settings.h"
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
using test::TestNodeNetwork;

// Keeps the error lines logged while it lives.
class ScopedErrorLog {
 public:
  ScopedErrorLog() {
    lines_ = &lines;
    previous_ = base::GetLogMessageHandler();
    base::SetLogMessageHandler(&Handle);
  }
  ~ScopedErrorLog() {
    base::SetLogMessageHandler(previous_);
    lines_ = nullptr;
  }

  std::vector<std::string> lines;

 private:
  static bool Handle(int severity, const char*, int, size_t message_start,
                     const std::string& text) {
    if (severity == base::kLogError) lines_->push_back(text.substr(message_start));
    return true;
  }

  static std::vector<std::string>* lines_;
  base::LogMessageHandler previous_;
};

std::vector<std::string>* ScopedErrorLog::lines_ = nullptr;

// Sends one message each way between `p` and `q` and reads it.
void ExpectTalk(TestNodeNetwork& network, Node& p_node, const PortRef& p, Node& q_node,
                const PortRef& q) {
  ASSERT_EQ(Send(p_node, p, "p to q"), kPortsOk);
  ASSERT_EQ(Send(q_node, q, "q to p"), kPortsOk);
  network.DeliverAll(/*shuffled=*/true);
  EXPECT_EQ(Read(q_node, q), "p to q");
  EXPECT_EQ(Read(p_node, p), "q to p");
}

TEST(PortsMergeTest, LocalMergeJoinsThePeers) {
  TestNodeNetwork network(1);
  Node& node = network.node(0);
  auto [a, p] = NewPair(node);
  auto [b, q] = NewPair(node);
  ASSERT_EQ(node.MergeLocalPorts(a, b), kPortsOk);
  network.DeliverAll();
  ExpectTalk(network, node, p, node, q);
  EXPECT_FALSE(IsInTable(node, a.name()));
  EXPECT_FALSE(IsInTable(node, b.name()));
  EXPECT_TRUE(node.CanShutdownCleanly());
}

// What was queued at a merged port reaches the other side.
TEST(PortsMergeTest, QueuedMessagesPassTheMerge) {
  TestNodeNetwork network(1);
  Node& node = network.node(0);
  auto [a, p] = NewPair(node);
  auto [b, q] = NewPair(node);
  ASSERT_EQ(Send(node, p, "queued at a"), kPortsOk);
  ASSERT_EQ(node.ClosePort(p), kPortsOk);
  ASSERT_EQ(node.MergeLocalPorts(a, b), kPortsOk);
  network.DeliverAll();
  int result;
  EXPECT_EQ(Read(node, q, &result), "queued at a");
  EXPECT_EQ(Read(node, q, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_FALSE(IsInTable(node, a.name()));
}

TEST(PortsMergeTest, RefusedLocalMergesCloseThePorts) {
  TestNodeNetwork network(1);
  Node& node = network.node(0);
  {
    SCOPED_TRACE("two ends of one pair");
    auto [a, p] = NewPair(node);
    EXPECT_EQ(node.MergeLocalPorts(a, p), kPortStateUnexpected);
    EXPECT_EQ(StateOf(a), Port::State::kClosed);
    EXPECT_EQ(StateOf(p), Port::State::kClosed);
  }
  {
    SCOPED_TRACE("a port that has sent");
    auto [a, p] = NewPair(node);
    auto [b, q] = NewPair(node);
    ASSERT_EQ(Send(node, a, "sent"), kPortsOk);
    EXPECT_EQ(node.MergeLocalPorts(a, b), kPortStateUnexpected);
    EXPECT_EQ(StateOf(a), Port::State::kClosed);
    EXPECT_EQ(StateOf(b), Port::State::kClosed);
    network.DeliverAll();
    int result;
    EXPECT_EQ(Read(node, p, &result), "sent");
    Read(node, p, &result);
    EXPECT_EQ(result, kPeerClosed);
  }
  network.DeliverAll();
  EXPECT_TRUE(node.CanShutdownCleanly());
}

// Marks `port` as waiting for a merge from another node, as the node
// controller does before it asks for one.
void ExpectMerge(const PortRef& port) {
  SinglePortLocker locker(&port);
  locker.port()->pending_merge_peer = true;
}

TEST(PortsMergeTest, MergeAcrossNodesJoinsTwoPipes) {
  TestNodeNetwork network(2, /*seed=*/5);
  Node& node0 = network.node(0);
  Node& node1 = network.node(1);
  auto [a, p] = NewPair(node0);
  auto [b, q] = NewPair(node1);
  ExpectMerge(b);
  ASSERT_EQ(node0.MergePorts(a, node1.name(), b.name()), kPortsOk);
  network.DeliverAll(/*shuffled=*/true);
  ExpectTalk(network, node0, p, node1, q);
  EXPECT_FALSE(IsInTable(node0, a.name()));
  EXPECT_FALSE(IsInTable(node1, b.name()));
  PortStatus status;
  ASSERT_EQ(node0.GetStatus(p, &status), kPortsOk);
  EXPECT_TRUE(status.peer_remote);
  EXPECT_TRUE(node0.CanShutdownCleanly());
  EXPECT_TRUE(node1.CanShutdownCleanly());
}

// Only ports that never sent and never took a message merge: the peers'
// numbering towards each other must start at 1.
TEST(PortsMergeTest, MergingAPortThatHasReadIsRefused) {
  TestNodeNetwork network(1);
  Node& node = network.node(0);
  auto [a, p] = NewPair(node);
  auto [b, q] = NewPair(node);
  ASSERT_EQ(Send(node, p, "read before the merge"), kPortsOk);
  network.DeliverAll();
  ASSERT_EQ(Read(node, a), "read before the merge");
  EXPECT_EQ(node.MergeLocalPorts(a, b), kPortStateUnexpected);
  network.DeliverAll();
  EXPECT_FALSE(IsInTable(node, a.name()));
  EXPECT_FALSE(IsInTable(node, b.name()));
  // Both far ends learn that their pipe is gone instead of writing into it.
  EXPECT_EQ(Send(node, p, "after"), kPeerClosed);
  EXPECT_EQ(Send(node, q, "after"), kPeerClosed);
}

// A port that is closed or already on its way elsewhere cannot be sent to
// be merged.
TEST(PortsMergeTest, MergePortsNeedsAReceivingPort) {
  TestNodeNetwork network(2);
  Node& node0 = network.node(0);
  Node& node1 = network.node(1);
  {
    SCOPED_TRACE("closed");
    auto [a, p] = NewPair(node0);
    auto [b, q] = NewPair(node1);
    ExpectMerge(b);
    ASSERT_EQ(node0.ClosePort(a), kPortsOk);
    EXPECT_EQ(node0.MergePorts(a, node1.name(), b.name()), kPortStateUnexpected);
    EXPECT_EQ(StateOf(a), Port::State::kClosed);
    EXPECT_FALSE(IsInTable(node0, a.name()));
    network.DeliverAll();
    // Nothing was merged: the far end of the merge target still waits for
    // a peer of its own.
    EXPECT_EQ(StateOf(b), Port::State::kReceiving);
  }
  {
    SCOPED_TRACE("travelling");
    auto [carrier, carrier_end] = network.NewRemotePair(0, 1);
    auto [a, p] = NewPair(node0);
    auto [b, q] = NewPair(node1);
    ExpectMerge(b);
    ASSERT_EQ(Send(node0, carrier, "a goes", {a.name()}), kPortsOk);
    ASSERT_EQ(StateOf(a), Port::State::kBuffering);
    EXPECT_EQ(node0.MergePorts(a, node1.name(), b.name()), kPortStateUnexpected);
    network.DeliverAll();
    // The travelled copy still receives.
    std::unique_ptr<UserMessageEvent> message;
    ASSERT_EQ(node1.GetMessage(carrier_end, &message), kPortsOk);
    ASSERT_NE(message, nullptr);
    PortRef moved;
    ASSERT_EQ(node1.GetPort(message->ports()[0], &moved), kPortsOk);
    ASSERT_EQ(Send(node0, p, "to the moved end"), kPortsOk);
    network.DeliverAll();
    EXPECT_EQ(Read(node1, moved), "to the moved end");
  }
}

bool IsMerge(const Event& event) { return event.type() == EventType::kMergePort; }

// A port whose peer's node was lost keeps what came, unread, and is then
// merged with a port that another node sends it: what it kept is passed on,
// and the pipe's end after it names that last message, not a number it
// never learned. The reader on the far side, still there or moved on to
// another node (its successor made there before or after the merge's events
// reach it), reads it and then sees its peer closed, and no proxy is left.
TEST(PortsMergeTest, APortWhosePeerWasLostPassesOnWhatCameWhenMerged) {
  enum class Reader { kStays, kMovedBeforeTheMerge, kMovedAfterTheMerge };
  struct Case {
    const char* name;
    Reader reader;
  };
  const Case cases[] = {
      {"the reader stays", Reader::kStays},
      {"the reader moves on before the merge", Reader::kMovedBeforeTheMerge},
      {"the reader moves on after the merge", Reader::kMovedAfterTheMerge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(4);
    Node& node0 = network.node(0);
    Node& node1 = network.node(1);
    auto [a, w] = network.NewRemotePair(0, 2);
    ASSERT_EQ(Send(network.node(2), w, "1"), kPortsOk);
    network.DeliverAllTo(0);
    ExpectMerge(a);
    network.LoseNode(2);
    auto [b, r] = NewPair(node1);
    ASSERT_EQ(node1.MergePorts(b, node0.name(), a.name()), kPortsOk);
    network.DeliverAllTo(1);
    PortRef reader = r;
    if (c.reader == Reader::kMovedBeforeTheMerge) reader = MoveToNode(network, 1, 3, r);
    ASSERT_TRUE(network.DeliverMatching(0, IsMerge));
    if (c.reader == Reader::kMovedAfterTheMerge) reader = MoveToNode(network, 1, 3, r);
    ASSERT_TRUE(reader.IsValid());
    // The merge's events reach the reader's side before node 0 hears of
    // the loss again, which ends what goes through b.
    while (network.DeliverAllTo(1) + network.DeliverAllTo(3) != 0) {
    }
    network.DeliverAll();

    Node& reader_node = network.node(c.reader == Reader::kStays ? 1 : 3);
    int result = kPortsOk;
    EXPECT_EQ(Read(reader_node, reader, &result), "1");
    EXPECT_EQ(Read(reader_node, reader, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    EXPECT_FALSE(IsInTable(node0, a.name()));
    if (c.reader != Reader::kStays) {
      EXPECT_FALSE(IsInTable(node1, r.name()))
          << "the reader's proxy stays in state " << static_cast<int>(StateOf(r));
    }
    ASSERT_EQ(reader_node.ClosePort(reader), kPortsOk);
    network.DeliverAll();
    EXPECT_FALSE(IsInTable(reader_node, reader.name()));
    for (size_t node : {0, 1, 3}) {
      for (size_t other = 0; other < network.num_nodes(); ++other) {
        EXPECT_EQ(network.node(node).ParkedTotalsOf(network.node(other).name()).events, 0u)
            << "node " << node << " holds events of node " << other;
      }
    }
  }
}

// a's peer's node is lost, and a is then merged with b: b now forwards
// what q writes to that node. What q sends through b there, with a port k
// in it, reaches nobody; the node learns of the loss again from that send,
// as from a node controller's broker, and deals with the ports that turned
// to the lost node since: k's proxy, buffering for a successor there, dies
// and goes instead of waiting for ever, and nothing is left.
TEST(PortsMergeTest, APortSentOnThroughAMergeToALostNodeGoes) {
  TestNodeNetwork network(2);
  Node& node = network.node(0);
  auto [a, gone] = network.NewRemotePair(0, 1);
  auto [b, q] = NewPair(node);
  auto [k, l] = NewPair(node);
  network.LoseNode(1);
  ASSERT_EQ(node.MergeLocalPorts(a, b), kPortsOk);
  ASSERT_EQ(Send(node, q, "carries k", {k.name()}), kPortsOk);
  network.DeliverAll();

  int result = kPortsOk;
  for (const PortRef& end : {l, q}) {
    EXPECT_EQ(Read(node, end, &result), "");
    EXPECT_EQ(result, kPeerClosed);
    ASSERT_EQ(node.ClosePort(end), kPortsOk);
  }
  network.DeliverAll();
  EXPECT_TRUE(node.GetPortNamesForTesting().empty())
      << node.GetPortNamesForTesting().size() << " ports left, k in state "
      << static_cast<int>(StateOf(k));
}

// A merge event from outside the network, with a successor whose peer is
// far away.
std::unique_ptr<MergePortEvent> MergeEventFor(const PortRef& target, const PortName& new_name) {
  PortDescriptor descriptor;
  descriptor.peer_node_name = NodeName(0xFA, 0);
  descriptor.peer_port_name = PortName(0xF0, 0);
  descriptor.referring_node_name = NodeName(0xFA, 0);
  descriptor.referring_port_name = PortName(0xF1, 0);
  descriptor.next_sequence_num_to_send = 1;
  descriptor.next_sequence_num_to_receive = 1;
  return std::make_unique<MergePortEvent>(target.name(), kInvalidPortName, kInvalidSequenceNum,
                                          new_name, descriptor);
}

TEST(PortsMergeTest, MergeEventWithANameInUseClosesTheTarget) {
  TestNodeNetwork network(1);
  Node& node = network.node(0);
  auto [target, peer] = NewPair(node);
  ExpectMerge(target);
  EXPECT_EQ(node.AcceptEvent(NodeName(0xFA, 0), MergeEventFor(target, peer.name())),
            kPortStateUnexpected);
  EXPECT_EQ(StateOf(target), Port::State::kClosed);
  EXPECT_EQ(StateOf(peer), Port::State::kReceiving);
}

TEST(PortsMergeTest, MergeEventForAPortThatExpectsNone) {
  TestNodeNetwork network(1);
  Node& node = network.node(0);
  ScopedErrorLog log;
  {
    SCOPED_TRACE("receiving port without the flag");
    auto [target, peer] = NewPair(node);
    const PortName successor(0x5C, 1);
    EXPECT_EQ(node.AcceptEvent(NodeName(0xFA, 0), MergeEventFor(target, successor)),
              kPortStateUnexpected);
    // The port is left alone, else any peer could close any port it names;
    // the successor built from the event belongs to nobody and is closed.
    EXPECT_EQ(StateOf(target), Port::State::kReceiving);
    EXPECT_FALSE(IsInTable(node, successor));
    std::ostringstream expected;
    expected << "MergePort called on unexpected port: " << target.name();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].substr(0, expected.str().size()), expected.str());
  }
  {
    SCOPED_TRACE("a port merged already");
    auto [target, peer] = NewPair(node);
    ExpectMerge(target);
    ASSERT_EQ(node.AcceptEvent(NodeName(0xFA, 0), MergeEventFor(target, PortName(0x5C, 2))),
              kPortsOk);
    ASSERT_EQ(StateOf(target), Port::State::kProxying);
    log.lines.clear();
    EXPECT_EQ(node.AcceptEvent(NodeName(0xFA, 0), MergeEventFor(target, PortName(0x5C, 3))),
              kPortStateUnexpected);
    EXPECT_EQ(log.lines.size(), 1u);
    // A proxy is not closed by this.
    EXPECT_EQ(StateOf(target), Port::State::kProxying);
  }
}

}  // namespace
}  // namespace quib::ports
