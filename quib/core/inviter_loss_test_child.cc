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
// step, 1 when the invitee did not behave as expected in time.

#include <windows.h>

#include <string>
#include <vector>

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

// Waits for the invitee's next call of `kind`; false on time-out or when
// another comes first.
bool Expect(RecordingNodeDelegate& delegate, const char* kind) {
  if (!delegate.WaitForCalls(1)) return false;
  std::vector<NodeCall> calls = delegate.TakeCalls();
  return calls[0].kind == kind;
}

// Runs the handshake up to `step`, then ends this process at once.
int RunInviter(HANDLE pipe, HANDLE invitee_process, const std::string& step) {
  if (step == "start") base::test::EndThisProcessNow(kOk);
  IOThread io_thread;
  RecordingNodeDelegate delegate;
  base::RefPtr<NodeChannel> channel = NodeChannel::Create(
      &delegate, ConnectionParams(PlatformChannelEndpoint(PlatformHandle(base::OwnedHandle(pipe)))),
      ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner(), nullptr);
  if (!channel->SetRemoteProcessHandle(base::OwnedProcess(invitee_process))) return kFailed;
  channel->ExpectBrokerHost();
  channel->Start();

  const ports::NodeName own_name{0x1A71, ::GetCurrentProcessId()};
  const ports::NodeName token{0x70CE, ::GetCurrentProcessId()};
  channel->AcceptInvitee(own_name, token);
  if (step == "accept-invitee") base::test::EndThisProcessNow(kOk);
  if (!Expect(delegate, "AcceptInvitation")) return kFailed;
  if (step == "accept-invitation") base::test::EndThisProcessNow(kOk);
  channel->AcceptBrokerClient(own_name, PlatformHandle(), 0);
  if (step == "accept-broker-client") base::test::EndThisProcessNow(kOk);
  if (step == "add-broker-client") {
    if (!Expect(delegate, "AddBrokerClient")) return kFailed;
    base::test::EndThisProcessNow(kOk);
  }
  if (!Expect(delegate, "RequestPortMerge")) return kFailed;
  if (step == "request-port-merge") base::test::EndThisProcessNow(kOk);
  return kUsage;
}

int Run(int argc, char** argv) {
  const std::vector<HANDLE> handles = base::test::InheritedHandlesFromCommandLine();
  if (argc < 2 || handles.size() != 2) return kUsage;
  return RunInviter(handles[0], handles[1], argv[1]);
}

}  // namespace
}  // namespace quib::test

int main(int argc, char** argv) {
  base::test::EndThisProcessNow(static_cast<uint32_t>(quib::test::Run(argc, argv)));
}
