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

TEST(PortTest, TakePendingUserMessagesKeepsOnlyUserMessages) {
  base::RefPtr<Port> port = MakePort();
  base::AutoLock locker(port->lock);
  auto message = std::make_unique<UserMessageEvent>(0);
  message->set_from_port(kPrev);
  message->set_control_sequence_num(4);
  port->BufferEvent(kNode, std::move(message));
  port->BufferEvent(kNode, ControlEvent(kPrev, 5));
  port->BufferEvent(kOtherNode, ControlEvent(kStranger, 2));
  std::vector<std::unique_ptr<UserMessageEvent>> messages;
  port->TakePendingUserMessages(&messages);
  EXPECT_EQ(messages.size(), 1u);
  port->next_control_sequence_num_to_receive = 5;
  NodeName from;
  EXPECT_EQ(port->NextEvent(&from), nullptr);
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
