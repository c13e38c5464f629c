// What a node keeps of other nodes, of their news that ports of theirs are
// gone and of what they sent after their loss: within its bounds, however
// many nodes tell it, though it is never told that most of them are gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/random/random.h"
#include "base/test/committed_memory.h"
#include "base/test/step_cost.h"
#include "gtest/gtest.h"
#include "quib/core/ports/gone_ports.h"
#include "quib/core/ports/name_test_support.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

// The room a node's memory may grow by while more nodes come and go, once
// its bounds are reached; a thread some library starts meanwhile takes
// some of it.
constexpr size_t kMemoryBound = size_t{4} << 20;

// Has `visit` (which tells `node` of one more node each call, numbered
// from 1) tell it of `first` nodes, which fill its bounds, then of `later`
// more; what those cost it stays within kMemoryBound.
void ExpectBoundedPast(size_t first, size_t later, const std::function<void(uint64_t)>& visit) {
  uint64_t visited = 0;
  for (size_t n = 0; n < first; ++n) visit(++visited);
  const size_t before = base::test::CommittedPrivateBytes();
  for (size_t n = 0; n < later; ++n) visit(++visited);
  const size_t after = base::test::CommittedPrivateBytes();
  EXPECT_LT(after, before + kMemoryBound) << before << " -> " << after;
}

// Every node hears every other's news through the broker, whether it ever
// links to that node or not, and a node that only lives a while tells of a
// few of its ports: memory that news cost for each node that told it
// would grow with every node that ever came and went.
TEST(PortsGoneNewsTest, WhatANodeKeepsOfOtherNodesNewsStaysBounded) {
  // Kept for every node that told it, the news costs about 1 KiB a node
  // of one port (about 200 MiB for the later nodes of the first case).
  const struct {
    const char* name;
    size_t ports_per_node;
    size_t later_nodes;
  } kCases[] = {
      {"one port a node", 1, 200'000},
      {"as many as are remembered of a node", GonePorts::kMaxPerNode, 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A node without ports: the news reaches none of them.
    test::TestNodeNetwork network(1);
    Node& node = network.node(0);
    // Twice what is remembered of all nodes together, then many more.
    ExpectBoundedPast(2 * GonePorts::kMaxTotal / c.ports_per_node, c.later_nodes,
                      [&](uint64_t number) {
                        const NodeName other{0x07E4, number};
                        for (size_t i = 0; i < c.ports_per_node; ++i) {
                          ASSERT_EQ(node.AcceptEvent(other, Node::NewPortGoneNotice(
                                                                other, PortName{0xD1ED, i + 1})),
                                    kPortsOk);
                        }
                      });
  }
  EXPECT_GE(base::test::CommittedGrowthWhileHolding(kMemoryBound), kMemoryBound);
}

// A node lost here may still have sent something: the broker relays what
// it sent before its loss, and that may come after it. Nothing may ever be
// sent towards such a node again, so what this node keeps of each (that
// its next loss must look at every port) goes with the rest of what it
// remembers of that loss, however many nodes come and go. Kept for every
// node, that mark costs about 50 bytes a node (about 10 MiB for the later
// nodes).
TEST(PortsGoneNewsTest, WhatANodeKeepsOfLostNodesThatSentLateStaysBounded) {
  test::TestNodeNetwork network(1);
  Node& node = network.node(0);
  // Twice what is remembered of lost nodes, then many more.
  ExpectBoundedPast(2 * Node::kMaxRememberedLostNodes, 200'000, [&](uint64_t number) {
    const NodeName other{0x1A7E, number};
    node.LostConnectionToNode(other);
    // For no port here: it still came from that node.
    node.AcceptEvent(other, std::make_unique<UserMessageReadAckEvent>(PortName{0x1A7E, number},
                                                                      PortName{0xBAD, 1}, 1, 1));
  });
  EXPECT_GE(base::test::CommittedGrowthWhileHolding(kMemoryBound), kMemoryBound);
}

// Nodes and ports that peers name, chosen so that every node, and every
// port, shares one hash under the fixed form of before, cost the record
// what random names cost: each look-up of a full record with such names
// walked all of them (350 us against 0.2 us).
TEST(PortsGoneNewsTest, NewsOfNamesChosenToShareAHashCostsWhatRandomNamesCost) {
  constexpr size_t kNodes = GonePorts::kMaxTotal / GonePorts::kMaxPerNode;
  // The news items of each kind, each a port of one of the nodes, named
  // apart from every port named within the record's reach; made
  // beforehand, so that a step of either kind does the same.
  using News = std::vector<std::pair<NodeName, PortName>>;
  News random_news;
  News colliding_news;
  for (size_t i = 0; i < test::kNamesPerFixedHashFamily; ++i) {
    random_news.emplace_back(NodeName{1 + i % kNodes, 0x0FF},
                             PortName{base::RandomUint64(), base::RandomUint64()});
    colliding_news.emplace_back(test::NameOfOneFixedHash<NodeName>(2, i % kNodes),
                                test::NameOfOneFixedHash<PortName>(3, i));
  }
  // A full record of one kind's names, then steps that each tell it one
  // more and look up one it was never told, or has forgotten (of the
  // colliding names, one of the same hash too).
  const auto steps_of = [](GonePorts* record, const News& news) {
    for (uint64_t i = 0; i < GonePorts::kMaxTotal; ++i) record->Remember(news[i].first, news[i].second);
    return [record, &news](uint64_t index) {
      const auto& [node, port] = news[(GonePorts::kMaxTotal + index) % news.size()];
      record->Remember(node, port);
      const auto& [far_node, far_port] = news[(GonePorts::kMaxTotal + index + 30'000) % news.size()];
      EXPECT_FALSE(record->Contains(far_node, far_port));
    };
  };
  GonePorts random_record;
  GonePorts colliding_record;
  EXPECT_LE(base::test::ChosenStepCostRatio(steps_of(&random_record, random_news),
                                            steps_of(&colliding_record, colliding_news)),
            base::test::kSameStepCost);
}

}  // namespace
}  // namespace quib::ports
