// An inviter process that goes away at each step of the invitation
// handshake, the window after the invitee asked it to merge a pipe
// included: the invitee's extracted pipe, whose peer waits for that merge,
// must read peer-closed.

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <utility>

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

// An invitee node in this process, the inviter a child that ends at
// `step` of the handshake; the pipe's peer port waits for the merge.
class InviterLossTest : public testing::Test {
 protected:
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
    base::OwnedProcess child;
    {
      // Both go to the child; this process's copies close once it started.
      PlatformChannelEndpoint remote = transport.TakeRemoteEndpoint();
      base::OwnedProcess self = test::OpenCurrentProcess();
      const HANDLE inherited[] = {remote.platform_handle().GetHandle(), self.Handle()};
      const std::wstring program =
          base::test::CurrentExecutableDirectory() + L"\\quib_inviter_loss_test_child.exe";
      child = base::test::StartChildProcess(L"\"" + program + L"\" " + step, inherited);
    }
    EXPECT_TRUE(child.IsValid());

    if (extraction == Extraction::kBeforeAccepting) invitee->MergePortIntoInviter("pipe", merging);
    ConnectionParams params(transport.TakeLocalEndpoint());
    params.set_is_async(true);
    invitee->AcceptBrokerClientInvitation(std::move(params));
    if (extraction == Extraction::kAfterADelay) {
      ::Sleep(static_cast<DWORD>(delay_ms));
      invitee->MergePortIntoInviter("pipe", merging);
    }
    const std::optional<uint32_t> exit_code =
        base::test::WaitForChildExit(child, base::Duration::FromSeconds(40));
    if (!exit_code.has_value()) base::test::TerminateChildProcess(child, 99);
    *child_exit = exit_code.value_or(99);
    if (extraction == Extraction::kAfterTheInviterEnded) {
      invitee->MergePortIntoInviter("pipe", merging);
    }
    return WaitUntil([&] {
      ports::PortStatus status = {};
      return invitee->node()->GetStatus(pipe, &status) == ports::kPortsOk && status.peer_closed;
    });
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

}  // namespace
}  // namespace quib
