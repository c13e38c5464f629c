// An inviter that goes away in the middle of the invitation handshake, for
// the tests that check that an invitee's extracted pipes still learn of it.
// It speaks the node protocol itself, as a broker that invites, and ends
// itself abruptly (as a kill would) at the step its one argument names:
//
//   start                 before it sends anything;
//   accept-invitee        right after it sent AcceptInvitee;
//   accept-invitation     once the invitee answered with AcceptInvitation;
//   accept-broker-client  right after it sent AcceptBrokerClient, while the
//                         invitee's merge requests may be on their way;
//   add-broker-client     once the invitee, its client, announced an
//                         invitee of its own with AddBrokerClient, never
//                         answering it;
//   request-port-merge    once a RequestPortMerge came, never answering it.
//
// Its first inherited handle is its end of the pipe (an asynchronous
// invitation), the second the invitee's process, out of which it takes the
// broker-host pipe the invitee sends. It ends with 0 when it reached its
// step, 1 when the invitee did not behave as expected in time (saying on
// its standard error what came instead).

#include <windows.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/random/random.h"
#include "base/test/child_process.h"
#include "base/win/owned_handle.h"
#include "base/win/owned_process.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_test_support.h"

namespace quib::test {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Ends the inviter's part as failed, saying where and what it got.
int Failed(std::string_view got, std::source_location where = std::source_location::current()) {
  return base::test::ReportChildFailure(kFailed, got, where);
}

// Waits for the invitee's next call of `kind`; the kind that came instead
// ("none" on time-out), or nothing.
std::optional<std::string> Unexpected(RecordingNodeDelegate& delegate, const char* kind) {
  if (!delegate.WaitForCalls(1)) return "none";
  std::vector<NodeCall> calls = delegate.TakeCalls();
  if (calls[0].kind == kind) return std::nullopt;
  return calls[0].kind;
}

// Runs the handshake up to `step`, then ends this process at once.
int RunInviter(HANDLE pipe, HANDLE invitee_process, const std::string& step) {
  if (step == "start") base::test::EndThisProcessNow(kOk);
  IOThread io_thread;
  RecordingNodeDelegate delegate;
  base::RefPtr<NodeChannel> channel = NodeChannel::Create(
      &delegate, ConnectionParams(PlatformChannelEndpoint(PlatformHandle(base::OwnedHandle(pipe)))),
      ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner(), nullptr);
  if (!channel->SetRemoteProcessHandle(base::OwnedProcess(invitee_process))) {
    return Failed("the invitee's process handle was refused");
  }
  channel->ExpectBrokerHost();
  channel->Start();

  // Drawn as a node draws them: a name from a process id may be one that
  // the invitee's side dropped.
  const ports::NodeName own_name{base::RandomUint64(), base::RandomUint64()};
  const ports::NodeName token{base::RandomUint64(), base::RandomUint64()};
  channel->AcceptInvitee(own_name, token);
  if (step == "accept-invitee") base::test::EndThisProcessNow(kOk);
  if (const auto got = Unexpected(delegate, "AcceptInvitation")) return Failed(*got);
  if (step == "accept-invitation") base::test::EndThisProcessNow(kOk);
  channel->AcceptBrokerClient(own_name, PlatformHandle(), 0);
  if (step == "accept-broker-client") base::test::EndThisProcessNow(kOk);
  if (step == "add-broker-client") {
    if (const auto got = Unexpected(delegate, "AddBrokerClient")) return Failed(*got);
    base::test::EndThisProcessNow(kOk);
  }
  if (const auto got = Unexpected(delegate, "RequestPortMerge")) return Failed(*got);
  if (step == "request-port-merge") base::test::EndThisProcessNow(kOk);
  return base::test::ReportChildFailure(kUsage, "a step it does not know: " + step);
}

int Run(int argc, char** argv) {
  const std::vector<HANDLE> handles = base::test::InheritedHandlesFromCommandLine();
  if (argc < 2 || handles.size() != 2) {
    return base::test::ReportChildFailure(kUsage, "arguments it does not take");
  }
  return RunInviter(handles[0], handles[1], argv[1]);
}

}  // namespace
}  // namespace quib::test

int main(int argc, char** argv) {
  base::test::EndThisProcessNow(static_cast<uint32_t>(quib::test::Run(argc, argv)));
}
