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
  ParkedTotals totals;
  for (uint64_t control : {3, 1, 2}) {
    ASSERT_TRUE(totals.Charge(kNode, 0, /*bounded=*/false));
    port->BufferEvent(kNode, ControlEvent(kPrev, control), kNode, 0);
  }
  NodeName from;
  for (uint64_t control = 1; control <= 3; ++control) {
    port->next_control_sequence_num_to_receive = control;
    const ScopedEvent event = port->NextEvent(&from, &totals);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->control_sequence_num(), control);
    EXPECT_EQ(from, kNode);
  }
  EXPECT_EQ(port->NextEvent(&from, &totals), nullptr);
  EXPECT_EQ(totals.Get(kNode).events, 0u);
}

// An event from another port waits, even with the right number, until that
// port becomes the previous peer.
TEST(PortTest, EventFromAnotherSourceWaitsForTheSwitch) {
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  ParkedTotals totals;
  ASSERT_TRUE(totals.Charge(kOtherNode, 0, /*bounded=*/true));
  port->BufferEvent(kOtherNode, ControlEvent(kStranger, 1), kOtherNode, 0);
  NodeName from;
  EXPECT_EQ(port->NextEvent(&from, &totals), nullptr);
  port->prev_node_name = kOtherNode;
  port->prev_port_name = kStranger;
  const ScopedEvent event = port->NextEvent(&from, &totals);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(from, kOtherNode);
}

// Only this node's parked messages carry ports of this node; everything
// else parked is handed over with the node that sent it.
TEST(PortTest, TakePendingUserMessagesKeepsOnlyThisNodesUserMessages) {
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  // Each parked event was charged when it was parked.
  ParkedTotals totals;
  auto park = [&](const NodeName& node, ScopedEvent event) {
    ASSERT_TRUE(totals.Charge(node, 0, /*bounded=*/node != kNode));
    port->BufferEvent(node, std::move(event), node, 0);
  };
  auto message = std::make_unique<UserMessageEvent>(0);
  message->set_from_port(kPrev);
  message->set_control_sequence_num(4);
  park(kNode, std::move(message));
  park(kNode, ControlEvent(kPrev, 5));
  park(kOtherNode, ControlEvent(kStranger, 2));
  auto remote_message = std::make_unique<UserMessageEvent>(1);
  remote_message->set_from_port(kStranger);
  remote_message->set_control_sequence_num(3);
  park(kOtherNode, std::move(remote_message));
  std::vector<std::unique_ptr<UserMessageEvent>> messages;
  std::vector<Port::ParkedEvent> others;
  port->TakePendingUserMessages(kNode, &messages, &others, &totals);
  EXPECT_EQ(messages.size(), 1u);
  ASSERT_EQ(others.size(), 3u);
  size_t from_other_node = 0;
  for (const Port::ParkedEvent& other : others) {
    if (other.from_node == kOtherNode) ++from_other_node;
  }
  EXPECT_EQ(from_other_node, 2u);
  EXPECT_EQ(port->pending_event_count(), 0u);
  EXPECT_EQ(totals.Get(kNode).events, 0u);
  EXPECT_EQ(totals.Get(kOtherNode).events, 0u);
  port->next_control_sequence_num_to_receive = 5;
  NodeName from;
  EXPECT_EQ(port->NextEvent(&from, &totals), nullptr);
}

// A parked event is released from the node and account it was charged
// to, whichever node sent it: taking a lost node's events, or every other
// node's, gives back exactly their charges.
TEST(PortTest, ParkedEventsAreReleasedFromWhoeverWasCharged) {
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  const NodeName kThirdNode(3, 3);
  constexpr auto kAnswered = ParkedTotals::Account::kAnswered;
  ParkedTotals totals;
  // kOtherNode's events: its own, and one that kThirdNode answers for.
  ASSERT_TRUE(totals.Charge(kOtherNode, 5, true));
  port->BufferEvent(kOtherNode, ControlEvent(kStranger, 2), kOtherNode, 5);
  ASSERT_TRUE(totals.Charge(kThirdNode, 7, true, kAnswered));
  port->BufferEvent(kOtherNode, ControlEvent(PortName(0x70, 1), 1), kThirdNode, 7, kAnswered);
  // kThirdNode's own, and this node's.
  ASSERT_TRUE(totals.Charge(kThirdNode, 1, true));
  port->BufferEvent(kThirdNode, ControlEvent(PortName(0x71, 1), 1), kThirdNode, 1);
  ASSERT_TRUE(totals.Charge(kNode, 0, false));
  port->BufferEvent(kNode, ControlEvent(kPrev, 3), kNode, 0);
  EXPECT_TRUE(port->IsParked(kOtherNode, *ControlEvent(kStranger, 2)));
  EXPECT_FALSE(port->IsParked(kNode, *ControlEvent(kStranger, 2)));

  std::vector<Port::ParkedEvent> taken;
  port->TakePendingEventsFrom(kOtherNode, &taken, &totals);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(totals.Get(kOtherNode).events, 0u);
  EXPECT_EQ(totals.Get(kThirdNode, kAnswered).events, 0u);
  EXPECT_EQ(totals.Get(kThirdNode).events, 1u);
  EXPECT_EQ(totals.Get(kThirdNode).bytes, 1u);

  std::vector<Port::ParkedEvent> taken_from_others;
  port->TakePendingEventsOfOtherNodes(kNode, &taken_from_others, &totals);
  ASSERT_EQ(taken_from_others.size(), 1u);
  EXPECT_EQ(taken_from_others[0].from_node, kThirdNode);
  EXPECT_EQ(totals.Get(kThirdNode).events, 0u);
  EXPECT_EQ(port->pending_event_count(), 1u);
}

// A port remembers the sources whose early events it refused, each
// charged to the node that answers for it, as long as that node has room;
// past that it takes every source for one. Forgotten, they give back
// their charges; at the loss of the node charged, each is charged to its
// own node instead.
TEST(PortTest, RefusedSourcesAreRememberedWithinTheTotals) {
  constexpr auto kAnswered = ParkedTotals::Account::kAnswered;
  constexpr uint64_t kEntry = Port::kRefusedSourceBytes;
  const NodeName kThirdNode(3, 3);
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  ParkedTotals totals;
  EXPECT_FALSE(port->WasRefused(kOtherNode, kStranger));
  port->RememberRefusedSource(kOtherNode, kStranger, kThirdNode, kAnswered, &totals);
  EXPECT_TRUE(port->WasRefused(kOtherNode, kStranger));
  EXPECT_FALSE(port->WasRefused(kNode, kStranger));
  // Once only.
  port->RememberRefusedSource(kOtherNode, kStranger, kThirdNode, kAnswered, &totals);
  EXPECT_EQ(totals.Get(kThirdNode, kAnswered).bytes, kEntry);

  // The third node is lost: the source now answers for itself.
  std::vector<Port::ParkedEvent> taken;
  port->TakePendingEventsChargedTo(kThirdNode, &taken, &totals);
  EXPECT_TRUE(port->WasRefused(kOtherNode, kStranger));
  EXPECT_EQ(totals.Get(kThirdNode).events, 0u);
  EXPECT_EQ(totals.Get(kOtherNode, kAnswered).bytes, kEntry);

  // Many sources, each charged: as many as the account holds.
  const uint64_t kSources = 10'000;
  for (uint64_t i = 0; i < kSources; ++i) {
    port->RememberRefusedSource(kOtherNode, PortName(0x72, i), kOtherNode, kAnswered, &totals);
  }
  EXPECT_EQ(totals.Get(kOtherNode, kAnswered).bytes, (kSources + 1) * kEntry);
  EXPECT_FALSE(port->WasRefused(kNode, kPrev));
  // An account with no room left: every source is taken for refused.
  ASSERT_TRUE(totals.Charge(kThirdNode, ParkedTotals::kMaxBytesPerNode - kEntry + 1, true,
                            kAnswered));
  port->RememberRefusedSource(kOtherNode, PortName(0x73, 1), kThirdNode, kAnswered, &totals);
  EXPECT_TRUE(port->WasRefused(kNode, kPrev));

  port->ForgetRefusedSources(&totals);
  EXPECT_EQ(totals.Get(kOtherNode).events, 0u);
  EXPECT_EQ(totals.Get(kOtherNode).bytes, 0u);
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
