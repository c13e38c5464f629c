// What a node keeps of other nodes' news that ports of theirs are gone:
// within the bound over all nodes together, however many nodes tell it,
// though it is never told that most of them are gone.

#include <cstddef>
#include <cstdint>

#include "base/test/committed_memory.h"
#include "gtest/gtest.h"
#include "quib/core/ports/gone_ports.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

// Every node hears every other's news through the broker, whether it ever
// links to that node or not, and a node that only lives a while tells of a
// few of its ports: memory that news cost for each node that told it
// would grow with every node that ever came and went.
TEST(PortsGoneNewsTest, WhatANodeKeepsOfOtherNodesNewsStaysBounded) {
  const struct {
    const char* name;
    size_t ports_per_node;
    size_t later_nodes;
  } kCases[] = {
      {"one port a node", 1, 200'000},
      {"as many as are remembered of a node", GonePorts::kMaxPerNode, 400},
  };
  // Kept for every node that told it, the news costs about 1 KiB a node
  // of one port (about 200 MiB for the later nodes of the first case).
  constexpr size_t kMemoryBound = size_t{4} << 20;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A node without ports: the news reaches none of them.
    test::TestNodeNetwork network(1);
    Node& node = network.node(0);
    uint64_t told = 0;
    const auto tell = [&](size_t nodes) {
      for (size_t n = 0; n < nodes; ++n) {
        const NodeName other{0x07E4, ++told};
        for (size_t i = 0; i < c.ports_per_node; ++i) {
          ASSERT_EQ(
              node.AcceptEvent(other, Node::NewPortGoneNotice(other, PortName{0xD1ED, i + 1})),
              kPortsOk);
        }
      }
    };
    // Twice what is remembered of all nodes together, then many more.
    tell(2 * GonePorts::kMaxTotal / c.ports_per_node);
    const size_t before = base::test::CommittedPrivateBytes();
    tell(c.later_nodes);
    const size_t after = base::test::CommittedPrivateBytes();
    EXPECT_LT(after, before + kMemoryBound) << before << " -> " << after;
  }
  EXPECT_GE(base::test::CommittedGrowthWhileHolding(kMemoryBound), kMemoryBound);
}

}  // namespace
}  // namespace quib::ports
