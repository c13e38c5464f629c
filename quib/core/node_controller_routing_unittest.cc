// Controllers of one process joined as a broker B and its clients: peers,
// introductions, relays, broadcasts, port merges and refusals.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging/log_settings.h"
#include "base/memory/shared_memory/writable_shared_region.h"
#include "base/synchronization/lock.h"
#include "base/test/wait_while_progressing.h"
#include "gtest/gtest.h"
#include "quib/core/core.h"
#include "quib/core/dispatcher.h"
#include "quib/core/handle_table.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/name_test_support.h"
#include "quib/core/ports/port.h"
#include "quib/core/ports/test_node_network.h"
#include "quib/core/user_message_impl.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

using test::NewMessage;
using test::NodeControllerTestApi;
using test::ReadText;
using test::TestDispatcher;
using test::TestNodeNetwork;
using test::WaitUntil;
using test::WaitWhileProgressing;

// A controller that records which node messages reach it, and can hold
// introduction requests and event messages back until told.
class RecordingNodeController : public NodeController {
 public:
  struct Call {
    std::string kind;
    ports::NodeName from;
    ports::NodeName name;
  };

  size_t Count(const std::string& kind) {
    base::AutoLock lock(lock_);
    size_t count = 0;
    for (const Call& call : calls_) count += call.kind == kind;
    return count;
  }
  size_t CountFrom(const std::string& kind, const ports::NodeName& from) {
    base::AutoLock lock(lock_);
    size_t count = 0;
    for (const Call& call : calls_) count += call.kind == kind && call.from == from;
    return count;
  }
  std::vector<Call> calls() {
    base::AutoLock lock(lock_);
    return calls_;
  }

  void HoldIntroductions() { hold_introductions_ = true; }
  void HoldEvents() { hold_events_ = true; }
  void HoldRelayedEvents() { hold_relayed_ = true; }
  // How many relayed event messages wait while held.
  size_t held_relayed_count() const { return held_relayed_count_.load(); }
  // I/O thread: handles what was held, and no longer holds.
  void ReleaseHeld() {
    hold_introductions_ = false;
    hold_events_ = false;
    hold_relayed_ = false;
    for (auto& [from, name] : held_introductions_)
      NodeController::OnRequestIntroduction(from, name);
    held_introductions_.clear();
    for (auto& [from, message] : held_events_) {
      NodeController::OnEventMessage(from, std::move(message));
    }
    held_events_.clear();
    for (HeldRelay& held : held_relayed_) {
      NodeController::OnEventMessageFromRelay(held.from, held.source, std::move(held.message));
    }
    held_relayed_.clear();
    held_relayed_count_ = 0;
  }

  // I/O thread: handles the held event messages of `from` alone, and
  // goes on holding the others.
  void ReleaseHeldFrom(const ports::NodeName& from) {
    std::vector<std::pair<ports::NodeName, Channel::MessagePtr>> others;
    for (auto& [sender, message] : held_events_) {
      if (sender == from) {
        NodeController::OnEventMessage(sender, std::move(message));
      } else {
        others.emplace_back(sender, std::move(message));
      }
    }
    held_events_ = std::move(others);
  }

  void OnRequestIntroduction(const ports::NodeName& from_node,
                             const ports::NodeName& name) override {
    Record("RequestIntroduction", from_node, name);
    if (hold_introductions_) {
      held_introductions_.emplace_back(from_node, name);
      return;
    }
    NodeController::OnRequestIntroduction(from_node, name);
  }
  void OnIntroduce(const ports::NodeName& from_node, const ports::NodeName& name,
                   PlatformHandle channel_handle, uint64_t capabilities) override {
    Record("Introduce", from_node, name);
    NodeController::OnIntroduce(from_node, name, std::move(channel_handle), capabilities);
  }
  void OnEventMessage(const ports::NodeName& from_node, Channel::MessagePtr message) override {
    Record("EventMessage", from_node, {});
    if (hold_events_) {
      held_events_.emplace_back(from_node, std::move(message));
      return;
    }
    NodeController::OnEventMessage(from_node, std::move(message));
  }
  void OnBroadcast(const ports::NodeName& from_node, Channel::MessagePtr message) override {
    Record("Broadcast", from_node, {});
    NodeController::OnBroadcast(from_node, std::move(message));
  }
  void OnRelayEventMessage(const ports::NodeName& from_node, const base::OwnedProcess& from_process,
                           const ports::NodeName& destination,
                           Channel::MessagePtr message) override {
    Record("RelayEventMessage", from_node, destination);
    NodeController::OnRelayEventMessage(from_node, from_process, destination, std::move(message));
  }
  // Signals every handle that arrives with a relayed message: each must be
  // a valid event handle of this process by now.
  void OnEventMessageFromRelay(const ports::NodeName& from_node, const ports::NodeName& source_node,
                               Channel::MessagePtr message) override {
    Record("EventMessageFromRelay", from_node, source_node);
    std::vector<PlatformHandleInTransit> handles = message->TakeHandles();
    for (const PlatformHandleInTransit& handle : handles) {
      if (::SetEvent(handle.handle().GetHandle())) ++signalled_handles;
    }
    message->SetHandles(std::move(handles));
    if (hold_relayed_) {
      held_relayed_.push_back({from_node, source_node, std::move(message)});
      held_relayed_count_ = held_relayed_.size();
      return;
    }
    NodeController::OnEventMessageFromRelay(from_node, source_node, std::move(message));
  }

  std::atomic<int> signalled_handles{0};

 private:
  void Record(const char* kind, const ports::NodeName& from, const ports::NodeName& name) {
    base::AutoLock lock(lock_);
    calls_.push_back({kind, from, name});
  }

  // A relayed event message held back, with where it came from.
  struct HeldRelay {
    ports::NodeName from;
    ports::NodeName source;
    Channel::MessagePtr message;
  };

  base::Lock lock_;
  std::vector<Call> calls_;
  // I/O thread only.
  bool hold_introductions_ = false;
  bool hold_events_ = false;
  bool hold_relayed_ = false;
  std::vector<std::pair<ports::NodeName, ports::NodeName>> held_introductions_;
  std::vector<std::pair<ports::NodeName, Channel::MessagePtr>> held_events_;
  std::vector<HeldRelay> held_relayed_;
  std::atomic<size_t> held_relayed_count_{0};
};

bool PeerClosed(NodeController* controller, const ports::PortRef& port) {
  ports::PortStatus status;
  return controller->node()->GetStatus(port, &status) == ports::kPortsOk && status.peer_closed;
}

// Stands in for a trap on one port: records whether it was told of a
// change once the port read peer-closed. It keeps the port's name rather
// than the port, which keeps it.
class PeerClosedObserver : public PortObserver {
 public:
  PeerClosedObserver(NodeController* controller, const ports::PortName& port)
      : controller_(controller), port_(port) {}

  void OnPortStatusChanged() override {
    ports::PortRef port;
    if (controller_->node()->GetPort(port_, &port) != ports::kPortsOk) return;
    if (PeerClosed(controller_, port)) told_ = true;
  }

  bool told() const { return told_.load(); }

 private:
  NodeController* const controller_;
  const ports::PortName port_;
  std::atomic<bool> told_{false};
};

// True when `controller`'s node has no port named `name` left.
bool HasNoPort(NodeController* controller, const ports::PortName& name) {
  ports::PortRef port;
  return controller->node()->GetPort(name, &port) == ports::kPortUnknown;
}

// How many events wait at `port` for an earlier one.
size_t PendingEventCount(const ports::PortRef& port) {
  ports::SinglePortLocker locker(&port);
  return locker.port()->pending_event_count();
}

constexpr ports::NodeName kUnknownNode{0x5EED, 0xF00D};
constexpr ports::PortName kUnknownPort{0xAB, 0xCD};
constexpr ports::NodeName kToken{0x70, 0x4E};

// B, the broker, with the clients C1 and C2 (B invited both).
class NodeRoutingTest : public testing::Test {
 protected:
  NodeRoutingTest() {
    b_ = Add(network_.AddBroker(std::make_unique<RecordingNodeController>()));
    c1_ = Add(network_.Add(std::make_unique<RecordingNodeController>()));
    c2_ = Add(network_.Add(std::make_unique<RecordingNodeController>()));
    network_.ConnectToBroker(b_, c1_);
    network_.ConnectToBroker(b_, c2_);
  }

  static RecordingNodeController* Add(NodeController* controller) {
    return static_cast<RecordingNodeController*>(controller);
  }

  // A port of `controller` whose peer is a port of a node nobody knows.
  ports::PortRef PortToUnknownNode(NodeController* controller) {
    ports::PortRef port;
    EXPECT_EQ(controller->node()->CreateUninitializedPort(&port), ports::kPortsOk);
    EXPECT_EQ(controller->node()->InitializePort(port, kUnknownNode, kUnknownPort, kUnknownNode,
                                                 kUnknownPort),
              ports::kPortsOk);
    return port;
  }

  // Introduces C1 and C2 through one message from C1 to C2.
  void Introduce(const ports::PortRef& on_c1, const ports::PortRef& on_c2) {
    ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("hello")), ports::kPortsOk);
    ASSERT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(c2_->name()) != nullptr; }));
    ASSERT_TRUE(WaitUntil([&] { return c2_->GetPeerChannel(c1_->name()) != nullptr; }));
    ASSERT_TRUE(WaitUntil([&] { return ReadText(c2_, on_c2) == "hello"; }));
  }

  bool HasPeerOnIO(NodeController* controller, const ports::NodeName& name) {
    bool has = false;
    network_.RunOnIOThread(
        base::BindOnce([](NodeController* controller, const ports::NodeName& name,
                          bool* has) { *has = controller->GetPeerChannel(name) != nullptr; },
                       controller, name, &has));
    return has;
  }

  TestNodeNetwork network_;
  RecordingNodeController* b_;
  RecordingNodeController* c1_;
  RecordingNodeController* c2_;
};

TEST_F(NodeRoutingTest, ManyEventsForAnUnknownPeerAskForOneIntroduction) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::HoldIntroductions, b_));

  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("m" + std::to_string(i))), ports::kPortsOk);
  }
  ASSERT_TRUE(WaitUntil([&] { return b_->Count("RequestIntroduction") == 1; }));
  network_.FlushIOThread();
  EXPECT_EQ(b_->Count("RequestIntroduction"), 1u);
  EXPECT_EQ(NodeControllerTestApi(c1_).PendingPeerMessageCount(c2_->name()),
            static_cast<size_t>(kMessages));

  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::ReleaseHeld, b_));
  for (int i = 0; i < kMessages; ++i) {
    std::string text;
    ASSERT_TRUE(WaitUntil([&] { return !(text = ReadText(c2_, on_c2)).empty(); }));
    EXPECT_EQ(text, "m" + std::to_string(i));
  }
  EXPECT_EQ(NodeControllerTestApi(c1_).PendingPeerMessageCount(c2_->name()), 0u);
  // They talk directly now, and neither holds the other's process.
  EXPECT_EQ(c2_->CountFrom("EventMessage", c1_->name()), static_cast<size_t>(kMessages));
  EXPECT_EQ(b_->Count("RelayEventMessage"), 0u);
  EXPECT_FALSE(c1_->GetPeerChannel(c2_->name())->HasRemoteProcessHandle());
  EXPECT_FALSE(c2_->GetPeerChannel(c1_->name())->HasRemoteProcessHandle());
  // A later message needs no introduction.
  ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("direct")), ports::kPortsOk);
  ASSERT_TRUE(WaitUntil([&] { return ReadText(c2_, on_c2) == "direct"; }));
  EXPECT_EQ(b_->Count("RequestIntroduction"), 1u);
}

TEST_F(NodeRoutingTest, HandlesBetweenIntroducedPeersTravelThroughTheBroker) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  Introduce(on_c1, on_c2);

  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("with a handle", event.get())), ports::kPortsOk);
  std::string text;
  ASSERT_TRUE(WaitUntil([&] { return !(text = ReadText(c2_, on_c2)).empty(); }));
  EXPECT_EQ(text, "with a handle");
  EXPECT_EQ(b_->CountFrom("RelayEventMessage", c1_->name()), 1u);
  EXPECT_EQ(c2_->CountFrom("EventMessageFromRelay", b_->name()), 1u);
  // C2 signalled the event through the handle it received.
  EXPECT_EQ(c2_->signalled_handles.load(), 1);
  EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST_F(NodeRoutingTest, HandlesForTheBrokerItselfAreRelayedToIt) {
  // C1's channel to B does not hold B's process either.
  ports::PortRef on_c1, on_b;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, b_, &on_c1, &on_b));
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("to the broker", event.get())), ports::kPortsOk);
  ASSERT_TRUE(WaitUntil([&] { return ReadText(b_, on_b) == "to the broker"; }));
  EXPECT_EQ(b_->CountFrom("RelayEventMessage", c1_->name()), 1u);
}

TEST_F(NodeRoutingTest, IntroduceFromANonBrokerDropsThatNode) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  Introduce(on_c1, on_c2);

  c2_->GetPeerChannel(c1_->name())->Introduce(kUnknownNode, PlatformHandle(), 0);
  ASSERT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(c2_->name()) == nullptr; }));
  // The ports that talked to C2 learn that it is gone.
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, on_c1); }));
  EXPECT_TRUE(c1_->GetPeerChannel(b_->name()) != nullptr);
}

TEST_F(NodeRoutingTest, IntroductionToAnUnknownNodeClosesThePortsThatPointThere) {
  const ports::PortRef port = PortToUnknownNode(c1_);
  // Both messages wait for the one answer: held, it cannot close the port
  // between them.
  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::HoldIntroductions, b_));
  ASSERT_EQ(c1_->SendUserMessage(port, NewMessage("nobody")), ports::kPortsOk);
  ASSERT_EQ(c1_->SendUserMessage(port, NewMessage("nobody again")), ports::kPortsOk);
  ASSERT_TRUE(WaitUntil([&] { return b_->Count("RequestIntroduction") == 1; }));
  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::ReleaseHeld, b_));
  ASSERT_TRUE(WaitUntil([&] { return PeerClosed(c1_, port); }));
  EXPECT_EQ(b_->Count("RequestIntroduction"), 1u);
  EXPECT_EQ(c1_->CountFrom("Introduce", b_->name()), 1u);
  EXPECT_EQ(NodeControllerTestApi(c1_).PendingPeerMessageCount(kUnknownNode), 0u);
  // Nor is an empty queue kept for the node: one for each node the broker
  // could not introduce would add up.
  EXPECT_EQ(NodeControllerTestApi(c1_).PendingPeerQueueCount(), 0u);
  EXPECT_NE(c1_->SendUserMessage(port, NewMessage("late")), ports::kPortsOk);
}

TEST_F(NodeRoutingTest, RelayedMessageFromANonBrokerIsRefused) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  Introduce(on_c1, on_c2);

  // C2 forges a relayed message from B's name for C1's port.
  ports::PortRef forged_target, local_peer;
  ASSERT_EQ(c1_->node()->CreatePortPair(&forged_target, &local_peer), ports::kPortsOk);
  std::unique_ptr<ports::UserMessageEvent> forged = NewMessage("forged");
  forged->set_port_name(forged_target.name());
  forged->set_sequence_num(1);
  c2_->GetPeerChannel(c1_->name())
      ->EventMessageFromRelay(b_->name(), NodeController::SerializeEventMessage(std::move(forged)));

  ASSERT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(c2_->name()) == nullptr; }));
  EXPECT_EQ(c1_->CountFrom("EventMessage", b_->name()), 0u);
  EXPECT_EQ(ReadText(c1_, forged_target), "");
  EXPECT_TRUE(c1_->GetPeerChannel(b_->name()) != nullptr);
}

TEST_F(NodeRoutingTest, DeadProxyBroadcastReachesOtherClientsThroughTheBroker) {
  const ports::NodeName c1_name = c1_->name();
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* c1, const ports::NodeName& c1_name) {
        c1->BroadcastEvent(std::make_unique<ports::ObserveProxyEvent>(
            ports::kInvalidPortName, ports::kInvalidPortName, 0, c1_name, kUnknownPort,
            ports::kInvalidNodeName, ports::kInvalidPortName));
      },
      c1_, c1_name));
  ASSERT_TRUE(WaitUntil([&] { return c2_->CountFrom("EventMessage", b_->name()) == 1; }));
  EXPECT_EQ(b_->CountFrom("Broadcast", c1_name), 1u);
  network_.FlushIOThread();
  // The node the news came from neither handles it itself nor gets it back.
  EXPECT_EQ(c1_->Count("Broadcast"), 0u);
  EXPECT_EQ(c1_->Count("EventMessage"), 0u);
  EXPECT_EQ(b_->Count("EventMessage"), 0u);
}

TEST_F(NodeRoutingTest, BroadcastFromTheBrokerReachesEveryClient) {
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* b) {
        b->BroadcastEvent(std::make_unique<ports::ObserveProxyEvent>(
            ports::kInvalidPortName, ports::kInvalidPortName, 0, b->name(), kUnknownPort,
            ports::kInvalidNodeName, ports::kInvalidPortName));
      },
      b_));
  ASSERT_TRUE(WaitUntil([&] { return c1_->CountFrom("EventMessage", b_->name()) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return c2_->CountFrom("EventMessage", b_->name()) == 1; }));
}

TEST_F(NodeRoutingTest, BroadcastArrivingAtAClientDropsItsSender) {
  // Only the broker spreads broadcasts; C2 is not C1's broker.
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  Introduce(on_c1, on_c2);
  c2_->GetPeerChannel(c1_->name())
      ->Broadcast(NodeController::SerializeEventMessage(std::make_unique<ports::ObserveProxyEvent>(
          ports::kInvalidPortName, ports::kInvalidPortName, 0, c2_->name(), kUnknownPort,
          ports::kInvalidNodeName, ports::kInvalidPortName)));
  EXPECT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(c2_->name()) == nullptr; }));
}

// A client's news that a proxy of its own died reaches, through the broker,
// the ports of another client that pointed at it. A client's claim about
// another node's proxy is not passed on, so it closes nothing.
TEST_F(NodeRoutingTest, BrokerPassesOnOnlyANodesNewsOfItsOwnProxies) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  ports::PortRef on_b, on_c2_from_b;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c2_, &on_b, &on_c2_from_b));
  struct Announcement {
    ports::NodeName proxy_node;
    ports::PortName proxy_port;
  };
  // The forged one goes first, so it would be there before the real one.
  const std::vector<Announcement> announcements = {{b_->name(), on_b.name()},
                                                   {c1_->name(), on_c1.name()}};
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* c1, std::vector<Announcement> announcements) {
        for (const Announcement& announcement : announcements) {
          c1->BroadcastEvent(std::make_unique<ports::ObserveProxyEvent>(
              ports::kInvalidPortName, ports::kInvalidPortName, ports::kInvalidSequenceNum,
              announcement.proxy_node, announcement.proxy_port, ports::kInvalidNodeName,
              ports::kInvalidPortName));
        }
      },
      c1_, announcements));
  ASSERT_TRUE(WaitUntil([&] { return PeerClosed(c2_, on_c2); }));
  EXPECT_FALSE(PeerClosed(c2_, on_c2_from_b));
}

// B, asked to shut down, keeps one port that holds it back: its end P,
// whose peer closed, sent to C1, where the proxy P waits for C1 to accept
// it (B holds C1's event messages). C1 sends P on towards a node nobody
// knows, so that P dies there as a proxy; C1's news of it ends B's proxy,
// and B's shutdown request calls back then, with nothing more come.
TEST_F(NodeRoutingTest, ABrokerWhoseLastProxyEndsThroughAClientsNewsShutsDown) {
  ports::PortRef p, y, carrier_on_b, carrier_on_c1;
  ASSERT_EQ(b_->node()->CreatePortPair(&p, &y), ports::kPortsOk);
  ASSERT_EQ(b_->ClosePort(y), ports::kPortsOk);
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c1_, &carrier_on_b, &carrier_on_c1));
  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::HoldEvents, b_));
  ASSERT_EQ(b_->SendUserMessage(carrier_on_b, NewMessage("P", nullptr, p.name())), ports::kPortsOk);
  std::atomic<int> runs{0};
  b_->RequestShutdown(base::BindOnce([](std::atomic<int>* runs) { ++*runs; }, &runs));
  const ports::PortRef p_on_c1 = test::TakeCarriedPort(c1_, carrier_on_c1);
  ASSERT_TRUE(WaitUntil([&] { return b_->CountFrom("EventMessage", c1_->name()) >= 1; }));
  network_.FlushIOThread();
  ASSERT_EQ(runs.load(), 0) << "B shut down with its proxy still there";

  ASSERT_EQ(
      c1_->SendUserMessage(PortToUnknownNode(c1_), NewMessage("P on", nullptr, p_on_c1.name())),
      ports::kPortsOk);
  ASSERT_TRUE(WaitUntil([&] { return b_->CountFrom("Broadcast", c1_->name()) == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 1; }))
      << "B's shutdown request never calls back";
  EXPECT_TRUE(HasNoPort(b_, p.name()));
  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::ReleaseHeld, b_));
}

// The next control number of `port`, taken as its node would for an event
// of its own.
uint64_t TakeControlNumber(const ports::PortRef& port) {
  ports::SinglePortLocker locker(&port);
  return locker.port()->next_control_sequence_num_to_send++;
}

// Counts the error lines that tell of refused events.
class RefusalLines {
 public:
  RefusalLines() : saved_(base::GetLogMessageHandler()) {
    count_ = 0;
    base::SetLogMessageHandler(&Count);
  }
  ~RefusalLines() { base::SetLogMessageHandler(saved_); }
  RefusalLines(const RefusalLines&) = delete;
  RefusalLines& operator=(const RefusalLines&) = delete;

  int count() const { return count_; }

 private:
  static bool Count(int, const char*, int, size_t, const std::string& line) {
    if (line.find("Ignoring events that a port cannot take") != std::string::npos) ++count_;
    return true;
  }

  static inline std::atomic<int> count_{0};
  base::LogMessageHandler saved_;
};

// C1 has the broker build, from a descriptor of its choosing, a port whose
// peer is C2's port x, twice under one name: once into a port of the
// broker that expects no merge, once into no port at all. Whatever closure
// the broker sends x for it, C2 keeps the broker, which still serves it.
TEST_F(NodeRoutingTest, ClosuresAClientHasTheBrokerSendKeepTheBrokerAPeer) {
  ports::PortRef on_c1, x;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &x));
  ports::PortRef on_b, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c2_, &on_b, &on_c2));
  ports::PortRef expects_none, its_peer;
  ASSERT_EQ(b_->node()->CreatePortPair(&expects_none, &its_peer), ports::kPortsOk);
  ports::PortDescriptor descriptor;
  descriptor.peer_node_name = c2_->name();
  descriptor.peer_port_name = x.name();
  descriptor.referring_node_name = c1_->name();
  descriptor.referring_port_name = on_c1.name();
  descriptor.next_sequence_num_to_send = 1;
  descriptor.next_sequence_num_to_receive = 1;
  size_t round = 0;
  for (const ports::PortName& target : {expects_none.name(), kUnknownPort}) {
    SCOPED_TRACE(target == kUnknownPort ? "no port" : "a port that expects none");
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* c1, const ports::NodeName& broker, const ports::PortName& target,
           const ports::PortDescriptor& descriptor) {
          for (int i = 0; i < 2; ++i) {
            c1->ForwardEvent(broker,
                             std::make_unique<ports::MergePortEvent>(
                                 target, ports::kInvalidPortName, ports::kInvalidSequenceNum,
                                 ports::PortName{0x5C, 0x5C}, descriptor));
          }
        },
        c1_, b_->name(), target, descriptor));
    // What the broker sent x before this message has reached C2 by then.
    const std::string text = "after " + std::to_string(++round);
    ASSERT_TRUE(WaitUntil([&] { return b_->CountFrom("EventMessage", c1_->name()) >= 2 * round; }));
    network_.FlushIOThread();
    ASSERT_EQ(b_->SendUserMessage(on_b, NewMessage(text)), ports::kPortsOk);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(c2_, on_c2) == text; }));
    EXPECT_TRUE(HasPeerOnIO(c2_, b_->name()));
  }
  EXPECT_FALSE(PeerClosed(b_, its_peer));
}

// C1, the previous peer of C2's port x, moves x's peer to a port of the
// broker, then twice to that port again. x acknowledges each move to the
// port it left, from a control sequence that each move starts afresh; the
// broker keeps C2, which still reaches it.
TEST_F(NodeRoutingTest, AcknowledgementsAClientHasAnotherRepeatKeepItAPeer) {
  ports::PortRef on_c1, x;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &x));
  Introduce(on_c1, x);
  ports::PortRef bp, c1_bp;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c1_, &bp, &c1_bp));
  ports::PortRef on_b, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c2_, &on_b, &on_c2));
  const size_t before = c2_->CountFrom("EventMessage", c1_->name());
  std::vector<ports::ScopedEvent> moves;
  moves.push_back(std::make_unique<ports::ObserveProxyEvent>(x.name(), on_c1.name(),
                                                             TakeControlNumber(on_c1), c1_->name(),
                                                             on_c1.name(), b_->name(), bp.name()));
  for (int i = 0; i < 2; ++i) {
    moves.push_back(std::make_unique<ports::ObserveProxyEvent>(x.name(), on_c1.name(),
                                                               TakeControlNumber(on_c1), b_->name(),
                                                               bp.name(), b_->name(), bp.name()));
  }
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* c1, const ports::NodeName& c2, std::vector<ports::ScopedEvent> moves) {
        for (ports::ScopedEvent& move : moves) c1->ForwardEvent(c2, std::move(move));
      },
      c1_, c2_->name(), std::move(moves)));
  ASSERT_TRUE(WaitUntil([&] { return c2_->CountFrom("EventMessage", c1_->name()) >= before + 3; }));
  network_.FlushIOThread();
  // Behind whatever x acknowledged to the broker.
  ASSERT_EQ(c2_->SendUserMessage(on_c2, NewMessage("still here")), ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(b_, on_b) == "still here"; }));
  EXPECT_TRUE(HasPeerOnIO(b_, c2_->name()));
}

// Events a port cannot take are ignored, not held against their sender,
// with one error line for the sender however many come. (They come from
// another port than the previous peer, whose own such events would end
// the pipe.)
TEST_F(NodeRoutingTest, RefusedEventsKeepTheirSenderAPeerAndAreToldOnce) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  Introduce(on_c1, on_c2);
  RefusalLines lines;
  const size_t before = c2_->CountFrom("EventMessage", c1_->name());
  constexpr int kRefused = 5;
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* c1, const ports::NodeName& c2, const ports::PortName& from,
         const ports::PortName& to) {
        // Far beyond any number that can still come next.
        for (uint64_t i = 0; i < kRefused; ++i) {
          c1->ForwardEvent(c2, std::make_unique<ports::UserMessageReadAckEvent>(
                                   to, from, ports::Port::kMaxControlSequenceGap + 10 + i, 0));
        }
      },
      c1_, c2_->name(), ports::PortName{0xBAD, 1}, on_c2.name()));
  ASSERT_TRUE(
      WaitUntil([&] { return c2_->CountFrom("EventMessage", c1_->name()) >= before + kRefused; }));
  network_.FlushIOThread();
  EXPECT_EQ(lines.count(), 1);
  EXPECT_TRUE(HasPeerOnIO(c2_, c1_->name()));
  ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("served")), ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(c2_, on_c2) == "served"; }));
}

TEST_F(NodeRoutingTest, EventMessageThatDoesNotDeserializeIsIgnored) {
  ports::PortRef on_c1, on_b;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, b_, &on_c1, &on_b));
  // A user-message event whose body is missing.
  ports::UserMessageEvent bodiless(0);
  bodiless.set_port_name(on_c1.name());
  bodiless.set_sequence_num(1);
  std::string bodiless_bytes(bodiless.GetSerializedSize(), '\0');
  bodiless.Serialize(bodiless_bytes.data());
  const std::string kCases[] = {
      bodiless_bytes, std::string(1, '\0'),  // far too short
      std::string(20, '\0'),                 // shorter than an event header
      std::string(48, '\x7F'),               // an unknown event kind
  };
  for (const std::string& bytes : kCases) {
    void* room = nullptr;
    Channel::MessagePtr message = NodeChannel::CreateEventMessage(0, bytes.size(), 0, &room);
    if (!bytes.empty()) std::memcpy(room, bytes.data(), bytes.size());
    b_->GetPeerChannel(c1_->name())->SendChannelMessage(std::move(message));
  }
  ASSERT_TRUE(WaitUntil([&] { return c1_->CountFrom("EventMessage", b_->name()) == 4; }));
  // The channel is still up: a real message follows.
  ASSERT_EQ(b_->SendUserMessage(on_b, NewMessage("after junk")), ports::kPortsOk);
  ASSERT_TRUE(WaitUntil([&] { return ReadText(c1_, on_c1) == "after junk"; }));
  EXPECT_TRUE(c1_->GetPeerChannel(b_->name()) != nullptr);
  EXPECT_TRUE(b_->GetPeerChannel(c1_->name()) != nullptr);
}

TEST_F(NodeRoutingTest, BrokerRefusesRelayedMessagesFromAnUnintroducedChannel) {
  // B's end of a channel whose invitation has not completed, and a node at
  // the other end that claims to relay for C1.
  ports::PortRef target, local_peer;
  ASSERT_EQ(b_->node()->CreatePortPair(&target, &local_peer), ports::kPortsOk);
  NodeController* stranger = network_.Add();
  base::RefPtr<NodeChannel> stranger_side;
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* b, NodeController* stranger, base::RefPtr<NodeChannel>* stranger_side) {
        PlatformChannel channel;
        base::RefPtr<NodeChannel> b_side =
            NodeChannel::Create(b, ConnectionParams(channel.TakeLocalEndpoint()),
                                ChannelHandlePolicy::kAcceptHandles, b->io_task_runner(), {});
        NodeControllerTestApi(b).AddPendingInvitation(kToken, b_side);
        b_side->Start();
        *stranger_side = NodeChannel::Create(
            stranger, ConnectionParams(channel.TakeRemoteEndpoint()),
            ChannelHandlePolicy::kAcceptHandles, stranger->io_task_runner(), {});
        (*stranger_side)->SetRemoteNodeName(b->name());
        (*stranger_side)->Start();
      },
      b_, stranger, &stranger_side));

  std::unique_ptr<ports::UserMessageEvent> forged = NewMessage("forged");
  forged->set_port_name(target.name());
  forged->set_sequence_num(1);
  stranger_side->EventMessageFromRelay(c1_->name(),
                                       NodeController::SerializeEventMessage(std::move(forged)));

  ASSERT_TRUE(WaitUntil([&] {
    bool pending = true;
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* b, bool* pending) {
          *pending = NodeControllerTestApi(b).HasPendingInvitation(kToken);
        },
        b_, &pending));
    return !pending;
  }));
  network_.FlushIOThread();
  EXPECT_EQ(b_->Count("EventMessage"), 0u);
  EXPECT_EQ(ReadText(b_, target), "");
  network_.RunOnIOThread(base::BindOnce(
      [](base::RefPtr<NodeChannel> channel) { channel->ShutDown(); }, std::move(stranger_side)));
}

TEST_F(NodeRoutingTest, BrokerEventForAnUnknownNodeClosesTheSendingPortsPeer) {
  const ports::PortRef port = PortToUnknownNode(b_);
  ASSERT_EQ(b_->SendUserMessage(port, NewMessage("lost")), ports::kPortsOk);
  EXPECT_TRUE(PeerClosed(b_, port));
  EXPECT_EQ(b_->SendUserMessage(port, NewMessage("later")), ports::kPeerClosed);
}

// Nobody relays for the broker: an event with handles that it cannot place
// itself is dropped and reported, not kept for ever.
TEST_F(NodeRoutingTest, BrokerEventWithHandlesForAnUnknownNodeIsNotKept) {
  const ports::PortRef port = PortToUnknownNode(b_);
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_EQ(b_->SendUserMessage(port, NewMessage("lost", event.get())), ports::kPortsOk);
  EXPECT_EQ(NodeControllerTestApi(b_).PendingRelayMessageCount(kUnknownNode), 0u);
  EXPECT_TRUE(PeerClosed(b_, port));
}

// Events with handles wait for a broker that an accepted invitation is to
// bring, but only so many: the next is dropped with a report, and the pipe
// that lost it ends there rather than wait for it.
TEST_F(NodeRoutingTest, EventsWithHandlesWaitingForTheBrokerAreBounded) {
  NodeController* alone = network_.Add();
  NodeControllerTestApi(alone).AwaitBroker();
  const ports::PortRef port = PortToUnknownNode(alone);
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (size_t i = 0; i < NodeController::kMaxPendingRelayMessages; ++i) {
    ASSERT_EQ(alone->SendUserMessage(port, NewMessage("w", event.get())), ports::kPortsOk) << i;
  }
  EXPECT_FALSE(PeerClosed(alone, port));
  ASSERT_EQ(alone->SendUserMessage(port, NewMessage("one too many", event.get())), ports::kPortsOk);
  EXPECT_TRUE(PeerClosed(alone, port));
  EXPECT_EQ(alone->SendUserMessage(port, NewMessage("later", event.get())), ports::kPeerClosed);
  EXPECT_EQ(NodeControllerTestApi(alone).PendingRelayMessageCount(kUnknownNode),
            NodeController::kMaxPendingRelayMessages);
}

// The same bound in bytes holds to the byte: two messages that fill it
// exactly wait, and the next, however small, loses its node.
TEST_F(NodeRoutingTest, EventsWaitingForTheBrokerAreBoundedInBytesToTheByte) {
  NodeController* alone = network_.Add();
  NodeControllerTestApi api(alone);
  api.AwaitBroker();
  const ports::PortRef port = PortToUnknownNode(alone);
  // A message's frame is its payload and a fixed overhead. The payload
  // bytes are left as they come: only their count matters here.
  auto sized = [](size_t payload) {
    std::unique_ptr<ports::UserMessageEvent> message;
    EXPECT_EQ(UserMessageImpl::CreateSerializedEventMessage(payload, {}, &message), QUIB_RESULT_OK);
    return message;
  };
  constexpr size_t kSmall = 8;
  const size_t overhead = NodeController::SerializeEventMessage(sized(0))->data_num_bytes();
  ASSERT_EQ(NodeController::SerializeEventMessage(sized(kSmall))->data_num_bytes(),
            overhead + kSmall);
  const size_t large = NodeController::kMaxPendingRelayBytes - 2 * overhead - kSmall;

  ASSERT_EQ(alone->SendUserMessage(port, sized(large)), ports::kPortsOk);
  ASSERT_EQ(alone->SendUserMessage(port, sized(kSmall)), ports::kPortsOk);
  EXPECT_FALSE(PeerClosed(alone, port)) << "a message that fits exactly was refused";
  EXPECT_EQ(api.PendingRelayMessageCount(kUnknownNode), 2u);
  ASSERT_EQ(alone->SendUserMessage(port, sized(0)), ports::kPortsOk);
  EXPECT_TRUE(PeerClosed(alone, port));
  EXPECT_EQ(api.PendingRelayMessageCount(kUnknownNode), 2u);
}

// C1 loses its broker while introductions are on their way: nothing waits
// for them any more, and its ports hear of it as they would of a node the
// broker does not know.
TEST_F(NodeRoutingTest, LosingTheBrokerEndsEveryWaitForAnIntroduction) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  const ports::PortRef to_unknown = PortToUnknownNode(c1_);
  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::HoldIntroductions, b_));
  ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("to C2")), ports::kPortsOk);
  ASSERT_EQ(c1_->SendUserMessage(to_unknown, NewMessage("to nobody")), ports::kPortsOk);
  ASSERT_TRUE(WaitUntil([&] { return b_->Count("RequestIntroduction") == 2; }));

  network_.RunOnIOThread(
      base::BindOnce([](NodeController* client,
                        const ports::NodeName& broker) { client->DropPeer(broker, nullptr); },
                     c1_, b_->name()));
  EXPECT_TRUE(PeerClosed(c1_, on_c1));
  EXPECT_TRUE(PeerClosed(c1_, to_unknown));
  EXPECT_EQ(NodeControllerTestApi(c1_).PendingPeerMessageCount(c2_->name()), 0u);
  EXPECT_EQ(NodeControllerTestApi(c1_).PendingPeerMessageCount(kUnknownNode), 0u);
  EXPECT_EQ(c1_->SendUserMessage(on_c1, NewMessage("later")), ports::kPeerClosed);

  // A port that first sends after the loss learns the same at once.
  constexpr ports::NodeName kOtherNode{0x0BE, 0xD0E};
  ports::PortRef late;
  ASSERT_EQ(c1_->node()->CreateUninitializedPort(&late), ports::kPortsOk);
  ASSERT_EQ(c1_->node()->InitializePort(late, kOtherNode, kUnknownPort, kOtherNode, kUnknownPort),
            ports::kPortsOk);
  ASSERT_EQ(c1_->SendUserMessage(late, NewMessage("first")), ports::kPortsOk);
  EXPECT_TRUE(PeerClosed(c1_, late));
  EXPECT_EQ(c1_->SendUserMessage(late, NewMessage("second")), ports::kPeerClosed);
  EXPECT_EQ(NodeControllerTestApi(c1_).PendingPeerMessageCount(kOtherNode), 0u);
}

// A client's handles for a node the broker does not know (one never
// joined, one it dropped) reach the broker's relay. The broker closes
// them and answers as for an introduction it cannot make, so that the
// writer's end reads peer-closed rather than the message vanish; nobody is
// dropped.
TEST_F(NodeRoutingTest, ARelayForANodeTheBrokerDoesNotKnowEndsTheWritersPipe) {
  NodeController* gone = network_.Add();
  network_.ConnectToBroker(b_, gone);
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* b, const ports::NodeName& gone) { b->DropPeer(gone, nullptr); }, b_,
      gone->name()));
  ports::PortRef to_gone, on_gone;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, gone, &to_gone, &on_gone));
  const struct {
    const char* what;
    ports::PortRef port;
  } kCases[] = {
      {"a node nobody knows", PortToUnknownNode(c1_)},
      {"a client the broker dropped", to_gone},
  };
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  size_t relayed = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c1_->SendUserMessage(c.port, NewMessage("with a handle", event.get())),
              ports::kPortsOk);
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, c.port); }));
    EXPECT_EQ(b_->CountFrom("RelayEventMessage", c1_->name()), ++relayed);
    EXPECT_EQ(c1_->SendUserMessage(c.port, NewMessage("later", event.get())), ports::kPeerClosed);
  }
  EXPECT_EQ(c1_->CountFrom("Introduce", b_->name()), 2u);
  EXPECT_TRUE(HasPeerOnIO(b_, c1_->name()));
  EXPECT_TRUE(HasPeerOnIO(c1_, b_->name()));
}

// U joined the broker B without its process, as an invitee over a named
// pipe does: B can place no handle in U, so U cannot be introduced to
// anyone and takes no handles, but talks to B.
class ClientWithoutProcessTest : public NodeRoutingTest {
 protected:
  ClientWithoutProcessTest() {
    u_ = Add(network_.Add(std::make_unique<RecordingNodeController>()));
    network_.ConnectToBroker(b_, u_, /*with_process=*/false);
  }

  // True when a message each way passes between `on_b` and `on_u`.
  bool TalksToTheBroker(const ports::PortRef& on_b, const ports::PortRef& on_u) {
    if (b_->SendUserMessage(on_b, NewMessage("to U")) != ports::kPortsOk) return false;
    if (!WaitUntil([&] { return ReadText(u_, on_u) == "to U"; })) return false;
    if (u_->SendUserMessage(on_u, NewMessage("to B")) != ports::kPortsOk) return false;
    return WaitUntil([&] { return ReadText(b_, on_b) == "to B"; });
  }

  RecordingNodeController* u_;
};

TEST_F(ClientWithoutProcessTest, IntroductionIsRefusedToBothSides) {
  for (const bool u_asks : {true, false}) {
    SCOPED_TRACE(u_asks ? "U asks for C1" : "C1 asks for U");
    ports::PortRef on_c1, on_u;
    ASSERT_TRUE(network_.CreatePortPairAcross(c1_, u_, &on_c1, &on_u));
    NodeController* const asker = u_asks ? u_ : c1_;
    ASSERT_EQ(asker->SendUserMessage(u_asks ? on_u : on_c1, NewMessage("hello")), ports::kPortsOk);
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, on_c1) && PeerClosed(u_, on_u); }));
    EXPECT_EQ(c1_->GetPeerChannel(u_->name()), nullptr);
    EXPECT_EQ(u_->GetPeerChannel(c1_->name()), nullptr);
    EXPECT_EQ(c1_->SendUserMessage(on_c1, NewMessage("later")), ports::kPeerClosed);
    EXPECT_EQ(u_->SendUserMessage(on_u, NewMessage("later")), ports::kPeerClosed);
  }
  // Nobody was dropped for it.
  ports::PortRef on_b, on_u;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, u_, &on_b, &on_u));
  EXPECT_TRUE(TalksToTheBroker(on_b, on_u));
  EXPECT_TRUE(HasPeerOnIO(b_, c1_->name()));
}

// B cannot place the handles of its own message in U: that message is
// dropped and its pipe ends after what came before it. U's other pipes to
// B are untouched.
TEST_F(ClientWithoutProcessTest, BrokerMessageWithHandlesForItEndsThatPipeOnly) {
  ports::PortRef on_b, on_u, other_on_b, other_on_u;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, u_, &on_b, &on_u));
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, u_, &other_on_b, &other_on_u));
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_EQ(b_->SendUserMessage(on_b, NewMessage("before")), ports::kPortsOk);
  ASSERT_EQ(b_->SendUserMessage(on_b, NewMessage("with a handle", event.get())), ports::kPortsOk);
  EXPECT_TRUE(PeerClosed(b_, on_b));
  EXPECT_EQ(b_->SendUserMessage(on_b, NewMessage("after")), ports::kPeerClosed);
  ASSERT_TRUE(WaitUntil([&] { return PeerClosed(u_, on_u); }));
  EXPECT_EQ(ReadText(u_, on_u), "before");
  std::unique_ptr<ports::UserMessageEvent> message;
  EXPECT_EQ(u_->node()->GetMessage(on_u, &message), ports::kPeerClosed);
  EXPECT_TRUE(TalksToTheBroker(other_on_b, other_on_u));
}

// The broker's own message with a handle and a port for U is dropped as
// undeliverable: the kept end of the carried pipe must read peer-closed.
TEST_F(ClientWithoutProcessTest, APortCarriedWithUndeliverableHandlesEndsItsPipe) {
  ports::PortRef on_b, on_u;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, u_, &on_b, &on_u));
  ports::PortRef kept, carried;
  ASSERT_EQ(b_->node()->CreatePortPair(&kept, &carried), ports::kPortsOk);
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_EQ(b_->SendUserMessage(on_b, NewMessage("handle and port", event.get(), carried.name())),
            ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(b_, on_b); }));
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(b_, kept); }))
      << "the kept end of the carried pipe waits for ever";
  EXPECT_TRUE(WaitUntil([&] { return HasNoPort(b_, carried.name()); }))
      << "the carried port is left behind";
}

// C1's handles for U reach the broker's relay, which cannot place them:
// the two lose each other, as for a refused introduction, and nobody is
// dropped.
TEST_F(ClientWithoutProcessTest, RelayedHandlesForItAreRefused) {
  ports::PortRef on_c1, on_u;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, u_, &on_c1, &on_u));
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("with a handle", event.get())), ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, on_c1) && PeerClosed(u_, on_u); }));
  EXPECT_EQ(b_->CountFrom("RelayEventMessage", c1_->name()), 1u);
  EXPECT_EQ(u_->Count("EventMessageFromRelay"), 0u);
  EXPECT_EQ(ReadText(u_, on_u), "");
  EXPECT_TRUE(HasPeerOnIO(b_, c1_->name()));
  ports::PortRef on_b, u_to_b;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, u_, &on_b, &u_to_b));
  EXPECT_TRUE(TalksToTheBroker(on_b, u_to_b));
}

// E, a node without a broker, joined to B's client C1 by an isolated
// connection whose pipe is P; Q, a second pipe between them, never carries
// a handle. No broker knows E.
class IsolatedPeerRoutingTest : public NodeRoutingTest {
 protected:
  // A new node E, not joined yet.
  void NewE() { e_ = Add(network_.Add(std::make_unique<RecordingNodeController>())); }

  // Makes the connection, named `name` at C1, then Q; both carry a
  // message each way.
  void Join(const std::string& name = "") {
    ports::PortRef c1_joined, e_joined;
    ASSERT_EQ(c1_->node()->CreatePortPair(&p_on_c1_, &c1_joined), ports::kPortsOk);
    ASSERT_EQ(e_->node()->CreatePortPair(&p_on_e_, &e_joined), ports::kPortsOk);
    PlatformChannel pipe;
    c1_->ConnectIsolated(ConnectionParams(pipe.TakeLocalEndpoint()), c1_joined, name);
    e_->ConnectIsolated(ConnectionParams(pipe.TakeRemoteEndpoint()), e_joined, "");
    ASSERT_TRUE(BothWays(p_on_c1_, p_on_e_, "on P"));
    ASSERT_TRUE(network_.CreatePortPairAcross(c1_, e_, &q_on_c1_, &q_on_e_));
    ASSERT_TRUE(BothWays(q_on_c1_, q_on_e_, "on Q"));
  }

  // True when `text` passes from C1 to E and back between the two ports.
  bool BothWays(const ports::PortRef& on_c1, const ports::PortRef& on_e, const std::string& text) {
    if (c1_->SendUserMessage(on_c1, NewMessage(text)) != ports::kPortsOk) return false;
    if (!WaitUntil([&] { return ReadText(e_, on_e) == text; })) return false;
    if (e_->SendUserMessage(on_e, NewMessage(text)) != ports::kPortsOk) return false;
    return WaitUntil([&] { return ReadText(c1_, on_c1) == text; });
  }

  // Q is whole at both ends and carries messages both ways, and C1 and E
  // are still each other's peers.
  void ExpectQWhole(const std::string& text) {
    EXPECT_FALSE(PeerClosed(c1_, q_on_c1_));
    EXPECT_FALSE(PeerClosed(e_, q_on_e_));
    EXPECT_TRUE(BothWays(q_on_c1_, q_on_e_, text));
    EXPECT_TRUE(HasPeerOnIO(c1_, e_->name()));
    EXPECT_TRUE(HasPeerOnIO(e_, c1_->name()));
  }

  // A port of C1's whose peer names E and a port E does not have, as a
  // descriptor forged by a node that learned E's name makes one.
  ports::PortRef PortToNoPortOfE() {
    ports::PortRef port;
    EXPECT_EQ(c1_->node()->CreateUninitializedPort(&port), ports::kPortsOk);
    EXPECT_EQ(c1_->node()->InitializePort(port, e_->name(), kUnknownPort, e_->name(), kUnknownPort),
              ports::kPortsOk);
    return port;
  }

  RecordingNodeController* e_ = nullptr;
  ports::PortRef p_on_c1_, p_on_e_;
  ports::PortRef q_on_c1_, q_on_e_;
};

// A message with a handle that C1 writes for E cannot reach E, since no
// broker can place it there. Only its own pipe ends: at C1, where a trap on
// the writing end hears of it, and at E after what came before it where E
// has that pipe. Q carries messages both ways as before, nobody is taken
// for lost, and the broker is not asked. Each case has an E of its own.
TEST_F(IsolatedPeerRoutingTest, AHandleForAnIsolatedPeerEndsOnlyItsOwnPipe) {
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (const bool on_forged_port : {false, true}) {
    SCOPED_TRACE(on_forged_port ? "a port naming a port E does not have"
                                : "the isolated connection's pipe");
    NewE();
    Join();
    // C1 asked B about E's name as E joined; nothing more is asked of B.
    const size_t introductions = c1_->CountFrom("Introduce", b_->name());
    const ports::PortRef on_c1 = on_forged_port ? PortToNoPortOfE() : p_on_c1_;
    const auto trap = base::MakeRefCounted<PeerClosedObserver>(c1_, on_c1.name());
    ASSERT_EQ(c1_->SetPortObserver(on_c1, trap), ports::kPortsOk);
    ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("before")), ports::kPortsOk);
    const int sent = c1_->SendUserMessage(on_c1, NewMessage("with a handle", event.get()));
    EXPECT_TRUE(sent != ports::kPortsOk || WaitUntil([&] { return PeerClosed(c1_, on_c1); }));
    EXPECT_TRUE(sent != ports::kPortsOk || WaitUntil([&] { return trap->told(); }))
        << "a trap on the writing end is never told that its pipe ended";
    EXPECT_EQ(c1_->SendUserMessage(on_c1, NewMessage("later")), ports::kPeerClosed);
    if (!on_forged_port) {
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(e_, p_on_e_); }));
      EXPECT_EQ(ReadText(e_, p_on_e_), "before");
      std::unique_ptr<ports::UserMessageEvent> message;
      EXPECT_EQ(e_->node()->GetMessage(p_on_e_, &message), ports::kPeerClosed);
    }
    ExpectQWhole("after the handle");
    EXPECT_EQ(b_->CountFrom("RelayEventMessage", c1_->name()), 0u);
    EXPECT_EQ(c1_->CountFrom("Introduce", b_->name()), introductions);
  }
}

// The broker tells C1 that it cannot introduce E, as it tells both nodes
// of an introduction it refuses, once C1 has a live channel to E: that
// takes nothing from E.
TEST_F(IsolatedPeerRoutingTest, ABrokersLateRefusalTakesNothingFromALiveIsolatedPeer) {
  NewE();
  Join();
  const size_t introductions = c1_->CountFrom("Introduce", b_->name());
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* b, const ports::NodeName& c1, const ports::NodeName& e) {
        b->GetPeerChannel(c1)->Introduce(e, PlatformHandle(), 0);
      },
      b_, c1_->name(), e_->name()));
  ASSERT_TRUE(
      WaitUntil([&] { return c1_->CountFrom("Introduce", b_->name()) == introductions + 1; }));
  network_.FlushIOThread();
  EXPECT_FALSE(PeerClosed(c1_, p_on_c1_));
  EXPECT_FALSE(PeerClosed(e_, p_on_e_));
  EXPECT_TRUE(BothWays(p_on_c1_, p_on_e_, "P after the refusal"));
  ExpectQWhole("Q after the refusal");
}

// A message with a handle and a port for E is dropped at C1. The port it
// carried, one end of a pipe whose other end C1 keeps, waits for E to take
// it, which E never will: the kept end must read peer-closed rather than
// wait for ever.
TEST_F(IsolatedPeerRoutingTest, APortCarriedWithAHandleForAnIsolatedPeerEndsItsPipe) {
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  NewE();
  Join();
  ports::PortRef kept, carried;
  ASSERT_EQ(c1_->node()->CreatePortPair(&kept, &carried), ports::kPortsOk);
  ASSERT_EQ(
      c1_->SendUserMessage(p_on_c1_, NewMessage("handle and port", event.get(), carried.name())),
      ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, p_on_c1_); }));
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, kept); }))
      << "the kept end of the carried pipe waits for ever";
  EXPECT_TRUE(WaitUntil([&] { return HasNoPort(c1_, carried.name()); }))
      << "the carried port is left behind";
  ExpectQWhole("after");
}

// Nor may the carried ports keep C1 from shutting down cleanly while E
// lives: QuibShutdown() waits for that without a bound. One end of a pipe
// is carried and the kept end then closed, or both ends go in the message.
// Each case has an E of its own.
TEST_F(IsolatedPeerRoutingTest, APortCarriedWithAHandleForAnIsolatedPeerLetsTheNodeShutDown) {
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (const bool both_ends : {false, true}) {
    SCOPED_TRACE(both_ends ? "both ends carried" : "one end carried, the other closed");
    NewE();
    Join();
    ports::PortRef kept, carried;
    ASSERT_EQ(c1_->node()->CreatePortPair(&kept, &carried), ports::kPortsOk);
    ASSERT_TRUE(WaitUntil([&] { return c1_->node()->CanShutdownCleanly(); }))
        << "C1 cannot shut down cleanly even before the message";
    ASSERT_EQ(c1_->SendUserMessage(p_on_c1_,
                                   NewMessage("handle and ports", event.get(), carried.name(),
                                              both_ends ? kept.name() : ports::kInvalidPortName)),
              ports::kPortsOk);
    ASSERT_TRUE(WaitUntil([&] { return PeerClosed(c1_, p_on_c1_); }));
    if (!both_ends) {
      ASSERT_EQ(c1_->ClosePort(kept), ports::kPortsOk);
    }
    auto shut_down = std::make_shared<std::atomic<bool>>(false);
    c1_->RequestShutdown(base::BindOnce(
        [](const std::shared_ptr<std::atomic<bool>>& flag) { *flag = true; }, shut_down));
    EXPECT_TRUE(WaitUntil([&] { return shut_down->load(); }))
        << "the shutdown callback never runs while E lives";
    EXPECT_TRUE(HasNoPort(c1_, carried.name()) && HasNoPort(c1_, kept.name()))
        << "a carried port is left behind";
  }
}

// A node that once held C1's end of P knows P's port on E and forges a
// descriptor naming it, which C1 takes as a port of its own; C1 writes a
// handle on that port. The dropped message must end only the forged port's
// pipe: P, an honest pipe with the same peer, must stay whole at both ends.
TEST_F(IsolatedPeerRoutingTest, AHandleOnAPortNamingARealPortOfEEndsOnlyThatPort) {
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  NewE();
  Join();
  ports::PortRef forged;
  ASSERT_EQ(c1_->node()->CreateUninitializedPort(&forged), ports::kPortsOk);
  ASSERT_EQ(
      c1_->node()->InitializePort(forged, e_->name(), p_on_e_.name(), e_->name(), p_on_e_.name()),
      ports::kPortsOk);
  ASSERT_EQ(c1_->SendUserMessage(forged, NewMessage("with a handle", event.get())),
            ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, forged); }));
  network_.FlushIOThread();
  EXPECT_FALSE(PeerClosed(c1_, p_on_c1_)) << "P ended at C1 only";
  EXPECT_FALSE(PeerClosed(e_, p_on_e_));
  EXPECT_TRUE(BothWays(p_on_c1_, p_on_e_, "P after"));
  ExpectQWhole("after");
}

// C1 joined E by a connection named "x"; a later connection under that
// name replaces what the first brought. E is dropped: both its pipes end
// at both ends, and the new connection's node E2 is served in its place.
TEST_F(IsolatedPeerRoutingTest, ASecondConnectionUnderANameReplacesThePeerTheFirstBrought) {
  NewE();
  Join("x");
  RecordingNodeController* const first = e_;
  const ports::PortRef p_on_c1 = p_on_c1_, p_on_e = p_on_e_;
  const ports::PortRef q_on_c1 = q_on_c1_, q_on_e = q_on_e_;

  NewE();
  Join("x");
  EXPECT_FALSE(HasPeerOnIO(c1_, first->name())) << "E, brought by the first \"x\", stays";
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, p_on_c1) && PeerClosed(c1_, q_on_c1); }));
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(first, p_on_e) && PeerClosed(first, q_on_e); }));
  EXPECT_TRUE(BothWays(p_on_c1_, p_on_e_, "P to E2"));
  ExpectQWhole("Q to E2");
}

// C1 joined E by a connection named "x", which broke; E came back by one
// named "y". A later connection named "x" replaces only what "x" brought,
// which is gone: E, a live peer through "y", stays, and so does its pipe.
TEST_F(IsolatedPeerRoutingTest, AConnectionReplacesOnlyThePeerItsNameStillBrings) {
  NewE();
  {
    ports::PortRef c1_joined, e_joined, on_c1, on_e;
    ASSERT_EQ(c1_->node()->CreatePortPair(&on_c1, &c1_joined), ports::kPortsOk);
    ASSERT_EQ(e_->node()->CreatePortPair(&on_e, &e_joined), ports::kPortsOk);
    PlatformChannel pipe;
    c1_->ConnectIsolated(ConnectionParams(pipe.TakeLocalEndpoint()), c1_joined, "x");
    e_->ConnectIsolated(ConnectionParams(pipe.TakeRemoteEndpoint()), e_joined, "");
    ASSERT_TRUE(BothWays(on_c1, on_e, "over x"));
  }
  // It breaks: each side loses the other.
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* e, const ports::NodeName& c1) {
        e->GetPeerChannel(c1)->ShutDown();
        e->DropPeer(c1, nullptr);
      },
      e_, c1_->name()));
  ASSERT_TRUE(WaitUntil([&] { return !HasPeerOnIO(c1_, e_->name()); }));
  {
    ports::PortRef c1_joined, e_joined;
    ASSERT_EQ(c1_->node()->CreatePortPair(&p_on_c1_, &c1_joined), ports::kPortsOk);
    ASSERT_EQ(e_->node()->CreatePortPair(&p_on_e_, &e_joined), ports::kPortsOk);
    PlatformChannel pipe;
    c1_->ConnectIsolated(ConnectionParams(pipe.TakeLocalEndpoint()), c1_joined, "y");
    e_->ConnectIsolated(ConnectionParams(pipe.TakeRemoteEndpoint()), e_joined, "");
    ASSERT_TRUE(BothWays(p_on_c1_, p_on_e_, "over y"));
  }
  // A new connection named "x", whose far end has not answered yet.
  PlatformChannel unanswered;
  ports::PortRef x_local, x_joined;
  ASSERT_EQ(c1_->node()->CreatePortPair(&x_local, &x_joined), ports::kPortsOk);
  c1_->ConnectIsolated(ConnectionParams(unanswered.TakeLocalEndpoint()), x_joined, "x");
  network_.FlushIOThread();
  EXPECT_TRUE(HasPeerOnIO(c1_, e_->name())) << "E, live through y, was dropped";
  EXPECT_FALSE(PeerClosed(c1_, p_on_c1_));
  EXPECT_TRUE(BothWays(p_on_c1_, p_on_e_, "over y after"));
}

// C1's handles for C2, a peer the broker introduced and has since lost,
// come back refused. C1 keeps C2 while their channel lives: Q, another
// pipe between them, stays whole. Once C2's channel to C1 breaks, as it
// does when C2 ends, C1 loses C2 by itself, and the pipe whose message
// was lost ends at C1 too rather than wait for ever.
TEST_F(NodeRoutingTest, ARelayRefusedForALiveIntroducedPeerEndsNothingUntilItsChannelBreaks) {
  ports::PortRef p_on_c1, p_on_c2, q_on_c1, q_on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &p_on_c1, &p_on_c2));
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &q_on_c1, &q_on_c2));
  Introduce(p_on_c1, p_on_c2);
  network_.RunOnIOThread(
      base::BindOnce([](NodeController* b, const ports::NodeName& c2) { b->DropPeer(c2, nullptr); },
                     b_, c2_->name()));

  // The first introduction came with a channel; the refusal comes next.
  const size_t introductions = c1_->CountFrom("Introduce", b_->name());
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_EQ(c1_->SendUserMessage(p_on_c1, NewMessage("with a handle", event.get())),
            ports::kPortsOk);
  ASSERT_TRUE(
      WaitUntil([&] { return c1_->CountFrom("Introduce", b_->name()) == introductions + 1; }));
  network_.FlushIOThread();
  EXPECT_TRUE(HasPeerOnIO(c1_, c2_->name()));
  EXPECT_FALSE(PeerClosed(c1_, q_on_c1));
  ASSERT_EQ(c1_->SendUserMessage(q_on_c1, NewMessage("on Q")), ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(c2_, q_on_c2) == "on Q"; }));

  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* c2, const ports::NodeName& c1) { c2->GetPeerChannel(c1)->ShutDown(); },
      c2_, c1_->name()));
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, p_on_c1) && PeerClosed(c1_, q_on_c1); }));
  EXPECT_FALSE(HasPeerOnIO(c1_, c2_->name()));
}

// A node with no broker to come (none was ever awaited, or the awaited one
// was given up) has nobody to find a node it has no channel to: that node
// is lost, with or without handles in the message, and nothing is kept.
TEST_F(NodeRoutingTest, EventForAnUnknownNodeWithNoBrokerToComeLosesThatNode) {
  struct Case {
    const char* name;
    bool with_handle;
    bool awaited_then_given_up;
  };
  const Case kCases[] = {
      {"plain, never awaited", false, false},
      {"with a handle, never awaited", true, false},
      {"plain, given up", false, true},
      {"with a handle, given up", true, true},
  };
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NodeController* alone = network_.Add();
    NodeControllerTestApi api(alone);
    if (c.awaited_then_given_up) api.AwaitBroker();
    const ports::PortRef port = PortToUnknownNode(alone);
    ports::PortRef other;
    ASSERT_EQ(alone->node()->CreateUninitializedPort(&other), ports::kPortsOk);
    ASSERT_EQ(alone->node()->InitializePort(other, kUnknownNode, ports::PortName{0xEF, 0x01},
                                            kUnknownNode, ports::PortName{0xEF, 0x01}),
              ports::kPortsOk);
    ASSERT_EQ(
        alone->SendUserMessage(port, NewMessage("nowhere", c.with_handle ? event.get() : nullptr)),
        ports::kPortsOk);
    if (c.awaited_then_given_up) {
      EXPECT_FALSE(PeerClosed(alone, port));
      api.AbandonBrokerWait();
    }
    EXPECT_TRUE(PeerClosed(alone, port));
    // Every pipe to that node: none can reach it.
    EXPECT_TRUE(PeerClosed(alone, other));
    EXPECT_EQ(alone->SendUserMessage(port, NewMessage("later")), ports::kPeerClosed);
    EXPECT_EQ(api.PendingPeerMessageCount(kUnknownNode), 0u);
    EXPECT_EQ(api.PendingRelayMessageCount(kUnknownNode), 0u);
  }
}

// While an accepted invitation is to bring the broker, events for a node
// this node has no channel to wait for it, and it relays them once known.
TEST_F(NodeRoutingTest, EventsForAnUnknownNodeWaitForAnAwaitedBroker) {
  NodeController* late = network_.Add();
  NodeControllerTestApi(late).AwaitBroker();
  ports::PortRef on_late, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(late, c2_, &on_late, &on_c2));
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_EQ(late->SendUserMessage(on_late, NewMessage("plain")), ports::kPortsOk);
  ASSERT_EQ(late->SendUserMessage(on_late, NewMessage("with a handle", event.get())),
            ports::kPortsOk);
  EXPECT_EQ(NodeControllerTestApi(late).PendingRelayMessageCount(c2_->name()), 2u);
  EXPECT_FALSE(PeerClosed(late, on_late));

  network_.ConnectToBroker(b_, late);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(c2_, on_c2) == "plain"; }));
  EXPECT_TRUE(WaitUntil([&] { return ReadText(c2_, on_c2) == "with a handle"; }));
  EXPECT_EQ(b_->CountFrom("RelayEventMessage", late->name()), 2u);
  EXPECT_FALSE(PeerClosed(late, on_late));
}

// A node that B invites without its process writes, while B is still to
// come, to a node it has no channel to: the message waits for B, then goes
// to B's relay, as only B can find that node. It carries no handles (none
// could leave that node), so B passes it on though it does not hold the
// sender's process, and keeps the sender.
TEST_F(NodeRoutingTest, APlainMessageThatWaitedForABrokerWithoutItsSendersProcessIsRelayed) {
  NodeController* late = network_.Add();
  NodeControllerTestApi(late).AwaitBroker();
  ports::PortRef on_late, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(late, c2_, &on_late, &on_c2));
  ASSERT_EQ(late->SendUserMessage(on_late, NewMessage("waited")), ports::kPortsOk);
  EXPECT_EQ(NodeControllerTestApi(late).PendingRelayMessageCount(c2_->name()), 1u);

  network_.ConnectToBroker(b_, late, /*with_process=*/false);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(c2_, on_c2) == "waited"; }));
  EXPECT_EQ(b_->CountFrom("RelayEventMessage", late->name()), 1u);
  network_.FlushIOThread();
  EXPECT_TRUE(HasPeerOnIO(b_, late->name())) << "B dropped the sender";
  EXPECT_TRUE(HasPeerOnIO(late, b_->name()));
}

// V, invited by C1, asks C1 to relay: C1's channel holds V's process, so
// the message passes the channel's checks, but C1 is no broker. C1 drops V,
// and nothing of the message goes on: not to a node C1 has a channel to,
// which would take C1 for a relay that is none and drop it, nor to a port
// of C1's own, where it would wait, charged to the node that answers for
// that port, for a sender that is gone.
TEST_F(NodeRoutingTest, NonBrokerRefusesToRelayAndDropsTheSender) {
  enum class To { kUnreached, kItself, kIntroduced, kBroker };
  const struct {
    const char* name;
    To to;
  } kCases[] = {
      {"for C2, which C1 has no channel to yet", To::kUnreached},
      {"for a port of C1 itself", To::kItself},
      {"for C2, introduced to C1", To::kIntroduced},
      {"for B, C1's broker", To::kBroker},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NodeController* v = network_.Add();
    network_.ConnectToBroker(b_, v);
    network_.ConnectInvitee(c1_, v);
    ports::PortRef on_v, on_c2;
    ASSERT_TRUE(network_.CreatePortPairAcross(v, c2_, &on_v, &on_c2));
    std::unique_ptr<ports::UserMessageEvent> message = NewMessage("relay");
    ports::NodeName destination = c2_->name();
    test::PipeAcross pipe;
    if (c.to == To::kBroker) {
      pipe = network_.MakeUsedPipe(c1_, b_);
      destination = b_->name();
    } else if (c.to != To::kUnreached) {
      pipe = network_.MakeUsedPipe(c1_, c2_);
    }
    if (c.to == To::kItself) {
      // V's next message from its own port, for C1's end of that pipe.
      destination = c1_->name();
      message->set_port_name(pipe.on_a.name());
      message->set_from_port(on_v.name());
      message->set_control_sequence_num(1);
      message->set_sequence_num(1);
    }
    const size_t relayed_before = b_->Count("EventMessageFromRelay") +
                                  c1_->Count("EventMessageFromRelay") +
                                  c2_->Count("EventMessageFromRelay");
    v->GetPeerChannel(c1_->name())
        ->RelayEventMessage(destination, NodeController::SerializeEventMessage(std::move(message)));
    ASSERT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(v->name()) == nullptr; }));
    network_.FlushIOThread();
    EXPECT_EQ(c1_->CountFrom("RelayEventMessage", v->name()), 1u);
    if (pipe.a != nullptr) {
      // Whatever C1 wrote to the other node came before this.
      test::ExpectWhole(pipe);
      EXPECT_EQ(PendingEventCount(pipe.on_a), 0u);
      for (const ports::NodeName& node : {b_->name(), c2_->name(), v->name()}) {
        EXPECT_EQ(c1_->node()->ParkedTotalsOf(node).events, 0u);
      }
    }
    EXPECT_EQ(b_->Count("EventMessageFromRelay") + c1_->Count("EventMessageFromRelay") +
                  c2_->Count("EventMessageFromRelay"),
              relayed_before);
  }
}

TEST_F(NodeRoutingTest, AnIntroductionRequestForTheSenderItselfDropsIt) {
  // No honest node asks for itself: it reaches its own ports directly.
  c1_->GetPeerChannel(b_->name())->RequestIntroduction(c1_->name());
  EXPECT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(c1_->name()) == nullptr; }));
}

// C2, introduced to C1, sends C1 a message carrying a port whose peer it
// says is on the zero node, which is nobody's. C1 cannot tell, and writes
// on that port or closes it as its embedder would, so it asks B for the
// zero node. B answers as for any node it does not know: the port's pipe
// ends, and C1 stays B's client.
TEST_F(NodeRoutingTest, APortSaidToBeOnTheZeroNodeEndsItsPipeAndCostsItsHolderNothing) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  Introduce(on_c1, on_c2);
  ports::PortRef on_b, b_to_c1;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c1_, &on_b, &b_to_c1));
  const struct {
    const char* what;
    bool close;
  } kCases[] = {{"writes on it", false}, {"closes it", true}};
  uint64_t forged = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A pipe of its own, on which C2 never sent: its numbers start at 1.
    ports::PortRef f_on_c1, f_on_c2;
    ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &f_on_c1, &f_on_c2));
    const ports::PortName carried{0x2E50, ++forged};
    std::unique_ptr<ports::UserMessageEvent> message = NewMessage("a port", nullptr, carried);
    ASSERT_NE(message, nullptr);
    message->set_port_name(f_on_c1.name());
    message->set_from_port(f_on_c2.name());
    message->set_control_sequence_num(1);
    message->set_sequence_num(1);
    ports::PortDescriptor& descriptor = message->port_descriptors()[0];
    descriptor.peer_node_name = ports::kInvalidNodeName;
    descriptor.peer_port_name = kUnknownPort;
    descriptor.referring_node_name = c2_->name();
    descriptor.referring_port_name = ports::PortName{0x2E50, 0};
    descriptor.next_sequence_num_to_send = 1;
    descriptor.next_sequence_num_to_receive = 1;
    c2_->GetPeerChannel(c1_->name())
        ->SendChannelMessage(NodeController::SerializeEventMessage(std::move(message)));
    ASSERT_TRUE(WaitUntil([&] { return ReadText(c1_, f_on_c1) == "a port"; }));

    const size_t requests = b_->Count("RequestIntroduction");
    ports::PortRef port;
    ASSERT_EQ(c1_->node()->GetPort(carried, &port), ports::kPortsOk);
    if (c.close) {
      EXPECT_EQ(c1_->ClosePort(port), ports::kPortsOk);
    } else {
      EXPECT_EQ(c1_->SendUserMessage(port, NewMessage("to nobody")), ports::kPortsOk);
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, port); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return b_->Count("RequestIntroduction") == requests + 1; }));
    const auto calls = b_->calls();
    const auto asked = std::find_if(calls.rbegin(), calls.rend(), [](const auto& call) {
      return call.kind == "RequestIntroduction";
    });
    EXPECT_EQ(asked->name, ports::kInvalidNodeName);
    network_.FlushIOThread();
    EXPECT_TRUE(HasPeerOnIO(b_, c1_->name())) << "B dropped C1";
    EXPECT_TRUE(HasPeerOnIO(c1_, b_->name()));
    EXPECT_EQ(NodeControllerTestApi(c1_).PendingPeerMessageCount(ports::kInvalidNodeName), 0u);
    ASSERT_EQ(b_->SendUserMessage(on_b, NewMessage("from B")), ports::kPortsOk);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(c1_, b_to_c1) == "from B"; }));
  }
}

TEST_F(NodeRoutingTest, ClientAskedForAnIntroductionDropsTheAsker) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  Introduce(on_c1, on_c2);
  c1_->GetPeerChannel(c2_->name())->RequestIntroduction(b_->name());
  EXPECT_TRUE(WaitUntil([&] { return c2_->GetPeerChannel(c1_->name()) == nullptr; }));
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c2_, on_c2); }));
}

TEST_F(NodeRoutingTest, FailedChannelDropsThePeerAndLosesItsPorts) {
  ports::PortRef on_c1, on_b;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, b_, &on_c1, &on_b));
  // B forgets C1, which closes B's end of the pipe; C1's channel then fails.
  network_.RunOnIOThread(
      base::BindOnce([](NodeController* b, const ports::NodeName& c1) { b->DropPeer(c1, nullptr); },
                     b_, c1_->name()));
  EXPECT_TRUE(PeerClosed(b_, on_b));
  ASSERT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(b_->name()) == nullptr; }));
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1_, on_c1); }));
  // The failed peer's name is not taken again.
  EXPECT_TRUE(c1_->GetBrokerChannel() == nullptr);
}

TEST_F(NodeRoutingTest, ChannelErrorReportedOffTheIOThreadDropsThePeerThere) {
  const base::RefPtr<NodeChannel> channel = c1_->GetPeerChannel(b_->name());
  c1_->OnChannelError(b_->name(), channel.get());
  EXPECT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(b_->name()) == nullptr; }));
}

TEST_F(NodeRoutingTest, DroppingAllPeersShutsEveryChannel) {
  network_.RunOnIOThread(base::BindOnce([](NodeController* c1) { c1->DropAllPeers(); }, c1_));
  EXPECT_TRUE(c1_->GetPeerChannel(b_->name()) == nullptr);
  // B sees its channel to C1 fail and drops C1 too; C2 stays.
  EXPECT_TRUE(WaitUntil([&] { return b_->GetPeerChannel(c1_->name()) == nullptr; }));
  EXPECT_TRUE(b_->GetPeerChannel(c2_->name()) != nullptr);
}

TEST_F(NodeRoutingTest, BadMessageNewsGoesToThePeersErrorCallback) {
  std::vector<std::string> errors;
  NodeController* v = network_.Add();
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* b, NodeController* v, std::vector<std::string>* errors) {
        PlatformChannel channel;
        base::RefPtr<NodeChannel> b_side = NodeChannel::Create(
            b, ConnectionParams(channel.TakeLocalEndpoint()), ChannelHandlePolicy::kAcceptHandles,
            b->io_task_runner(),
            base::BindRepeating([](std::vector<std::string>* errors,
                                   const std::string& error) { errors->push_back(error); },
                                errors));
        b->AddPeer(v->name(), b_side, false, false);
      },
      b_, v, &errors));
  EXPECT_TRUE(b_->HasBadMessageHandler(v->name()));
  EXPECT_FALSE(b_->HasBadMessageHandler(c1_->name()));
  EXPECT_FALSE(b_->HasBadMessageHandler(kUnknownNode));
  b_->NotifyBadMessageFrom(v->name(), "too long");
  b_->NotifyBadMessageFrom(c1_->name(), "nobody hears this");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Received bad user message: too long");
}

constexpr ports::NodeName kPeer{0xBAD, 0x1};
std::vector<std::string>* g_default_handler_errors = nullptr;

void RecordDefaultHandlerError(const QuibProcessErrorDetails* details) {
  g_default_handler_errors->emplace_back(details->error_message, details->error_message_length);
}

TEST(NodeBadMessageTest, CoreTellsThePeersCallbackBeforeTheDefaultHandler) {
  test::IOThread io_thread;
  Core core;
  core.SetIOTaskRunner(io_thread.task_runner());
  std::vector<std::string> default_errors;
  g_default_handler_errors = &default_errors;
  ASSERT_EQ(core.SetDefaultProcessErrorHandler(&RecordDefaultHandlerError), QUIB_RESULT_OK);
  std::vector<std::string> peer_errors;
  PlatformChannel channel;
  io_thread.RunAndWait(base::BindOnce(
      [](NodeController* controller, PlatformChannel* channel, std::vector<std::string>* errors) {
        controller->AddPeer(
            kPeer,
            NodeChannel::Create(
                controller, ConnectionParams(channel->TakeLocalEndpoint()),
                ChannelHandlePolicy::kAcceptHandles, controller->io_task_runner(),
                base::BindRepeating([](std::vector<std::string>* errors,
                                       const std::string& error) { errors->push_back(error); },
                                    errors)),
            false, false);
      },
      core.GetNodeController(), &channel, &peer_errors));

  EXPECT_EQ(core.NotifyBadMessage(kPeer, "bad field"), QUIB_RESULT_OK);
  EXPECT_EQ(core.NotifyBadMessage(kUnknownNode, "from nowhere"), QUIB_RESULT_OK);
  ASSERT_EQ(peer_errors.size(), 1u);
  EXPECT_EQ(peer_errors[0], "Received bad user message: bad field");
  ASSERT_EQ(default_errors.size(), 1u);
  EXPECT_EQ(default_errors[0], "from nowhere");
  io_thread.RunAndWait(base::BindOnce(
      [](NodeController* controller) { controller->DropAllPeers(); }, core.GetNodeController()));
  g_default_handler_errors = nullptr;
}

TEST(NodeSharedBufferTest, NodeWithoutABrokerPipeMakesBuffersItself) {
  NodeController controller;
  base::WritableSharedRegion region = controller.CreateSharedBuffer(4096);
  ASSERT_TRUE(region.IsValid());
  EXPECT_GE(region.GetSize(), 4096u);
}

// --- Port merges by name ---

class PortMergeTest : public testing::Test {
 protected:
  PortMergeTest() {
    b_ = network_.AddBroker();
    invitee_ = network_.Add();
    EXPECT_EQ(b_->node()->CreatePortPair(&b0_, &b1_), ports::kPortsOk);
    EXPECT_EQ(invitee_->node()->CreatePortPair(&v0_, &v1_), ports::kPortsOk);
    NodeControllerTestApi(b_).ReservePort(invitee_->name(), "pipe", b1_);
  }

  // Sends from B's remaining end and reads at the invitee's.
  bool Joined() {
    if (b_->SendUserMessage(b0_, NewMessage("joined")) != ports::kPortsOk) return false;
    return WaitUntil([&] { return ReadText(invitee_, v0_) == "joined"; });
  }

  TestNodeNetwork network_;
  NodeController* b_;
  NodeController* invitee_;
  ports::PortRef b0_, b1_, v0_, v1_;
};

TEST_F(PortMergeTest, MergeRequestedBeforeTheInviterIsKnownGoesOutOnceItIs) {
  invitee_->MergePortIntoInviter("pipe", v1_);
  EXPECT_EQ(NodeControllerTestApi(invitee_).PendingPortMergeCount(), 1u);
  network_.ConnectToBroker(b_, invitee_);
  EXPECT_EQ(NodeControllerTestApi(invitee_).PendingPortMergeCount(), 0u);
  EXPECT_TRUE(Joined());
}

TEST_F(PortMergeTest, MergeRequestedOnceTheInviterIsKnownGoesOutAtOnce) {
  network_.ConnectToBroker(b_, invitee_);
  invitee_->MergePortIntoInviter("pipe", v1_);
  EXPECT_EQ(NodeControllerTestApi(invitee_).PendingPortMergeCount(), 0u);
  EXPECT_TRUE(Joined());
}

TEST_F(PortMergeTest, AfterCancellingMergesNewRequestsCloseTheirPorts) {
  ports::PortRef w0, w1;
  ASSERT_EQ(invitee_->node()->CreatePortPair(&w0, &w1), ports::kPortsOk);
  invitee_->MergePortIntoInviter("waiting", w1);
  invitee_->CancelPendingPortMerges();
  EXPECT_TRUE(PeerClosed(invitee_, w0));
  invitee_->MergePortIntoInviter("pipe", v1_);
  EXPECT_TRUE(PeerClosed(invitee_, v0_));
  EXPECT_EQ(NodeControllerTestApi(invitee_).PendingPortMergeCount(), 0u);
}

TEST_F(PortMergeTest, DroppingTheInviterCancelsWaitingMerges) {
  network_.ConnectToBroker(b_, invitee_);
  ports::PortRef w0, w1;
  ASSERT_EQ(invitee_->node()->CreatePortPair(&w0, &w1), ports::kPortsOk);
  network_.RunOnIOThread(
      base::BindOnce([](NodeController* invitee,
                        const ports::NodeName& inviter) { invitee->DropPeer(inviter, nullptr); },
                     invitee_, b_->name()));
  invitee_->MergePortIntoInviter("pipe", v1_);
  EXPECT_TRUE(PeerClosed(invitee_, v0_));
}

TEST_F(PortMergeTest, MergeUnderAnUnreservedNameIsIgnored) {
  network_.ConnectToBroker(b_, invitee_);
  ports::PortRef w0, w1;
  ASSERT_EQ(invitee_->node()->CreatePortPair(&w0, &w1), ports::kPortsOk);
  invitee_->MergePortIntoInviter("not reserved", w1);
  network_.FlushIOThread();
  network_.FlushIOThread();
  // Nothing happened to either side: the reserved port still merges.
  EXPECT_FALSE(PeerClosed(invitee_, w0));
  EXPECT_FALSE(PeerClosed(b_, b0_));
  invitee_->MergePortIntoInviter("pipe", v1_);
  EXPECT_TRUE(Joined());
  // A name merged once is not reserved any more.
  ports::PortRef x0, x1;
  ASSERT_EQ(invitee_->node()->CreatePortPair(&x0, &x1), ports::kPortsOk);
  invitee_->MergePortIntoInviter("pipe", x1);
  network_.FlushIOThread();
  network_.FlushIOThread();
  EXPECT_FALSE(PeerClosed(invitee_, x0));
  EXPECT_TRUE(b_->GetPeerChannel(invitee_->name()) != nullptr);
}

TEST_F(PortMergeTest, DroppingTheInviteeClosesItsReservedPorts) {
  network_.ConnectToBroker(b_, invitee_);
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* b, const ports::NodeName& invitee) { b->DropPeer(invitee, nullptr); }, b_,
      invitee_->name()));
  EXPECT_TRUE(PeerClosed(b_, b0_));
}

// --- Peers ---

TEST(NodePeersTest, DroppedNamesAreRememberedForTheLastFiftyThousandDrops) {
  TestNodeNetwork network;
  NodeController* controller = network.Add();
  const size_t kSpan = NodeController::kMaxDroppedPeerNames;
  const auto name_of = [](size_t batch, size_t i) { return ports::NodeName{batch + 1, i + 1}; };
  bool accepted_first = false;
  bool refused_second = false;
  bool accepted_with_reuse = false;
  bool accepted_fresh = false;
  network.RunOnIOThread(base::BindOnce(
      [](NodeController* controller, size_t span, decltype(name_of) name_of, bool* accepted_first,
         bool* refused_second, bool* accepted_with_reuse, bool* accepted_fresh) {
        PlatformChannel pipe;
        base::RefPtr<NodeChannel> shared = NodeChannel::Create(
            controller, ConnectionParams(pipe.TakeLocalEndpoint()),
            ChannelHandlePolicy::kAcceptHandles, controller->io_task_runner(), {});
        // Two full sets, then one more drop: the first set is forgotten.
        for (size_t batch = 0; batch < 2; ++batch) {
          for (size_t i = 0; i < span; ++i) {
            controller->AddPeer(name_of(batch, i), shared, false, false);
            controller->DropPeer(name_of(batch, i), nullptr);
          }
        }
        controller->AddPeer(name_of(2, 0), shared, false, false);
        controller->DropPeer(name_of(2, 0), nullptr);

        const auto try_add = [&](const ports::NodeName& name, bool reuse) {
          PlatformChannel channel;
          controller->AddPeer(
              name,
              NodeChannel::Create(controller, ConnectionParams(channel.TakeLocalEndpoint()),
                                  ChannelHandlePolicy::kAcceptHandles, controller->io_task_runner(),
                                  {}),
              false, reuse);
          const bool added = controller->GetPeerChannel(name) != nullptr;
          if (added) controller->DropPeer(name, nullptr);
          return added;
        };
        *accepted_first = try_add(name_of(0, span - 1), false);
        *refused_second = !try_add(name_of(1, 0), false);
        *accepted_with_reuse = try_add(name_of(1, 1), true);
        *accepted_fresh = try_add(name_of(3, 0), false);
      },
      controller, kSpan, name_of, &accepted_first, &refused_second, &accepted_with_reuse,
      &accepted_fresh));
  EXPECT_TRUE(accepted_first);
  EXPECT_TRUE(refused_second);
  EXPECT_TRUE(accepted_with_reuse);
  EXPECT_TRUE(accepted_fresh);
}

TEST(NodePeersTest, SecondChannelUnderAKnownNameIsRefused) {
  TestNodeNetwork network;
  NodeController* b = network.AddBroker();
  NodeController* c = network.Add();
  network.ConnectToBroker(b, c);
  const base::RefPtr<NodeChannel> first = b->GetPeerChannel(c->name());
  network.RunOnIOThread(base::BindOnce(
      [](NodeController* b, const ports::NodeName& name) {
        PlatformChannel channel;
        b->AddPeer(
            name,
            NodeChannel::Create(b, ConnectionParams(channel.TakeLocalEndpoint()),
                                ChannelHandlePolicy::kAcceptHandles, b->io_task_runner(), {}),
            true, true);
      },
      b, c->name()));
  EXPECT_EQ(b->GetPeerChannel(c->name()), first);
}

TEST(NodePeersTest, ShutdownWaitsForARemotePortsProxyToGo) {
  TestNodeNetwork network;
  NodeController* b = network.AddBroker();
  auto* c = static_cast<RecordingNodeController*>(
      network.Add(std::make_unique<RecordingNodeController>()));
  network.ConnectToBroker(b, c);
  // Two pipes between B and C; B sends its end of the first through the
  // second, so that end is a proxy whose peer is on C until C answers.
  ports::PortRef x_on_b, x_on_c, carrier_on_b, carrier_on_c;
  ASSERT_TRUE(network.CreatePortPairAcross(b, c, &x_on_b, &x_on_c));
  ASSERT_TRUE(network.CreatePortPairAcross(b, c, &carrier_on_b, &carrier_on_c));
  network.RunOnIOThread(base::BindOnce(&RecordingNodeController::HoldEvents, c));
  ASSERT_EQ(b->SendUserMessage(carrier_on_b, NewMessage("carrier", nullptr, x_on_b.name())),
            ports::kPortsOk);

  std::atomic<int> runs{0};
  b->RequestShutdown(base::BindOnce([](std::atomic<int>* runs) { ++*runs; }, &runs));
  ASSERT_TRUE(WaitUntil([&] { return c->Count("EventMessage") >= 1; }));
  network.FlushIOThread();
  EXPECT_EQ(runs.load(), 0);

  network.RunOnIOThread(base::BindOnce(&RecordingNodeController::ReleaseHeld, c));
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
}

uint64_t TakeSequenceNumber(const ports::PortRef& port) {
  ports::SinglePortLocker locker(&port);
  return locker.port()->next_sequence_num_to_send++;
}

// A committed message from `from` (numbered as it would number it) to
// `to`, carrying `count` ports named (0x5C, 1), (0x5C, 2), ..., each
// described as sent by `from`'s node `sender` and as naming `peer` on
// `peer_node` as its peer.
std::unique_ptr<ports::UserMessageEvent> ForgedCarrier(const ports::NodeName& sender,
                                                       const ports::PortRef& from,
                                                       const ports::PortName& to, size_t count,
                                                       const ports::NodeName& peer_node,
                                                       const ports::PortName& peer) {
  std::vector<DispatcherInTransit> dispatchers(count);
  for (size_t i = 0; i < count; ++i) {
    dispatchers[i].dispatcher =
        base::MakeRefCounted<TestDispatcher>(nullptr, ports::PortName{0x5C, i + 1});
  }
  std::unique_ptr<ports::UserMessageEvent> message;
  EXPECT_EQ(UserMessageImpl::CreateSerializedEventMessage(0, dispatchers, &message),
            QUIB_RESULT_OK);
  if (message == nullptr || message->num_ports() != count) {
    ADD_FAILURE() << "no message carrying " << count << " ports";
    return nullptr;
  }
  message->set_port_name(to);
  message->set_from_port(from.name());
  message->set_control_sequence_num(TakeControlNumber(from));
  message->set_sequence_num(TakeSequenceNumber(from));
  for (size_t i = 0; i < count; ++i) {
    ports::PortDescriptor& descriptor = message->port_descriptors()[i];
    descriptor = ports::PortDescriptor();
    descriptor.peer_node_name = peer_node;
    descriptor.peer_port_name = peer;
    descriptor.referring_node_name = sender;
    descriptor.referring_port_name = from.name();
    descriptor.next_sequence_num_to_send = 1;
    descriptor.next_sequence_num_to_receive = 1;
  }
  return message;
}

// Has `controller` send `event` to `destination`, from the I/O thread.
void ForwardOnIO(TestNodeNetwork& network, NodeController* controller,
                 const ports::NodeName& destination, ports::ScopedEvent event) {
  network.RunOnIOThread(base::BindOnce(
      [](NodeController* controller, const ports::NodeName& destination, ports::ScopedEvent event) {
        controller->ForwardEvent(destination, std::move(event));
      },
      controller, destination, std::move(event)));
}

// The port carried by the next message at `port`, once one arrives.
ports::PortRef TakeCarriedPort(NodeController* controller, const ports::PortRef& port) {
  ports::PortRef carried;
  std::unique_ptr<ports::UserMessageEvent> message;
  if (!WaitUntil([&] {
        return controller->node()->GetMessage(port, &message) == ports::kPortsOk &&
               message != nullptr;
      }) ||
      message->num_ports() != 1) {
    ADD_FAILURE() << "no message carrying a port";
    return carried;
  }
  EXPECT_EQ(controller->node()->GetPort(message->ports()[0], &carried), ports::kPortsOk);
  return carried;
}

bool HasMessage(NodeController* controller, const ports::PortRef& port) {
  ports::PortStatus status;
  return controller->node()->GetStatus(port, &status) == ports::kPortsOk && status.has_messages;
}

// Has the broker `b` hold, at its port `p`, an early message of `from`
// that fills what `from` answers for but for `room` bytes.
void FillAnsweredAccount(NodeController* b, const ports::NodeName& from, const ports::PortRef& p,
                         uint64_t room) {
  ASSERT_EQ(b->node()->AcceptEvent(from, ports::test::MakeChargedMessageFrom(
                                             ports::PortName{0xF111, 1}, p.name(), 1,
                                             ports::ParkedTotals::kMaxBytesPerNode - room)),
            ports::kPortsOk);
}

// What an early closure is charged.
uint64_t ClosureBytes() {
  return ports::ParkedTotals::BytesOf(
      ports::ObserveClosureEvent(ports::PortName(), ports::PortName(), 1, 0));
}

// C1 tells the broker's port p, as its previous peer, that its end moved to
// C2, fills what it answers for at the broker but for room for 16 early
// events, then sends C2 one message carrying 17 ports, each naming p as
// its peer. C2 makes them and closes them, and their closures reach the
// broker from C2. The broker keeps C2, holds none of it against C2, and
// still serves it.
TEST_F(NodeRoutingTest, ClosuresOfPortsAClientForgedKeepTheirSenderAPeer) {
  constexpr size_t kRoom = 16;
  constexpr size_t kPorts = kRoom + 1;
  ports::PortRef p, h;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c1_, &p, &h));
  ports::PortRef c1_x, x;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &c1_x, &x));
  Introduce(c1_x, x);
  ForwardOnIO(
      network_, c1_, b_->name(),
      std::make_unique<ports::UpdatePreviousPeerEvent>(p.name(), h.name(), TakeControlNumber(h),
                                                       c2_->name(), ports::PortName{0xFA4E, 1}));
  FillAnsweredAccount(b_, c1_->name(), p, kRoom * ClosureBytes() + ClosureBytes() - 1);
  ForwardOnIO(network_, c1_, c2_->name(),
              ForgedCarrier(c1_->name(), c1_x, x.name(), kPorts, b_->name(), p.name()));
  ASSERT_TRUE(WaitUntil([&] { return HasMessage(c2_, x); }));
  const size_t before = b_->CountFrom("EventMessage", c2_->name());
  ASSERT_EQ(c2_->ClosePort(x), ports::kPortsOk);
  ASSERT_TRUE(
      WaitUntil([&] { return b_->CountFrom("EventMessage", c2_->name()) >= before + kPorts; }));
  network_.FlushIOThread();

  EXPECT_TRUE(HasPeerOnIO(b_, c2_->name()));
  EXPECT_TRUE(HasPeerOnIO(c2_, b_->name()));
  // The closures that found room, besides C1's own message.
  EXPECT_EQ(PendingEventCount(p), kRoom + 1);
  EXPECT_EQ(b_->node()->ParkedTotalsOf(c2_->name()).events, 0u);
  ports::PortRef on_b, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c2_, &on_b, &on_c2));
  ASSERT_EQ(b_->SendUserMessage(on_b, NewMessage("to C2")), ports::kPortsOk);
  ASSERT_EQ(c2_->SendUserMessage(on_c2, NewMessage("to B")), ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(c2_, on_c2) == "to C2"; }));
  EXPECT_TRUE(WaitUntil([&] { return ReadText(b_, on_b) == "to B"; }));
}

// H (C1) held an end of a pipe with the broker's port p and handed it to D.
// It fills what it answers for at the broker but for room for 16 early
// events, and has C (C2) close 16 forged ports naming p. D hands its end to C, and C's first
// message reaches the broker before D's update. The message cannot wait; once the update names its
// sender, p's pipe ends: p reads its peer closed, and so does C's end,
// whose writes fail. Nobody is dropped.
TEST_F(NodeRoutingTest, AnEarlyMessageThatCannotWaitEndsItsPipe) {
  auto* d = Add(network_.Add(std::make_unique<RecordingNodeController>()));
  network_.ConnectToBroker(b_, d);
  ports::PortRef p, h;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c1_, &p, &h));
  ports::PortRef h_d, d_h;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, d, &h_d, &d_h));
  ASSERT_EQ(c1_->SendUserMessage(h_d, NewMessage("p's pipe", nullptr, h.name())), ports::kPortsOk);
  const ports::PortRef d_end = TakeCarriedPort(d, d_h);
  ASSERT_TRUE(d_end.IsValid());
  ASSERT_TRUE(WaitUntil([&] {
    ports::SinglePortLocker locker(&p);
    return locker.port()->prev_port_name == d_end.name();
  }));

  ports::PortRef h_c, c_h;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &h_c, &c_h));
  Introduce(h_c, c_h);
  constexpr size_t kRoom = 16;
  FillAnsweredAccount(b_, c1_->name(), p, kRoom * ClosureBytes());
  ForwardOnIO(network_, c1_, c2_->name(),
              ForgedCarrier(c1_->name(), h_c, c_h.name(), kRoom, b_->name(), p.name()));
  ASSERT_TRUE(WaitUntil([&] { return HasMessage(c2_, c_h); }));
  ASSERT_EQ(c2_->ClosePort(c_h), ports::kPortsOk);
  ASSERT_TRUE(WaitUntil([&] { return PendingEventCount(p) == kRoom + 1; }));

  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::HoldEvents, b_));
  const size_t before = b_->CountFrom("EventMessage", c2_->name());
  ports::PortRef d_c, c_d;
  ASSERT_TRUE(network_.CreatePortPairAcross(d, c2_, &d_c, &c_d));
  ASSERT_EQ(d->SendUserMessage(d_c, NewMessage("now yours", nullptr, d_end.name())),
            ports::kPortsOk);
  const ports::PortRef c_end = TakeCarriedPort(c2_, c_d);
  ASSERT_TRUE(c_end.IsValid());
  ASSERT_EQ(c2_->SendUserMessage(c_end, NewMessage("first")), ports::kPortsOk);
  ASSERT_TRUE(WaitUntil([&] { return b_->CountFrom("EventMessage", c2_->name()) > before; }));
  // C's message first, then D's update and the rest.
  network_.RunOnIOThread(
      base::BindOnce(&RecordingNodeController::ReleaseHeldFrom, b_, c2_->name()));
  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::ReleaseHeld, b_));

  std::string read;
  EXPECT_TRUE(WaitUntil([&] {
    if (read.empty()) read = ReadText(b_, p);
    return read == "first" || PeerClosed(b_, p);
  })) << "p neither has the message nor sees its pipe end";
  if (read != "first") {
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c2_, c_end); }));
    EXPECT_NE(c2_->SendUserMessage(c_end, NewMessage("later")), ports::kPortsOk);
  }
  EXPECT_EQ(b_->node()->ParkedTotalsOf(c2_->name()).events, 0u);
  EXPECT_TRUE(HasPeerOnIO(b_, c2_->name()));
  EXPECT_TRUE(HasPeerOnIO(b_, d->name()));
  EXPECT_TRUE(HasPeerOnIO(b_, c1_->name()));
}

// C1 held an end of a pipe with C2's port p and hands it to the broker
// without telling p (a forged carrier), then announces that its end there
// died: p's pipe ends, and nothing of it reaches the broker's end, whose
// previous peer C1 still is. The broker's end writes, and learns from C2
// over the channel that the pipe ended: it reads its peer closed and its
// writes fail. Nobody is dropped and nothing is refused.
TEST_F(NodeRoutingTest, AWriterToAPipeThatEndedLearnsItFromTheReader) {
  RefusalLines lines;
  ports::PortRef p, h;
  ASSERT_TRUE(network_.CreatePortPairAcross(c2_, c1_, &p, &h));
  ports::PortRef c1_x, b_x;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, b_, &c1_x, &b_x));
  ForwardOnIO(network_, c1_, b_->name(),
              ForgedCarrier(c1_->name(), c1_x, b_x.name(), 1, c2_->name(), p.name()));
  const ports::PortRef end = TakeCarriedPort(b_, b_x);
  ASSERT_TRUE(end.IsValid());
  network_.RunOnIOThread(base::BindOnce(
      [](NodeController* c1, const ports::PortName& h) {
        c1->BroadcastEvent(std::make_unique<ports::ObserveProxyEvent>(
            ports::kInvalidPortName, ports::kInvalidPortName, ports::kInvalidSequenceNum,
            c1->name(), h, ports::kInvalidNodeName, ports::kInvalidPortName));
      },
      c1_, h.name()));
  ASSERT_TRUE(WaitUntil([&] { return PeerClosed(c2_, p); }));
  EXPECT_FALSE(PeerClosed(b_, end));

  ASSERT_EQ(b_->SendUserMessage(end, NewMessage("into the void?")), ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(b_, end); }));
  EXPECT_EQ(b_->SendUserMessage(end, NewMessage("later")), ports::kPeerClosed);
  network_.FlushIOThread();
  EXPECT_EQ(lines.count(), 0);
  EXPECT_TRUE(HasPeerOnIO(b_, c2_->name()));
  EXPECT_TRUE(HasPeerOnIO(c2_, b_->name()));
}

// Early events a client sends B, over its own channel, towards a port of
// its pipe with B: from the client's port in the pipe or from a made-up
// port, to B's end of the first pipe or of a second one.
struct EarlyEvent {
  bool from_pipe;
  uint64_t made_up;
  uint64_t control;
  bool to_second = false;
};
struct EarlyEventCase {
  const char* name;
  std::vector<EarlyEvent> events;
  // Whether one of the two pipes ends; else how many events stay parked.
  bool ends_pipe;
  size_t parked;
};

// The early-event cases run in suites of their own: each flood is some
// fifty thousand single writes through real pipes, and they must not share
// one suite's time limit.
class NodeRoutingEarlyEventTest : public NodeRoutingTest {
 protected:
  // A client that sends B many early events towards a port of its pipe
  // with B (from many source ports, more than a count of events would
  // hold, in one port or spread over several) keeps B as a peer: no ports
  // event drops a node. Early events within the bound wait for the
  // missing one and are then processed. Of the pipe's own port, events
  // that cannot come next (far ahead, unsequenced) end that pipe, with
  // what waited in it; a number taken is ignored and parks nothing. B and
  // C1 serve each other throughout.
  void ExpectBrokerKeepsTheClient(const std::vector<EarlyEventCase>& cases);
};
using NodeRoutingFloodTest = NodeRoutingEarlyEventTest;
using NodeRoutingSpreadFloodTest = NodeRoutingEarlyEventTest;

// Early events of one client: one more than a count of 50,000 held, far
// less than the byte bound holds.
constexpr size_t kFloodEvents = 50'001;

void NodeRoutingEarlyEventTest::ExpectBrokerKeepsTheClient(
    const std::vector<EarlyEventCase>& cases) {
  ports::PortRef b_to_c1, c1_to_b;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, c1_, &b_to_c1, &c1_to_b));
  int pings = 0;
  for (const EarlyEventCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeController* client = network_.Add();
    network_.ConnectToBroker(b_, client);
    ports::PortRef on_b, on_client, on_b2, on_client2;
    ASSERT_TRUE(network_.CreatePortPairAcross(b_, client, &on_b, &on_client));
    ASSERT_TRUE(network_.CreatePortPairAcross(b_, client, &on_b2, &on_client2));
    const size_t before = b_->CountFrom("EventMessage", client->name());
    const base::RefPtr<NodeChannel> to_b = client->GetPeerChannel(b_->name());
    ASSERT_NE(to_b, nullptr);
    for (const EarlyEvent& early : c.events) {
      const ports::PortRef& to = early.to_second ? on_b2 : on_b;
      const ports::PortRef& from = early.to_second ? on_client2 : on_client;
      const ports::UserMessageReadAckEvent event(
          to.name(), early.from_pipe ? from.name() : ports::PortName(0xBAD, early.made_up),
          early.control, 0);
      void* room = nullptr;
      Channel::MessagePtr message =
          NodeChannel::CreateEventMessage(0, event.GetSerializedSize(), 0, &room);
      ASSERT_NE(message, nullptr);
      event.Serialize(room);
      to_b->SendChannelMessage(std::move(message));
    }

    // Behind a flood of single writes, for as long as they keep coming.
    EXPECT_TRUE(WaitWhileProgressing(
        [&] { return b_->CountFrom("EventMessage", client->name()); },
        [&](uint64_t arrived) { return arrived == before + c.events.size(); }));
    network_.FlushIOThread();
    EXPECT_TRUE(HasPeerOnIO(b_, client->name()));
    const size_t parked = PendingEventCount(on_b) + PendingEventCount(on_b2);
    // Whatever stays parked is charged to the client, and nothing else.
    EXPECT_EQ(b_->node()->ParkedTotalsOf(client->name()).events, parked);
    if (c.ends_pipe) {
      EXPECT_TRUE(PeerClosed(b_, on_b) || PeerClosed(b_, on_b2));
    } else {
      EXPECT_FALSE(PeerClosed(b_, on_b));
      EXPECT_EQ(parked, c.parked);
    }

    const std::string text = "ping " + std::to_string(++pings);
    ASSERT_EQ(b_->SendUserMessage(b_to_c1, NewMessage(text)), ports::kPortsOk);
    ASSERT_EQ(c1_->SendUserMessage(c1_to_b, NewMessage(text)), ports::kPortsOk);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(c1_, c1_to_b) == text; }));
    EXPECT_TRUE(WaitUntil([&] { return ReadText(b_, b_to_c1) == text; }));
  }
}

TEST_F(NodeRoutingEarlyEventTest, BrokerKeepsAClientThatParksWhatNoHonestNodeSends) {
  constexpr uint64_t kGap = ports::Port::kMaxControlSequenceGap;
  constexpr size_t kSources = 1'000;
  std::vector<EarlyEvent> many_sources;
  for (uint64_t i = 0; i < kSources; ++i) many_sources.push_back({false, i, 1});
  ExpectBrokerKeepsTheClient({
      {"early, then the missing one",
       {{true, 0, 3}, {true, 0, 4}, {true, 0, 2}, {true, 0, 1}},
       false,
       0},
      {"far ahead", {{true, 0, 2 + kGap}}, true, 0},
      {"unsequenced", {{true, 0, ports::kInvalidSequenceNum}}, true, 0},
      {"a number taken already", {{true, 0, 1}, {true, 0, 1}}, false, 0},
      {"many made-up ports", many_sources, false, kSources},
  });
}

TEST_F(NodeRoutingFloodTest, AFloodOfThePipesOwnEarlyEventsWaitsWithinTheBound) {
  std::vector<EarlyEvent> events;
  for (uint64_t control = 2; control <= kFloodEvents + 1; ++control) {
    events.push_back({true, 0, control});
  }
  ExpectBrokerKeepsTheClient({{"a flood", events, false, kFloodEvents}});
}

TEST_F(NodeRoutingSpreadFloodTest, AFloodSpreadOverTwoPortsWaitsWithinTheBound) {
  std::vector<EarlyEvent> events;
  for (uint64_t control = 2; control <= kFloodEvents / 2 + 2; ++control) {
    events.push_back({true, 0, control});
    events.push_back({true, 0, control, true});
  }
  ExpectBrokerKeepsTheClient({{"a flood spread over two ports", events, false, events.size()}});
}

// An honest writer whose first message takes the broker's relay while the
// rest go straight to the reader. A suite of its own: its tens of thousands
// of writes through real pipes take a while on a loaded machine.
using NodeRoutingHeavyWriterTest = NodeRoutingTest;

// More small messages behind the relayed one than a count of 50,000 events
// would hold, far fewer than the byte bound holds.
constexpr uint64_t kMessagesBehindTheRelay = 50'100;

// C1 writes C2 one message with a handle, which B relays, and straight
// behind it many small ones; C2 holds the relayed message back until all
// the others have arrived. Then it takes it: C2 reads every message in
// order, both ends stay open, and each hears the other.
TEST_F(NodeRoutingHeavyWriterTest, AWriterFarAheadOfItsRelayedMessageKeepsItsPipe) {
  ports::PortRef on_c1, on_c2;
  ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1, &on_c2));
  Introduce(on_c1, on_c2);
  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::HoldRelayedEvents, c2_));
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage("relayed", event.get())), ports::kPortsOk);
  ASSERT_TRUE(WaitUntil([&] { return c2_->held_relayed_count() == 1; }));

  const size_t before = c2_->CountFrom("EventMessage", c1_->name());
  for (uint64_t i = 1; i <= kMessagesBehindTheRelay; ++i) {
    ASSERT_EQ(c1_->SendUserMessage(on_c1, NewMessage(std::to_string(i))), ports::kPortsOk);
  }
  ASSERT_TRUE(WaitWhileProgressing(
      [&] { return c2_->CountFrom("EventMessage", c1_->name()); },
      [&](uint64_t arrived) { return arrived == before + kMessagesBehindTheRelay; }));
  network_.FlushIOThread();
  EXPECT_EQ(ReadText(c2_, on_c2), "") << "a message was read before the relayed one";
  EXPECT_FALSE(PeerClosed(c2_, on_c2));

  network_.RunOnIOThread(base::BindOnce(&RecordingNodeController::ReleaseHeld, c2_));
  std::string text;
  ASSERT_TRUE(WaitUntil([&] { return !(text = ReadText(c2_, on_c2)).empty(); }));
  ASSERT_EQ(text, "relayed");
  for (uint64_t i = 1; i <= kMessagesBehindTheRelay; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return !(text = ReadText(c2_, on_c2)).empty(); }))
        << "message " << i << " never came; the reader's end reads "
        << (PeerClosed(c2_, on_c2) ? "peer-closed" : "open");
    ASSERT_EQ(text, std::to_string(i));
  }
  EXPECT_FALSE(PeerClosed(c2_, on_c2));
  EXPECT_FALSE(PeerClosed(c1_, on_c1));
  ASSERT_EQ(c2_->SendUserMessage(on_c2, NewMessage("read all")), ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(c1_, on_c1) == "read all"; }));
  EXPECT_EQ(c2_->node()->ParkedTotalsOf(c1_->name()).bytes, 0u);
}

size_t QueuedMessageCount(const ports::PortRef& port) {
  ports::SinglePortLocker locker(&port);
  return locker.port()->message_queue.queued_message_count();
}

// A client that makes the broker hold messages behind one that never
// comes, each a large frame whose header claims all of it so that no
// payload is left, is charged every byte the broker holds for it, and
// nothing past the byte bound is held.
// A suite of its own: half a gigabyte through real pipes takes minutes on
// a loaded machine, beside the flood's own minutes. The frames are many
// and each far smaller than the bound, so that the wait for them sees
// them come one by one.
using NodeRoutingLargeFrameTest = NodeRoutingTest;

TEST_F(NodeRoutingLargeFrameTest, MessagesHeldAheadOfOrderAreChargedTheirWholeFrames) {
  constexpr size_t kBodyBytes = size_t{10} << 20;
  constexpr uint64_t kMaxBytes = ports::ParkedTotals::kMaxBytesPerNode;
  constexpr size_t kFit = kMaxBytes / kBodyBytes;
  NodeController* client = network_.Add();
  network_.ConnectToBroker(b_, client);
  ports::PortRef on_b, on_client;
  ASSERT_TRUE(network_.CreatePortPairAcross(b_, client, &on_b, &on_client));
  const base::RefPtr<NodeChannel> to_b = client->GetPeerChannel(b_->name());
  ASSERT_NE(to_b, nullptr);
  // Message 1 never comes, so every later one waits.
  uint64_t sequence_num = 2;
  auto send_ahead = [&] {
    ports::UserMessageEvent event(0);
    event.set_port_name(on_b.name());
    event.set_from_port(on_client.name());
    event.set_control_sequence_num(TakeControlNumber(on_client));
    event.set_sequence_num(sequence_num++);
    const size_t event_size = event.GetSerializedSize();
    void* room = nullptr;
    Channel::MessagePtr message =
        NodeChannel::CreateEventMessage(0, event_size + kBodyBytes, 0, &room);
    ASSERT_NE(message, nullptr);
    event.Serialize(room);
    const internal::MessageHeader header = {0, static_cast<uint32_t>(kBodyBytes)};
    std::memcpy(static_cast<char*>(room) + event_size, &header, sizeof(header));
    to_b->SendChannelMessage(std::move(message));
  };
  const size_t before = b_->CountFrom("EventMessage", client->name());
  // Each frame takes seconds beside load, or more while the wine server is
  // busy with other programs; all of them, minutes. Waited for while frames
  // come and while the I/O thread works on the next one.
  auto processed = [&](size_t count) {
    const bool arrived = WaitWhileProgressing(
        [&] { return b_->CountFrom("EventMessage", client->name()); },
        [&](uint64_t arrived_count) { return arrived_count == before + count; });
    network_.FlushIOThread();
    return arrived;
  };

  for (size_t i = 0; i < kFit; ++i) send_ahead();
  ASSERT_TRUE(processed(kFit));
  const ports::ParkedTotals::Totals held = b_->node()->ParkedTotalsOf(client->name());
  EXPECT_EQ(held.events, kFit);
  EXPECT_GE(held.bytes, kFit * kBodyBytes);
  EXPECT_LE(held.bytes, kMaxBytes);
  EXPECT_EQ(QueuedMessageCount(on_b), kFit);

  // One more would go over the bound: it is not held, and the pipe, which
  // can no longer pass everything on, ends.
  send_ahead();
  ASSERT_TRUE(processed(kFit + 1));
  EXPECT_LE(b_->node()->ParkedTotalsOf(client->name()).bytes, kMaxBytes);
  EXPECT_LE(QueuedMessageCount(on_b), kFit);
  EXPECT_TRUE(PeerClosed(b_, on_b));
}

// Notes the order in which the ports it watches hear that their status
// changed, each known by a number.
class ChangeOrder {
 public:
  // Watches `port` of `controller` as the `index`th.
  void Watch(NodeController* controller, const ports::PortRef& port, size_t index) {
    ASSERT_EQ(controller->SetPortObserver(port, base::MakeRefCounted<Observer>(this, index)),
              ports::kPortsOk);
  }
  std::vector<size_t> Take() {
    base::AutoLock lock(lock_);
    return std::move(order_);
  }

 private:
  class Observer : public PortObserver {
   public:
    Observer(ChangeOrder* order, size_t index) : order_(order), index_(index) {}
    void OnPortStatusChanged() override {
      base::AutoLock lock(order_->lock_);
      order_->order_.push_back(index_);
    }

   private:
    ChangeOrder* const order_;
    const size_t index_;
  };

  base::Lock lock_;
  std::vector<size_t> order_;
};

// How a node comes to lose many nodes at once.
enum class ManyLost {
  // The broker it awaited will not come: the nodes its messages waited
  // for it to reach.
  kBrokerWaitGivenUp,
  // Its broker is lost: the nodes its messages waited to be introduced to.
  kBrokerLost,
  // It accepted a further invitation: its earlier pending invitations.
  kNewInvitation,
};

// The order in which a node's ports, one with its peer on each of
// `nodes`, hear that the node lost theirs, `how`, with every table hashed
// under `key`.
std::vector<size_t> LossOrderUnderKey(ManyLost how, const base::SecretHashKey& key,
                                      const std::vector<ports::NodeName>& nodes) {
  ports::internal::ScopedNameHashKeyForTesting key_scope(key);
  ChangeOrder order;
  TestNodeNetwork network;
  auto* const broker = static_cast<RecordingNodeController*>(
      network.AddBroker(std::make_unique<RecordingNodeController>()));
  NodeController* const node = network.Add();
  NodeControllerTestApi api(node);
  if (how == ManyLost::kBrokerWaitGivenUp) api.AwaitBroker();
  if (how == ManyLost::kBrokerLost) {
    network.ConnectToBroker(broker, node);
    network.RunOnIOThread(base::BindOnce(&RecordingNodeController::HoldIntroductions, broker));
  }
  if (how == ManyLost::kNewInvitation) {
    network.RunOnIOThread(base::BindOnce(
        [](NodeController* node, const std::vector<ports::NodeName>* tokens) {
          for (const ports::NodeName& token : *tokens) {
            PlatformChannel channel;
            NodeControllerTestApi(node).AddPendingInvitation(
                token, NodeChannel::Create(node, ConnectionParams(channel.TakeLocalEndpoint()),
                                           ChannelHandlePolicy::kAcceptHandles,
                                           node->io_task_runner(), {}));
          }
        },
        node, &nodes));
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    ports::PortRef port;
    EXPECT_EQ(node->node()->CreateUninitializedPort(&port), ports::kPortsOk);
    EXPECT_EQ(node->node()->InitializePort(port, nodes[i], ports::PortName{0xD1, i + 1}, nodes[i],
                                           ports::PortName{0xD1, i + 1}),
              ports::kPortsOk);
    order.Watch(node, port, i);
    if (how != ManyLost::kNewInvitation) {
      EXPECT_EQ(node->SendUserMessage(port, NewMessage("waits")), ports::kPortsOk);
    }
  }
  switch (how) {
    case ManyLost::kBrokerWaitGivenUp:
      api.AbandonBrokerWait();
      break;
    case ManyLost::kBrokerLost:
      EXPECT_TRUE(WaitUntil([&] { return broker->Count("RequestIntroduction") == nodes.size(); }));
      network.RunOnIOThread(base::BindOnce(
          [](NodeController* node, const ports::NodeName& broker) { node->DropPeer(broker, nullptr); },
          node, broker->name()));
      break;
    case ManyLost::kNewInvitation:
      network.RunOnIOThread(base::BindOnce(
          [](NodeController* node) { NodeControllerTestApi(node).DropEarlierPeers(); }, node));
      break;
  }
  return order.Take();
}

// A node that loses many nodes at once, one after the other, sends what
// each loss sends in that order, and the nodes it reaches learn it: in
// the order of its tables, hashed under its secret key, it would tell
// them which names share a bucket. Two keys, which walk the names in two
// orders, give one order.
TEST(NodeLossOrderTest, ManyNodesLostAtOnceGoInOneOrderWhateverTheKey) {
  std::vector<ports::NodeName> nodes;
  for (uint64_t i = 0; i < 64; ++i) nodes.push_back(ports::NodeName{0xD0E5, i + 1});
  ASSERT_NE(ports::test::WalkOrderUnderKey(ports::test::kFirstTestHashKey, nodes),
            ports::test::WalkOrderUnderKey(ports::test::kSecondTestHashKey, nodes));
  const struct {
    const char* name;
    ManyLost how;
  } kCases[] = {
      {"the broker's wait given up", ManyLost::kBrokerWaitGivenUp},
      {"the broker lost", ManyLost::kBrokerLost},
      {"a further invitation", ManyLost::kNewInvitation},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<size_t> first = LossOrderUnderKey(c.how, ports::test::kFirstTestHashKey, nodes);
    const std::vector<size_t> second =
        LossOrderUnderKey(c.how, ports::test::kSecondTestHashKey, nodes);
    EXPECT_EQ(first.size(), nodes.size());
    EXPECT_EQ(first, second);
  }
}

}  // namespace
}  // namespace quib
