// Joins node controllers of one process for tests, the way the invitation
// handshake joins processes: one I/O thread, a platform channel pair per
// link, the broker holding its clients' process handles (here, this
// process), and the broker's and inviter's names set directly.

#ifndef QUIB_CORE_NODE_CONTROLLER_TEST_SUPPORT_H_
#define QUIB_CORE_NODE_CONTROLLER_TEST_SUPPORT_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/test/error_lines.h"
#include "base/test/wait_while_progressing.h"
#include "base/win/owned_process.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/dispatcher.h"
#include "quib/core/node_controller.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib::test {

// Reaches into a controller's tables.
class NodeControllerTestApi {
 public:
  explicit NodeControllerTestApi(NodeController* controller) : controller_(controller) {}

  // Makes the controller the broker (or not), whatever the process-wide
  // configuration says.
  void SetIsBroker(bool is_broker);
  // Sets the broker's name and sends what waited for the broker.
  void SetBrokerName(const ports::NodeName& name);
  // Marks the broker as awaited, as an accepted invitation does.
  void AwaitBroker();
  // Gives the awaited broker up, as the loss of the inviter does.
  void AbandonBrokerWait();
  // Drops every peer and pending invitation, as a further accepted
  // invitation does. I/O thread.
  void DropEarlierPeers();
  // Sets the inviter's name and sends the merges that waited for it.
  void SetInviterName(const ports::NodeName& name);
  // Keeps `channel`, named `token`, as an invitation whose answer is
  // pending. I/O thread.
  void AddPendingInvitation(const ports::NodeName& token, base::RefPtr<NodeChannel> channel);
  bool HasPendingInvitation(const ports::NodeName& token);
  // Invitees whose claimed names wait for the broker's word. I/O thread.
  size_t InviteesAwaitingBrokerCount();
  // Reserves `port` for the invitee `node` under `merge_name`.
  void ReservePort(const ports::NodeName& node, const std::string& merge_name,
                   const ports::PortRef& port);
  bool HasReservedPort(const ports::NodeName& node, const std::string& merge_name);
  size_t PeerCount();
  size_t PendingPeerMessageCount(const ports::NodeName& node);
  size_t PendingRelayMessageCount(const ports::NodeName& node);
  // How many nodes have a queue of event messages waiting for an
  // introduction, empty ones included.
  size_t PendingPeerQueueCount();
  // Queues an empty event message for `node` as if it waited for an
  // introduction.
  void QueuePeerMessage(const ports::NodeName& node);
  size_t PendingPortMergeCount();
  // Peers kept as brought by isolated connections. I/O thread.
  size_t IsolatedPeerChannelCount();
  // Isolated connections whose peer's claim waits for the broker. I/O
  // thread.
  size_t IsolatedClaimsAwaitingBrokerCount();
  // Messages that isolated peers sent while their claims wait, over all
  // pending connections. I/O thread.
  size_t HeldIsolatedMessageCount();

 private:
  NodeController* const controller_;
};

// A real handle of this process, for channels whose peer is in it.
base::OwnedProcess OpenCurrentProcess();

// Has `inviter` invite `child` over `transport` asynchronously, with its
// whole process and one attached pipe named "pipe"; returns the inviter's
// end of that pipe.
ports::PortRef InviteWithPipe(NodeController* inviter, const base::OwnedProcess& child,
                              PlatformChannel* transport);

// A pipe between a port of node `a` and one of node `b`.
struct PipeAcross {
  NodeController* a = nullptr;
  ports::PortRef on_a;
  NodeController* b = nullptr;
  ports::PortRef on_b;
};

// Controllers on one I/O thread, joined as a broker and its clients. Each
// operation waits for the I/O thread when it must.
class TestNodeNetwork {
 public:
  TestNodeNetwork();
  // Drops every peer, stops the I/O thread, then destroys the controllers.
  ~TestNodeNetwork();

  TestNodeNetwork(const TestNodeNetwork&) = delete;
  TestNodeNetwork& operator=(const TestNodeNetwork&) = delete;

  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner() const {
    return io_thread_.task_runner();
  }

  // Takes `controller` (a new one when null) onto the I/O thread.
  NodeController* Add(std::unique_ptr<NodeController> controller = nullptr);
  // The same, made the broker.
  NodeController* AddBroker(std::unique_ptr<NodeController> controller = nullptr);
  // Joins `client` to `broker`, which becomes its broker and inviter: the
  // broker's side holds the client's process, unless `with_process` is
  // false (an invitee invited without it).
  void ConnectToBroker(NodeController* broker, NodeController* client, bool with_process = true);
  // From now on `broker` can place no handle in `client`'s process while
  // the client lives, as when that process's handle table is full: the
  // broker's side holds it by a handle that grants no duplication. The
  // client stays a peer of every node.
  void MakeClientUnplaceable(NodeController* broker, NodeController* client);
  // Joins `invitee` to `inviter`, which holds the invitee's process; the
  // invitee's inviter is then `inviter`.
  void ConnectInvitee(NodeController* inviter, NodeController* invitee);

  // Two new ports that are each other's peer, one on each node, made as
  // if they had always been; no event passes.
  bool CreatePortPairAcross(NodeController* a, NodeController* b, ports::PortRef* port_a,
                            ports::PortRef* port_b);

  // A pipe between `a` and `b` that has carried a message both ways, so
  // that the two nodes are each other's peers.
  PipeAcross MakeUsedPipe(NodeController* a, NodeController* b);

  // The processor time the I/O thread has used: what the work of every
  // controller on it cost.
  uint64_t IOThreadProcessorTime() const { return io_thread_.ProcessorTime(); }

  // Runs `task` on the I/O thread and waits for it.
  void RunOnIOThread(base::OnceClosure task);
  // Lets the I/O thread run everything posted so far.
  void FlushIOThread();

 private:
  // Destroyed after the I/O thread has stopped.
  std::vector<std::unique_ptr<NodeController>> controllers_;
  IOThread io_thread_;
};

// The broker B and its client C1 with a port pair between them, the
// ground of tests that bring in a third party.
class BrokerAndClientTest : public testing::Test {
 protected:
  // B is `broker` when given.
  explicit BrokerAndClientTest(std::unique_ptr<NodeController> broker = nullptr);

  TestNodeNetwork network_;
  NodeController* b_;
  NodeController* c1_;
  ports::PortRef on_b_;
  ports::PortRef on_c1_;
};

// Polls `progress` until `done` holds for what it read, for as long as
// that or the work of the test's processes keeps changing; false once both
// stood still for `stall`. For a wait behind many steps (a flood of
// writes), whose whole length load stretches without bound while each step
// stays short.
bool WaitWhileProgressing(const std::function<uint64_t()>& progress,
                          const std::function<bool(uint64_t)>& done,
                          base::Duration stall = base::test::kStandstill);

// A dispatcher kind that travels as one event handle (a copy of `event`,
// when not null), or as one port (`port`, when valid), or both.
class TestDispatcher : public Dispatcher {
 public:
  TestDispatcher(HANDLE event, const ports::PortName& port) : event_(event), port_(port) {}

  Type GetType() const override { return Type::kPlatformHandle; }
  QuibResult Close() override { return QUIB_RESULT_OK; }
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override;
  bool BeginTransit() override { return true; }

 private:
  const HANDLE event_;
  const ports::PortName port_;
};

// A committed message holding `text` and nothing else.
std::unique_ptr<ports::UserMessageEvent> TextMessage(const std::string& text);

// A committed message holding `text`, with `event` as an attached handle
// and `port` and `second_port` as attached ports when given.
std::unique_ptr<ports::UserMessageEvent> NewMessage(
    const std::string& text, HANDLE event = nullptr,
    const ports::PortName& port = ports::kInvalidPortName,
    const ports::PortName& second_port = ports::kInvalidPortName);

// The text of the next message at `port`, or "" when none is there.
std::string ReadText(NodeController* controller, const ports::PortRef& port);

// Waits for the next message at `port` and gives the one port it carried;
// an empty ref, with a test failure, when none came.
ports::PortRef TakeCarriedPort(NodeController* controller, const ports::PortRef& port);

// True when the receiving port `port` reads its peer closed.
bool PeerClosed(NodeController* node, const ports::PortRef& port);

// True when `text` passes from `a` to `b` and back between the two ends.
bool BothWays(NodeController* a, const ports::PortRef& on_a, NodeController* b,
              const ports::PortRef& on_b, const std::string& text);

// Expects `pipe` open at both ends and carrying a message both ways.
void ExpectWhole(const PipeAcross& pipe);

// How many of `lines` tell of events a port refused: an honest network
// sends none.
size_t RefusalLines(const base::test::ErrorLines& lines);

}  // namespace quib::test

#endif  // QUIB_CORE_NODE_CONTROLLER_TEST_SUPPORT_H_
