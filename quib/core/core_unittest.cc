/*
 * Tests of the core's handle table and the dispatcher defaults, each run against a `Core` that the
 * fixture owns and never publishes. `TestDispatcher` stands in for any kind: it counts the close
 * and transit calls the core makes on it and, when given the core's table, checks during `Close`
 * whether the table lock was free. The tests cover handle numbering and exhaustion, closing, the
 * acquire and release steps of transit, the memory dump per kind, the default process-error
 * handler and the dump provider's registration over the core's life.
 */
#include "quib/core/core.h"

#include <string>
#include <vector>

#include "base/logging/log_settings.h"
#include "base/trace_event/memory_allocator_dump.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/process_memory_dump.h"
#include "gtest/gtest.h"
#include "quib/core/dispatcher.h"
#include "quib/core/handle_table.h"

namespace quib {
namespace {

// A dispatcher of any kind that records how the core treats it.
class TestDispatcher : public Dispatcher {
 public:
  // Several dispatchers of one test share one `Counts`, so the fields hold totals;
  // `table_lock_free_at_close` turns true only when a `Close` could take the table lock.
  struct Counts {
    int close = 0;
    int complete_transit = 0;
    int cancel_transit = 0;
    bool table_lock_free_at_close = false;
  };

  // By default a message-pipe kind that accepts transit and has no table, so `Close` only counts
  // and does not probe the lock.
  TestDispatcher(Counts* counts, Type type = Type::kMessagePipe, bool travels = true,
                 HandleTable* table = nullptr)
      : counts_(counts), type_(type), travels_(travels), table_(table) {}

  Type GetType() const override { return type_; }
  QuibResult Close() override {
    ++counts_->close;
    // `Try` succeeds only if the core is not holding the table lock while it closes; the lock is
    // released at once so the table stays usable for the rest of the test.
    if (table_ != nullptr && table_->GetLock().Try()) {
      counts_->table_lock_free_at_close = true;
      table_->GetLock().Release();
    }
    return QUIB_RESULT_OK;
  }
  // Returning false makes the core's acquisition fail with QUIB_RESULT_BUSY, as the "refused by
  // its dispatcher" case expects.
  bool BeginTransit() override { return travels_; }
  void CompleteTransitAndClose() override { ++counts_->complete_transit; }
  void CancelTransit() override { ++counts_->cancel_transit; }

 private:
  ~TestDispatcher() override = default;

  Counts* const counts_;
  const Type type_;
  const bool travels_;
  HandleTable* const table_;
};

// A kind that overrides only what every kind must.
class DefaultsDispatcher : public Dispatcher {
 public:
  // Overrides only `GetType` and `Close`, so every other call reaches `Dispatcher`'s own defaults.
  Type GetType() const override { return Type::kWatcher; }
  QuibResult Close() override { return QUIB_RESULT_OK; }
};

class CoreTest : public testing::Test {
 protected:
  // Passing the core's table lets `Close` check whether the table lock was held.
  base::RefPtr<Dispatcher> NewDispatcher(TestDispatcher::Counts* counts) {
    return base::MakeRefCounted<TestDispatcher>(counts, Dispatcher::Type::kMessagePipe, true,
                                                core_.handles());
  }

  Core core_;
};

// Closing 3 does not free its value: the next add gets 4, and 3 stays unknown.
TEST_F(CoreTest, HandlesCountFromOneAndAreNeverReused) {
  TestDispatcher::Counts counts;
  EXPECT_EQ(core_.AddDispatcher(NewDispatcher(&counts)), 1u);
  EXPECT_EQ(core_.AddDispatcher(NewDispatcher(&counts)), 2u);
  EXPECT_EQ(core_.AddDispatcher(NewDispatcher(&counts)), 3u);
  EXPECT_EQ(core_.Close(3), QUIB_RESULT_OK);
  EXPECT_EQ(core_.AddDispatcher(NewDispatcher(&counts)), 4u);
  EXPECT_EQ(core_.GetDispatcher(3), nullptr);
  EXPECT_NE(core_.GetDispatcher(4), nullptr);
}

// A second close of the same handle, and a close of handle 0, give QUIB_RESULT_INVALID_ARGUMENT
// without another `Close` call on the dispatcher.
TEST_F(CoreTest, CloseRemovesTheHandleAndClosesOutsideTheLock) {
  TestDispatcher::Counts counts;
  const QuibHandle handle = core_.AddDispatcher(NewDispatcher(&counts));
  EXPECT_EQ(core_.Close(handle), QUIB_RESULT_OK);
  EXPECT_EQ(counts.close, 1);
  EXPECT_TRUE(counts.table_lock_free_at_close);
  EXPECT_EQ(core_.Close(handle), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(core_.Close(QUIB_HANDLE_INVALID), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(counts.close, 1);
}

// While a handle is acquired, `Close` and a second acquisition both give QUIB_RESULT_BUSY and the
// second vector stays empty; releasing with `in_transit` false calls `CancelTransit` once and
// makes the handle closable again.
TEST_F(CoreTest, HandleInTransitIsBusyUntilReleased) {
  TestDispatcher::Counts counts;
  const QuibHandle handle = core_.AddDispatcher(NewDispatcher(&counts));
  std::vector<DispatcherInTransit> in_transit;
  ASSERT_EQ(core_.AcquireDispatchersForTransit(&handle, 1, &in_transit), QUIB_RESULT_OK);
  ASSERT_EQ(in_transit.size(), 1u);
  EXPECT_EQ(in_transit[0].local_handle, handle);

  EXPECT_EQ(core_.Close(handle), QUIB_RESULT_BUSY);
  EXPECT_NE(core_.GetDispatcher(handle), nullptr);
  std::vector<DispatcherInTransit> again;
  EXPECT_EQ(core_.AcquireDispatchersForTransit(&handle, 1, &again), QUIB_RESULT_BUSY);
  EXPECT_TRUE(again.empty());

  core_.ReleaseDispatchersForTransit(in_transit, /*in_transit=*/false);
  EXPECT_EQ(counts.cancel_transit, 1);
  EXPECT_EQ(core_.Close(handle), QUIB_RESULT_OK);
  EXPECT_EQ(counts.close, 1);
}

// Releasing with `in_transit` true calls `CompleteTransitAndClose` on each dispatcher and drops
// both handles, with no call to `Close`.
TEST_F(CoreTest, CompletedTransitRemovesTheHandles) {
  TestDispatcher::Counts counts;
  const QuibHandle handles[] = {core_.AddDispatcher(NewDispatcher(&counts)),
                                core_.AddDispatcher(NewDispatcher(&counts))};
  std::vector<DispatcherInTransit> in_transit;
  ASSERT_EQ(core_.AcquireDispatchersForTransit(handles, 2, &in_transit), QUIB_RESULT_OK);
  core_.ReleaseDispatchersForTransit(in_transit, /*in_transit=*/true);
  EXPECT_EQ(counts.complete_transit, 2);
  EXPECT_EQ(counts.close, 0);
  EXPECT_EQ(core_.GetDispatcher(handles[0]), nullptr);
  EXPECT_EQ(core_.Close(handles[1]), QUIB_RESULT_INVALID_ARGUMENT);
}

// A failed acquisition leaves every handle as it was.
TEST_F(CoreTest, FailedTransitReleasesTheHandlesMarkedSoFar) {
  TestDispatcher::Counts counts;
  TestDispatcher::Counts stuck_counts;
  const QuibHandle first = core_.AddDispatcher(NewDispatcher(&counts));
  const QuibHandle second = core_.AddDispatcher(NewDispatcher(&counts));
  const QuibHandle stuck = core_.AddDispatcher(base::MakeRefCounted<TestDispatcher>(
      &stuck_counts, Dispatcher::Type::kMessagePipe, /*travels=*/false));
  struct Case {
    const char* name;
    std::vector<QuibHandle> handles;
    QuibResult expected;
    int cancelled;
  };
  // Traced: in the first case `first` and `second` are marked, then `first` is found busy, so both
  // marks are cancelled (2); in the second `first` is marked and 99 is unknown (1); in the third
  // `second` is marked and `stuck` refuses in `BeginTransit` (1).
  const Case cases[] = {
      {"same handle twice", {first, second, first}, QUIB_RESULT_BUSY, 2},
      {"unknown handle", {first, 99}, QUIB_RESULT_INVALID_ARGUMENT, 1},
      {"refused by its dispatcher", {second, stuck}, QUIB_RESULT_BUSY, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts are shared across cases, so each case starts its cancellation count from zero.
    counts.cancel_transit = 0;
    std::vector<DispatcherInTransit> in_transit;
    EXPECT_EQ(core_.AcquireDispatchersForTransit(c.handles.data(), c.handles.size(), &in_transit),
              c.expected);
    EXPECT_TRUE(in_transit.empty());
    EXPECT_EQ(counts.cancel_transit, c.cancelled);
    // Nothing stays busy.
    std::vector<DispatcherInTransit> all;
    // Acquiring both again proves no mark survived the failed case; the release adds to
    // `cancel_transit`, which the next case resets.
    const QuibHandle both[] = {first, second};
    ASSERT_EQ(core_.AcquireDispatchersForTransit(both, 2, &all), QUIB_RESULT_OK);
    core_.ReleaseDispatchersForTransit(all, false);
  }
  // `stuck` was never marked, so its transit is never cancelled.
  EXPECT_EQ(stuck_counts.cancel_transit, 0);
  EXPECT_EQ(core_.Close(stuck), QUIB_RESULT_OK);
}

// Starting two values below the top: the adds take the highest value minus one and the highest,
// then the counter has nothing left and the third add gives 0; the refused dispatcher is not
// closed.
TEST_F(CoreTest, TableIsFullWhenTheCounterWraps) {
  TestDispatcher::Counts counts;
  core_.handles()->SetNextHandleForTesting(~uint64_t{0} - 1);
  EXPECT_EQ(core_.AddDispatcher(NewDispatcher(&counts)), ~uint64_t{0} - 1);
  EXPECT_EQ(core_.AddDispatcher(NewDispatcher(&counts)), ~uint64_t{0});
  EXPECT_EQ(core_.AddDispatcher(NewDispatcher(&counts)), QUIB_HANDLE_INVALID);
  EXPECT_EQ(counts.close, 0);
}

// Three received dispatchers but only two values left: all three are closed and none stays in the
// table, not even the one that would have fit.
TEST_F(CoreTest, AddingFromTransitPastTheEndClosesThemAll) {
  TestDispatcher::Counts counts;
  core_.handles()->SetNextHandleForTesting(~uint64_t{0} - 1);
  std::vector<DispatcherInTransit> received(3);
  for (DispatcherInTransit& in_transit : received) in_transit.dispatcher = NewDispatcher(&counts);
  QuibHandle handles[3] = {};
  EXPECT_FALSE(core_.AddDispatchersFromTransit(received, handles));
  EXPECT_EQ(counts.close, 3);
  EXPECT_EQ(core_.GetDispatcher(~uint64_t{0} - 1), nullptr);

  // As many as remain fit; a missing dispatcher takes no value.
  received.resize(2);
  // An empty entry needs no value, so only one value is taken; its slot gets 0.
  received[1] = DispatcherInTransit{};
  ASSERT_TRUE(core_.AddDispatchersFromTransit(received, handles));
  EXPECT_EQ(handles[0], ~uint64_t{0} - 1);
  EXPECT_EQ(handles[1], QUIB_HANDLE_INVALID);
  EXPECT_NE(core_.GetDispatcher(~uint64_t{0} - 1), nullptr);
  // The highest value is still free, so the failed add and the empty slot used up nothing.
  EXPECT_EQ(core_.AddDispatcher(NewDispatcher(&counts)), ~uint64_t{0});
  EXPECT_EQ(counts.close, 3);
}

// A kind that keeps the defaults cannot be rebuilt by a receiver, so it must
// not leave its table.
TEST_F(CoreTest, DefaultsAnswerInvalidArgumentAndRefuseTransit) {
  // Every operation that the kind does not override answers QUIB_RESULT_INVALID_ARGUMENT, the
  // signals state is all zero, and `StartSerialize` overwrites the 7s with zeros.
  auto dispatcher = base::MakeRefCounted<DefaultsDispatcher>();
  EXPECT_EQ(dispatcher->WatchDispatcher(dispatcher, 1, 1, 0), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->CancelWatch(0), QUIB_RESULT_INVALID_ARGUMENT);
  uint32_t count = 0;
  EXPECT_EQ(dispatcher->Arm(&count, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->WriteMessage(std::make_unique<ports::UserMessageEvent>(0)),
            QUIB_RESULT_INVALID_ARGUMENT);
  std::unique_ptr<ports::UserMessageEvent> message;
  EXPECT_EQ(dispatcher->ReadMessage(&message), QUIB_RESULT_INVALID_ARGUMENT);
  base::RefPtr<Dispatcher> duplicate;
  EXPECT_EQ(dispatcher->DuplicateBufferHandle(nullptr, &duplicate), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->MapBuffer(0, 1, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  QuibSharedBufferInfo info = {sizeof(info), 0};
  EXPECT_EQ(dispatcher->GetBufferInfo(&info), QUIB_RESULT_INVALID_ARGUMENT);
  char bytes[4] = {};
  uint32_t num_bytes = sizeof(bytes);
  EXPECT_EQ(dispatcher->ReadData(0, bytes, &num_bytes), QUIB_RESULT_INVALID_ARGUMENT);
  const void* read_buffer = nullptr;
  EXPECT_EQ(dispatcher->BeginReadData(&read_buffer, &num_bytes), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->EndReadData(0), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->WriteData(bytes, &num_bytes, 0), QUIB_RESULT_INVALID_ARGUMENT);
  void* write_buffer = nullptr;
  EXPECT_EQ(dispatcher->BeginWriteData(&write_buffer, &num_bytes, 0), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->EndWriteData(0), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->AttachMessagePipe("name", ports::PortRef()), QUIB_RESULT_INVALID_ARGUMENT);
  QuibHandle handle = 0;
  EXPECT_EQ(dispatcher->ExtractMessagePipe("name", &handle), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->SetQuota(0, 1), QUIB_RESULT_INVALID_ARGUMENT);
  uint64_t limit = 0;
  uint64_t usage = 0;
  EXPECT_EQ(dispatcher->QueryQuota(0, &limit, &usage), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->AddWatcherRef(nullptr, 0), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->RemoveWatcherRef(nullptr, 0), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(dispatcher->GetHandleSignalsState(), (QuibHandleSignalsState{0, 0}));
  uint32_t serialized[3] = {7, 7, 7};
  dispatcher->StartSerialize(&serialized[0], &serialized[1], &serialized[2]);
  EXPECT_EQ(serialized[0] + serialized[1] + serialized[2], 0u);

  const QuibHandle trap = core_.AddDispatcher(dispatcher);
  std::vector<DispatcherInTransit> in_transit;
  // The default `BeginTransit` refuses, so the handle cannot travel; it is still in the table and
  // answers queries.
  EXPECT_EQ(core_.AcquireDispatchersForTransit(&trap, 1, &in_transit), QUIB_RESULT_BUSY);
  EXPECT_TRUE(in_transit.empty());
  // The handle stays usable.
  QuibHandleSignalsState state = {1, 1};
  EXPECT_EQ(core_.QueryHandleSignalsState(trap, &state), QUIB_RESULT_OK);
  EXPECT_EQ(state, (QuibHandleSignalsState{0, 0}));
  EXPECT_EQ(core_.Close(trap), QUIB_RESULT_OK);
}

TEST_F(CoreTest, QueryHandleSignalsStateNeedsAHandleAndAnOutPointer) {
  TestDispatcher::Counts counts;
  const QuibHandle handle = core_.AddDispatcher(NewDispatcher(&counts));
  QuibHandleSignalsState state;
  // `handle + 1` was never added, so it is unknown.
  EXPECT_EQ(core_.QueryHandleSignalsState(handle + 1, &state), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(core_.QueryHandleSignalsState(handle, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
}

// Null outside the capturing test, so `CaptureLine` keeps no line from other tests.
std::vector<std::string>* g_log_lines = nullptr;

// Keeps only error-severity lines, without the prefix that ends at `message_start`.
bool CaptureLine(int severity, const char*, int, size_t message_start, const std::string& text) {
  if (g_log_lines != nullptr && severity == base::kLogError) {
    g_log_lines->push_back(text.substr(message_start));
  }
  return true;
}

TEST(DispatcherTest, DeserializingAnUnknownKindLogsAndYieldsNothing) {
  std::vector<std::string> lines;
  g_log_lines = &lines;
  const base::LogMessageHandler previous = base::GetLogMessageHandler();
  base::SetLogMessageHandler(&CaptureLine);
  const char data[8] = {};
  EXPECT_EQ(Dispatcher::Deserialize(static_cast<Dispatcher::Type>(7), data, sizeof(data), nullptr,
                                    0, nullptr, 0),
            nullptr);
  // The previous handler is restored before the assertions, so a failing `ASSERT_EQ` cannot leave
  // the capture installed.
  base::SetLogMessageHandler(previous);
  g_log_lines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Deserializing invalid dispatcher type.\n");
}

TEST_F(CoreTest, MemoryDumpListsEveryKind) {
  // The `Core` constructor registered the handle table as this provider.
  EXPECT_TRUE(base::MemoryDumpManager::GetInstance()->IsProviderRegistered("QuibHandleTable"));
  TestDispatcher::Counts counts;
  core_.AddDispatcher(NewDispatcher(&counts));
  core_.AddDispatcher(NewDispatcher(&counts));
  core_.AddDispatcher(base::MakeRefCounted<TestDispatcher>(&counts, Dispatcher::Type::kInvitation));
  base::ProcessMemoryDump dump({});
  ASSERT_TRUE(core_.handles()->OnMemoryDump({}, &dump));
  // One allocator dump for every kind, ordered by name, with 0 for kinds not in the table; the
  // count follows `GetType`, so the `kInvitation` test dispatcher counts as an invitation.
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"quib/data_pipe_consumer", 0},
      {"quib/data_pipe_producer", 0},
      {"quib/invitation", 1},
      {"quib/message_pipe", 2},
      {"quib/platform_handle", 0},
      {"quib/shared_buffer", 0},
      {"quib/watcher", 0},
  };
  std::vector<std::pair<std::string, uint64_t>> seen;
  for (const auto& [name, allocator_dump] : dump.allocator_dumps()) {
    // A missing "object_count" becomes the highest value, which fails the comparison instead of
    // passing as 0.
    seen.emplace_back(name, allocator_dump->GetScalar("object_count").value_or(~0ull));
  }
  EXPECT_EQ(seen, expected);
}

// The handler is a plain function pointer with no context, so it records into globals.
QuibProcessErrorDetails g_last_details;
std::string g_last_error;
int g_handler_calls = 0;

void RecordError(const QuibProcessErrorDetails* details) {
  ++g_handler_calls;
  g_last_details = *details;
  g_last_error.assign(details->error_message, details->error_message_length);
}

TEST_F(CoreTest, BadMessagesGoToTheDefaultHandler) {
  g_handler_calls = 0;
  // No handler is set yet, so the report is accepted and nothing is called; `GetNodeController`
  // creates the controller on first use.
  EXPECT_EQ(core_.NotifyBadMessage(core_.GetNodeController()->name(), "ignored"), QUIB_RESULT_OK);
  EXPECT_EQ(g_handler_calls, 0);

  // Clearing when no handler is set succeeds; a second non-null handler is refused with
  // QUIB_RESULT_ALREADY_EXISTS.
  EXPECT_EQ(core_.SetDefaultProcessErrorHandler(nullptr), QUIB_RESULT_OK);
  EXPECT_EQ(core_.SetDefaultProcessErrorHandler(&RecordError), QUIB_RESULT_OK);
  EXPECT_EQ(core_.SetDefaultProcessErrorHandler(&RecordError), QUIB_RESULT_ALREADY_EXISTS);
  EXPECT_EQ(core_.NotifyBadMessage(ports::NodeName(1, 2), "bad length"), QUIB_RESULT_OK);
  EXPECT_EQ(g_handler_calls, 1);
  EXPECT_EQ(g_last_error, "bad length");
  EXPECT_EQ(g_last_details.struct_size, sizeof(QuibProcessErrorDetails));
  EXPECT_EQ(g_last_details.flags, 0u);

  // An empty error still reaches the handler with a non-null pointer and length 0.
  EXPECT_EQ(core_.NotifyBadMessage(ports::NodeName(1, 2), ""), QUIB_RESULT_OK);
  EXPECT_EQ(g_handler_calls, 2);
  EXPECT_NE(g_last_details.error_message, nullptr);
  EXPECT_EQ(g_last_details.error_message_length, 0u);

  // After the handler is cleared, reports are still accepted but reach no one.
  EXPECT_EQ(core_.SetDefaultProcessErrorHandler(nullptr), QUIB_RESULT_OK);
  EXPECT_EQ(core_.NotifyBadMessage(ports::NodeName(1, 2), "gone"), QUIB_RESULT_OK);
  EXPECT_EQ(g_handler_calls, 2);
}

// The registration lasts as long as the core: it is present inside the scope and gone once the
// core is destroyed there, with no fixture core alive in this test.
TEST(CoreLifetimeTest, DestroyingTheCoreUnregistersItsTable) {
  {
    Core core;
    EXPECT_TRUE(base::MemoryDumpManager::GetInstance()->IsProviderRegistered("QuibHandleTable"));
  }
  EXPECT_FALSE(base::MemoryDumpManager::GetInstance()->IsProviderRegistered("QuibHandleTable"));
}

}  // namespace
}  // namespace quib
