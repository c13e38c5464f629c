/*
 * Implements the recording delegate and the launcher for the node test child. Each delegate
 * override packs its arguments into a NodeCall through Call, moves any handle, process or message
 * into it, and hands it to Record, which appends it to calls_ under lock_. Process errors come in
 * through the callback that ErrorCallback makes and go to process_errors_ under the same lock. A
 * test starts its channels, waits with WaitForCalls until enough calls have arrived, then takes
 * them with TakeCalls or reads call_count and process_errors. Clear empties both lists.
 */
#include "quib/core/node_test_support.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/test/child_process.h"
#include "base/time/time.h"
#include "quib/core/channel_test_support.h"

namespace quib::test {

namespace {

// Builds the common part of a record: names keep argument order, so Call("AcceptInvitee", from,
// {inviter, token}) gives names[0] == inviter and names[1] == token. Fields the caller does not
// set keep their defaults.
NodeCall Call(const char* kind, const ports::NodeName& from,
              std::vector<ports::NodeName> names = {}) {
  NodeCall call;
  call.kind = kind;
  call.from = from;
  call.names = std::move(names);
  return call;
}

}  // namespace

RecordingNodeDelegate::RecordingNodeDelegate() = default;
RecordingNodeDelegate::~RecordingNodeDelegate() = default;

// Binds the raw this pointer, so nothing keeps the delegate alive for the callback. Each error
// text is appended under lock_, like the recorded calls.
NodeChannel::ProcessErrorCallback RecordingNodeDelegate::ErrorCallback() {
  return base::BindRepeating([](RecordingNodeDelegate* self,
                                const std::string& error) { self->RecordProcessError(error); },
                             this);
}

void RecordingNodeDelegate::Record(NodeCall call) {
  // The request context is read before lock_ is taken, so it is the one current where the delegate
  // call runs, not the waiting test's.
  if (RequestContext::current() != nullptr)
    call.context_source = RequestContext::current()->source();
  // The lock lets a test thread wait for, count or take calls while channel callbacks append them.
  base::LockScope lock(lock_);
  calls_.push_back(std::move(call));
}

void RecordingNodeDelegate::RecordProcessError(const std::string& error) {
  base::LockScope lock(lock_);
  process_errors_.push_back(error);
}

// The lock is taken only inside the predicate, one check at a time, so Record is never held off
// for the whole wait.
bool RecordingNodeDelegate::WaitForCalls(size_t count) {
  return WaitUntil([&] {
    base::LockScope lock(lock_);
    return calls_.size() >= count;
  });
}

// Moves the vector out under the lock, so a call recorded at the same moment lands either in the
// result or in calls_ afterwards, and is never lost halfway through the move.
std::vector<NodeCall> RecordingNodeDelegate::TakeCalls() {
  base::LockScope lock(lock_);
  return std::move(calls_);
}

size_t RecordingNodeDelegate::call_count() {
  base::LockScope lock(lock_);
  return calls_.size();
}

// Returns a copy made under the lock, so the caller can read it while more errors are being
// recorded.
std::vector<std::string> RecordingNodeDelegate::process_errors() {
  base::LockScope lock(lock_);
  return process_errors_;
}

void RecordingNodeDelegate::Clear() {
  base::LockScope lock(lock_);
  calls_.clear();
  process_errors_.clear();
}

void RecordingNodeDelegate::OnAcceptInvitee(const ports::NodeName& from_node,
                                            const ports::NodeName& inviter_name,
                                            const ports::NodeName& token) {
  Record(Call("AcceptInvitee", from_node, {inviter_name, token}));
}

void RecordingNodeDelegate::OnAcceptInvitation(const ports::NodeName& from_node,
                                               const ports::NodeName& token,
                                               const ports::NodeName& invitee_name) {
  Record(Call("AcceptInvitation", from_node, {token, invitee_name}));
}

void RecordingNodeDelegate::OnAddBrokerClient(const ports::NodeName& from_node,
                                              const ports::NodeName& client_name,
                                              base::OwnedProcess process_handle) {
  // The process is kept as a plain PlatformHandle, so a test can use or close it like any other
  // recorded handle.
  NodeCall call = Call("AddBrokerClient", from_node, {client_name});
  // Validity is read before Release, because Release empties process_handle.
  call.had_process = process_handle.IsValid();
  call.handle = PlatformHandle(base::OwnedHandle(process_handle.Release()));
  Record(std::move(call));
}

void RecordingNodeDelegate::OnBrokerClientAdded(const ports::NodeName& from_node,
                                                const ports::NodeName& client_name,
                                                PlatformHandle broker_channel) {
  NodeCall call = Call("BrokerClientAdded", from_node, {client_name});
  call.handle = std::move(broker_channel);
  Record(std::move(call));
}

void RecordingNodeDelegate::OnAcceptBrokerClient(const ports::NodeName& from_node,
                                                 const ports::NodeName& broker_name,
                                                 PlatformHandle broker_channel,
                                                 uint64_t broker_capabilities) {
  NodeCall call = Call("AcceptBrokerClient", from_node, {broker_name});
  call.handle = std::move(broker_channel);
  call.capabilities = broker_capabilities;
  Record(std::move(call));
}

void RecordingNodeDelegate::OnEventMessage(const ports::NodeName& from_node,
                                           Channel::MessagePtr message) {
  NodeCall call = Call("EventMessage", from_node);
  call.message = std::move(message);
  Record(std::move(call));
}

void RecordingNodeDelegate::OnRequestPortMerge(const ports::NodeName& from_node,
                                               const ports::PortName& connector_port_name,
                                               const std::string& merge_name) {
  NodeCall call = Call("RequestPortMerge", from_node);
  call.port = connector_port_name;
  call.text = merge_name;
  Record(std::move(call));
}

void RecordingNodeDelegate::OnRequestIntroduction(const ports::NodeName& from_node,
                                                  const ports::NodeName& name) {
  Record(Call("RequestIntroduction", from_node, {name}));
}

void RecordingNodeDelegate::OnIntroduce(const ports::NodeName& from_node,
                                        const ports::NodeName& name, PlatformHandle channel_handle,
                                        uint64_t capabilities) {
  NodeCall call = Call("Introduce", from_node, {name});
  call.handle = std::move(channel_handle);
  call.capabilities = capabilities;
  Record(std::move(call));
}

void RecordingNodeDelegate::OnBroadcast(const ports::NodeName& from_node,
                                        Channel::MessagePtr message) {
  NodeCall call = Call("Broadcast", from_node);
  call.message = std::move(message);
  Record(std::move(call));
}

void RecordingNodeDelegate::OnRelayEventMessage(const ports::NodeName& from_node,
                                                const base::OwnedProcess& from_process,
                                                const ports::NodeName& destination,
                                                Channel::MessagePtr message) {
  // from_process is only borrowed, so just its validity is recorded; the handle stays with the
  // caller.
  NodeCall call = Call("RelayEventMessage", from_node, {destination});
  call.had_process = from_process.IsValid();
  call.message = std::move(message);
  Record(std::move(call));
}

void RecordingNodeDelegate::OnEventMessageFromRelay(const ports::NodeName& from_node,
                                                    const ports::NodeName& source_node,
                                                    Channel::MessagePtr message) {
  NodeCall call = Call("EventMessageFromRelay", from_node, {source_node});
  call.message = std::move(message);
  Record(std::move(call));
}

void RecordingNodeDelegate::OnAcceptPeer(const ports::NodeName& from_node,
                                         const ports::NodeName& token,
                                         const ports::NodeName& peer_name,
                                         const ports::PortName& port_name) {
  NodeCall call = Call("AcceptPeer", from_node, {token, peer_name});
  call.port = port_name;
  Record(std::move(call));
}

void RecordingNodeDelegate::OnChannelError(const ports::NodeName& node, NodeChannel* channel) {
  NodeCall call = Call("ChannelError", node);
  // A bare pointer for comparison with a test's channel; it holds no reference, so it may dangle
  // once the channel is released.
  call.channel = channel;
  Record(std::move(call));
}

void RecordingNodeDelegate::OnEventMessageUndeliverable(const ports::NodeName& destination,
                                                        Channel::MessagePtr message) {
  // In the undeliverable cases, from holds the destination that could not be reached, not a
  // sender.
  NodeCall call = Call("EventMessageUndeliverable", destination);
  call.message = std::move(message);
  Record(std::move(call));
}

void RecordingNodeDelegate::OnIntroductionUndeliverable(const ports::NodeName& destination,
                                                        const ports::NodeName& name) {
  Record(Call("IntroductionUndeliverable", destination, {name}));
}

void RecordingNodeDelegate::OnRelayedMessageUndeliverable(const ports::NodeName& destination,
                                                          const ports::NodeName& source_node,
                                                          Channel::MessagePtr message) {
  NodeCall call = Call("RelayedMessageUndeliverable", destination, {source_node});
  call.message = std::move(message);
  Record(std::move(call));
}

void RecordingNodeDelegate::OnBrokerClientAddedUndeliverable(const ports::NodeName& destination,
                                                             const ports::NodeName& client_name) {
  Record(Call("BrokerClientAddedUndeliverable", destination, {client_name}));
}

void RecordingNodeDelegate::OnEventMessageNotTaken(const ports::NodeName& from_node,
                                                   const ports::NodeName& source_node,
                                                   Channel::MessagePtr message) {
  NodeCall call = Call("EventMessageNotTaken", from_node, {source_node});
  call.message = std::move(message);
  Record(std::move(call));
}

void RecordingNodeDelegate::OnRelayEventMessageNotTaken(const ports::NodeName& from_node,
                                                        const ports::NodeName& destination,
                                                        Channel::MessagePtr message) {
  NodeCall call = Call("RelayEventMessageNotTaken", from_node, {destination});
  call.message = std::move(message);
  Record(std::move(call));
}

// The program path is quoted so that a directory containing spaces stays one argument; mode
// follows after a space and becomes argv[1] in the child.
base::OwnedProcess LaunchNodeTestChild(const std::wstring& mode, HANDLE pipe_end) {
  const std::wstring program =
      base::test::CurrentExecutableDirectory() + L"\\quib_node_test_child.exe";
  // The pipe end is the only handle passed for inheritance, and the child's Run returns kUsage
  // unless exactly one inherited handle arrives.
  const HANDLE inherited[] = {pipe_end};
  return base::test::StartChildProcess(L"\"" + program + L"\" " + mode, inherited);
}

}  // namespace quib::test
