// Isolated connections of a node controller, against a peer that this test
// plays itself over the other end of the pipe, in one process.

#include <windows.h>

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/core/node_test_support.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

using test::NodeCall;
using test::RecordingNodeDelegate;
using test::TestNodeNetwork;
using test::WaitUntil;

bool IsPeerClosed(NodeController* controller, const ports::PortRef& port) {
  ports::PortStatus status;
  return controller->node()->GetStatus(port, &status) != ports::kPortsOk || status.peer_closed;
}

// `controller` connects one of its ports, isolated, to the node this test
// plays over a raw node channel.
class IsolatedConnectionTest : public testing::Test {
 protected:
  // Starts the connection under `name`; `*local` gets the controller's
  // other port of the pair whose far port is being joined.
  void Connect(NodeController* controller, const std::string& name, ports::PortRef* local) {
    ports::PortRef joined;
    ASSERT_EQ(controller->node()->CreatePortPair(local, &joined), ports::kPortsOk);
    PlatformChannel pipe;
    peer_ = NodeChannel::Create(&peer_delegate_, ConnectionParams(pipe.TakeLocalEndpoint()),
                                ChannelHandlePolicy::kRejectHandles, network_.io_task_runner(),
                                nullptr);
    peer_->Start();
    controller->ConnectIsolated(ConnectionParams(pipe.TakeRemoteEndpoint()), joined, name);
    ASSERT_TRUE(peer_delegate_.WaitForCalls(1));
    NodeCall accept_peer = std::move(peer_delegate_.TakeCalls()[0]);
    ASSERT_EQ(accept_peer.kind, "AcceptPeer");
    controller_port_name_ = accept_peer.port;
  }

  void TearDown() override {
    if (peer_ != nullptr) {
      peer_->ShutDown();
      peer_ = nullptr;
    }
    network_.FlushIOThread();
  }

  TestNodeNetwork network_;
  RecordingNodeDelegate peer_delegate_;
  base::RefPtr<NodeChannel> peer_;
  // The name of the port the controller joins.
  ports::PortName controller_port_name_;
};

TEST_F(IsolatedConnectionTest, APeerClaimingTheBrokersNameIsRefused) {
  NodeController* broker = network_.AddBroker();
  NodeController* client = network_.Add();
  network_.ConnectToBroker(broker, client);
  const base::RefPtr<NodeChannel> broker_channel = client->GetPeerChannel(broker->name());
  ASSERT_NE(broker_channel, nullptr);

  ports::PortRef local;
  Connect(client, "impostor", &local);
  peer_->AcceptPeer(broker->name(), ports::NodeName{1, 2}, ports::PortName{3, 4});
  // The client hangs up on the impostor and gives up the port.
  ASSERT_TRUE(peer_delegate_.WaitForCalls(1));
  EXPECT_EQ(peer_delegate_.TakeCalls()[0].kind, "ChannelError");
  EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(client, local); }));
  // The broker link is what it was.
  EXPECT_EQ(client->GetPeerChannel(broker->name()), broker_channel);
  EXPECT_EQ(client->GetBrokerChannel(), broker_channel);
}

TEST_F(IsolatedConnectionTest, APeerThatAnIsolatedConnectionBroughtMayBeReplaced) {
  NodeController* controller = network_.Add();
  const ports::NodeName peer_name{5, 6};
  ports::PortRef first;
  Connect(controller, "a", &first);
  peer_->AcceptPeer(peer_name, ports::NodeName{1, 1}, ports::PortName{0, 1});
  ASSERT_TRUE(WaitUntil([&] { return controller->GetPeerChannel(peer_name) != nullptr; }));
  const base::RefPtr<NodeChannel> first_channel = controller->GetPeerChannel(peer_name);
  base::RefPtr<NodeChannel> first_peer = std::move(peer_);
  peer_delegate_.Clear();

  // The same node again, under another name: the new channel takes over.
  ports::PortRef second;
  Connect(controller, "b", &second);
  peer_->AcceptPeer(peer_name, ports::NodeName{1, 1}, ports::PortName{0, 1});
  EXPECT_TRUE(WaitUntil([&] {
    base::RefPtr<NodeChannel> channel = controller->GetPeerChannel(peer_name);
    return channel != nullptr && channel != first_channel;
  }));
  first_peer->ShutDown();
}

TEST_F(IsolatedConnectionTest, OnlyTheSideWithTheSmallerPortNameStartsTheMerge) {
  NodeController* controller = network_.Add();
  for (const bool controller_is_smaller : {true, false}) {
    SCOPED_TRACE(controller_is_smaller);
    ports::PortRef local;
    Connect(controller, "", &local);
    const ports::PortName peer_port =
        controller_is_smaller ? ports::PortName{~0ull, ~0ull} : ports::PortName{0, 1};
    ASSERT_EQ(controller_port_name_ < peer_port, controller_is_smaller);
    peer_->AcceptPeer(ports::NodeName{7, static_cast<uint64_t>(controller_is_smaller)},
                      ports::NodeName{1, 1}, peer_port);
    network_.FlushIOThread();
    if (controller_is_smaller) {
      // The merge's event comes to the peer.
      ASSERT_TRUE(peer_delegate_.WaitForCalls(1));
      EXPECT_EQ(peer_delegate_.TakeCalls()[0].kind, "EventMessage");
    } else {
      // Nothing comes: the controller waits for the peer to start.
      ::Sleep(300);
      EXPECT_EQ(peer_delegate_.call_count(), 0u);
    }
    peer_->ShutDown();
    peer_ = nullptr;
    network_.FlushIOThread();
    peer_delegate_.Clear();
  }
}

TEST_F(IsolatedConnectionTest, FramesWithHandlesAreRefused) {
  NodeController* controller = network_.Add();
  ports::PortRef local;
  ports::PortRef joined;
  ASSERT_EQ(controller->node()->CreatePortPair(&local, &joined), ports::kPortsOk);
  PlatformChannel pipe;
  PlatformHandle raw_end = pipe.TakeLocalEndpoint().TakePlatformHandle();
  controller->ConnectIsolated(ConnectionParams(pipe.TakeRemoteEndpoint()), joined, "");

  // A frame naming a handle of this process: neither side could have
  // placed one here, so a channel that took it would adopt (and later
  // close) a handle that is not its own.
  base::OwnedHandle mine = test::MakeEvent();
  std::string payload(16, '\0');
  payload[0] = static_cast<char>(NodeMessageType::kEventMessage);
  ASSERT_TRUE(test::WriteToPipe(
      raw_end.GetHandle(),
      test::NormalFrame(payload, {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mine.get()))},
                        1)));
  const auto handle_is_open = [&] {
    DWORD flags = 0;
    return ::GetHandleInformation(mine.get(), &flags) != 0;
  };
  // The controller drops the connection, and its port with it.
  EXPECT_TRUE(WaitUntil([&] { return IsPeerClosed(controller, local) || !handle_is_open(); }));
  EXPECT_TRUE(IsPeerClosed(controller, local));
  EXPECT_TRUE(handle_is_open());
}

}  // namespace
}  // namespace quib
