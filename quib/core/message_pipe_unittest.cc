// Message pipes and user messages through the function table, in one
// process.

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/trace_event/memory_allocator_dump.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/process_memory_dump.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "quib/core/core.h"
#include "quib/core/core_test_support.h"
#include "quib/core/entrypoints.h"
#include "quib/core/message_pipe_dispatcher.h"
#include "quib/core/node_channel.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/node.h"
#include "quib/core/request_context.h"
#include "quib/core/system_thunks.h"
#include "quib/core/user_message_impl.h"

namespace quib {
namespace {

// Short names for the five pipe signals, used in the expected signal states.
constexpr QuibHandleSignals kR = QUIB_HANDLE_SIGNAL_READABLE;
constexpr QuibHandleSignals kW = QUIB_HANDLE_SIGNAL_WRITABLE;
constexpr QuibHandleSignals kPC = QUIB_HANDLE_SIGNAL_PEER_CLOSED;
constexpr QuibHandleSignals kPR = QUIB_HANDLE_SIGNAL_PEER_REMOTE;
constexpr QuibHandleSignals kQE = QUIB_HANDLE_SIGNAL_QUOTA_EXCEEDED;

// Passed as the options of AppendMessageData to commit a message. NewMessage and the commit-only
// appends use it.
constexpr QuibOptionsHeader kCommit = {8, 1};

// A kind that travels with one platform handle and no data.
class HandleCarrier : public Dispatcher {
 public:
  // Reports the platform-handle type, so FuseMessagePipes treats it as another kind, and its
  // handle counts toward the per-message platform handle limit.
  Type GetType() const override { return Type::kPlatformHandle; }
  QuibResult Close() override { return QUIB_RESULT_OK; }
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override {
    *num_bytes = 0;
    *num_ports = 0;
    *num_platform_handles = 1;
  }
  // Each serialization creates a new Windows event and hands it over wrapped in an owning handle.
  bool EndSerialize(void*, ports::PortName*, PlatformHandle* platform_handles) override {
    platform_handles[0] =
        PlatformHandle(base::OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
    return true;
  }
  bool BeginTransit() override { return true; }
};

// Each test gets a new core, published as the process's, and the table of
// the static library.
class MessagePipeTest : public testing::Test {
 protected:
  // EXPECT rather than ASSERT lets the calling test continue, with zero handles, if creation
  // fails.
  std::pair<QuibHandle, QuibHandle> CreatePipe() {
    QuibHandle a = 0;
    QuibHandle b = 0;
    EXPECT_EQ(thunks_.CreateMessagePipe(nullptr, &a, &b), QUIB_RESULT_OK);
    return {a, b};
  }

  // A committed message with `text` and `handles`.
  QuibMessageHandle NewMessage(const std::string& text, std::vector<QuibHandle> handles = {}) {
    // The text is appended and committed in one call, and the returned size must equal the text's
    // length.
    QuibMessageHandle message = 0;
    EXPECT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
    void* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(
        thunks_.AppendMessageData(message, static_cast<uint32_t>(text.size()), handles.data(),
                                  static_cast<uint32_t>(handles.size()), &kCommit, &buffer, &size),
        QUIB_RESULT_OK);
    EXPECT_EQ(size, text.size());
    // The copy is skipped for empty text, where the buffer can come back null
    // (EmptyCommittedMessage).
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    return message;
  }

  QuibResult Write(QuibHandle pipe, const std::string& text, std::vector<QuibHandle> handles = {}) {
    // The message handle passes to WriteMessage. WriteRefusalsDestroyTheMessage shows that a
    // refused write destroys it too.
    return thunks_.WriteMessage(pipe, NewMessage(text, std::move(handles)), nullptr);
  }

  // Reads one message's text (and its handles into `*handles`); "" and the
  // result on failure.
  std::string Read(QuibHandle pipe, QuibResult* result = nullptr,
                   std::vector<QuibHandle>* handles = nullptr) {
    // Leaves room for 8 handles. A message carrying more would make GetMessageData return
    // RESOURCE_EXHAUSTED, as HandlesAreExtractedOnceAndNeedRoom shows, and the expectation would
    // fail. The message is destroyed once its text is copied.
    QuibMessageHandle message = 0;
    QuibResult read = thunks_.ReadMessage(pipe, nullptr, &message);
    if (result != nullptr) *result = read;
    if (read != QUIB_RESULT_OK) return "";
    void* buffer = nullptr;
    uint32_t size = 0;
    QuibHandle received[8] = {};
    uint32_t num_handles = 8;
    EXPECT_EQ(thunks_.GetMessageData(message, nullptr, &buffer, &size, received, &num_handles),
              QUIB_RESULT_OK);
    std::string text(static_cast<const char*>(buffer), size);
    if (handles != nullptr) handles->assign(received, received + num_handles);
    thunks_.DestroyMessage(message);
    return text;
  }

  QuibHandleSignalsState Signals(QuibHandle handle) {
    // Preset to all ones, so a query that leaves the state untouched shows up as a mismatch.
    QuibHandleSignalsState state = {~0u, ~0u};
    EXPECT_EQ(thunks_.QueryHandleSignalsState(handle, &state), QUIB_RESULT_OK);
    return state;
  }

  std::vector<QuibHandle> AddCarriers(int count) {
    std::vector<QuibHandle> carriers;
    for (int i = 0; i < count; ++i) {
      // Carriers go straight into the core's handle table; the function table has no call that
      // makes this kind.
      carriers.push_back(core_->AddDispatcher(base::MakeRefCounted<HandleCarrier>()));
    }
    return carriers;
  }

  // Messages made by this test that are still alive.
  uint64_t LiveMessages() const {
    // The difference from the start count isolates this test's messages from those kept alive by
    // earlier cores.
    return UserMessageImpl::GetLiveMessageCountForTesting() - live_messages_at_start_;
  }

  // Messages queued at ports of earlier tests' cores stay alive with them;
  // counted before this test's core exists.
  uint64_t live_messages_at_start_ = UserMessageImpl::GetLiveMessageCountForTesting();
  // Member order matters. live_messages_at_start_ is declared before test_core_ and so is
  // initialized first. core_ and thunks_ come after it and so read from an already built test
  // core.
  test::ScopedTestCore test_core_;
  Core* const core_ = test_core_.core();
  const QuibSystemThunks& thunks_ = test_core_.thunks();
};

// In a new core, handles are numbered from 1. A fresh end has only WRITABLE satisfied, while all
// five signals are satisfiable.
TEST_F(MessagePipeTest, FreshPipe) {
  const auto [a, b] = CreatePipe();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(Signals(a), (QuibHandleSignalsState{kW, kR | kW | kPC | kPR | kQE}));
  QuibResult result;
  Read(a, &result);
  EXPECT_EQ(result, QUIB_RESULT_SHOULD_WAIT);
  EXPECT_EQ(thunks_.Close(a), QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.Close(a), QUIB_RESULT_INVALID_ARGUMENT);
}

TEST_F(MessagePipeTest, ManyMessagesArriveInOrder) {
  const auto [a, b] = CreatePipe();
  // Ten thousand messages queue at b before any read, and each is read back in write order.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(Write(a, std::to_string(i)), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(b).satisfied_signals, kW | kR);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(Read(b), std::to_string(i));
  // Every message taken by Read was destroyed, so none outlives the loop.
  EXPECT_EQ(LiveMessages(), 0u);
}

// The closed writer's last message is still readable. READABLE leaves both sets once the queue is
// empty, and then reads and writes fail with FAILED_PRECONDITION.
TEST_F(MessagePipeTest, ClosedPeer) {
  const auto [a, b] = CreatePipe();
  ASSERT_EQ(Write(a, "last"), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.Close(a), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(b), (QuibHandleSignalsState{kPC | kR, kPC | kQE | kR}));
  EXPECT_EQ(Read(b), "last");
  EXPECT_EQ(Signals(b), (QuibHandleSignalsState{kPC, kPC | kQE}));
  QuibResult result;
  Read(b, &result);
  EXPECT_EQ(result, QUIB_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(Write(b, "nobody"), QUIB_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(LiveMessages(), 0u);
  EXPECT_EQ(thunks_.Close(b), QUIB_RESULT_OK);
}

// Three refusals: an uncommitted message, the unknown handle 99 and the null message 0. Each
// message passed in is destroyed despite the refusal.
TEST_F(MessagePipeTest, WriteRefusalsDestroyTheMessage) {
  const auto [a, b] = CreatePipe();
  QuibMessageHandle uncommitted = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &uncommitted), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.AppendMessageData(uncommitted, 4, nullptr, 0, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.WriteMessage(a, uncommitted, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.WriteMessage(99, NewMessage("x"), nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.WriteMessage(a, 0, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(LiveMessages(), 0u);
  // Nothing arrived.
  QuibResult result;
  Read(b, &result);
  EXPECT_EQ(result, QUIB_RESULT_SHOULD_WAIT);
}

// Limit 2 on b's receive queue. Two queued messages do not exceed it, because the comparison is
// strict; the third does, and QueryQuota then reports limit 2, usage 3. Type 3 is refused by both
// calls.
TEST_F(MessagePipeTest, QueueLengthQuota) {
  const auto [a, b] = CreatePipe();
  const QuibOptionsHeader options = {8, 0};
  ASSERT_EQ(thunks_.SetQuota(b, MessagePipeDispatcher::kQuotaReceiveQueueLength, 2, &options),
            QUIB_RESULT_OK);
  ASSERT_EQ(Write(a, "1"), QUIB_RESULT_OK);
  ASSERT_EQ(Write(a, "2"), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(b).satisfied_signals & kQE, 0u);
  ASSERT_EQ(Write(a, "3"), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(b).satisfied_signals & kQE, kQE);
  uint64_t limit = 0;
  uint64_t usage = 0;
  ASSERT_EQ(thunks_.QueryQuota(b, MessagePipeDispatcher::kQuotaReceiveQueueLength, nullptr, &limit,
                               &usage),
            QUIB_RESULT_OK);
  EXPECT_EQ(limit, 2u);
  EXPECT_EQ(usage, 3u);
  ASSERT_EQ(thunks_.QueryQuota(b, MessagePipeDispatcher::kQuotaReceiveQueueMemorySize, nullptr,
                               &limit, &usage),
            QUIB_RESULT_OK);
  EXPECT_EQ(limit, MessagePipeDispatcher::kNoQuotaLimit);
  EXPECT_EQ(thunks_.SetQuota(b, 3, 1, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.QueryQuota(b, 3, nullptr, &limit, &usage), QUIB_RESULT_INVALID_ARGUMENT);
  // Clearing the quota clears the signal.
  ASSERT_EQ(thunks_.SetQuota(b, MessagePipeDispatcher::kQuotaReceiveQueueLength,
                             MessagePipeDispatcher::kNoQuotaLimit, nullptr),
            QUIB_RESULT_OK);
  EXPECT_EQ(Signals(b).satisfied_signals & kQE, 0u);
}

// The unread count is kept on the writer's side. Two writes against limit 1 set QUOTA_EXCEEDED at
// a. Once b reads both, acknowledgements (requested every (1+1)/2 = 1 message) bring a's usage
// back to 0.
TEST_F(MessagePipeTest, UnreadMessageQuotaCountsWhatThePeerHasNotRead) {
  const auto [a, b] = CreatePipe();
  ASSERT_EQ(thunks_.SetQuota(a, MessagePipeDispatcher::kQuotaUnreadMessageCount, 1, nullptr),
            QUIB_RESULT_OK);
  ASSERT_EQ(Write(a, "1"), QUIB_RESULT_OK);
  ASSERT_EQ(Write(a, "2"), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(a).satisfied_signals & kQE, kQE);
  Read(b);
  Read(b);
  uint64_t limit = 0;
  uint64_t usage = 99;
  ASSERT_EQ(thunks_.QueryQuota(a, MessagePipeDispatcher::kQuotaUnreadMessageCount, nullptr, &limit,
                               &usage),
            QUIB_RESULT_OK);
  EXPECT_EQ(limit, 1u);
  EXPECT_EQ(usage, 0u);
}

// After fusing, a0 talks directly to b1, and the fused handles a1 and b0 are gone from the table.
TEST_F(MessagePipeTest, FusingJoinsTheFarEnds) {
  const auto [a0, a1] = CreatePipe();
  const auto [b0, b1] = CreatePipe();
  ASSERT_EQ(thunks_.FuseMessagePipes(a1, b0, nullptr), QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.Close(a1), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.Close(b0), QUIB_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(Write(a0, "across"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(b1), "across");
}

// Fusion fails in both cases, yet each pair of handles is consumed: the later Close calls return
// INVALID_ARGUMENT.
TEST_F(MessagePipeTest, FusingConsumesBothHandlesWhateverHappens) {
  const auto [a0, a1] = CreatePipe();
  const auto [b0, b1] = CreatePipe();
  const QuibHandle other = AddCarriers(1)[0];
  struct Case {
    const char* name;
    QuibHandle first;
    QuibHandle second;
    QuibResult expected;
  };
  const Case cases[] = {
      {"two ends of one pipe", a0, a1, QUIB_RESULT_FAILED_PRECONDITION},
      {"a pipe and another kind", b0, other, QUIB_RESULT_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thunks_.FuseMessagePipes(c.first, c.second, nullptr), c.expected);
    EXPECT_EQ(thunks_.Close(c.first), QUIB_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(thunks_.Close(c.second), QUIB_RESULT_INVALID_ARGUMENT);
  }
  // The fused-away end's peer sees its peer closed.
  EXPECT_EQ(Signals(b1).satisfied_signals & kPC, kPC);
}

// An end that has taken a message cannot be fused: its far end numbers on
// from where it was, and the other pipe's far end would wait for message 1
// for ever. Both pipes are closed instead.
TEST_F(MessagePipeTest, FusingAnEndThatHasReadIsRefused) {
  // Reading advances a1's position in the pipe before the fuse is attempted.
  const auto [a0, a1] = CreatePipe();
  const auto [b0, b1] = CreatePipe();
  ASSERT_EQ(Write(a0, "taken"), QUIB_RESULT_OK);
  ASSERT_EQ(Read(a1), "taken");
  EXPECT_EQ(thunks_.FuseMessagePipes(a1, b0, nullptr), QUIB_RESULT_FAILED_PRECONDITION);
  // Both far ends see their peer closed, so neither waits for messages that could never arrive.
  EXPECT_EQ(Signals(a0).satisfied_signals & kPC, kPC);
  EXPECT_EQ(Signals(b1).satisfied_signals & kPC, kPC);
  EXPECT_EQ(Write(a0, "lost"), QUIB_RESULT_FAILED_PRECONDITION);
}

// An empty committed message gives a null buffer, size 0 and zero handles, even with no handle
// array passed.
TEST_F(MessagePipeTest, EmptyCommittedMessage) {
  QuibMessageHandle message = NewMessage("");
  // The buffer and size start at non-empty values, so the call must overwrite them.
  void* buffer = reinterpret_cast<void*>(1);
  uint32_t size = 7;
  uint32_t num_handles = 0;
  EXPECT_EQ(thunks_.GetMessageData(message, nullptr, &buffer, &size, nullptr, &num_handles),
            QUIB_RESULT_OK);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(num_handles, 0u);
  thunks_.DestroyMessage(message);
}

TEST_F(MessagePipeTest, MessageDataNeedsACommittedMessage) {
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  void* buffer = nullptr;
  uint32_t size = 0;
  // A message with no data appended yet is not committed.
  EXPECT_EQ(thunks_.GetMessageData(message, nullptr, &buffer, &size, nullptr, nullptr),
            QUIB_RESULT_FAILED_PRECONDITION);
  ASSERT_EQ(thunks_.AppendMessageData(message, 3, nullptr, 0, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  // Data appended without the commit options still leaves the message uncommitted.
  EXPECT_EQ(thunks_.GetMessageData(message, nullptr, &buffer, &size, nullptr, nullptr),
            QUIB_RESULT_FAILED_PRECONDITION);
  // A payload needs somewhere to go.
  ASSERT_EQ(thunks_.AppendMessageData(message, 0, nullptr, 0, &kCommit, nullptr, nullptr),
            QUIB_RESULT_OK);
  // A null buffer pointer with a 3-byte payload gives RESOURCE_EXHAUSTED and still reports the
  // needed size.
  EXPECT_EQ(thunks_.GetMessageData(message, nullptr, nullptr, &size, nullptr, nullptr),
            QUIB_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(size, 3u);
  const QuibOptionsHeader short_options = {4, 0};
  // An options header whose size field is below the accepted size is refused.
  EXPECT_EQ(thunks_.GetMessageData(message, &short_options, &buffer, &size, nullptr, nullptr),
            QUIB_RESULT_INVALID_ARGUMENT);
  thunks_.DestroyMessage(message);
}

TEST_F(MessagePipeTest, HandlesAreExtractedOnceAndNeedRoom) {
  const auto [a, b] = CreatePipe();
  const auto [c, d] = CreatePipe();
  const auto [e, f] = CreatePipe();
  QuibMessageHandle message = NewMessage("two", {c, e});
  QuibHandle handles[2] = {};
  uint32_t num_handles = 1;
  void* buffer = nullptr;
  uint32_t size = 0;
  // Room for one handle when two are carried: the call reports the needed count, 2, and extracts
  // nothing.
  EXPECT_EQ(thunks_.GetMessageData(message, nullptr, &buffer, &size, handles, &num_handles),
            QUIB_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(num_handles, 2u);
  num_handles = 2;
  ASSERT_EQ(thunks_.GetMessageData(message, nullptr, &buffer, &size, handles, &num_handles),
            QUIB_RESULT_OK);
  EXPECT_NE(handles[0], QUIB_HANDLE_INVALID);
  EXPECT_NE(handles[1], QUIB_HANDLE_INVALID);
  // After a successful extraction, the handles are no longer in the message.
  EXPECT_EQ(thunks_.GetMessageData(message, nullptr, &buffer, &size, handles, &num_handles),
            QUIB_RESULT_NOT_FOUND);
  thunks_.DestroyMessage(message);
  // The rebuilt ends are the old ones' successors.
  ASSERT_EQ(Write(d, "to c"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(handles[0]), "to c");
  ASSERT_EQ(Write(handles[1], "from e"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(f), "from e");
  (void)a;
  (void)b;
}

TEST_F(MessagePipeTest, SameHandleTwiceInOneAppend) {
  const auto [a, b] = CreatePipe();
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  // The same handle twice in one append is refused with BUSY, and a stays usable afterwards.
  const QuibHandle twice[] = {a, a};
  EXPECT_EQ(thunks_.AppendMessageData(message, 0, twice, 2, nullptr, nullptr, nullptr),
            QUIB_RESULT_BUSY);
  // The first occurrence is free again.
  ASSERT_EQ(Write(a, "still here"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(b), "still here");
  thunks_.DestroyMessage(message);
}

// The callbacks are plain function pointers with no state, so they record their effects in globals
// that the tests reset and read.
uint64_t g_destroyed_context = 0;
int g_serializer_calls = 0;

void DestroyContext(uint64_t context) { g_destroyed_context = context; }

TEST_F(MessagePipeTest, Contexts) {
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  uint64_t context = 0;
  // A new message has no context.
  EXPECT_EQ(thunks_.GetMessageContext(message, nullptr, &context), QUIB_RESULT_NOT_FOUND);
  // Context 0 is refused.
  EXPECT_EQ(thunks_.SetMessageContext(message, 0, nullptr, &DestroyContext, nullptr),
            QUIB_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(thunks_.SetMessageContext(message, 42, nullptr, &DestroyContext, nullptr),
            QUIB_RESULT_OK);
  // A context can be set only once.
  EXPECT_EQ(thunks_.SetMessageContext(message, 43, nullptr, nullptr, nullptr),
            QUIB_RESULT_ALREADY_EXISTS);
  ASSERT_EQ(thunks_.GetMessageContext(message, nullptr, &context), QUIB_RESULT_OK);
  EXPECT_EQ(context, 42u);
  // A message with a context cannot take appended data, and without a serializer it cannot be
  // serialized.
  EXPECT_EQ(thunks_.AppendMessageData(message, 1, nullptr, 0, nullptr, nullptr, nullptr),
            QUIB_RESULT_FAILED_PRECONDITION);
  // No serializer.
  EXPECT_EQ(thunks_.SerializeMessage(message, nullptr), QUIB_RESULT_NOT_FOUND);
  // A context message travels in one process unserialized.
  const auto [a, b] = CreatePipe();
  g_destroyed_context = 0;
  ASSERT_EQ(thunks_.WriteMessage(a, message, nullptr), QUIB_RESULT_OK);
  QuibMessageHandle received = 0;
  ASSERT_EQ(thunks_.ReadMessage(b, nullptr, &received), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.GetMessageContext(received, nullptr, &context), QUIB_RESULT_OK);
  EXPECT_EQ(context, 42u);
  thunks_.DestroyMessage(received);
  // Destroying the received message calls the destructor registered on the sender's handle, with
  // the same context value.
  EXPECT_EQ(g_destroyed_context, 42u);

  // A context after an append.
  QuibMessageHandle appended = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &appended), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.AppendMessageData(appended, 1, nullptr, 0, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  // Once data has been appended, a context can no longer be set and the message cannot be
  // serialized.
  EXPECT_EQ(thunks_.SetMessageContext(appended, 7, nullptr, nullptr, nullptr),
            QUIB_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(thunks_.SerializeMessage(appended, nullptr), QUIB_RESULT_FAILED_PRECONDITION);
  thunks_.DestroyMessage(appended);
}

// A handle attached by a later append stays in the table, busy, until the
// message is committed; one attached by the first append leaves at once.
TEST_F(MessagePipeTest, HandlesOfLaterAppendsStayBusyUntilCommitted) {
  // first is taken out of the table by the first append. later stays in the table but is refused
  // by Close (BUSY), WriteMessage and ReadMessage until the commit.
  const auto [a, b] = CreatePipe();
  const auto [first, first_peer] = CreatePipe();
  const auto [later, later_peer] = CreatePipe();
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.AppendMessageData(message, 2, &first, 1, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.Close(first), QUIB_RESULT_INVALID_ARGUMENT);

  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(thunks_.AppendMessageData(message, 3, &later, 1, nullptr, &buffer, &size),
            QUIB_RESULT_OK);
  // The returned buffer and size cover the whole payload so far: 2 bytes from the first append
  // plus 3 from this one.
  EXPECT_EQ(size, 5u);
  std::memcpy(buffer, "hello", 5);
  EXPECT_EQ(thunks_.Close(later), QUIB_RESULT_BUSY);
  EXPECT_EQ(Write(later, "no"), QUIB_RESULT_INVALID_ARGUMENT);
  QuibResult result;
  Read(later, &result);
  EXPECT_EQ(result, QUIB_RESULT_INVALID_ARGUMENT);

  ASSERT_EQ(thunks_.AppendMessageData(message, 0, nullptr, 0, &kCommit, nullptr, nullptr),
            QUIB_RESULT_OK);
  // Once committed, later has left the table like first.
  EXPECT_EQ(thunks_.Close(later), QUIB_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(thunks_.WriteMessage(a, message, nullptr), QUIB_RESULT_OK);
  std::vector<QuibHandle> handles;
  EXPECT_EQ(Read(b, nullptr, &handles), "hello");
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_EQ(Write(first_peer, "1"), QUIB_RESULT_OK);
  ASSERT_EQ(Write(later_peer, "2"), QUIB_RESULT_OK);
  // The handles come back in append order: handles[0] is first and handles[1] is later.
  EXPECT_EQ(Read(handles[0]), "1");
  EXPECT_EQ(Read(handles[1]), "2");
}

TEST_F(MessagePipeTest, EndSentInAMessageWorksWhenRebuilt) {
  const auto [a, b] = CreatePipe();
  const auto [c, d] = CreatePipe();
  ASSERT_EQ(Write(a, "carrying d", {d}), QUIB_RESULT_OK);
  std::vector<QuibHandle> handles;
  ASSERT_EQ(Read(b, nullptr, &handles), "carrying d");
  ASSERT_EQ(handles.size(), 1u);
  const QuibHandle rebuilt = handles[0];
  // An end rebuilt from a message starts in the same state as a fresh end.
  EXPECT_EQ(Signals(rebuilt), (QuibHandleSignalsState{kW, kR | kW | kPC | kPR | kQE}));
  ASSERT_EQ(Write(c, "ping"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(rebuilt), "ping");
  ASSERT_EQ(Write(rebuilt, "pong"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(c), "pong");
}

// Destroying the read message unopened closes the d it carried, so c sees its peer closed.
TEST_F(MessagePipeTest, ReceivedMessageDestroyedUnreadClosesItsHandles) {
  const auto [a, b] = CreatePipe();
  const auto [c, d] = CreatePipe();
  ASSERT_EQ(Write(a, "carrying d", {d}), QUIB_RESULT_OK);
  QuibMessageHandle received = 0;
  ASSERT_EQ(thunks_.ReadMessage(b, nullptr, &received), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(c).satisfied_signals & kPC, 0u);
  ASSERT_EQ(thunks_.DestroyMessage(received), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(c).satisfied_signals & kPC, kPC);
  EXPECT_EQ(LiveMessages(), 0u);
}

// d is attached by the first append and f by a later one. Destroying the uncommitted message
// closes both.
TEST_F(MessagePipeTest, UnsentMessageDestroyedClosesItsHandles) {
  const auto [c, d] = CreatePipe();
  const auto [e, f] = CreatePipe();
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.AppendMessageData(message, 0, &d, 1, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.AppendMessageData(message, 0, &f, 1, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.DestroyMessage(message), QUIB_RESULT_OK);
  EXPECT_EQ(Signals(c).satisfied_signals & kPC, kPC);
  EXPECT_EQ(Signals(e).satisfied_signals & kPC, kPC);
  // f was still held by the message when it was destroyed, so it is no longer in the table.
  EXPECT_EQ(thunks_.Close(f), QUIB_RESULT_INVALID_ARGUMENT);
}

TEST_F(MessagePipeTest, MessagesAreCountedInTheMemoryDump) {
  QuibMessageHandle message = NewMessage("x");
  base::ProcessMemoryDump dump({});
  ASSERT_TRUE(base::MemoryDumpManager::GetInstance()->CreateProcessDump(&dump));
  const base::MemoryAllocatorDump* messages = dump.GetAllocatorDump("quib/messages");
  ASSERT_NE(messages, nullptr);
  // The dumped count covers every live message in the process, including those kept alive by
  // earlier tests.
  EXPECT_EQ(messages->GetScalar("object_count"), live_messages_at_start_ + 1);
  thunks_.DestroyMessage(message);
}

// A frame carries at most 64 handles: more could never reach the peer.
TEST_F(MessagePipeTest, MoreThan64PlatformHandlesAreRefused) {
  // One append of 65 carriers is refused outright.
  const std::vector<QuibHandle> carriers = AddCarriers(65);
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.AppendMessageData(message, 0, carriers.data(), 65, nullptr, nullptr, nullptr),
            QUIB_RESULT_RESOURCE_EXHAUSTED);
  thunks_.DestroyMessage(message);
  // No carrier was taken, so each closes normally.
  for (QuibHandle handle : carriers) EXPECT_EQ(thunks_.Close(handle), QUIB_RESULT_OK);
}

TEST_F(MessagePipeTest, MoreThan64PlatformHandlesAreRefusedAtCommit) {
  const std::vector<QuibHandle> carriers = AddCarriers(65);
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  // The first append takes carriers[0]; the second adds 64 more for a total of 65, which is
  // refused only at commit.
  ASSERT_EQ(thunks_.AppendMessageData(message, 0, carriers.data(), 1, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  ASSERT_EQ(
      thunks_.AppendMessageData(message, 0, carriers.data() + 1, 64, nullptr, nullptr, nullptr),
      QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.AppendMessageData(message, 0, nullptr, 0, &kCommit, nullptr, nullptr),
            QUIB_RESULT_RESOURCE_EXHAUSTED);
  // The later ones are back in the table, usable.
  for (size_t i = 1; i < carriers.size(); ++i) {
    EXPECT_EQ(thunks_.Close(carriers[i]), QUIB_RESULT_OK);
  }
  thunks_.DestroyMessage(message);
}

// A receiver takes at most 65535 ports in one message: one port more
// could never reach it, and is refused when the size is committed.
TEST_F(MessagePipeTest, MorePortsThanAMessageCarriesAreRefused) {
  // kMaxPorts + 1 pipes: the first append carries kMaxPorts ends and the second carries the one
  // extra.
  constexpr uint32_t kMaxPorts = ports::UserMessageEvent::kMaxPorts;
  std::vector<QuibHandle> carried;
  std::vector<QuibHandle> far_ends;
  for (uint32_t i = 0; i <= kMaxPorts; ++i) {
    const auto [end, far_end] = CreatePipe();
    carried.push_back(end);
    far_ends.push_back(far_end);
  }
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  ASSERT_EQ(
      thunks_.AppendMessageData(message, 0, carried.data(), kMaxPorts, nullptr, nullptr, nullptr),
      QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.AppendMessageData(message, 0, carried.data() + kMaxPorts, 1, nullptr, nullptr,
                                      nullptr),
            QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.AppendMessageData(message, 0, nullptr, 0, &kCommit, nullptr, nullptr),
            QUIB_RESULT_RESOURCE_EXHAUSTED);
  // The last one is back in the table, usable.
  EXPECT_EQ(thunks_.Close(carried[kMaxPorts]), QUIB_RESULT_OK);
  thunks_.DestroyMessage(message);
  // The far ends are closed explicitly to clean up.
  for (QuibHandle handle : far_ends) EXPECT_EQ(thunks_.Close(handle), QUIB_RESULT_OK);
}

TEST_F(MessagePipeTest, HandlesAfterCommitAreRefused) {
  const auto [a, b] = CreatePipe();
  // NewMessage has already committed this message.
  QuibMessageHandle message = NewMessage("done");
  EXPECT_EQ(thunks_.AppendMessageData(message, 0, &a, 1, nullptr, nullptr, nullptr),
            QUIB_RESULT_FAILED_PRECONDITION);
  thunks_.DestroyMessage(message);
  // The handle was never taken.
  ASSERT_EQ(Write(a, "free"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(b), "free");
}

// The port under an open end can be closed from below (a merge that went
// wrong closes it, say).
TEST_F(MessagePipeTest, EndWhosePortWasClosedReadsAsPeerClosed) {
  const auto [a, b] = CreatePipe();
  base::RefPtr<Dispatcher> dispatcher = core_->GetDispatcher(a);
  const ports::PortRef port = static_cast<MessagePipeDispatcher*>(dispatcher.get())->port();
  // The port is closed directly through the ports layer, underneath the dispatcher, with a system
  // request context as the port observer thunk uses.
  NodeController* controller = core_->GetNodeController();
  {
    RequestContext request_context(RequestContext::Source::kSystem);
    controller->node()->ClosePort(port);
  }
  // The GetStatus failure on an end that never gave up its port reads as PEER_CLOSED in both sets.
  EXPECT_EQ(Signals(a), (QuibHandleSignalsState{kPC, kPC}));
  uint64_t limit = 0;
  uint64_t usage = 0;
  EXPECT_EQ(thunks_.QueryQuota(a, 0, nullptr, &limit, &usage), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Signals(b).satisfied_signals & kPC, kPC);
  // The dispatcher itself was never closed, so Close still succeeds.
  EXPECT_EQ(thunks_.Close(a), QUIB_RESULT_OK);
}

// What a node that routes the message elsewhere does with it.
std::unique_ptr<ports::UserMessageEvent> TakeEvent(QuibMessageHandle message) {
  // Reinterprets the handle as the event it stands for and takes ownership, so the handle must not
  // be destroyed through the table afterwards.
  return std::unique_ptr<ports::UserMessageEvent>(
      reinterpret_cast<ports::UserMessageEvent*>(message));
}

// The receiving node's view of a finalized message.
std::unique_ptr<ports::UserMessageEvent> Receive(Channel::MessagePtr channel_message) {
  // Pulls the event bytes out of the channel message, deserializes them, requires a user-message
  // event, and hands the bytes after the serialized event to CreateFromChannelMessage as the body.
  // Any failure yields null.
  void* data = nullptr;
  size_t size = 0;
  if (!NodeChannel::GetEventMessageData(*channel_message, &data, &size)) return nullptr;
  ports::ScopedEvent event = ports::Event::Deserialize(data, size);
  if (event == nullptr || event->type() != ports::EventType::kUserMessage) return nullptr;
  auto message_event = ports::Downcast<ports::UserMessageEvent>(std::move(event));
  const size_t event_size = message_event->GetSerializedSize();
  std::unique_ptr<UserMessageImpl> impl = UserMessageImpl::CreateFromChannelMessage(
      message_event.get(), std::move(channel_message), static_cast<char*>(data) + event_size,
      size - event_size);
  if (impl == nullptr) return nullptr;
  message_event->AttachMessage(std::move(impl));
  return message_event;
}

void SerializeFiveBytes(QuibMessageHandle message, uint64_t) {
  ++g_serializer_calls;
  // A callback has no access to the fixture, so it fetches its own function table with its size
  // field set.
  QuibSystemThunks thunks = {};
  thunks.size = sizeof(thunks);
  GetSystemThunks(&thunks);
  void* buffer = nullptr;
  uint32_t size = 0;
  // Appends 5 bytes without committing them.
  thunks.AppendMessageData(message, 5, nullptr, 0, nullptr, &buffer, &size);
  std::memcpy(buffer, "lazy!", 5);
}

// Counts its call and appends nothing.
void SerializeNothing(QuibMessageHandle, uint64_t) { ++g_serializer_calls; }

TEST_F(MessagePipeTest, SerializerThatDoesNotCommitStillDelivers) {
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.SetMessageContext(message, 1, &SerializeFiveBytes, nullptr, nullptr),
            QUIB_RESULT_OK);
  std::unique_ptr<ports::UserMessageEvent> event = TakeEvent(message);
  g_serializer_calls = 0;
  // Routing the message off the node calls the serializer exactly once.
  ASSERT_TRUE(event->NotifyWillBeRoutedExternally());
  EXPECT_EQ(g_serializer_calls, 1);
  Channel::MessagePtr channel_message = UserMessageImpl::FinalizeEventMessage(std::move(event));
  ASSERT_NE(channel_message, nullptr);
  std::unique_ptr<ports::UserMessageEvent> received = Receive(std::move(channel_message));
  ASSERT_NE(received, nullptr);
  const QuibMessageHandle handle = UserMessageImpl::ToHandle(received.release());
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(thunks_.GetMessageData(handle, nullptr, &buffer, &size, nullptr, nullptr),
            QUIB_RESULT_OK);
  // The serializer never committed, yet its bytes reach the receiver.
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "lazy!");
  thunks_.DestroyMessage(handle);
}

TEST_F(MessagePipeTest, SerializerThatWritesNothingRefusesToLeave) {
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.SetMessageContext(message, 1, &SerializeNothing, nullptr, nullptr),
            QUIB_RESULT_OK);
  std::unique_ptr<ports::UserMessageEvent> event = TakeEvent(message);
  // A serializer that writes nothing leaves the message unable to leave the node.
  EXPECT_FALSE(event->NotifyWillBeRoutedExternally());
  // A context without a serializer cannot leave either.
  QuibMessageHandle bare = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &bare), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.SetMessageContext(bare, 1, nullptr, nullptr, nullptr), QUIB_RESULT_OK);
  // The temporary event is destroyed at the end of this statement.
  EXPECT_FALSE(TakeEvent(bare)->NotifyWillBeRoutedExternally());
}

// A message with an end and a payload, as another node receives it.
TEST_F(MessagePipeTest, FinalizedMessageRoundTripsWithItsHandles) {
  const auto [c, d] = CreatePipe();
  // NewMessage takes d out of the table and into the message.
  std::unique_ptr<ports::UserMessageEvent> event = TakeEvent(NewMessage("body", {d}));
  Channel::MessagePtr channel_message = UserMessageImpl::FinalizeEventMessage(std::move(event));
  ASSERT_NE(channel_message, nullptr);
  std::unique_ptr<ports::UserMessageEvent> received = Receive(std::move(channel_message));
  ASSERT_NE(received, nullptr);
  const QuibMessageHandle handle = UserMessageImpl::ToHandle(received.release());
  std::vector<QuibHandle> handles(1);
  void* buffer = nullptr;
  uint32_t size = 0;
  uint32_t num_handles = 1;
  ASSERT_EQ(thunks_.GetMessageData(handle, nullptr, &buffer, &size, handles.data(), &num_handles),
            QUIB_RESULT_OK);
  EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "body");
  ASSERT_EQ(num_handles, 1u);
  // The port never left this node, so the rebuilt end is the same port.
  ASSERT_EQ(Write(c, "ping"), QUIB_RESULT_OK);
  EXPECT_EQ(Read(handles[0]), "ping");
  thunks_.DestroyMessage(handle);
}

TEST_F(MessagePipeTest, UncommittedMessageIsNotFinalized) {
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.AppendMessageData(message, 1, nullptr, 0, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  // Finalizing refuses an uncommitted message, and the event is destroyed with it, as LiveMessages
  // confirms.
  EXPECT_EQ(UserMessageImpl::FinalizeEventMessage(TakeEvent(message)), nullptr);
  EXPECT_EQ(LiveMessages(), 0u);
}

// Bodies from another node: the limits, then random damage.
TEST_F(MessagePipeTest, HostileBodies) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    bool accepted;
    QuibResult extract;
  };
  // Each case's name says which limit its words break. accepted says whether
  // CreateFromChannelMessage builds a message from them; extract is unused when the body is
  // refused.
  const Case cases[] = {
      {"shorter than a header", {}, false, 0},
      {"header size past the body", {0, 9}, false, 0},
      {"too many dispatchers", {1048577, 8}, false, 0},
      {"no dispatchers", {0, 8}, true, QUIB_RESULT_OK},
      {"headers past the header size", {1, 8, 1, 16, 1, 0}, true, QUIB_RESULT_ABORTED},
      {"data past the header size", {1, 24, 1, 16, 1, 0}, true, QUIB_RESULT_ABORTED},
      {"more ports than the event has",
       {1, 40, 1, 16, 1, 0, 0, 0, 0, 0},
       true,
       QUIB_RESULT_ABORTED},
      {"more handles than the frame has",
       {1, 24, static_cast<uint32_t>(-1), 0, 0, 1},
       true,
       QUIB_RESULT_ABORTED},
      {"unknown kind", {1, 24, 7, 0, 0, 0}, true, QUIB_RESULT_ABORTED},
      {"too many to extract", {65536, 8}, true, QUIB_RESULT_ABORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The words are 4 bytes each. An empty case gives a zero-size body, and the copy is skipped.
    const size_t body_size = c.words.size() * 4;
    void* payload = nullptr;
    Channel::MessagePtr channel_message =
        NodeChannel::CreateEventMessage(body_size, body_size, 0, &payload);
    ASSERT_NE(channel_message, nullptr);
    if (body_size != 0) std::memcpy(payload, c.words.data(), body_size);
    auto event = std::make_unique<ports::UserMessageEvent>(0);
    std::unique_ptr<UserMessageImpl> impl = UserMessageImpl::CreateFromChannelMessage(
        event.get(), std::move(channel_message), payload, body_size);
    ASSERT_EQ(impl != nullptr, c.accepted);
    if (impl == nullptr) continue;
    event->AttachMessage(std::move(impl));
    const QuibMessageHandle handle = UserMessageImpl::ToHandle(event.release());
    // Room for two handles. Counts above that make GetMessageData report RESOURCE_EXHAUSTED before
    // checking the body.
    std::vector<QuibHandle> handles(2);
    uint32_t num_handles = 2;
    void* buffer = nullptr;
    uint32_t size = 0;
    const QuibResult result =
        thunks_.GetMessageData(handle, nullptr, &buffer, &size, handles.data(), &num_handles);
    if (c.extract == QUIB_RESULT_OK || c.extract == QUIB_RESULT_ABORTED) {
      // Counts above the caller's room report the room first.
      EXPECT_TRUE(result == c.extract || result == QUIB_RESULT_RESOURCE_EXHAUSTED) << result;
    }
    // Each accepted message is destroyed whatever its extraction returned.
    thunks_.DestroyMessage(handle);
  }
}

TEST_F(MessagePipeTest, DamagedBodiesNeverYieldBrokenHandles) {
  const auto [c, d] = CreatePipe();
  std::unique_ptr<ports::UserMessageEvent> event = TakeEvent(NewMessage("payload", {d}));
  Channel::MessagePtr original = UserMessageImpl::FinalizeEventMessage(std::move(event));
  ASSERT_NE(original, nullptr);
  const std::string frame(static_cast<const char*>(original->payload()), original->payload_size());
  // A fixed seed makes every round reproducible.
  std::mt19937 random(12345);
  for (int round = 0; round < 500; ++round) {
    std::string damaged = frame;
    // Each round overwrites between 1 and 4 bytes with random values.
    const int flips = 1 + static_cast<int>(random() % 4);
    // Damage only the body, after the node header and the event.
    const size_t body_start = 8 + ports::Event::kHeaderSize;
    for (int i = 0; i < flips; ++i) {
      const size_t at = body_start + random() % (damaged.size() - body_start);
      damaged[at] = static_cast<char>(random());
    }
    void* payload = nullptr;
    Channel::MessagePtr copy =
        NodeChannel::CreateEventMessage(damaged.size() - 8, damaged.size() - 8, 0, &payload);
    std::memcpy(copy->mutable_payload(), damaged.data(), damaged.size());
    std::unique_ptr<ports::UserMessageEvent> received = Receive(std::move(copy));
    // Frames that Receive rejects are skipped, since only messages that get through are checked.
    if (received == nullptr) continue;
    const QuibMessageHandle handle = UserMessageImpl::ToHandle(received.release());
    std::vector<QuibHandle> handles(4);
    uint32_t num_handles = 4;
    void* buffer = nullptr;
    uint32_t size = 0;
    if (thunks_.GetMessageData(handle, nullptr, &buffer, &size, handles.data(), &num_handles) ==
        QUIB_RESULT_OK) {
      for (uint32_t i = 0; i < num_handles; ++i) {
        if (handles[i] != QUIB_HANDLE_INVALID) {
          // Any handle produced from a damaged body must be a real entry that closes normally.
          EXPECT_EQ(thunks_.Close(handles[i]), QUIB_RESULT_OK);
        }
      }
    }
    thunks_.DestroyMessage(handle);
  }
  (void)c;
}

}  // namespace
}  // namespace quib
