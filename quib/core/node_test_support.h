// A node-channel delegate for tests that stands in for the node controller:
// it records every call with its arguments, and the texts of a process-error
// callback, and waits for them while the test's processes work.

#ifndef QUIB_CORE_NODE_TEST_SUPPORT_H_
#define QUIB_CORE_NODE_TEST_SUPPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/win/owned_process.h"
#include "quib/core/node_channel.h"
#include "quib/core/request_context.h"

namespace quib::test {

// What the node-channel test child sends.
inline constexpr ports::NodeName kNodeTestClientName{0xC1, 0xC2};
inline constexpr std::string_view kNodeTestEventBody = "from the child";

// One delegate call. Fields a call does not have stay empty.
struct NodeCall {
  // The operation without its "On" prefix: "AcceptInvitee", "ChannelError"...
  std::string kind;
  ports::NodeName from;
  // The call's names in argument order.
  std::vector<ports::NodeName> names;
  ports::PortName port;
  uint64_t capabilities = 0;
  // The merge name of a port-merge request.
  std::string text;
  // A handle or process handle the call passed, or an empty one.
  PlatformHandle handle;
  bool had_process = false;
  Channel::MessagePtr message;
  NodeChannel* channel = nullptr;
  // The source of the request context the call ran in, if any.
  std::optional<RequestContext::Source> context_source;
};

class RecordingNodeDelegate : public NodeChannel::Delegate {
 public:
  RecordingNodeDelegate();
  ~RecordingNodeDelegate() override;

  // A callback that records into process_errors(); valid while this lives.
  NodeChannel::ProcessErrorCallback ErrorCallback();

  // False when fewer than `count` calls came before the test's processes
  // (this one, its parent, their children) stood still.
  bool WaitForCalls(size_t count);
  // Moves the calls so far out.
  std::vector<NodeCall> TakeCalls();
  size_t call_count();
  std::vector<std::string> process_errors();
  // Forgets every call and process error so far.
  void Clear();

  void OnAcceptInvitee(const ports::NodeName& from_node, const ports::NodeName& inviter_name,
                       const ports::NodeName& token) override;
  void OnAcceptInvitation(const ports::NodeName& from_node, const ports::NodeName& token,
                          const ports::NodeName& invitee_name) override;
  void OnAddBrokerClient(const ports::NodeName& from_node, const ports::NodeName& client_name,
                         base::OwnedProcess process_handle) override;
  void OnBrokerClientAdded(const ports::NodeName& from_node, const ports::NodeName& client_name,
                           PlatformHandle broker_channel) override;
  void OnAcceptBrokerClient(const ports::NodeName& from_node, const ports::NodeName& broker_name,
                            PlatformHandle broker_channel, uint64_t broker_capabilities) override;
  void OnEventMessage(const ports::NodeName& from_node, Channel::MessagePtr message) override;
  void OnRequestPortMerge(const ports::NodeName& from_node,
                          const ports::PortName& connector_port_name,
                          const std::string& merge_name) override;
  void OnRequestIntroduction(const ports::NodeName& from_node,
                             const ports::NodeName& name) override;
  void OnIntroduce(const ports::NodeName& from_node, const ports::NodeName& name,
                   PlatformHandle channel_handle, uint64_t capabilities) override;
  void OnBroadcast(const ports::NodeName& from_node, Channel::MessagePtr message) override;
  void OnRelayEventMessage(const ports::NodeName& from_node, const base::OwnedProcess& from_process,
                           const ports::NodeName& destination,
                           Channel::MessagePtr message) override;
  void OnEventMessageFromRelay(const ports::NodeName& from_node, const ports::NodeName& source_node,
                               Channel::MessagePtr message) override;
  void OnAcceptPeer(const ports::NodeName& from_node, const ports::NodeName& token,
                    const ports::NodeName& peer_name, const ports::PortName& port_name) override;
  void OnChannelError(const ports::NodeName& node, NodeChannel* channel) override;
  void OnEventMessageUndeliverable(const ports::NodeName& destination,
                                   Channel::MessagePtr message) override;
  void OnRelayedMessageUndeliverable(const ports::NodeName& destination,
                                     const ports::NodeName& source_node,
                                     Channel::MessagePtr message) override;
  void OnIntroductionUndeliverable(const ports::NodeName& destination,
                                   const ports::NodeName& name) override;
  void OnBrokerClientAddedUndeliverable(const ports::NodeName& destination,
                                        const ports::NodeName& client_name) override;
  void OnEventMessageNotTaken(const ports::NodeName& from_node, const ports::NodeName& source_node,
                              Channel::MessagePtr message) override;
  void OnRelayEventMessageNotTaken(const ports::NodeName& from_node,
                                   const ports::NodeName& destination,
                                   Channel::MessagePtr message) override;

 private:
  void Record(NodeCall call);
  void RecordProcessError(const std::string& error);

  base::Lock lock_;
  std::vector<NodeCall> calls_;
  std::vector<std::string> process_errors_;
};

// Starts the node test child beside this executable in `mode`, inheriting
// `pipe_end`.
base::OwnedProcess LaunchNodeTestChild(const std::wstring& mode, HANDLE pipe_end);

}  // namespace quib::test

#endif  // QUIB_CORE_NODE_TEST_SUPPORT_H_
