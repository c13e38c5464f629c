#include "quib/core/ports/port.h"

#include "gtest/gtest.h"

namespace quib::ports {
namespace {

const NodeName kNode(1, 1);
const NodeName kOtherNode(2, 2);
const PortName kPrev(0x10, 0);
const PortName kStranger(0x20, 0);

ScopedEvent ControlEvent(const PortName& from, uint64_t control) {
  return std::make_unique<ObserveClosureEvent>(PortName(0x99, 0), from, control, 0);
}

base::RefPtr<Port> MakePort() {
  base::RefPtr<Port> port = base::MakeRefCounted<Port>(1, 1);
  port->prev_node_name = kNode;
  port->prev_port_name = kPrev;
  return port;
}

TEST(PortTest, NextEventOnlyFromThePreviousPeer) {
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  EXPECT_TRUE(port->IsNextEvent(kNode, *ControlEvent(kPrev, 1)));
  EXPECT_FALSE(port->IsNextEvent(kNode, *ControlEvent(kPrev, 2)));
  EXPECT_FALSE(port->IsNextEvent(kNode, *ControlEvent(kStranger, 1)));
  EXPECT_FALSE(port->IsNextEvent(kOtherNode, *ControlEvent(kPrev, 1)));
}

TEST(PortTest, BufferedEventsReplayInControlOrder) {
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  port->BufferEvent(kNode, ControlEvent(kPrev, 3));
  port->BufferEvent(kNode, ControlEvent(kPrev, 1));
  port->BufferEvent(kNode, ControlEvent(kPrev, 2));
  NodeName from;
  for (uint64_t control = 1; control <= 3; ++control) {
    port->next_control_sequence_num_to_receive = control;
    const ScopedEvent event = port->NextEvent(&from);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->control_sequence_num(), control);
    EXPECT_EQ(from, kNode);
  }
  EXPECT_EQ(port->NextEvent(&from), nullptr);
}

// An event from another port waits, even with the right number, until that
// port becomes the previous peer.
TEST(PortTest, EventFromAnotherSourceWaitsForTheSwitch) {
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  port->BufferEvent(kOtherNode, ControlEvent(kStranger, 1));
  NodeName from;
  EXPECT_EQ(port->NextEvent(&from), nullptr);
  port->prev_node_name = kOtherNode;
  port->prev_port_name = kStranger;
  const ScopedEvent event = port->NextEvent(&from);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(from, kOtherNode);
}

// Only this node's parked messages carry ports of this node; everything
// else parked is handed over to be destroyed.
TEST(PortTest, TakePendingUserMessagesKeepsOnlyThisNodesUserMessages) {
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  auto message = std::make_unique<UserMessageEvent>(0);
  message->set_from_port(kPrev);
  message->set_control_sequence_num(4);
  auto remote_message = std::make_unique<UserMessageEvent>(1);
  remote_message->set_from_port(kStranger);
  remote_message->set_control_sequence_num(3);
  std::pair<NodeName, ScopedEvent> parked[] = {{kNode, std::move(message)},
                                               {kNode, ControlEvent(kPrev, 5)},
                                               {kOtherNode, ControlEvent(kStranger, 2)},
                                               {kOtherNode, std::move(remote_message)}};
  // Each parked event was charged to its source when it was parked.
  ParkedTotals totals;
  for (auto& [node, event] : parked) {
    ASSERT_TRUE(totals.Charge(node, ParkedTotals::BytesOf(*event), /*bounded=*/node != kNode));
    port->BufferEvent(node, std::move(event));
  }
  std::vector<std::unique_ptr<UserMessageEvent>> messages;
  std::vector<ScopedEvent> others;
  port->TakePendingUserMessages(kNode, &messages, &others, &totals);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(others.size(), 3u);
  EXPECT_EQ(port->pending_event_count(), 0u);
  EXPECT_EQ(totals.Get(kNode).events, 0u);
  EXPECT_EQ(totals.Get(kOtherNode).events, 0u);
  port->next_control_sequence_num_to_receive = 5;
  NodeName from;
  EXPECT_EQ(port->NextEvent(&from), nullptr);
}

// Parks `count` events of kOtherNode from `from`, numbered from `first`,
// each checked first as another node's events are.
void ParkFromOtherNode(Port* port, const PortName& from, uint64_t first, size_t count) {
  for (uint64_t control = first; control < first + count; ++control) {
    ScopedEvent event = ControlEvent(from, control);
    ASSERT_TRUE(port->CanBufferEvent(kOtherNode, *event)) << control;
    port->BufferEvent(kOtherNode, std::move(event));
  }
}

// What another node may park in one port: only numbers its port can still
// send, each once, from no more source ports than an honest node has
// sending at a time. (Its events and bytes are bounded per node, over all
// ports, by the node.)
TEST(PortTest, AnotherNodeParksOnlyWhatItCanHonestlyHaveOnItsWay) {
  constexpr uint64_t kGap = Port::kMaxControlSequenceGap;
  constexpr size_t kSources = Port::kMaxPendingSourcesPerNode;
  const struct Case {
    const char* name;
    // Run with the port locked, before the event is offered.
    void (*set_up)(Port* port);
    // The event offered, from kOtherNode.
    ScopedEvent (*event)();
    bool parked;
  } kCases[] = {
      {"the previous peer, a little ahead", [](Port*) {}, [] { return ControlEvent(kStranger, 8); },
       true},
      {"the previous peer, as far ahead as may be", [](Port*) {},
       [] { return ControlEvent(kStranger, 6 + kGap); }, true},
      {"the previous peer, further ahead", [](Port*) {},
       [] { return ControlEvent(kStranger, 7 + kGap); }, false},
      {"the previous peer, a number already taken", [](Port*) {},
       [] { return ControlEvent(kStranger, 5); }, false},
      {"the previous peer, long taken", [](Port*) {}, [] { return ControlEvent(kStranger, 1); },
       false},
      {"another port, its first number", [](Port*) {}, [] { return ControlEvent(kPrev, 1); }, true},
      {"another port, as far ahead as may be", [](Port*) {},
       [] { return ControlEvent(kPrev, kGap); }, true},
      {"another port, further ahead", [](Port*) {}, [] { return ControlEvent(kPrev, kGap + 1); },
       false},
      {"number zero", [](Port*) {}, [] { return ControlEvent(kPrev, 0); }, false},
      {"the unsequenced number", [](Port*) {},
       [] { return ControlEvent(kPrev, kInvalidSequenceNum); }, false},
      {"the invalid port name", [](Port*) {}, [] { return ControlEvent(kInvalidPortName, 2); },
       true},
      {"a number parked already", [](Port* port) { ParkFromOtherNode(port, kPrev, 4, 1); },
       [] { return ControlEvent(kPrev, 4); }, false},
      {"the next number after one parked", [](Port* port) { ParkFromOtherNode(port, kPrev, 4, 1); },
       [] { return ControlEvent(kPrev, 5); }, true},
      {"one source more than may wait",
       [](Port* port) {
         for (uint64_t i = 0; i < kSources; ++i) ParkFromOtherNode(port, PortName(0x70, i), 2, 1);
       },
       [] { return ControlEvent(PortName(0x70, kSources), 2); }, false},
      {"one more event of a waiting source",
       [](Port* port) {
         for (uint64_t i = 0; i < kSources; ++i) ParkFromOtherNode(port, PortName(0x70, i), 2, 1);
       },
       [] { return ControlEvent(PortName(0x70, 0), 3); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::RefPtr<Port> port = MakePort();
    base::AutoLock locker(port->lock);
    // The previous peer is on the other node and has sent 1 to 5.
    port->prev_node_name = kOtherNode;
    port->prev_port_name = kStranger;
    port->next_control_sequence_num_to_receive = 6;
    c.set_up(port.get());
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const ScopedEvent event = c.event();
    EXPECT_EQ(port->CanBufferEvent(kOtherNode, *event), c.parked);
  }
}

// The source bound holds per node: one node that has used it up leaves
// room for every other. A lost node's early events go, each released from
// its totals; the others' stay.
TEST(PortTest, OneNodesEventsLeaveRoomForAnothers) {
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  const NodeName kThirdNode(3, 3);
  ParkedTotals totals;
  constexpr uint64_t kPerSource = 3;
  for (uint64_t i = 0; i < Port::kMaxPendingSourcesPerNode; ++i) {
    ParkFromOtherNode(port.get(), PortName(0x70, i), 2, kPerSource);
  }
  EXPECT_FALSE(port->CanBufferEvent(kOtherNode, *ControlEvent(PortName(0x71, 0), 1)));
  EXPECT_TRUE(port->CanBufferEvent(kThirdNode, *ControlEvent(PortName(0x71, 0), 1)));
  const uint64_t parked = Port::kMaxPendingSourcesPerNode * kPerSource;
  for (uint64_t i = 0; i < parked; ++i) ASSERT_TRUE(totals.Charge(kOtherNode, 0, true));
  ASSERT_TRUE(totals.Charge(kThirdNode, 0, true));

  port->BufferEvent(kThirdNode, ControlEvent(PortName(0x71, 0), 1));
  std::vector<ScopedEvent> taken;
  port->TakePendingEventsFrom(kOtherNode, &taken, &totals);
  EXPECT_EQ(taken.size(), parked);
  EXPECT_EQ(totals.Get(kOtherNode).events, 0u);
  EXPECT_EQ(totals.Get(kThirdNode).events, 1u);
  EXPECT_EQ(port->pending_event_count(), 1u);
  EXPECT_TRUE(port->CanBufferEvent(kOtherNode, *ControlEvent(PortName(0x71, 0), 1)));
}

TEST(PortTest, LockerTakesAscendingAddresses) {
  const PortRef a(PortName(1, 0), base::MakeRefCounted<Port>(1, 1));
  const PortRef b(PortName(2, 0), base::MakeRefCounted<Port>(1, 1));
  const PortRef c(PortName(3, 0), base::MakeRefCounted<Port>(1, 1));
  for (const auto& order :
       {std::vector<const PortRef*>{&a, &b, &c}, std::vector<const PortRef*>{&c, &a, &b},
        std::vector<const PortRef*>{&b, &c, &a}}) {
    std::vector<const PortRef*> refs = order;
    PortLocker locker(refs.data(), refs.size());
    for (size_t i = 1; i < refs.size(); ++i) EXPECT_LT(refs[i - 1]->port(), refs[i]->port());
    // Every port is held.
    for (const PortRef* ref : refs) EXPECT_FALSE(ref->port()->lock.Try());
  }
  // And released again.
  for (const PortRef* ref : {&a, &b, &c}) {
    ASSERT_TRUE(ref->port()->lock.Try());
    ref->port()->lock.Release();
  }
}

TEST(PortTest, PortRefCountsReferences) {
  PortRef empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_FALSE(empty.name().IsValid());
  base::RefPtr<Port> port = base::MakeRefCounted<Port>(1, 1);
  PortRef first(PortName(1, 0), port);
  PortRef second = first;
  port.reset();
  first = PortRef();
  EXPECT_TRUE(second.IsValid());
  EXPECT_TRUE(second.port()->HasOneRef());
}

}  // namespace
}  // namespace quib::ports
