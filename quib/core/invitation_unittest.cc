// Invitation handles and the checks of the invitation entries, in one
// process. The cross-process roads are in the invitation process tests.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "quib/core/core.h"
#include "quib/core/core_test_support.h"
#include "quib/core/entrypoints.h"
#include "quib/core/invitation_dispatcher.h"
#include "quib/core/message_pipe_dispatcher.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/core/request_context.h"
#include "quib/core/system_thunks.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

// Short names for the two signal bits that the tests mask out of QuibHandleSignalsState fields.
constexpr QuibHandleSignals kR = QUIB_HANDLE_SIGNAL_READABLE;
constexpr QuibHandleSignals kPC = QUIB_HANDLE_SIGNAL_PEER_CLOSED;
// kCommit is passed to every AppendMessageData call in Write. kShortOptions has a struct_size of
// 4. Invitation creation accepts a size of 8 and refuses this one, so every entry taking options
// here expects INVALID_ARGUMENT for it.
constexpr QuibOptionsHeader kCommit = {8, 1};
constexpr QuibOptionsHeader kShortOptions = {4, 0};

// Each test gets a fresh core from ScopedTestCore, and all thunks_ entries act on that core.
// Because the core is fresh, tests can predict handle numbers, as in the b + 1 and 2u checks.
class InvitationTest : public testing::Test {
 protected:
  // Sent invitations start their connections on the I/O thread.
  InvitationTest() { core_->SetIOTaskRunner(io_thread_.task_runner()); }

  // Uses EXPECT rather than ASSERT because the helper returns a value. On failure it returns 0,
  // and the test carries on with that handle.
  QuibHandle NewInvitation() {
    QuibHandle invitation = 0;
    EXPECT_EQ(thunks_.CreateInvitation(nullptr, &invitation), QUIB_RESULT_OK);
    return invitation;
  }

  // The name goes in as pointer and length, so names may hold any bytes, including NUL. Options
  // are always null here.
  QuibResult Attach(QuibHandle invitation, const std::string& name, QuibHandle* pipe) {
    return thunks_.AttachMessagePipeToInvitation(invitation, name.data(),
                                                 static_cast<uint32_t>(name.size()), nullptr, pipe);
  }
  // Same argument shape as Attach, so the argument checks in PipeEntriesRefuseBadArguments cover
  // both entries.
  QuibResult Extract(QuibHandle invitation, const std::string& name, QuibHandle* pipe) {
    return thunks_.ExtractMessagePipeFromInvitation(
        invitation, name.data(), static_cast<uint32_t>(name.size()), nullptr, pipe);
  }

  // ASSERT failures inside this void helper end only the helper, not the calling test. The memcpy
  // relies on AppendMessageData returning a buffer of at least text.size() bytes.
  void Write(QuibHandle pipe, const std::string& text) {
    QuibMessageHandle message = 0;
    ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(thunks_.AppendMessageData(message, static_cast<uint32_t>(text.size()), nullptr, 0,
                                        &kCommit, &buffer, &size),
              QUIB_RESULT_OK);
    std::memcpy(buffer, text.data(), text.size());
    ASSERT_EQ(thunks_.WriteMessage(pipe, message, nullptr), QUIB_RESULT_OK);
  }
  // The text of the next message, or "(none: <result>)".
  std::string Read(QuibHandle pipe) {
    // On a failed read the result code is folded into the text, so a test compares one string
    // whether or not a message arrived.
    QuibMessageHandle message = 0;
    const QuibResult result = thunks_.ReadMessage(pipe, nullptr, &message);
    if (result != QUIB_RESULT_OK) return "(none: " + std::to_string(result) + ")";
    void* buffer = nullptr;
    uint32_t size = 0;
    uint32_t num_handles = 0;
    // Only the bytes are used. The handle count is fetched but ignored, since no test message
    // carries handles.
    thunks_.GetMessageData(message, nullptr, &buffer, &size, nullptr, &num_handles);
    // The text is copied out before DestroyMessage, because the buffer belongs to the message.
    std::string text(static_cast<const char*>(buffer), size);
    thunks_.DestroyMessage(message);
    return text;
  }
  QuibHandleSignalsState Signals(QuibHandle handle) {
    // Zero-initialised, so a failed query on a closed or unknown handle reads as no signals at
    // all.
    QuibHandleSignalsState state = {};
    thunks_.QueryHandleSignalsState(handle, &state);
    return state;
  }
  // Looks the handle up in the core's table directly, so it also works for handles the entries
  // would refuse.
  bool IsOpen(QuibHandle handle) { return core_->GetDispatcher(handle) != nullptr; }
  bool IsPeerClosed(QuibHandle pipe) { return (Signals(pipe).satisfied_signals & kPC) != 0; }

  // core_ and thunks_ are read from test_core_ when they are constructed, so they must stay
  // declared after it.
  test::ScopedTestCore test_core_;
  Core* const core_ = test_core_.core();
  const QuibSystemThunks& thunks_ = test_core_.thunks();
  // Ends before the core, as an embedder's I/O thread ends before the
  // library's core does.
  test::IOThread io_thread_;
};

// One end of a fresh pipe pair as a transport record; the other end is
// kept so that the pipe stays connected.
class Transport {
 public:
  // Both platform ends are kept here. endpoint_ points at handle_, so a Transport must stay in
  // place while its record is in use; a copy would point into the original.
  explicit Transport(QuibInvitationTransportType type = QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL) {
    PlatformChannel channel;
    local_ = channel.TakeLocalEndpoint().TakePlatformHandle();
    remote_ = channel.TakeRemoteEndpoint().TakePlatformHandle();
    handle_ = {sizeof(QuibPlatformHandle), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
               reinterpret_cast<uintptr_t>(local_.GetHandle())};
    // One platform handle and the chosen transport type. Tests copy and edit this record to build
    // the malformed cases.
    endpoint_ = {sizeof(endpoint_), type, 1, &handle_};
  }

  // Callers may pass this record to SendInvitation and AcceptInvitation. After an accepted send,
  // Forget must be called.
  QuibInvitationTransportEndpoint* endpoint() { return &endpoint_; }
  // True while the record's handle still names an open handle of ours.
  bool HandleIsOpen() const {
    // GetHandleInformation fails once the handle is no longer open in this process. This is how
    // tests see whether a refused call left the transport untouched.
    DWORD flags = 0;
    return ::GetHandleInformation(local_.GetHandle(), &flags) != 0;
  }
  // The entry took the handle over: it must not be closed twice.
  void Forget() { (void)local_.Release(); }

 private:
  // remote_ is held only so the channel's far end stays open. Destroying the Transport closes it,
  // which the attach race relies on.
  PlatformHandle local_;
  PlatformHandle remote_;
  QuibPlatformHandle handle_ = {};
  QuibInvitationTransportEndpoint endpoint_ = {};
};

// A null output, a header of size 4, and a header of size 8 are tried in turn. Only the last makes
// a handle, and its dispatcher is of invitation type.
TEST_F(InvitationTest, CreateChecksItsArguments) {
  QuibHandle invitation = 0;
  EXPECT_EQ(thunks_.CreateInvitation(nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.CreateInvitation(&kShortOptions, &invitation), QUIB_RESULT_INVALID_ARGUMENT);
  const QuibOptionsHeader options = {8, 0};
  EXPECT_EQ(thunks_.CreateInvitation(&options, &invitation), QUIB_RESULT_OK);
  EXPECT_EQ(core_->GetDispatcher(invitation)->GetType(), Dispatcher::Type::kInvitation);
  // No signals, no traps: an invitation is never watched.
  EXPECT_EQ(Signals(invitation), (QuibHandleSignalsState{0, 0}));
}

TEST_F(InvitationTest, CreateOnAFullTableIsResourceExhausted) {
  // With the next handle set to 0, the table reports it has no room, so creation fails before
  // anything is stored.
  core_->handles()->SetNextHandleForTesting(0);
  // Starting at 7 shows that the failed create leaves the output as it was.
  QuibHandle invitation = 7;
  EXPECT_EQ(thunks_.CreateInvitation(nullptr, &invitation), QUIB_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(invitation, 7u);
}

// Covers a zero length, a null name with a nonzero length, a null output, short options, a handle
// that is a pipe rather than an invitation, and an unknown handle. Each must be refused without
// touching the output.
TEST_F(InvitationTest, PipeEntriesRefuseBadArguments) {
  const QuibHandle invitation = NewInvitation();
  QuibHandle a = 0;
  QuibHandle b = 0;
  ASSERT_EQ(thunks_.CreateMessagePipe(nullptr, &a, &b), QUIB_RESULT_OK);
  using Entry =
      QuibResult (*)(QuibHandle, const void*, uint32_t, const QuibOptionsHeader*, QuibHandle*);
  // Both entries share one signature, so one loop checks both.
  for (Entry entry :
       {thunks_.AttachMessagePipeToInvitation, thunks_.ExtractMessagePipeFromInvitation}) {
    QuibHandle pipe = 0;
    EXPECT_EQ(entry(invitation, "x", 0, nullptr, &pipe), QUIB_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(entry(invitation, nullptr, 1, nullptr, &pipe), QUIB_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(entry(invitation, "x", 1, nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(entry(invitation, "x", 1, &kShortOptions, &pipe), QUIB_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(entry(a, "x", 1, nullptr, &pipe), QUIB_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(entry(9999, "x", 1, nullptr, &pipe), QUIB_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(pipe, 0u);
  }
  // Nothing was made by any refusal: the next handle follows the pipe's.
  EXPECT_EQ(NewInvitation(), b + 1);
}

// A second attach under a taken name returns ALREADY_EXISTS. The output stays 0, and the first
// pipe is unaffected.
TEST_F(InvitationTest, ANameAttachedTwiceIsRefusedAndItsNewEndClosed) {
  const QuibHandle invitation = NewInvitation();
  QuibHandle first = 0;
  ASSERT_EQ(Attach(invitation, "pipe", &first), QUIB_RESULT_OK);
  QuibHandle second = 0;
  EXPECT_EQ(Attach(invitation, "pipe", &second), QUIB_RESULT_ALREADY_EXISTS);
  EXPECT_EQ(second, 0u);
  // The refused attach made the handle after the first and closed it.
  EXPECT_FALSE(IsOpen(first + 1));
  EXPECT_TRUE(IsOpen(first));
  // A prefix of a taken name is a name of its own.
  QuibHandle prefix = 0;
  // Names are compared whole, so "pip" does not clash with "pipe".
  EXPECT_EQ(Attach(invitation, "pip", &prefix), QUIB_RESULT_OK);
}

// An attached pipe is endpoint 0 of the pipe id checked below. Extraction of the same name yields
// endpoint 1 with the same id.
TEST_F(InvitationTest, AttachedPipesAreInvitationEndsOfEndpointZero) {
  const QuibHandle invitation = NewInvitation();
  QuibHandle pipe = 0;
  ASSERT_EQ(Attach(invitation, "pipe", &pipe), QUIB_RESULT_OK);
  auto* end = static_cast<MessagePipeDispatcher*>(core_->GetDispatcher(pipe).get());
  EXPECT_EQ(end->pipe_id(), 0x7F7F7F7F7F7F7F7Fu);
  EXPECT_EQ(end->endpoint(), 0u);
  QuibHandle extracted = 0;
  ASSERT_EQ(Extract(invitation, "pipe", &extracted), QUIB_RESULT_OK);
  auto* other = static_cast<MessagePipeDispatcher*>(core_->GetDispatcher(extracted).get());
  EXPECT_EQ(other->pipe_id(), 0x7F7F7F7F7F7F7F7Fu);
  EXPECT_EQ(other->endpoint(), 1u);
}

// The first extraction returns the far end of the attached pipe itself, so messages cross both
// ways between attached and extracted.
TEST_F(InvitationTest, InviterExtractsItsAttachedPipeOnceThenMerges) {
  const QuibHandle invitation = NewInvitation();
  QuibHandle attached = 0;
  ASSERT_EQ(Attach(invitation, "pipe", &attached), QUIB_RESULT_OK);
  QuibHandle extracted = 0;
  ASSERT_EQ(Extract(invitation, "pipe", &extracted), QUIB_RESULT_OK);
  Write(attached, "there");
  Write(extracted, "back");
  EXPECT_EQ(Read(extracted), "there");
  EXPECT_EQ(Read(attached), "back");

  // The second extraction is no longer the attached pipe: a new end whose
  // peer waits to be merged with an inviter's.
  QuibHandle merged = 0;
  // A second extraction under the same name still succeeds but gives a different handle, still at
  // endpoint 1.
  ASSERT_EQ(Extract(invitation, "pipe", &merged), QUIB_RESULT_OK);
  EXPECT_NE(merged, extracted);
  auto* end = static_cast<MessagePipeDispatcher*>(core_->GetDispatcher(merged).get());
  EXPECT_EQ(end->endpoint(), 1u);
  Write(attached, "only one reader");
  // Writes to the attached end reach only the first extracted end. The new end reads nothing and
  // reports result 17.
  EXPECT_EQ(Read(merged), "(none: 17)");
  EXPECT_EQ(Read(extracted), "only one reader");
}

// Once the table is full, extracting an attached name, extracting an unknown name, and attaching
// all fail with RESOURCE_EXHAUSTED. None of them writes to pipe.
TEST_F(InvitationTest, ExtractionOnAFullTableIsResourceExhaustedAndKeepsNothing) {
  const QuibHandle invitation = NewInvitation();
  QuibHandle attached = 0;
  ASSERT_EQ(Attach(invitation, "pipe", &attached), QUIB_RESULT_OK);
  core_->handles()->SetNextHandleForTesting(0);
  QuibHandle pipe = 0;
  EXPECT_EQ(Extract(invitation, "pipe", &pipe), QUIB_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(Extract(invitation, "other", &pipe), QUIB_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(Attach(invitation, "new", &pipe), QUIB_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(pipe, 0u);
  // The attached pipe's far port went with the failed extraction.
  EXPECT_EQ(Signals(attached).satisfied_signals & kPC, kPC);
}

// Two attached pipes are both open before the close and both peer-closed after it.
TEST_F(InvitationTest, ClosingAnInvitationClosesTheFarPortsOfItsPipes) {
  const QuibHandle invitation = NewInvitation();
  QuibHandle a = 0;
  QuibHandle b = 0;
  ASSERT_EQ(Attach(invitation, "a", &a), QUIB_RESULT_OK);
  ASSERT_EQ(Attach(invitation, "b", &b), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(a).satisfied_signals & kPC, 0u);
  EXPECT_EQ(thunks_.Close(invitation), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(a).satisfied_signals & kPC, kPC);
  EXPECT_EQ(Signals(b).satisfied_signals & kPC, kPC);
  // With no message queued and the peer gone, readable can never be satisfied.
  EXPECT_EQ(Signals(a).satisfiable_signals & kR, 0u);
  // The first close removed the handle, so a second close finds nothing and is refused.
  EXPECT_EQ(thunks_.Close(invitation), QUIB_RESULT_INVALID_ARGUMENT);
}

// This test builds its own Core and installs it with Core::Set. The inner block drops the
// invitation's reference before the core is unset and deleted.
TEST(InvitationDispatcherTest, PortsComeOutInByteWiseNameOrder) {
  Core* core = new Core();
  Core::Set(core);
  {
    base::RefPtr<InvitationDispatcher> invitation = base::MakeRefCounted<InvitationDispatcher>();
    // Names are inserted out of order and include a NUL byte and a 0xFF byte.
    const std::vector<std::string> names = {"b", std::string("\xff", 1), "ab", "a",
                                            std::string("a\0", 2)};
    for (const std::string& name : names) {
      ports::PortRef port0;
      ports::PortRef port1;
      // Each loop makes a fresh port pair and attaches one port. The other goes out of scope with
      // the loop body.
      ASSERT_EQ(core->GetNodeController()->node()->CreatePortPair(&port0, &port1), ports::kPortsOk);
      ASSERT_EQ(invitation->AttachMessagePipe(name, port1), QUIB_RESULT_OK);
    }
    EXPECT_EQ(invitation->attached_port_count(), names.size());
    std::vector<std::string> order;
    // TakeAttachedPorts hands over every port in name order and leaves the count at 0.
    for (const auto& [name, port] : invitation->TakeAttachedPorts()) order.push_back(name);
    // "a" precedes "a\0" because a prefix sorts first. "\xff" comes after "b", so bytes compare as
    // unsigned values.
    const std::vector<std::string> expected = {"a", std::string("a\0", 2), "ab", "b",
                                               std::string("\xff", 1)};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(invitation->attached_port_count(), 0u);
    // Closing after the ports were taken still succeeds.
    EXPECT_EQ(invitation->Close(), QUIB_RESULT_OK);
  }
  Core::Set(nullptr);
  delete core;
}

TEST_F(InvitationTest, SendRefusesBadRecordsAndLeavesTheInvitationUsable) {
  const QuibHandle invitation = NewInvitation();
  QuibHandle pipe = 0;
  ASSERT_EQ(Attach(invitation, "pipe", &pipe), QUIB_RESULT_OK);
  Transport transport;

  // Send options with a struct_size of 16 are refused.
  const QuibSendInvitationOptions short_options = {16, 0, nullptr, 0};
  EXPECT_EQ(
      thunks_.SendInvitation(invitation, nullptr, transport.endpoint(), nullptr, 0, &short_options),
      QUIB_RESULT_INVALID_ARGUMENT);
  // A process handle record with a struct_size of 8 is refused.
  const QuibPlatformHandle short_process = {8, QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE, 0};
  EXPECT_EQ(
      thunks_.SendInvitation(invitation, &short_process, transport.endpoint(), nullptr, 0, nullptr),
      QUIB_RESULT_INVALID_ARGUMENT);
  // A value that names no handle cannot be duplicated.
  const QuibPlatformHandle no_process = {16, QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE, 0x7FF0};
  EXPECT_EQ(
      thunks_.SendInvitation(invitation, &no_process, transport.endpoint(), nullptr, 0, nullptr),
      QUIB_RESULT_INVALID_ARGUMENT);
  // A null transport record is refused.
  EXPECT_EQ(thunks_.SendInvitation(invitation, nullptr, nullptr, nullptr, 0, nullptr),
            QUIB_RESULT_INVALID_ARGUMENT);

  // Each row sets size, type, handle count and array on a copy of a good record. Malformed records
  // give INVALID_ARGUMENT; unknown types 3 and 0x80000000 give UNIMPLEMENTED instead.
  struct EndpointCase {
    const char* what;
    uint32_t struct_size;
    QuibInvitationTransportType type;
    uint32_t num_handles;
    bool has_array;
    QuibResult expected;
  } cases[] = {
      {"short record", 20, 0, 1, true, QUIB_RESULT_INVALID_ARGUMENT},
      {"no handles", 24, 0, 0, true, QUIB_RESULT_INVALID_ARGUMENT},
      {"no array", 24, 0, 1, false, QUIB_RESULT_INVALID_ARGUMENT},
      {"type 3", 24, 3, 1, true, QUIB_RESULT_UNIMPLEMENTED},
      {"type above", 24, 0x80000000u, 1, true, QUIB_RESULT_UNIMPLEMENTED},
  };
  for (const EndpointCase& c : cases) {
    // Editing a copy keeps transport.endpoint() intact for the final "not an invitation" check.
    QuibInvitationTransportEndpoint endpoint = *transport.endpoint();
    endpoint.struct_size = c.struct_size;
    endpoint.type = c.type;
    endpoint.num_platform_handles = c.num_handles;
    if (!c.has_array) endpoint.platform_handles = nullptr;
    EXPECT_EQ(thunks_.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0, nullptr),
              c.expected)
        << c.what;
  }
  // A transport record of another kind than a Windows handle, or none.
  for (QuibPlatformHandle bad :
       {QuibPlatformHandle{16, QUIB_PLATFORM_HANDLE_TYPE_INVALID, 5},
        QuibPlatformHandle{16, QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE, 0},
        QuibPlatformHandle{8, QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE, 5}}) {
    // Each record is well formed except for its single handle. The handle has an invalid type, a
    // zero value, or a struct_size of 8.
    const QuibInvitationTransportEndpoint endpoint = {24, 0, 1, &bad};
    EXPECT_EQ(thunks_.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0, nullptr),
              QUIB_RESULT_INVALID_ARGUMENT);
  }
  // Not an invitation.
  EXPECT_EQ(thunks_.SendInvitation(pipe, nullptr, transport.endpoint(), nullptr, 0, nullptr),
            QUIB_RESULT_INVALID_ARGUMENT);

  // Every refusal left the invitation and the transport as they were.
  EXPECT_TRUE(transport.HandleIsOpen());
  QuibHandle again = 0;
  EXPECT_EQ(Attach(invitation, "other", &again), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(pipe).satisfied_signals & kPC, 0u);
}

// The isolated flag needs at least one attached pipe. With none, the send is refused before it
// takes the transport or closes the invitation.
TEST_F(InvitationTest, AnIsolatedInvitationWithoutAPipeIsRefusedBeforeAnythingChanges) {
  const QuibHandle invitation = NewInvitation();
  Transport transport;
  const QuibSendInvitationOptions isolated = {sizeof(isolated), QUIB_SEND_INVITATION_FLAG_ISOLATED,
                                              nullptr, 0};
  EXPECT_EQ(
      thunks_.SendInvitation(invitation, nullptr, transport.endpoint(), nullptr, 0, &isolated),
      QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_TRUE(transport.HandleIsOpen());
  EXPECT_TRUE(IsOpen(invitation));
  QuibHandle pipe = 0;
  // The invitation still accepts pipes after the refused send.
  EXPECT_EQ(Attach(invitation, "pipe", &pipe), QUIB_RESULT_OK);
}

// A null transport, short options, or a null output is refused. Type 3 gives UNIMPLEMENTED.
TEST_F(InvitationTest, AcceptRefusesBadRecords) {
  Transport transport;
  QuibHandle invitation = 5;
  EXPECT_EQ(thunks_.AcceptInvitation(nullptr, nullptr, &invitation), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.AcceptInvitation(transport.endpoint(), &kShortOptions, &invitation),
            QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.AcceptInvitation(transport.endpoint(), nullptr, nullptr),
            QUIB_RESULT_INVALID_ARGUMENT);
  QuibInvitationTransportEndpoint type3 = *transport.endpoint();
  type3.type = 3;
  EXPECT_EQ(thunks_.AcceptInvitation(&type3, nullptr, &invitation), QUIB_RESULT_UNIMPLEMENTED);
  // Every refusal here left the output at 5 and the transport handle open.
  EXPECT_EQ(invitation, 5u);
  EXPECT_TRUE(transport.HandleIsOpen());
}

// Unlike the checks above, this record passes the argument checks. An invitation handle is made,
// then closed when its invalid platform handle is found, and the output is reset to 0.
TEST_F(InvitationTest, AcceptOfAnInvalidHandleClosesTheNewInvitation) {
  QuibPlatformHandle none = {16, QUIB_PLATFORM_HANDLE_TYPE_INVALID, 0};
  const QuibInvitationTransportEndpoint endpoint = {24, 0, 1, &none};
  QuibHandle invitation = 5;
  EXPECT_EQ(thunks_.AcceptInvitation(&endpoint, nullptr, &invitation),
            QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(invitation, 0u);
  // The handle was made and closed again.
  const QuibHandle next = NewInvitation();
  // In a fresh core the failed accept used handle 1, so the next invitation gets 2 while 1 stays
  // closed.
  EXPECT_EQ(next, 2u);
  EXPECT_FALSE(IsOpen(1));
}

// --- Entries racing each other ---

// Runs `first` on a thread of its own and `second` on this one, both let
// go at the same moment.
void RunTogether(const std::function<void()>& first, const std::function<void()>& second) {
  // Each thread adds one to ready and spins until both have arrived, so neither function starts
  // before the other thread is running.
  std::atomic<int> ready{0};
  auto start = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
  };
  // Everything is captured by reference, which is why join must happen before RunTogether returns.
  std::thread other([&] {
    start();
    first();
  });
  start();
  second();
  other.join();
}

// True while `port` is open and its peer is not known to be closed.
bool PortPeerIsOpen(NodeController* controller, const ports::PortRef& port) {
  // A failed GetStatus, such as for a closed port, also yields false.
  ports::PortStatus status = {};
  return controller->node()->GetStatus(port, &status) == ports::kPortsOk && !status.peer_closed;
}

// The invitation is ended either by Close or by a send-style take of its ports. Afterwards,
// attaches and extractions must be refused in both cases.
TEST(InvitationDispatcherTest, AClosedInvitationRefusesPipesAndClosesTheNewPort) {
  test::ScopedTestCore test_core;
  NodeController* const controller = test_core.core()->GetNodeController();
  enum class End { kClosed, kSent };
  for (End end : {End::kClosed, End::kSent}) {
    SCOPED_TRACE(end == End::kClosed ? "closed" : "sent");
    base::RefPtr<InvitationDispatcher> invitation = base::MakeRefCounted<InvitationDispatcher>();
    ports::PortRef kept;
    ports::PortRef attached;
    ASSERT_EQ(controller->node()->CreatePortPair(&kept, &attached), ports::kPortsOk);
    ASSERT_EQ(invitation->AttachMessagePipe("sent", attached), QUIB_RESULT_OK);
    if (end == End::kClosed) {
      ASSERT_EQ(invitation->Close(), QUIB_RESULT_OK);
    } else {
      // require_port true succeeds here because one port is attached, and it moves that port into
      // ports.
      InvitationDispatcher::PortMap ports;
      ASSERT_EQ(invitation->TakeAttachedPortsAndClose(/*require_port=*/true, &ports),
                QUIB_RESULT_OK);
      ASSERT_EQ(ports.size(), 1u);
      // A second take after the close is refused and leaves the map holding the one port from
      // before.
      EXPECT_EQ(invitation->TakeAttachedPortsAndClose(/*require_port=*/false, &ports),
                QUIB_RESULT_INVALID_ARGUMENT);
      EXPECT_EQ(ports.size(), 1u);
    }
    ports::PortRef late_end;
    ports::PortRef late;
    ASSERT_EQ(controller->node()->CreatePortPair(&late_end, &late), ports::kPortsOk);
    EXPECT_EQ(invitation->AttachMessagePipe("late", late), QUIB_RESULT_INVALID_ARGUMENT);
    // Nothing will ever take the refused port: its peer is told so.
    EXPECT_FALSE(PortPeerIsOpen(controller, late_end));
    QuibHandle extracted = 0;
    EXPECT_EQ(invitation->ExtractMessagePipe("sent", &extracted), QUIB_RESULT_INVALID_ARGUMENT);
    // "sent" was taken and "late" was refused, yet extraction under either name is refused rather
    // than creating a new end.
    EXPECT_EQ(invitation->ExtractMessagePipe("late", &extracted), QUIB_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(extracted, 0u);
  }
}

TEST(InvitationDispatcherTest, ASendThatNeedsAPipeTakesNothingFromAnEmptyInvitation) {
  test::ScopedTestCore test_core;
  NodeController* const controller = test_core.core()->GetNodeController();
  base::RefPtr<InvitationDispatcher> invitation = base::MakeRefCounted<InvitationDispatcher>();
  InvitationDispatcher::PortMap ports;
  // With nothing attached, a take that requires a port is refused and does not close the
  // invitation.
  EXPECT_EQ(invitation->TakeAttachedPortsAndClose(/*require_port=*/true, &ports),
            QUIB_RESULT_INVALID_ARGUMENT);
  // Refused, it left the invitation open.
  ports::PortRef kept;
  ports::PortRef attached;
  ASSERT_EQ(controller->node()->CreatePortPair(&kept, &attached), ports::kPortsOk);
  EXPECT_EQ(invitation->AttachMessagePipe("pipe", attached), QUIB_RESULT_OK);
  // kept's peer is the port now held by the invitation, so it stays open until the Close below.
  EXPECT_TRUE(PortPeerIsOpen(controller, kept));
  EXPECT_EQ(invitation->Close(), QUIB_RESULT_OK);
}

// An isolated send and the extraction of the invitation's only pipe on two
// threads: one of them gets the pipe, the other a refusal.
TEST_F(InvitationTest, AnIsolatedSendRacingTheExtractionOfItsOnlyPipeRefusesOneOfThem) {
  // Isolated sends need a pipe, so this race decides whether the one attached pipe goes with the
  // send or to the extraction.
  const QuibSendInvitationOptions isolated = {sizeof(isolated), QUIB_SEND_INVITATION_FLAG_ISOLATED,
                                              nullptr, 0};
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(testing::Message() << "round " << i);
    const QuibHandle invitation = NewInvitation();
    QuibHandle attached = 0;
    ASSERT_EQ(Attach(invitation, "pipe", &attached), QUIB_RESULT_OK);
    Transport transport;
    // UNKNOWN marks results not yet written. Both results are read only after RunTogether has
    // joined.
    QuibResult sent = QUIB_RESULT_UNKNOWN;
    QuibResult extraction = QUIB_RESULT_UNKNOWN;
    QuibHandle extracted = 0;
    RunTogether(
        [&] {
          sent = thunks_.SendInvitation(invitation, nullptr, transport.endpoint(), nullptr, 0,
                                        &isolated);
        },
        [&] {
          // Staggered, so that some rounds land inside the send.
          for (std::atomic<int> spin{0}; spin.load() < (i % 50) * 40; spin.fetch_add(1)) {
          }
          extraction = Extract(invitation, "pipe", &extracted);
        });
    // If the send took the pipe, the transport handle now belongs to it, the invitation handle is
    // gone, and the extraction must be refused with its output left at 0.
    if (sent == QUIB_RESULT_OK) {
      transport.Forget();
      EXPECT_EQ(extraction, QUIB_RESULT_INVALID_ARGUMENT);
      EXPECT_EQ(extracted, 0u);
      EXPECT_FALSE(IsOpen(invitation));
    } else {
      // The other outcome: extraction won, so the send found no pipe and must be refused.
      EXPECT_EQ(sent, QUIB_RESULT_INVALID_ARGUMENT);
      ASSERT_EQ(extraction, QUIB_RESULT_OK);
      // The refused send changed nothing.
      EXPECT_TRUE(transport.HandleIsOpen());
      EXPECT_EQ(thunks_.Close(invitation), QUIB_RESULT_OK);
      // The extracted end is the attached pipe's real peer, not an end waiting for an inviter.
      Write(attached, "joined");
      EXPECT_EQ(Read(extracted), "joined");
      thunks_.Close(extracted);
    }
    // In both outcomes the attached end still belongs to the test.
    thunks_.Close(attached);
  }
}

// An isolated send while another thread takes the invitation's only pipe
// out and puts a new one in, again and again: the send goes out with a pipe
// or is refused, whichever it finds when it takes the ports, and then the
// other thread is refused.
TEST_F(InvitationTest, AnIsolatedSendRacingAPipeThatComesAndGoesSendsOnlyWithOne) {
  const QuibSendInvitationOptions isolated = {sizeof(isolated), QUIB_SEND_INVITATION_FLAG_ISOLATED,
                                              nullptr, 0};
  // Each round keeps every handle it receives in ends, so all of them can be closed after the
  // join.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(testing::Message() << "round " << i);
    const QuibHandle invitation = NewInvitation();
    std::vector<QuibHandle> ends;
    QuibHandle first = 0;
    ASSERT_EQ(Attach(invitation, "pipe", &first), QUIB_RESULT_OK);
    ends.push_back(first);
    Transport transport;
    // Set once the send returns, which stops the other thread's loop.
    std::atomic<bool> send_done{false};
    QuibResult sent = QUIB_RESULT_UNKNOWN;
    QuibResult refusal = QUIB_RESULT_OK;
    RunTogether(
        [&] {
          sent = thunks_.SendInvitation(invitation, nullptr, transport.endpoint(), nullptr, 0,
                                        &isolated);
          send_done.store(true);
        },
        [&] {
          // Between an extraction and the next attach the invitation has no pipe. An isolated send
          // landing there is refused, and once the send succeeds both extract and attach are
          // refused.
          while (!send_done.load()) {
            QuibHandle end = 0;
            refusal = Extract(invitation, "pipe", &end);
            if (refusal != QUIB_RESULT_OK) break;
            ends.push_back(end);
            refusal = Attach(invitation, "pipe", &end);
            if (refusal != QUIB_RESULT_OK) break;
            ends.push_back(end);
          }
        });
    if (sent == QUIB_RESULT_OK) {
      transport.Forget();
      EXPECT_FALSE(IsOpen(invitation));
    } else {
      // A refused send can only have found the invitation empty, between an extraction and the
      // next attach.
      EXPECT_EQ(sent, QUIB_RESULT_INVALID_ARGUMENT);
      EXPECT_TRUE(transport.HandleIsOpen());
      EXPECT_EQ(thunks_.Close(invitation), QUIB_RESULT_OK);
    }
    EXPECT_TRUE(refusal == QUIB_RESULT_OK || refusal == QUIB_RESULT_INVALID_ARGUMENT) << refusal;
    for (const QuibHandle end : ends) thunks_.Close(end);
  }
}

// Attaches on one thread while another closes or sends the invitation:
// each attach either joined the invitation, and its pipe reads peer-closed
// once the invitation's ports are gone, or is refused.
TEST_F(InvitationTest, AttachesRacingTheEndOfTheirInvitationJoinItOrAreRefused) {
  // Runs every round once with Close and once with SendInvitation as the way the invitation ends.
  for (const bool send : {false, true}) {
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(testing::Message() << (send ? "sent" : "closed") << ", round " << i);
      const QuibHandle invitation = NewInvitation();
      std::vector<QuibHandle> pipes;
      QuibResult refusal = QUIB_RESULT_OK;
      {
        // Uses the async channel transport type.
        Transport transport(QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_ASYNC);
        std::atomic<size_t> attached{0};
        std::atomic<bool> ended{false};
        QuibResult end_result = QUIB_RESULT_UNKNOWN;
        RunTogether(
            [&] {
              for (size_t n = 0;; ++n) {
                const bool was_ended = ended.load();
                QuibHandle pipe = 0;
                // Each attach uses a new name, p0, p1 and so on, so a refusal can only come from
                // the invitation having ended.
                refusal = Attach(invitation, "p" + std::to_string(n), &pipe);
                if (refusal != QUIB_RESULT_OK) break;
                pipes.push_back(pipe);
                attached.store(pipes.size());
                if (was_ended) break;
              }
            },
            [&] {
              while (attached.load() < static_cast<size_t>(i % 8)) std::this_thread::yield();
              end_result = send ? thunks_.SendInvitation(invitation, nullptr, transport.endpoint(),
                                                         nullptr, 0, nullptr)
                                : thunks_.Close(invitation);
              ended.store(true);
            });
        // The closing brace below destroys the transport, which closes its far end before the
        // pipes are checked.
        ASSERT_EQ(end_result, QUIB_RESULT_OK);
        if (send) transport.Forget();
        // Going, the transport's far end breaks the sent invitation's
        // connection, and its ports close.
      }
      // The loop ends only on a refusal, and after the end every attach must be refused.
      EXPECT_EQ(refusal, QUIB_RESULT_INVALID_ARGUMENT);
      for (const QuibHandle pipe : pipes) {
        // Ports close asynchronously after the end, so each joined pipe is polled until it reads
        // peer-closed.
        EXPECT_TRUE(test::WaitUntil([&] { return IsPeerClosed(pipe); })) << "pipe " << pipe;
        thunks_.Close(pipe);
      }
      // One failed round tells all; more would only wait out their time.
      if (HasFailure()) return;
    }
  }
}

// Extractions on one thread while another closes or sends the invitation:
// each extraction either took the attached pipe of its name or is refused;
// none leaves a pipe that waits for an inviter.
TEST_F(InvitationTest, ExtractionsRacingTheEndOfTheirInvitationTakeItsPipesOrAreRefused) {
  // 64 attached pipes give the extraction loop enough work to still be running when the end
  // arrives.
  constexpr size_t kPipes = 64;
  for (const bool send : {false, true}) {
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(testing::Message() << (send ? "sent" : "closed") << ", round " << i);
      const QuibHandle invitation = NewInvitation();
      std::vector<QuibHandle> attached(kPipes);
      for (size_t n = 0; n < kPipes; ++n) {
        ASSERT_EQ(Attach(invitation, "p" + std::to_string(n), &attached[n]), QUIB_RESULT_OK);
      }
      Transport transport(QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_ASYNC);
      std::vector<QuibHandle> extracted;
      QuibResult refusal = QUIB_RESULT_OK;
      std::atomic<size_t> taken{0};
      QuibResult end_result = QUIB_RESULT_UNKNOWN;
      RunTogether(
          [&] {
            // Names are extracted in order and the loop stops at the first refusal. So
            // extracted[n] always pairs with attached[n].
            for (size_t n = 0; n < kPipes; ++n) {
              QuibHandle pipe = 0;
              refusal = Extract(invitation, "p" + std::to_string(n), &pipe);
              if (refusal != QUIB_RESULT_OK) break;
              extracted.push_back(pipe);
              taken.store(extracted.size());
            }
          },
          [&] {
            while (taken.load() < static_cast<size_t>(i % 8)) std::this_thread::yield();
            end_result = send ? thunks_.SendInvitation(invitation, nullptr, transport.endpoint(),
                                                       nullptr, 0, nullptr)
                              : thunks_.Close(invitation);
          });
      ASSERT_EQ(end_result, QUIB_RESULT_OK);
      if (send) transport.Forget();
      // If every extraction finished before the end, refusal is still OK.
      EXPECT_TRUE(refusal == QUIB_RESULT_OK || refusal == QUIB_RESULT_INVALID_ARGUMENT) << refusal;
      for (size_t n = 0; n < extracted.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "pipe p" << n);
        // A message from attached[n] arriving at extracted[n] shows that the extraction took the
        // real peer, not a new end waiting for an inviter.
        Write(attached[n], "joined");
        EXPECT_EQ(Read(extracted[n]), "joined");
        thunks_.Close(extracted[n]);
      }
      // The attached ends stay open through the check above, then are closed. The transport is
      // destroyed at the end of the round.
      for (const QuibHandle pipe : attached) thunks_.Close(pipe);
    }
  }
}

}  // namespace
}  // namespace quib
