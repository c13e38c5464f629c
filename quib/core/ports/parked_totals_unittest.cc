#include "quib/core/ports/parked_totals.h"

#include <cstdint>
#include <memory>

#include "gtest/gtest.h"
#include "quib/core/ports/port.h"
#include "quib/core/ports/test_node_network.h"
#include "quib/core/ports/user_message.h"

namespace quib::ports {
namespace {

const NodeName kNode(1, 1);
const NodeName kOtherNode(2, 2);
constexpr uint64_t kMaxBytes = ParkedTotals::kMaxBytesPerNode;
constexpr uint64_t kSmallest = ParkedTotals::kMinBytesPerEvent;

// A node's bound holds over everything it holds, counted in memory and
// not in events, leaves room for every other node, and a refused charge
// charges nothing.
TEST(ParkedTotalsTest, ChargesStopAtTheNodesTotals) {
  const struct Case {
    const char* name;
    // Charged to kNode first, all taken.
    uint64_t events;
    uint64_t bytes_each;
    // The charge offered next.
    uint64_t bytes;
    bool bounded;
    bool taken;
  } kCases[] = {
      {"nothing held", 0, 0, 0, true, true},
      {"far more small events than a count would allow", 1'000'000, 1, 1, true, true},
      {"the smallest event, short of room by a byte", 1, kMaxBytes - kSmallest + 1, kSmallest,
       true, false},
      {"as many bytes as may be held", 0, 0, kMaxBytes, true, true},
      {"one byte over", 1, 1, kMaxBytes, true, false},
      {"bytes up to the bound, then one more", 2, kMaxBytes / 2, 1, true, false},
      {"this node's own, over the bound", 1, 1, kMaxBytes, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ParkedTotals totals;
    for (uint64_t i = 0; i < c.events; ++i) ASSERT_TRUE(totals.Charge(kNode, c.bytes_each, true));
    const ParkedTotals::Totals before = totals.Get(kNode);
    EXPECT_EQ(totals.Charge(kNode, c.bytes, c.bounded), c.taken);
    const ParkedTotals::Totals after = totals.Get(kNode);
    EXPECT_EQ(after.events, before.events + (c.taken ? 1 : 0));
    EXPECT_EQ(after.bytes, before.bytes + (c.taken ? c.bytes : 0));
    // Another node is not held back by this one.
    EXPECT_TRUE(totals.Charge(kOtherNode, kMaxBytes, true));
  }
}

// What is released makes room again, and a node that holds nothing is
// forgotten.
TEST(ParkedTotalsTest, ReleasedChargesMakeRoom) {
  ParkedTotals totals;
  ASSERT_TRUE(totals.Charge(kNode, kMaxBytes / 2, true));
  ASSERT_TRUE(totals.Charge(kNode, kMaxBytes / 2, true));
  EXPECT_FALSE(totals.Charge(kNode, 1, true));
  totals.Release(kNode, kMaxBytes / 2);
  EXPECT_TRUE(totals.Charge(kNode, kMaxBytes / 2, true));
  totals.Release(kNode, kMaxBytes / 2);
  totals.Release(kNode, kMaxBytes / 2);
  EXPECT_EQ(totals.Get(kNode).events, 0u);
  EXPECT_EQ(totals.Get(kNode).bytes, 0u);
}


// Every held event is charged its object and its entry, at least the
// smallest charge; a user message also everything it keeps: a descriptor
// and a name for each carried port, the port each becomes once the message
// is taken, and its whole body, whatever payload the body reports.
TEST(ParkedTotalsTest, AMessageIsChargedEverythingItKeeps) {
  constexpr uint64_t kPerPort = sizeof(PortDescriptor) + sizeof(PortName) + sizeof(Port);
  const struct Case {
    const char* name;
    size_t num_ports;
    bool body;
    uint64_t payload;
    uint64_t held;
  } kCases[] = {
      {"no body", 0, false, 0, 0},
      {"a payload", 0, true, 1000, 1000},
      {"a header that claims the whole body", 0, true, 0, 100 << 20},
      {"carried ports only", 64, false, 0, 0},
      {"carried ports and a body", 10, true, 0, 64 << 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UserMessageEvent message(c.num_ports);
    if (c.body) {
      message.AttachMessage(std::make_unique<test::ClaimedSizeMessage>(c.payload, c.held));
    }
    EXPECT_GE(ParkedTotals::BytesOf(message), sizeof(UserMessageEvent) +
                                                  ParkedTotals::kBookkeepingBytes +
                                                  c.num_ports * kPerPort + c.held);
  }
  const ObserveClosureEvent closure(PortName(1, 1), PortName(2, 2), 1, 0);
  EXPECT_EQ(ParkedTotals::BytesOf(closure),
            sizeof(ObserveClosureEvent) + ParkedTotals::kBookkeepingBytes);
  EXPECT_GE(ParkedTotals::BytesOf(closure), ParkedTotals::kMinBytesPerEvent);
  const UpdatePreviousPeerEvent update(PortName(1, 1), PortName(2, 2), 1, NodeName(3, 3),
                                       PortName(4, 4));
  EXPECT_GE(ParkedTotals::BytesOf(update), ParkedTotals::kMinBytesPerEvent);
}

}  // namespace
}  // namespace quib::ports
