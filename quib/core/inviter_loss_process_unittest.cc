// An inviter process that goes away at each step of the invitation
// handshake, the window after the invitee asked it to merge a pipe
// included: the invitee's extracted pipe, whose peer waits for that merge,
// must read peer-closed; and an invitee of the invitee's own, which no
// broker is left to add, is refused.

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

using test::WaitUntil;

// When the invitee extracts its pipe, from its inviter's point of view.
enum class Extraction {
  // Before it accepts the invitation: the merge waits for the inviter.
  kBeforeAccepting,
  // Once the inviter process has ended, before or after the invitee has
  // heard that its channel broke.
  kAfterTheInviterEnded,
  // This many milliseconds after it accepted, racing the inviter's end.
  kAfterADelay,
};

// When the inviter, which is also the broker, goes: from the point of
// view of the invitee, and of the grandchild it invites.
enum class Loss {
  // Before it accepted the invitee as a broker client; then the grandchild
  // is invited.
  kBeforeTheBrokerAccepted,
  // Once it accepted the invitee; then the grandchild is invited.
  kAfterTheBrokerAccepted,
  // While the grandchild awaits its word.
  kWhileTheGrandchildWaits,
};

bool PeerClosed(NodeController* node, const ports::PortRef& port) {
  ports::PortStatus status = {};
  return node->node()->GetStatus(port, &status) == ports::kPortsOk && status.peer_closed;
}

// An invitee node in this process, the inviter a child that ends at
// `step` of the handshake.
class InviterLossTest : public testing::Test {
 protected:
  // Starts the inviter, which ends at `step`, with its end of `transport`
  // and a handle of this process.
  static base::OwnedProcess StartInviter(const std::wstring& step, PlatformChannel* transport) {
    // Both go to the child; this process's copies close once it started.
    PlatformChannelEndpoint remote = transport->TakeRemoteEndpoint();
    base::OwnedProcess self = test::OpenCurrentProcess();
    const HANDLE inherited[] = {remote.platform_handle().GetHandle(), self.Handle()};
    const std::wstring program =
        base::test::CurrentExecutableDirectory() + L"\\quib_inviter_loss_test_child.exe";
    return base::test::StartChildProcess(L"\"" + program + L"\" " + step, inherited);
  }

  // Has `invitee` accept the invitation that comes over `transport`.
  static void Accept(NodeController* invitee, PlatformChannel* transport) {
    ConnectionParams params(transport->TakeLocalEndpoint());
    params.set_is_async(true);
    invitee->AcceptBrokerClientInvitation(std::move(params));
  }

  // The inviter's exit code once it ended; 99 when it had to be ended.
  static uint32_t WaitForInviter(const base::OwnedProcess& child) {
    const std::optional<uint32_t> exit_code = base::test::WaitForChildExitWhileRunning(child);
    if (!exit_code.has_value()) base::test::TerminateChildProcess(child, 99);
    return exit_code.value_or(99);
  }

  // Runs one handshake and tells whether the extracted pipe read
  // peer-closed in time; `child_exit` gets the inviter's exit code.
  bool ExtractedPipeCloses(const std::wstring& step, Extraction extraction, int delay_ms,
                           uint32_t* child_exit) {
    test::TestNodeNetwork network;
    NodeController* const invitee = network.Add();
    ports::PortRef pipe;
    ports::PortRef merging;
    EXPECT_EQ(invitee->node()->CreatePortPair(&pipe, &merging), ports::kPortsOk);

    PlatformChannel transport;
    base::OwnedProcess child = StartInviter(step, &transport);
    EXPECT_TRUE(child.IsValid());

    if (extraction == Extraction::kBeforeAccepting) invitee->MergePortIntoInviter("pipe", merging);
    Accept(invitee, &transport);
    if (extraction == Extraction::kAfterADelay) {
      ::Sleep(static_cast<DWORD>(delay_ms));
      invitee->MergePortIntoInviter("pipe", merging);
    }
    *child_exit = WaitForInviter(child);
    if (extraction == Extraction::kAfterTheInviterEnded) {
      invitee->MergePortIntoInviter("pipe", merging);
    }
    return WaitUntil([&] { return PeerClosed(invitee, pipe); });
  }

  // Has `inviter` invite a grandchild, another process, asynchronously
  // with its whole process and one attached pipe, whose far end goes to
  // `watched`. The grandchild ends with 0 once its end reads peer-closed.
  static base::OwnedProcess InviteGrandchild(NodeController* inviter, ports::PortRef* watched) {
    PlatformChannel transport;
    base::OwnedProcess child;
    {
      PlatformChannelEndpoint remote = transport.TakeRemoteEndpoint();
      const HANDLE inherited[] = {remote.platform_handle().GetHandle()};
      const std::wstring program =
          base::test::CurrentExecutableDirectory() + L"\\quib_invitation_test_child.exe";
      child =
          base::test::StartChildProcess(L"\"" + program + L"\" child-expect-closed 2", inherited);
    }
    if (child.IsValid()) *watched = test::InviteWithPipe(inviter, child, &transport);
    return child;
  }
};

TEST_F(InviterLossTest, AnExtractedPipeClosesWhicheverStepTheInviterEndsAt) {
  const struct {
    const wchar_t* step;
    Extraction extraction;
  } kCases[] = {
      {L"start", Extraction::kBeforeAccepting},
      {L"start", Extraction::kAfterTheInviterEnded},
      {L"accept-invitee", Extraction::kBeforeAccepting},
      {L"accept-invitation", Extraction::kBeforeAccepting},
      {L"accept-invitation", Extraction::kAfterTheInviterEnded},
      {L"accept-broker-client", Extraction::kBeforeAccepting},
      {L"accept-broker-client", Extraction::kAfterTheInviterEnded},
      {L"request-port-merge", Extraction::kBeforeAccepting},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << std::string(c.step, c.step + std::wcslen(c.step)) << ", extracted "
                 << (c.extraction == Extraction::kBeforeAccepting ? "before accepting"
                                                                  : "after the inviter ended"));
    uint32_t child_exit = 0;
    EXPECT_TRUE(ExtractedPipeCloses(c.step, c.extraction, 0, &child_exit));
    EXPECT_EQ(child_exit, 0u);
  }
}

// The extraction lands anywhere around the inviter's end: before its
// merge request is written, while it is on its way into the breaking
// channel, or after the invitee heard of the break.
TEST_F(InviterLossTest, AnExtractionRacingTheInvitersEndClosesItsPipe) {
  for (int delay_ms = 0; delay_ms < 48; delay_ms += 4) {
    SCOPED_TRACE(testing::Message() << "extracted after " << delay_ms << " ms");
    uint32_t child_exit = 0;
    EXPECT_TRUE(ExtractedPipeCloses(L"accept-broker-client", Extraction::kAfterADelay, delay_ms,
                                    &child_exit));
    EXPECT_EQ(child_exit, 0u);
  }
}

// The invitee's own invitee, a grandchild in another process, joins only
// once a broker adds it. With the broker gone before it accepted the
// invitee, after it, or while the grandchild awaits its word, none can:
// the invitee refuses the grandchild, both ends of the pipe between them
// read peer-closed, and nothing waits for the broker any more.
TEST_F(InviterLossTest, AGrandchildNoBrokerCanAddIsRefused) {
  const struct {
    const wchar_t* step;
    Loss loss;
    const char* what;
  } kCases[] = {
      {L"accept-invitation", Loss::kBeforeTheBrokerAccepted, "before the broker accepted"},
      {L"request-port-merge", Loss::kAfterTheBrokerAccepted, "after the broker accepted"},
      {L"add-broker-client", Loss::kWhileTheGrandchildWaits, "while the grandchild waits"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test::TestNodeNetwork network;
    NodeController* const invitee = network.Add();
    PlatformChannel transport;
    base::OwnedProcess inviter = StartInviter(c.step, &transport);
    ASSERT_TRUE(inviter.IsValid());
    Accept(invitee, &transport);
    if (c.loss != Loss::kBeforeTheBrokerAccepted) {
      ASSERT_TRUE(WaitUntil([&] { return invitee->GetBrokerChannel() != nullptr; }));
    }

    ports::PortRef watched;
    base::OwnedProcess grandchild;
    if (c.loss == Loss::kWhileTheGrandchildWaits) {
      // The inviter ends once the invitee announces the grandchild.
      grandchild = InviteGrandchild(invitee, &watched);
      EXPECT_EQ(WaitForInviter(inviter), 0u);
    } else {
      // The invitee has heard of the loss once a pipe it extracts closes;
      // the inviter that accepted it ends on the pipe's merge request.
      ports::PortRef pipe, merging;
      ASSERT_EQ(invitee->node()->CreatePortPair(&pipe, &merging), ports::kPortsOk);
      invitee->MergePortIntoInviter("pipe", merging);
      EXPECT_EQ(WaitForInviter(inviter), 0u);
      ASSERT_TRUE(WaitUntil([&] { return PeerClosed(invitee, pipe); }));
      grandchild = InviteGrandchild(invitee, &watched);
    }
    ASSERT_TRUE(grandchild.IsValid());
    // The grandchild's verdict comes within its own wait for its pipe.
    const std::optional<uint32_t> verdict = base::test::WaitForChildExitWhileRunning(grandchild);
    if (!verdict.has_value()) base::test::TerminateChildProcess(grandchild, 99);
    EXPECT_EQ(verdict, std::optional<uint32_t>(0)) << "the grandchild's pipe stayed open";
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(invitee, watched); }));
    size_t awaiting = 0;
    network.RunOnIOThread(base::BindOnce(
        [](NodeController* invitee, size_t* awaiting) {
          *awaiting = test::NodeControllerTestApi(invitee).InviteesAwaitingBrokerCount();
        },
        invitee, &awaiting));
    EXPECT_EQ(awaiting, 0u);
  }
}

}  // namespace
}  // namespace quib
