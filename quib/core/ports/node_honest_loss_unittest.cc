// An honest node's loss, at fixed points of hand-overs, over a network of
// nodes that serializes every event: what waits at a live port is kept and
// read in order (then peer-closed where the pipe ended), every end whose
// peer end is gone reads peer-closed and its writes fail, and once every
// end is closed no live node keeps a port or holds anything for any node.

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/gone_ports.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::MoveToNode;
using test::NewPair;
using test::PayloadOf;
using test::Read;
using test::Send;
using test::TakeCarriedPort;
using test::TestNodeNetwork;
using Link = TestNodeNetwork::Link;

// The direct and the relayed road from one node to another.
Link Direct(size_t from, size_t to) { return {from, to, /*relayed=*/false}; }
Link Relayed(size_t from, size_t to) { return {from, to, /*relayed=*/true}; }

// A copy of `event`, as a send filter keeps what it takes off the network.
ScopedEvent CopyOf(const Event& event) {
  return test::ParseEventForTesting(test::SerializeEventForTesting(event));
}

// Tells `node` that `message`, which it sent to `to`, was dropped on its
// way, as a node controller does with a message whose handles cannot be
// placed in its destination.
int DropAtSender(Node& node, const Node& to, const UserMessageEvent& message) {
  return node.LostUserMessage(to.name(), message.port_name(), message.from_port(),
                              message.control_sequence_num(), message.sequence_num(),
                              std::span<const PortName>(message.ports(), message.num_ports()));
}

// Reads `texts` in order at `port`, then, when `ended`, peer-closed, else
// nothing.
void ExpectReads(Node& node, const PortRef& port, const std::vector<std::string>& texts,
                 bool ended) {
  int result = kPortsOk;
  for (const std::string& text : texts) {
    ASSERT_EQ(Read(node, port, &result), text) << "result " << result;
  }
  EXPECT_EQ(Read(node, port, &result), "");
  EXPECT_EQ(result, ended ? kPeerClosed : kPortsOk)
      << (ended ? "the reader waits for ever" : "the pipe ended");
}

// Ends of pipes with their nodes.
using Ends = std::vector<std::pair<size_t, PortRef>>;

// Closes `ends`, delivers what that causes, and checks that no live node
// keeps a port or holds anything for any node.
void ExpectNothingLeftOnceClosed(TestNodeNetwork& network, const Ends& ends,
                                 const std::vector<size_t>& lost) {
  const auto is_lost = [&lost](size_t node) {
    return std::find(lost.begin(), lost.end(), node) != lost.end();
  };
  for (const auto& [node, end] : ends) {
    if (is_lost(node)) continue;
    EXPECT_EQ(network.node(node).ClosePort(end), kPortsOk);
  }
  network.DeliverAll();
  for (size_t i = 0; i < network.num_nodes(); ++i) {
    if (is_lost(i)) continue;
    EXPECT_EQ(network.node(i).GetPortNamesForTesting().size(), 0u)
        << "node " << i << " keeps ports";
    for (size_t other = 0; other < network.num_nodes(); ++other) {
      const ParkedTotals::Totals totals =
          network.node(i).ParkedTotalsOf(TestNodeNetwork::NodeNameAt(other));
      EXPECT_EQ(totals.events, 0u) << "node " << i << " holds events of node " << other;
      EXPECT_EQ(totals.bytes, 0u) << "node " << i << " holds bytes of node " << other;
    }
  }
}

// The news of deaths that node `from` sends node `to`, held back while
// `holding` and delivered late, as the broker's relay of it may be.
class HeldNews {
 public:
  HeldNews(size_t from, size_t to) : from_(from), to_(to) {}

  void set_holding(bool holding) { holding_ = holding; }
  // For a send filter: false, and a copy kept, for what is held.
  bool Passes(size_t from, size_t to, const Event& event) {
    const bool news = from == from_ && to == to_ && event.type() == EventType::kObserveProxy &&
                      !event.port_name().IsValid();
    if (!holding_ || !news) return true;
    events_.push_back(CopyOf(event));
    return false;
  }
  bool empty() const { return events_.empty(); }
  // Hands over what was held, and delivers whatever that causes.
  void DeliverLate(TestNodeNetwork& network) {
    for (ScopedEvent& event : events_) network.Accept(from_, to_, std::move(event));
    events_.clear();
    network.DeliverAll();
  }

 private:
  const size_t from_;
  const size_t to_;
  bool holding_ = false;
  std::vector<ScopedEvent> events_;
};

// A on node 0 and B on node 2 are a pipe, and A is sent to node 1, where it
// becomes A'. B writes to A's proxy, learns of A', and writes on to A',
// #3 by the slower road, while A' still waits for the update naming B as
// its previous peer: what B wrote early waits at A', in the account of
// node 0, which sent the update. Node 0 is lost once all it sent and was
// sent has arrived: it held nothing of the pipe any more, so the pipe
// lives on, also where A' was sent on to node 3 just before (what waits
// then waits at its proxy), or where B was once #3 had come, and B' wrote
// to A' before A' heard of that. Every message is read in order, and
// nothing is left. Where B's node has no room left at node 1 for #4 once
// node 0 no longer answers for it, #4 is lost, and the pipe, with a hole,
// ends at both ends after #3; what else waits at A' goes then, so that
// where B, sent on to node 3 before #3 came, wrote K to A' early, K's
// peer reads peer-closed while A' is still held. Where B', sent on so,
// wrote #5 early and it is B''s node that has no room for it, #5 is lost:
// once A' hears of B', the pipe ends at both ends after #4.
TEST(PortsHonestLossTest, ANodeLostAfterItHandedAnEndOnStallsNoPipe) {
  enum class Then { kNothing, kReaderSentOn, kWriterSentOn, kWriterSentOnEarly };
  // Whose node has no room left at node 1 once node 0 no longer answers.
  enum class Full { kNobody, kWriters, kNewWriters };
  const struct {
    const char* name;
    Then then;
    Full full;
    bool carries_end;
  } kCases[] = {
      {"A' stays", Then::kNothing, Full::kNobody, false},
      {"A' is sent on", Then::kReaderSentOn, Full::kNobody, false},
      {"B is sent on", Then::kWriterSentOn, Full::kNobody, false},
      {"B's node has no room for #4", Then::kNothing, Full::kWriters, false},
      {"B's node has no room for #4; B', sent on early, writes K", Then::kWriterSentOnEarly,
       Full::kWriters, true},
      {"B''s node has no room for #5", Then::kWriterSentOnEarly, Full::kNewWriters, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(4);
    Node& node0 = network.node(0);
    Node& node1 = network.node(1);
    Node& node2 = network.node(2);
    Node& node3 = network.node(3);
    auto [a, b] = network.NewRemotePair(0, 2);
    network.set_relay_chooser([](size_t, size_t to, const Event& event) {
      const std::string payload = PayloadOf(static_cast<const UserMessageEvent&>(event));
      return to == 1 && (payload == "1" || payload == "3" || payload == "held back");
    });
    // Where a node's room at node 1 is short, its messages "large" and the
    // one it has no room for come to node 1 as held messages of 5/8 of
    // what a node may have waiting on one account, which the network
    // cannot carry.
    const char* const short_of_room = c.full == Full::kWriters ? "4" : "5";
    std::vector<std::pair<size_t, ScopedEvent>> large;
    network.set_send_filter([&](size_t from, size_t to, const Event& event) {
      if (c.full == Full::kNobody || to != 1 || event.type() != EventType::kUserMessage) {
        return true;
      }
      const std::string payload = PayloadOf(static_cast<const UserMessageEvent&>(event));
      if (payload != "large" && payload != short_of_room) return true;
      ScopedEvent copy = CopyOf(event);
      static_cast<UserMessageEvent&>(*copy).AttachMessage(
          std::make_unique<test::ClaimedSizeMessage>(ParkedTotals::kMaxBytesPerNode / 8 * 5));
      large.push_back({from, std::move(copy)});
      return false;
    });
    const auto deliver_large = [&] {
      ASSERT_FALSE(large.empty());
      auto& [from, event] = large.front();
      ASSERT_EQ(node1.AcceptEvent(network.node(from).name(), std::move(event)), kPortsOk);
      large.erase(large.begin());
    };
    Ends ends;
    if (c.full == Full::kWriters) {
      // Most of node 2's own room: a large message of another pipe waits
      // for one that the slower road holds back.
      auto [p, q] = network.NewRemotePair(2, 1);
      ends.push_back({2, p});
      ends.push_back({1, q});
      ASSERT_EQ(Send(node2, p, "held back"), kPortsOk);
      ASSERT_EQ(Send(node2, p, "large"), kPortsOk);
      deliver_large();
    } else if (c.full == Full::kNewWriters) {
      // Most of the room of what node 3 answers for: the successor of a
      // port of node 3, sent on to node 2, writes a large message that
      // waits at its peer for node 3's update naming it.
      auto [p, q] = network.NewRemotePair(3, 1);
      ends.push_back({1, q});
      const PortRef p2 = MoveToNode(network, 3, 2, p, &ends);
      ASSERT_TRUE(p2.IsValid());
      ends.push_back({2, p2});
      ASSERT_EQ(Send(node2, p2, "large"), kPortsOk);
      deliver_large();
      ASSERT_EQ(node1.ParkedTotalsOf(node3.name(), ParkedTotals::Account::kAnswered).events, 1u);
    }

    // Node 0 sends node 2 the update and node 1 the carrier; node 1 makes
    // A' and accepts it; A becomes a proxy.
    auto [carrier, carrier_end] = network.NewRemotePair(0, 1);
    ends.push_back({1, carrier_end});
    ASSERT_EQ(Send(node0, carrier, "A", {a.name()}), kPortsOk);
    ASSERT_TRUE(network.DeliverFrontOf(Direct(0, 2)));
    ASSERT_TRUE(network.DeliverFrontOf(Direct(0, 1)));
    ASSERT_TRUE(network.DeliverFrontOf(Direct(1, 0)));
    PortRef reader = TakeCarriedPort(node1, carrier_end);
    ASSERT_TRUE(reader.IsValid());
    // B writes #1 to the proxy; B is told of A' and acknowledges to node 0.
    ASSERT_EQ(Send(node2, b, "1"), kPortsOk);
    ASSERT_TRUE(network.DeliverFrontOf(Direct(0, 1)));
    ASSERT_TRUE(network.DeliverFrontOf(Direct(1, 2)));
    // The proxy forwards #1 by the slower road, gets the acknowledgement,
    // tells A' that its previous peer is now B, and goes.
    ASSERT_TRUE(network.DeliverFrontOf(Direct(2, 0)));
    ASSERT_TRUE(network.DeliverFrontOf(Direct(2, 0)));
    EXPECT_FALSE(test::IsInTable(node0, a.name()));
    // B writes #2 to #4 to A', #3 by the slower road; A' takes the update
    // after #2 and #4.
    for (const char* text : {"2", "3", "4"}) ASSERT_EQ(Send(node2, b, text), kPortsOk);
    ASSERT_TRUE(network.DeliverFrontOf(Direct(2, 1)));
    if (c.full == Full::kWriters) {
      deliver_large();
    } else {
      ASSERT_TRUE(network.DeliverFrontOf(Direct(2, 1)));
    }
    ASSERT_TRUE(network.DeliverFrontOf(Relayed(0, 1)));
    ASSERT_TRUE(network.DeliverFrontOf(Direct(0, 1)));
    // Everything node 0 sent or was sent has arrived.
    for (const Link& link : network.QueuedLinks()) {
      EXPECT_TRUE(link.from != 0 && link.to != 0) << link.from << " to " << link.to;
    }
    size_t reader_node = 1;
    size_t writer_node = 2;
    PortRef writer = b;
    PortRef k_peer;
    if (c.then == Then::kReaderSentOn) {
      reader = MoveToNode(network, 1, 3, reader, &ends);
      ASSERT_TRUE(reader.IsValid());
      reader_node = 3;
    }
    if (c.then == Then::kWriterSentOn || c.then == Then::kWriterSentOnEarly) {
      // Node 1 hears of B' only after B' wrote #5, which waits for that:
      // #3 has come, and nothing of B waits at A' any more, or not yet.
      if (c.then == Then::kWriterSentOn) {
        ASSERT_TRUE(network.DeliverFrontOf(Relayed(2, 1)));
      }
      writer = MoveToNode(network, 2, 3, b, &ends);
      ASSERT_TRUE(writer.IsValid());
      writer_node = 3;
      std::vector<PortName> carried;
      if (c.carries_end) {
        PortRef k;
        std::tie(k, k_peer) = NewPair(node3);
        carried.push_back(k.name());
        ends.push_back({3, k_peer});
      }
      ASSERT_EQ(Send(node3, writer, "5", carried), kPortsOk);
      if (c.full == Full::kNewWriters) {
        deliver_large();
      } else {
        ASSERT_TRUE(network.DeliverFrontOf(Direct(3, 1)));
      }
    } else {
      ASSERT_EQ(Send(node2, b, "5"), kPortsOk);
    }
    network.LoseNode(0);
    ASSERT_EQ(Send(network.node(writer_node), writer, "6"), kPortsOk);
    network.DeliverAll();
    network.set_relay_chooser(nullptr);
    network.set_send_filter(nullptr);

    Node& reading = network.node(reader_node);
    Node& writing = network.node(writer_node);
    ends.push_back({reader_node, reader});
    ends.push_back({writer_node, writer});
    if (c.full != Full::kNobody) {
      if (k_peer.IsValid()) {
        SCOPED_TRACE("K's peer");
        ExpectReads(node3, k_peer, {}, /*ended=*/true);
      }
      const std::vector<std::string> read = c.full == Full::kWriters
                                                ? std::vector<std::string>{"1", "2", "3"}
                                                : std::vector<std::string>{"1", "2", "3", "4"};
      ExpectReads(reading, reader, read, /*ended=*/true);
      ExpectReads(writing, writer, {}, /*ended=*/true);
      EXPECT_EQ(Send(writing, writer, "7"), kPeerClosed);
      ExpectNothingLeftOnceClosed(network, ends, {0});
      continue;
    }
    ExpectReads(reading, reader, {"1", "2", "3", "4", "5", "6"}, /*ended=*/false);
    ExpectReads(writing, writer, {}, /*ended=*/false);
    ASSERT_EQ(Send(writing, writer, "7"), kPortsOk);
    ASSERT_EQ(Send(reading, reader, "back"), kPortsOk);
    network.DeliverAll();
    ExpectReads(reading, reader, {"7"}, /*ended=*/false);
    ExpectReads(writing, writer, {"back"}, /*ended=*/false);
    ExpectNothingLeftOnceClosed(network, ends, {0});
  }
}

// R on node 0 and W on node 1 are a pipe. W is sent to node 2 and on to
// node 3, and R hears only of the first move, from node 1, which answers
// for what waits at R from then on. W'' writes #1 and then a message
// carrying K, which comes first and waits at R. Node 1 is lost, and with
// it R's peer: R's pipe ends, so what waits there goes, and K is closed
// (K's peer reads peer-closed), although the live node 3 answers for it
// now: #1, which comes next, finds the pipe ended, and then the update
// naming W'' comes.
TEST(PortsHonestLossTest, WhatWaitsAtAnEndWhosePipeTheLossEndsGoes) {
  TestNodeNetwork network(4);
  Node& node0 = network.node(0);
  Node& node3 = network.node(3);
  auto [r, w] = network.NewRemotePair(0, 1);
  Ends ends;
  const PortRef w2 = MoveToNode(network, 1, 2, w, &ends);
  ASSERT_TRUE(w2.IsValid());
  network.DeliverAllTo(0);
  const PortRef w3 = MoveToNode(network, 2, 3, w2, &ends);
  ASSERT_TRUE(w3.IsValid());
  auto [k, k_peer] = NewPair(node3);
  ASSERT_EQ(Send(node3, w3, "1"), kPortsOk);
  ASSERT_EQ(Send(node3, w3, "K", {k.name()}), kPortsOk);
  ASSERT_TRUE(network.DeliverMatching(0, [](const Event& event) {
    return event.type() == EventType::kUserMessage &&
           static_cast<const UserMessageEvent&>(event).num_ports() == 1;
  }));
  network.LoseNode(1);
  ASSERT_TRUE(network.DeliverFrontOf(Direct(3, 0)));
  network.DeliverAll();

  ExpectReads(node3, k_peer, {}, /*ended=*/true);
  ExpectReads(node0, r, {}, /*ended=*/true);
  ExpectReads(node3, w3, {}, /*ended=*/true);
  ends.push_back({0, r});
  ends.push_back({3, w3});
  ends.push_back({3, k_peer});
  ExpectNothingLeftOnceClosed(network, ends, {1});
}

// W on node 0 and R on node 2 are a pipe. R moves to node 1, where R'
// never hears from node 2 that W sends to it now (that update is lost with
// node 2), while W does send to R'. R' moves on to node 3, and R'' on to
// node 4 in a message that node 4 never gets. Node 2 is lost while R''s
// proxy on node 1, whose sender it still believes on node 2, is still
// buffering or already forwards to R'': it ends the pipe towards R'' and
// goes; then node 3 is lost, and R'' with it, and the message. W, told by
// node 3 that a port on node 4 sends to it now, learns that its pipe ended
// from the news of the end of R''s proxy; told nothing, it would write on
// for ever, unread.
TEST(PortsHonestLossTest, AWriterToAProxyThatLostItsSenderWithANodeLearnsItsPipeEnded) {
  for (bool successor_accepted : {false, true}) {
    SCOPED_TRACE(successor_accepted ? "R''s proxy forwards to R''" : "R''s proxy is buffering");
    TestNodeNetwork network(5);
    Node& node0 = network.node(0);
    Node& node3 = network.node(3);
    auto [w, r] = network.NewRemotePair(0, 2);
    network.set_send_filter([](size_t from, size_t to, const Event& event) {
      return from != 2 || to != 1 || event.type() != EventType::kUpdatePreviousPeer;
    });
    Ends ends;
    const PortRef r1 = MoveToNode(network, 2, 1, r, &ends);
    ASSERT_TRUE(r1.IsValid());
    network.DeliverAll();
    network.set_send_filter(nullptr);
    const PortRef r3 = MoveToNode(network, 1, 3, r1, &ends);
    ASSERT_TRUE(r3.IsValid());
    auto [carrier, carrier_end] = network.NewRemotePair(3, 4);
    ASSERT_EQ(Send(node3, carrier, "moves", {r3.name()}), kPortsOk);
    ends.push_back({4, carrier_end});
    if (successor_accepted) {
      ASSERT_TRUE(network.DeliverFrontOf(Direct(3, 1)));
      ASSERT_EQ(test::StateOf(r1), Port::State::kProxying);
    }
    network.LoseNode(2);
    for (size_t node : {1, 0, 3}) network.DeliverAllTo(node);
    EXPECT_FALSE(test::IsInTable(network.node(1), r1.name())) << "R''s proxy on node 1 stays";
    network.LoseNode(3);
    network.DeliverAll();

    ExpectReads(node0, w, {}, /*ended=*/true);
    EXPECT_EQ(Send(node0, w, "after"), kPeerClosed);
    ends.push_back({0, w});
    ExpectNothingLeftOnceClosed(network, ends, {2, 3});
  }
}

// W on node 1 and R on node 0 are a pipe, and K on node 0 and its peer on
// node 3 another. W writes #1, which is held back on its way, and moves to
// node 0: what node 1 sends R after #1, and what W' sends R from R's own
// node (a message carrying K), waits at R for #1. W' moves on to node 2,
// which is lost: W''s proxy dies, so does W's proxy on node 1 that sends
// to it, and R's pipe ends at that news. What waited at R goes, from R's
// own node too, so K is closed: K's peer reads peer-closed.
TEST(PortsHonestLossTest, WhatThisNodeSentEarlyToAnEndWhosePipeEndsGoes) {
  TestNodeNetwork network(4);
  Node& node0 = network.node(0);
  Node& node1 = network.node(1);
  Node& node3 = network.node(3);
  auto [w, r] = network.NewRemotePair(1, 0);
  auto [k, k_peer] = network.NewRemotePair(0, 3);
  ScopedEvent held;
  network.set_send_filter([&held](size_t from, size_t to, const Event& event) {
    if (from != 1 || to != 0 || event.type() != EventType::kUserMessage ||
        PayloadOf(static_cast<const UserMessageEvent&>(event)) != "1") {
      return true;
    }
    held = CopyOf(event);
    return false;
  });
  ASSERT_EQ(Send(node1, w, "1"), kPortsOk);
  Ends ends;
  const PortRef w0 = MoveToNode(network, 1, 0, w, &ends);
  ASSERT_TRUE(w0.IsValid());
  ASSERT_EQ(Send(node0, w0, "K", {k.name()}), kPortsOk);
  network.DeliverAll();
  network.set_send_filter(nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(MoveToNode(network, 0, 2, w0, &ends).IsValid());
  network.LoseNode(2);
  network.DeliverAll();
  network.Accept(1, 0, std::move(held));
  network.DeliverAll();

  ExpectReads(node3, k_peer, {}, /*ended=*/true);
  EXPECT_EQ(Send(node3, k_peer, "after"), kPeerClosed);
  ExpectReads(node0, r, {}, /*ended=*/true);
  ends.push_back({0, r});
  ends.push_back({3, k_peer});
  ExpectNothingLeftOnceClosed(network, ends, {2});
}

// R on node 0 and P on node 1 are a pipe, and Z on node 0 and W on node 2
// another; W writes #1, which waits at Z. Node 1 sends P to be merged with
// Z: R's previous peer is now P's successor on node 0, whose merge with Z
// makes Z send to R, #1 first, before the update naming Z as R's previous
// peer. Node 1 is lost once #1 waits at R, or before #1 comes: R's pipe
// ends, and #1 goes. W, not yet told, writes a message carrying K, which
// Z forwards to R. Nothing waits at R for Z's first events, which went:
// the message goes, and K's peer reads peer-closed. Kept for Z's #1, it
// and whatever else Z sends R would wait for ever, and K's peer with it.
TEST(PortsHonestLossTest, WhatAPortMergedOnTheNodeOfAnEndWhosePipeEndedSendsItGoes) {
  for (bool parked_first : {true, false}) {
    SCOPED_TRACE(parked_first ? "#1 waits at R when the node is lost"
                              : "the node is lost before #1 comes");
    TestNodeNetwork network(3);
    Node& node0 = network.node(0);
    Node& node1 = network.node(1);
    Node& node2 = network.node(2);
    auto [r, p] = network.NewRemotePair(0, 1);
    auto [z, w] = network.NewRemotePair(0, 2);
    ASSERT_EQ(Send(node2, w, "1"), kPortsOk);
    ASSERT_TRUE(network.DeliverFrontOf(Direct(2, 0)));
    SinglePortLocker(&z).port()->pending_merge_peer = true;
    ASSERT_EQ(node1.MergePorts(p, node0.name(), z.name()), kPortsOk);
    // R hears that P's successor sends to it next; the merge follows.
    ASSERT_TRUE(network.DeliverFrontOf(Direct(1, 0)));
    ASSERT_TRUE(network.DeliverFrontOf(Direct(1, 0)));
    if (parked_first) {
      ASSERT_TRUE(network.DeliverFrontOf(Direct(0, 0)));
    }
    network.LoseNode(1);
    auto [k, k_peer] = NewPair(node2);
    ASSERT_EQ(Send(node2, w, "K", {k.name()}), kPortsOk);
    network.DeliverAll();

    ExpectReads(node2, k_peer, {}, /*ended=*/true);
    EXPECT_EQ(Send(node2, k_peer, "after"), kPeerClosed);
    ExpectReads(node0, r, {}, /*ended=*/true);
    ExpectReads(node2, w, {}, /*ended=*/true);
    EXPECT_EQ(node0.ParkedTotalsOf(node0.name()).events, 0u) << "node 0's own events wait at R";
    ExpectNothingLeftOnceClosed(network, {{0, r}, {2, w}, {2, k_peer}}, {1});
  }
}

// W and R are a pipe on node 0. W writes #1 to #3 and closes while R sits
// unread; R is sent to node 1, and node 0 is lost before R's proxy there
// hears that R' was made, so the proxy never forwards #1 to #3. R', where
// it stays or wherever it is sent on, reads peer-closed at once and its
// writes fail, and no proxy waits for #1 to #3.
TEST(PortsHonestLossTest, AnEndWhoseClosedPeersMessagesWereLostReadsPeerClosed) {
  const struct {
    const char* name;
    std::vector<size_t> sent_on_to;
  } kCases[] = {
      {"it stays", {}},
      {"it is sent on", {2}},
      {"it is sent on twice", {2, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(4);
    Node& node0 = network.node(0);
    auto [w, r] = NewPair(node0);
    for (const char* text : {"1", "2", "3"}) ASSERT_EQ(Send(node0, w, text), kPortsOk);
    ASSERT_EQ(node0.ClosePort(w), kPortsOk);
    network.DeliverAll();
    PortStatus status;
    ASSERT_EQ(node0.GetStatus(r, &status), kPortsOk);
    ASSERT_TRUE(status.peer_closed);
    Ends ends;
    PortRef moved = MoveToNode(network, 0, 1, r, &ends);
    ASSERT_TRUE(moved.IsValid());
    network.LoseNode(0);
    network.DeliverAll();
    size_t holder = 1;
    for (size_t next : c.sent_on_to) {
      moved = MoveToNode(network, holder, next, moved, &ends);
      ASSERT_TRUE(moved.IsValid());
      holder = next;
      network.DeliverAll();
    }

    ExpectReads(network.node(holder), moved, {}, /*ended=*/true);
    EXPECT_EQ(Send(network.node(holder), moved, "after"), kPeerClosed);
    ends.push_back({holder, moved});
    ExpectNothingLeftOnceClosed(network, ends, {0});
  }
}

// The news of a dead proxy goes round once, to the ports there are: one
// made later from a descriptor the news passed must not miss it. X on node
// 0 and Y on node 1 are a pipe. X moves to node 2 and on to node 4, and Y,
// told of both moves, is handed on to node 3 or merged into Z there (whose
// peer W is on node 5). Node 2 is lost before or after X's second
// successor was made: X's first proxy, at node 0, dies, and its news
// reaches nodes 1 and 3 while Y is on its way. Every live end of the pipe
// then reads peer-closed and its writes fail, and nothing is left. Unless
// more news came to node 3 meanwhile than it remembers: more of node 0's
// own ports than it remembers of one node, or more of all nodes' together
// than it remembers of all. Then Y's successor misses the news and waits,
// and what it writes is not read, until it is closed (and Y's proxy stays
// as for any node lost while it handed an end on). A node known to be gone
// gives back its room. What node 3 remembers is what counts: where node 0
// heard more of its own news than it remembers before Y came, and node 3
// only after, node 0's answer no longer tells of X's proxy's death, and Y's
// successor still reads peer-closed.
TEST(PortsHonestLossTest, AnEndOnItsWayLearnsThatItsPeerDied) {
  enum class Way { kHandedOn, kMerged };
  constexpr size_t kPerNode = GonePorts::kMaxPerNode;
  constexpr size_t kNodesInAll = GonePorts::kMaxTotal / kPerNode;
  // News that comes to node 3 after the news of X's proxy, before Y (or
  // after, where said).
  struct LaterNews {
    // How many more of its own ports node 0 tells of.
    size_t own = 0;
    // How many other nodes tell of as many ports of theirs as node 3
    // remembers of one node.
    size_t others = 0;
    // Whether the first of those is lost before the last tells.
    bool lost = false;
    // Whether node 0's own comes to node 3 only after Y, though to the
    // other nodes before.
    bool own_late_at_node3 = false;
  };
  const struct {
    const char* name;
    bool made_on_node4;
    Way way;
    LaterNews later;
    bool missed;
  } kCases[] = {
      {"X's successor never made; Y handed on", false, Way::kHandedOn, {}, false},
      {"X's successor made; Y handed on", true, Way::kHandedOn, {}, false},
      {"X's successor never made; Y merged", false, Way::kMerged, {}, false},
      {"X's successor made; Y merged", true, Way::kMerged, {}, false},
      {"node 0's own, up to its bound", false, Way::kHandedOn, {.own = kPerNode - 1}, false},
      {"node 0's own, past its bound", false, Way::kHandedOn, {.own = kPerNode}, true},
      {"others', up to the bound", false, Way::kHandedOn, {.others = kNodesInAll - 1}, false},
      {"others', past the bound", false, Way::kHandedOn, {.others = kNodesInAll}, true},
      {"one lost first", false, Way::kHandedOn, {.others = kNodesInAll, .lost = true}, false},
      {"node 0's own, past its bound, at node 3 after Y", false, Way::kHandedOn,
       {.own = kPerNode, .own_late_at_node3 = true}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(6);
    Node& node1 = network.node(1);
    Node& node3 = network.node(3);
    auto [x, y] = network.NewRemotePair(0, 1);
    Ends ends;
    // X's first proxy hears that X' was made; Y hears that X' and then X''
    // send to it next.
    const PortRef x2 = MoveToNode(network, 0, 2, x, &ends);
    ASSERT_TRUE(x2.IsValid());
    network.DeliverAllTo(0);
    network.DeliverAllTo(1);
    auto [to4, at4] = network.NewRemotePair(2, 4);
    ends.push_back({4, at4});
    ASSERT_EQ(Send(network.node(2), to4, "x", {x2.name()}), kPortsOk);
    network.DeliverAllTo(1);
    if (c.made_on_node4) network.DeliverAllTo(4);
    // Y is on its way to node 3.
    PortRef carrier_end;
    PortRef w;
    if (c.way == Way::kHandedOn) {
      auto [carrier, end] = network.NewRemotePair(1, 3);
      ends.push_back({1, carrier});
      ends.push_back({3, end});
      carrier_end = end;
      ASSERT_EQ(Send(node1, carrier, "y", {y.name()}), kPortsOk);
    } else {
      auto [z, z_peer] = network.NewRemotePair(3, 5);
      w = z_peer;
      SinglePortLocker(&z).port()->pending_merge_peer = true;
      ASSERT_EQ(node1.MergePorts(y, node3.name(), z.name()), kPortsOk);
    }
    network.LoseNode(2);
    // The news of X's proxy passes node 1 and node 3 first (and comes back
    // to node 0, as the network hands a node its own news too).
    const auto is_news = [](const Event& event) {
      return event.type() == EventType::kObserveProxy && !event.port_name().IsValid();
    };
    for (size_t node : {0, 1, 3}) {
      while (network.DeliverMatching(node, is_news)) {
      }
    }
    // Every live node hears the later news, node 0 its own too; node 3,
    // where node 0's own comes late, that only once Y came.
    const std::vector<size_t> live_nodes = {0, 1, 3, 4, 5};
    const auto tell_gone = [&](const NodeName& node, size_t count,
                               const std::vector<size_t>& told) {
      for (size_t i = 0; i < count; ++i) {
        for (size_t to : told) {
          ASSERT_EQ(network.node(to).AcceptEvent(
                        node, Node::NewPortGoneNotice(node, PortName{0xD1ED, i + 1})),
                    kPortsOk);
        }
      }
    };
    std::vector<size_t> told_own_first = live_nodes;
    if (c.later.own_late_at_node3) std::erase(told_own_first, size_t{3});
    tell_gone(network.node(0).name(), c.later.own, told_own_first);
    for (size_t n = 1; n <= c.later.others; ++n) {
      if (c.later.lost && n == c.later.others) {
        for (size_t at : live_nodes) network.node(at).LostConnectionToNode(NodeName{0x07E4, 1});
      }
      tell_gone(NodeName{0x07E4, n}, kPerNode, live_nodes);
    }
    network.DeliverAll();
    if (c.later.own_late_at_node3) {
      tell_gone(network.node(0).name(), c.later.own, {3});
      network.DeliverAll();
    }

    std::vector<std::pair<size_t, PortRef>> live;
    if (c.way == Way::kHandedOn) {
      const PortRef y2 = TakeCarriedPort(node3, carrier_end);
      ASSERT_TRUE(y2.IsValid());
      live.push_back({3, y2});
    } else {
      live.push_back({5, w});
    }
    if (c.made_on_node4) {
      const PortRef x3 = TakeCarriedPort(network.node(4), at4);
      ASSERT_TRUE(x3.IsValid());
      live.push_back({4, x3});
    }
    for (const auto& [node, end] : live) {
      SCOPED_TRACE(testing::Message() << "the end on node " << node);
      ExpectReads(network.node(node), end, {}, /*ended=*/!c.missed);
      EXPECT_EQ(Send(network.node(node), end, "after"), c.missed ? kPortsOk : kPeerClosed);
      network.DeliverAll();
      ExpectReads(network.node(node), end, {}, /*ended=*/!c.missed);
      ends.push_back({node, end});
    }
    if (!c.missed) {
      ExpectNothingLeftOnceClosed(network, ends, {2});
      continue;
    }
    // Y's proxy on node 1 waits for X'', which node 2 never had made on
    // node 4, and stays until node 4 ends.
    network.LoseNode(4);
    ExpectNothingLeftOnceClosed(network, ends, {2, 4});
  }
}

// E on node 1 and R on node 2 are a pipe. E moves to node 0 and on to node
// 3. E's proxy on node 1 asks to be passed by; its observation reaches E's
// proxy on node 0 only after node 3 was lost and that proxy died, staying
// as a dead proxy until its sender closes towards it. Node 0 answers with
// the news of the death, which the answer may overtake where the news goes
// through the broker: the proxy on node 1 dies as at the news, closing
// towards the dead proxy, which goes. Told only that nothing sent there
// reaches a reader, the proxy on node 1 would go in silence, and the dead
// proxy would stay for ever.
TEST(PortsHonestLossTest, AnObservationOfAProxyThatDiedIsAnsweredWithItsDeath) {
  const struct {
    const char* name;
    bool answer_first;
  } kCases[] = {
      {"the answer overtakes the news", true},
      {"the news comes first", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(4);
    Node& node2 = network.node(2);
    auto [e, r] = network.NewRemotePair(1, 2);
    Ends ends;
    const PortRef e0 = MoveToNode(network, 1, 0, e, &ends);
    ASSERT_TRUE(e0.IsValid());
    const PortRef e3 = MoveToNode(network, 0, 3, e0, &ends);
    ASSERT_TRUE(e3.IsValid());
    // E's proxy on node 1 hears of E's successor and sends its observation.
    network.DeliverAllTo(1);
    // Node 0's news of the death to node 1, told directly and broadcast,
    // is held back where the answer overtakes it.
    HeldNews held_news(0, 1);
    network.set_send_filter([&held_news](size_t from, size_t to, const Event& event) {
      return held_news.Passes(from, to, event);
    });
    held_news.set_holding(c.answer_first);
    network.LoseNode(3);
    held_news.set_holding(false);
    ASSERT_TRUE(network.DeliverMatching(
        0, [](const Event& event) { return event.type() == EventType::kObserveProxy; }));
    network.DeliverAll();
    ASSERT_EQ(held_news.empty(), !c.answer_first);
    held_news.DeliverLate(network);

    ExpectReads(node2, r, {}, /*ended=*/true);
    EXPECT_EQ(Send(node2, r, "after"), kPeerClosed);
    ends.push_back({2, r});
    ExpectNothingLeftOnceClosed(network, ends, {3});
  }
}

// X and Y are a pipe on node 0. X moves to node 1, which carries it on at
// once in a message to node 2 that it then drops (as a node controller
// does with a message whose handles cannot be placed): X's proxy on node 1
// dies. X's proxy on node 0, before or after hearing that X reached node 1,
// asks to be passed by, and node 1 answers with the news of the death,
// which the answer may overtake where the news goes through the broker:
// X's proxy on node 0 dies as at the news, and Y, which sends to it,
// learns that its pipe ended. Told only that nothing sent there reaches a
// reader, that proxy would go in silence, and Y would wait for ever.
TEST(PortsHonestLossTest, AnEndCarriedOnAtOnceInADroppedMessageEndsItsPipe) {
  const struct {
    const char* name;
    bool heard_of_successor;
    bool answer_first;
  } kCases[] = {
      {"the answer overtakes the news", false, true},
      {"X's proxy heard of X's successor; the answer overtakes the news", true, true},
      {"the news comes first", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(3);
    Node& node0 = network.node(0);
    Node& node1 = network.node(1);
    auto [x, y] = NewPair(node0);
    // Node 1's news of the death to node 0 is held back where the answer
    // overtakes it, and the message carrying X on is taken out.
    HeldNews held_news(1, 0);
    std::unique_ptr<UserMessageEvent> dropped;
    network.set_send_filter([&](size_t from, size_t to, const Event& event) {
      if (!held_news.Passes(from, to, event)) return false;
      if (from != 1 || to != 2 || event.type() != EventType::kUserMessage) return true;
      dropped = Downcast<UserMessageEvent>(CopyOf(event));
      return false;
    });
    Ends ends;
    const PortRef x1 = MoveToNode(network, 0, 1, x, &ends);
    ASSERT_TRUE(x1.IsValid());
    if (c.heard_of_successor) network.DeliverAllTo(0);
    auto [to2, at2] = network.NewRemotePair(1, 2);
    ends.push_back({1, to2});
    ends.push_back({2, at2});
    held_news.set_holding(c.answer_first);
    ASSERT_EQ(Send(node1, to2, "X", {x1.name()}), kPortsOk);
    ASSERT_NE(dropped, nullptr);
    ASSERT_EQ(dropped->num_ports(), 1u);
    ASSERT_EQ(DropAtSender(node1, network.node(2), *dropped), kPortsOk);
    network.DeliverAll();
    held_news.set_holding(false);
    ASSERT_EQ(held_news.empty(), !c.answer_first);
    held_news.DeliverLate(network);

    ExpectReads(node0, y, {}, /*ended=*/true);
    EXPECT_EQ(Send(node0, y, "after"), kPeerClosed);
    ends.push_back({0, y});
    ExpectNothingLeftOnceClosed(network, ends, {});
    network.set_send_filter(nullptr);
  }
}

// Y on node 0 and X on node 1 are a pipe; Y writes #1 and #2, and X, still
// unread, is sent to node 2, where it becomes X'. X's proxy forwards both,
// but #2 cannot reach node 2 and is dropped there, at the proxy's node
// (LostUserMessage(), as a node controller does with a message whose
// handles cannot be placed in its destination). X' reads #1 and then
// peer-closed; Y reads peer-closed and its writes fail, also when node 2
// cannot reach node 0 (as over an isolated connection), so that neither
// X''s closure nor any news of its own reaches Y; and no proxy is left.
TEST(PortsHonestLossTest, AProxyWhoseMessageIsDroppedEndsItsPipeAtBothEnds) {
  for (bool reached : {true, false}) {
    SCOPED_TRACE(reached ? "node 2 reaches Y's node" : "node 2 cannot reach Y's node");
    TestNodeNetwork network(3);
    Node& node0 = network.node(0);
    Node& node1 = network.node(1);
    Node& node2 = network.node(2);
    auto [y, x] = network.NewRemotePair(0, 1);
    for (const char* text : {"1", "2"}) ASSERT_EQ(Send(node0, y, text), kPortsOk);
    network.DeliverAll();
    std::unique_ptr<UserMessageEvent> dropped;
    bool cut_off = false;
    network.set_send_filter([&](size_t from, size_t to, const Event& event) {
      if (!reached && ((from == 2 && to == 0) || (from == 0 && to == 2))) {
        cut_off = true;
        return false;
      }
      if (from != 1 || to != 2 || event.type() != EventType::kUserMessage) return true;
      const auto& message = static_cast<const UserMessageEvent&>(event);
      if (PayloadOf(message) != "2") return true;
      dropped = Downcast<UserMessageEvent>(CopyOf(message));
      return false;
    });
    Ends ends;
    const PortRef x2 = MoveToNode(network, 1, 2, x, &ends);
    ASSERT_TRUE(x2.IsValid());
    // X's proxy hears that X' was made and forwards #1 and #2.
    ASSERT_TRUE(network.DeliverFrontOf(Direct(2, 1)));
    ASSERT_NE(dropped, nullptr);
    ASSERT_EQ(DropAtSender(node1, node2, *dropped), kPortsOk);
    network.DeliverAll();
    // What node 2 cannot send to node 0 tells it that node 0 is gone.
    if (cut_off) node2.LostConnectionToNode(node0.name());
    network.DeliverAll();

    ExpectReads(node2, x2, {"1"}, /*ended=*/true);
    EXPECT_EQ(Send(node2, x2, "after"), kPeerClosed);
    ExpectReads(node0, y, {}, /*ended=*/true);
    EXPECT_EQ(Send(node0, y, "after"), kPeerClosed);
    ends.push_back({2, x2});
    ends.push_back({0, y});
    ExpectNothingLeftOnceClosed(network, ends, {});
    network.set_send_filter(nullptr);
  }
}

// W on node 3 writes to R, which moved from node 0 to node 1 and on to
// node 2: W's messages pass its proxies on nodes 0 and 1, which W, never
// reached, does not pass by. Node 3 is lost once #1 to #3 reached R, and
// R, its pipe ended, moves on to node 4 before node 1 hears from node 2
// that R's pipe ended: R's proxy on node 1 dies then, closing towards R at
// what it passed on. The closure that the proxy on node 0 sends later,
// after #4 and #5, which the dead proxy absorbs, is passed on at that same
// end. R's successor reads #1 to #3 and then peer-closed: told the proxy's
// end where it knew none (0), it dropped them; told the later closure's
// end (5), it waited for #4 for ever.
TEST(PortsHonestLossTest, AProxyToldItsSuccessorsPipeEndedClosesAtWhatItPassedOn) {
  for (bool more_on_the_way : {false, true}) {
    SCOPED_TRACE(more_on_the_way ? "#4 and #5 on their way to the proxy" : "nothing more sent");
    TestNodeNetwork network(5);
    Node& node3 = network.node(3);
    // W never hears of R's proxies, which stay.
    network.set_send_filter([](size_t, size_t to, const Event& event) {
      return to != 3 || event.type() != EventType::kObserveProxy;
    });
    auto [w, r] = network.NewRemotePair(3, 0);
    Ends ends;
    const PortRef r1 = MoveToNode(network, 0, 1, r, &ends);
    ASSERT_TRUE(r1.IsValid());
    network.DeliverAll();
    const PortRef r2 = MoveToNode(network, 1, 2, r1, &ends);
    ASSERT_TRUE(r2.IsValid());
    network.DeliverAll();
    for (const char* text : {"1", "2", "3"}) ASSERT_EQ(Send(node3, w, text), kPortsOk);
    network.DeliverAll();
    if (more_on_the_way) {
      for (const char* text : {"4", "5"}) ASSERT_EQ(Send(node3, w, text), kPortsOk);
      network.DeliverAllTo(0);
    }
    network.LoseNode(3);
    const PortRef r4 = MoveToNode(network, 2, 4, r2, &ends);
    ASSERT_TRUE(r4.IsValid());
    // Node 1 hears of R's ended pipe before what node 0 sent, and node 2
    // hears all that node 1 then sends before R's successor is accepted.
    for (const Link& link : {Direct(2, 1), Direct(1, 2), Direct(0, 1), Direct(1, 2)}) {
      while (network.DeliverFrontOf(link)) {
      }
    }
    network.DeliverAll();

    ExpectReads(network.node(4), r4, {"1", "2", "3"}, /*ended=*/true);
    EXPECT_EQ(Send(network.node(4), r4, "after"), kPeerClosed);
    ends.push_back({4, r4});
    ExpectNothingLeftOnceClosed(network, ends, {3});
    network.set_send_filter(nullptr);
  }
}

// A on node 2 and B on node 0 are a pipe. B goes to node 4 in a message
// held on its way, so that what B's proxy is told meanwhile waits there.
// A moves to node 3, to node 1 and back to node 3 (its proxies on nodes 2
// and 3 ask, through B's proxy, to be passed by), then to node 2 and on at
// once to node 1, in a message that node 2 is lost before it sends. The
// loss ends the pipe at A's proxy on node 3 whose sender was on node 2: it
// closes towards A's proxy on node 1, which goes, and tells of its own
// end. B's successor then takes that proxy on node 3 as its peer, and A's
// proxy on node 1 after it. Where the news of the end passed node 4
// first, B's successor reads peer-closed and its writes fail, as an end
// made after that news does; told nothing, it would write to a port that
// is gone, unread, and wait for ever (the shape of traffic seed 627793 of
// the model's runs with lost nodes). Where the news comes to node 4 only
// once B's successor passed the proxy by, nothing tells it, as the README
// says: it waits, and B's proxy on node 0 stays, until node 1 ends.
TEST(PortsHonestLossTest, AnEndThatTakesAPeerAnnouncedGoneOnItsWayEndsItsPipe) {
  const struct {
    const char* name;
    bool news_first;
    bool missed;
  } kCases[] = {
      {"the news passes node 4 first", true, false},
      {"the news comes to node 4 last", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestNodeNetwork network(5);
    Node& node0 = network.node(0);
    Node& node2 = network.node(2);
    Node& node4 = network.node(4);
    HeldNews held_news(3, 4);
    network.set_send_filter([&held_news](size_t from, size_t to, const Event& event) {
      return held_news.Passes(from, to, event);
    });
    std::vector<Link> held;
    const auto is_held = [&held](const Link& link) {
      return std::any_of(held.begin(), held.end(), [&link](const Link& h) {
        return std::tie(h.from, h.to, h.relayed) == std::tie(link.from, link.to, link.relayed);
      });
    };
    const auto deliver_all_but_held = [&network, &is_held] {
      for (bool delivered = true; delivered;) {
        delivered = false;
        for (const Link& link : network.QueuedLinks()) {
          if (!is_held(link)) delivered |= network.DeliverFrontOf(link);
        }
      }
    };
    auto [a, b] = network.NewRemotePair(2, 0);
    auto [to_b, b_carrier_end] = network.NewRemotePair(0, 4);
    Ends ends = {{0, to_b}, {4, b_carrier_end}};
    ASSERT_EQ(Send(node0, to_b, "b", {b.name()}), kPortsOk);
    held.push_back(Direct(0, 4));
    deliver_all_but_held();
    const PortRef a1 = MoveToNode(network, 2, 3, a, &ends);
    ASSERT_TRUE(a1.IsValid());
    deliver_all_but_held();
    const PortRef a2 = MoveToNode(network, 3, 1, a1, &ends);
    ASSERT_TRUE(a2.IsValid());
    deliver_all_but_held();
    const PortRef a3 = MoveToNode(network, 1, 3, a2, &ends);
    ASSERT_TRUE(a3.IsValid());
    // A leaves node 3 before A's proxy on node 1 asks to be passed by: that
    // observation follows A, never reaching B.
    const PortRef a4 = MoveToNode(network, 3, 2, a3, &ends);
    ASSERT_TRUE(a4.IsValid());
    auto [to_a, a_carrier_end] = network.NewRemotePair(2, 1);
    ends.push_back({1, a_carrier_end});
    ASSERT_EQ(Send(node2, to_a, "a", {a4.name()}), kPortsOk);
    held.push_back(Direct(2, 1));
    deliver_all_but_held();
    ASSERT_EQ(test::StateOf(a2), Port::State::kProxying);

    held_news.set_holding(!c.news_first);
    network.LoseNode(2);
    deliver_all_but_held();
    EXPECT_FALSE(test::IsInTable(network.node(1), a2.name())) << "A's proxy on node 1 stays";
    held_news.set_holding(false);
    held.clear();
    network.DeliverAll();
    ASSERT_EQ(held_news.empty(), c.news_first);
    held_news.DeliverLate(network);

    const PortRef b4 = TakeCarriedPort(node4, b_carrier_end);
    ASSERT_TRUE(b4.IsValid());
    ExpectReads(node4, b4, {}, /*ended=*/!c.missed);
    EXPECT_EQ(Send(node4, b4, "after"), c.missed ? kPortsOk : kPeerClosed);
    network.DeliverAll();
    ExpectReads(node4, b4, {}, /*ended=*/!c.missed);
    ends.push_back({4, b4});
    if (c.missed) {
      // B's proxy waits for A's successor that node 2 named on node 1.
      network.LoseNode(1);
      ExpectNothingLeftOnceClosed(network, ends, {1, 2});
    } else {
      ExpectNothingLeftOnceClosed(network, ends, {2});
    }
    network.set_send_filter(nullptr);
  }
}
}  // namespace
}  // namespace quib::ports
