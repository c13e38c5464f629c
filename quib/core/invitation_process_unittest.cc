// Invitations between real processes: each scenario runs in a fresh
// process that loads quibcore.dll, invites copies of itself and prints what
// it saw.

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "quib/core/scenario_test_support.h"

namespace quib {
namespace {

using Values = std::map<std::string, uint64_t>;

constexpr wchar_t kProgram[] = L"quib_invitation_test_child.exe";

// Expects exactly `expected` of the values a scenario printed; a scenario
// that did not run to its end, or printed other values, fails the test with
// everything it printed.
void ExpectValues(const test::ScenarioResult& result, const Values& expected) {
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(result.values, expected) << "The scenario printed:\n" << result.output;
}

// Runs a scenario and expects exactly `expected` of the values it printed.
void ExpectInvitationScenario(const std::wstring& scenario, const Values& expected,
                              base::Duration stall = base::test::kChildProcessTimeout) {
  ExpectValues(test::RunScenario(kProgram, L"scenario-" + scenario, stall), expected);
}

TEST(InvitationProcessTest, EveryTransportTypeJoinsParentAndChild) {
  const Values expected = {
      {"type0_echo", 1}, {"type0_child", 0}, {"type2_echo", 1},  {"type2_child", 0},
      {"type1_send", 0}, {"type1_echo", 1},  {"type1_child", 0},
  };
  ExpectInvitationScenario(L"transports", expected);
}

TEST(InvitationProcessTest, TheBrokerIntroducesTwoChildren) {
  const Values expected = {
      {"sent_a", 1},  {"sent_b", 1},  {"wrote_parent", 1},
      {"heard_b", 1}, {"child_a", 0}, {"child_b", 0},
  };
  ExpectInvitationScenario(L"introduce", expected);
}

TEST(InvitationProcessTest, AChildInvitedWithoutItsProcessIsRefusedWhatNeedsHandles) {
  const Values expected = {
      {"send_u", 0},     {"sent_u", 1},         {"sent_s", 1},        {"s_saw_closed", 1},
      {"u_ready", 1},    {"u_said_hi", 1},      {"from_u_closed", 1}, {"data_pipe", 0},
      {"sent_plain", 1}, {"sent_data_pipe", 1}, {"to_u_closed", 1},   {"later_refused", 1},
      {"child_u", 0},    {"child_s", 0},
  };
  ExpectInvitationScenario(L"without-process", expected);
}

TEST(InvitationProcessTest, AGrandchildBecomesABrokerClient) {
  const Values expected = {{"sent", 1}, {"wrote", 1}, {"heard_grandchild", 1}, {"child", 0}};
  ExpectInvitationScenario(L"grandchild", expected);
}

TEST(InvitationProcessTest, MessagesFromAnotherProcessNotifyTrapsOutsideApiCalls) {
  const Values expected = {{"add_trigger", 0}, {"arm", 0},      {"notified", 1}, {"flags", 0},
                           {"context", 7},     {"readable", 1}, {"child", 0}};
  ExpectInvitationScenario(L"trap", expected);
}

TEST(InvitationProcessTest, AKilledChildsPipesReadPeerClosed) {
  const Values expected = {{"ready", 1}, {"terminated", 1}, {"peer_closed", 1}};
  ExpectInvitationScenario(L"kill", expected);
}

TEST(InvitationProcessTest, AMalformedFrameReachesTheInvitationsErrorHandler) {
  const std::string message = "Channel received a malformed message";
  const Values expected = {
      {"reported", 1},
      {"calls", 1},
      {"context", 42},
      {"struct_size", 24},
      {"length", message.size()},
      {"flags", 0},
      {"message_is_malformed", 1},
      {"peer_closed", 1},
      {"child", 0},
  };
  ExpectInvitationScenario(L"malformed", expected);
}

TEST(InvitationProcessTest, HandleValuesFromAnUnknownProcessAreRefused) {
  // The frame names a handle of the inviter's; taken as its own, it would
  // be closed with the frame.
  const Values expected = {
      {"reported", 1}, {"message_is_malformed", 1}, {"own_handle_open", 1}, {"child", 0}};
  ExpectInvitationScenario(L"handle-values", expected);
}

// Invitees and peers dropped, replaced or refused: a suite of its own, so
// that it shares no time limit with the scenarios above, each a few real
// processes that a loaded machine slows down.
TEST(InvitationRefusalProcessTest, AWrongTokenDropsTheInvitee) {
  const Values expected = {{"peer_closed", 1}, {"child", 0}};
  ExpectInvitationScenario(L"bad-token", expected);
}

TEST(InvitationRefusalProcessTest, ASecondAcceptedInvitationDropsTheEarlierPeers) {
  // The second invitation comes from another process, which checks that
  // it works. The child checks that the first inviter's pipe, and a merge
  // it asked of it, read peer-closed.
  const Values expected = {
      {"send1", 0}, {"first_works", 1}, {"first_closed", 1}, {"second_inviter", 0}, {"child", 0}};
  ExpectInvitationScenario(L"twice", expected);
}

TEST(InvitationRefusalProcessTest, ASecondIsolatedConnectionOfOneNameReplacesTheFirst) {
  const Values expected = {{"send1", 0},        {"first_works", 1},  {"send2", 0},
                           {"second_works", 1}, {"first_closed", 1}, {"second_open", 1},
                           {"child1", 0},       {"child2", 0}};
  ExpectInvitationScenario(L"isolated", expected);
}

TEST(InvitationRefusalProcessTest, AClientsInviteeWithoutItsProcessIsRefusedAtOnce) {
  // The child, a broker client, invites a grandchild over a named pipe
  // without its process: the child's pipe to it and the grandchild's pipe
  // both read peer-closed, and the grandchild's accepting call returned.
  const Values expected = {{"wrote", 1}, {"child", 0}};
  ExpectInvitationScenario(L"client-invites-without-process", expected);
}

TEST(InvitationRefusalProcessTest, AClientInvitedWithoutItsProcessRefusesItsInviteeAndStays) {
  // The child, a broker client invited over a named pipe without its
  // process, invites a grandchild with the grandchild's process. Its
  // broker could take that process out of no frame of the child's, so the
  // child refuses the grandchild at once (both ends of their pipe read
  // peer-closed), and the child stays the broker's client: its pipe to
  // the parent carries a message each way after.
  const Values expected = {{"send", 0}, {"wrote", 1}, {"stayed", 1}, {"child", 0}};
  ExpectInvitationScenario(L"processless-client-invites", expected);
}

TEST(InvitationRefusalProcessTest, APipeToANodeNoBrokerCanFindReadsPeerClosed) {
  // A child joined only by an isolated connection writes on pipe ends
  // whose peers are in another child: it has no broker to find that node,
  // so its ends read peer-closed.
  const Values expected = {
      {"lent", 1}, {"send", 0}, {"passed", 1}, {"child_isolated", 0}, {"child_lender", 0}};
  ExpectInvitationScenario(L"isolated-unknown-node", expected);
}

TEST(InvitationRefusalProcessTest, AHandleForANodeJoinedWithoutABrokerEndsOnlyItsOwnPipe) {
  // A child, a broker client, joined a grandchild without a broker by an
  // isolated connection, and Q, a pipe between them that never carries a
  // handle. The child wrote it a data pipe, a shared buffer and a wrapped
  // handle, each on a pipe of its own, the last on the connection's pipe.
  // Each pipe ended at both ends (3 at the grandchild), and Q carried
  // messages both ways before and after.
  const Values expected = {{"send", 0},
                           {"ends_sent", 1},
                           {"q_before", 1},
                           {"data_pipe_ended_at_c1", 1},
                           {"shared_buffer_ended_at_c1", 1},
                           {"wrapped_ended_at_c1", 1},
                           {"ended_at_e", 3},
                           {"q_after", 1},
                           {"receiver", 0},
                           {"sender", 0}};
  // A run where the pipes do not end waits out each child's waits.
  ExpectInvitationScenario(L"isolated-handles", expected, base::Duration::FromSeconds(150));
}

TEST(InvitationRefusalProcessTest, AnInviteeThatCannotGetItsChannelIsLetGo) {
  // The inviter may not duplicate handles into the child: the child's
  // accepting call must still return, and both ends see the pipe closed.
  const Values expected = {{"send", 0}, {"child", 0}, {"reported", 1}, {"peer_closed", 1}};
  ExpectInvitationScenario(L"no-duplicate-access", expected);
}

// An honest writer is never taken for hostile, however much it has on its
// way: 300,000 small messages (far more than a count of 50,000 would
// hold) and 30 of 1 MiB written straight behind one message that the
// broker, another process, relays. The reader takes them all in order and
// the writer hears back.
TEST(HeavyWriterProcessTest, AWriterFarAheadOfARelayedMessageIsNotDropped) {
  const Values expected = {{"sent_a", 1}, {"sent_b", 1}, {"child_a", 0}, {"child_b", 0}};
  // Under a minute alone, minutes beside load: the scenario is waited for
  // while its children work.
  ExpectValues(test::RunScenario(kProgram, L"scenario-heavy-writer"), expected);
}

}  // namespace
}  // namespace quib
