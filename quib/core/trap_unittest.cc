// Traps over message pipe ends through the function table, in one process,
// with a handler that records every event.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/synchronization/lock.h"
#include "gtest/gtest.h"
#include "quib/core/core.h"
#include "quib/core/core_test_support.h"
#include "quib/core/entrypoints.h"
#include "quib/core/request_context.h"
#include "quib/core/system_thunks.h"

namespace quib {
namespace {

// Exercises traps over message pipe ends through the function table of a per-fixture test core.
// Every trap uses RecordingHandler, which appends each event to g_events under g_lock and then
// runs g_action. A test therefore installs g_action to act from inside the handler and inspects
// Events() afterwards. SetUp and TearDown clear both, so one test's handler state does not reach
// the next. The cases cover what CreateTrap, AddTrigger, RemoveTrigger and ArmTrap refuse, what a
// refused arming reports, when handlers run, and in what order. They also cover cancellations and
// the within-API-call flag.
constexpr QuibHandleSignals kR = QUIB_HANDLE_SIGNAL_READABLE;
constexpr QuibHandleSignals kW = QUIB_HANDLE_SIGNAL_WRITABLE;
constexpr QuibHandleSignals kPC = QUIB_HANDLE_SIGNAL_PEER_CLOSED;
constexpr QuibTriggerCondition kSatisfied = QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED;
constexpr QuibTriggerCondition kUnsatisfied = QUIB_TRIGGER_CONDITION_SIGNALS_UNSATISFIED;
// Options passed to AppendMessageData: struct_size 8 and flag 1. Write copies its payload into the
// returned buffer straight after.
constexpr QuibOptionsHeader kCommit = {8, 1};

// What the handler saw: the event and whether a handler call was already
// running on that thread when it came.
struct Recorded {
  QuibTrapEvent event;
  // True when g_handler_depth was above zero, meaning this call began while another handler call
  // was still inside g_action.
  bool nested;
};

// The handler is a plain function, so what it records and what it does
// besides live here; one test at a time uses them.
base::Lock g_lock;
std::vector<Recorded> g_events;
// Runs inside RecordingHandler after the event is recorded. When it is null, events are only
// recorded.
std::function<void(const QuibTrapEvent&)> g_action;
// How many handler calls are running; the tests that look at it deliver on
// one thread.
std::atomic<int> g_handler_depth{0};

// Records before raising the depth, so nested reflects calls already running, not this one. g_lock
// is released before g_action runs because g_action may call the table and set off further handler
// calls that take the lock again.
void RecordingHandler(const QuibTrapEvent* event) {
  {
    base::AutoLock lock(g_lock);
    g_events.push_back(Recorded{*event, g_handler_depth.load() > 0});
  }
  ++g_handler_depth;
  if (g_action) g_action(*event);
  --g_handler_depth;
}

// A zeroed event with only struct_size set, the form ArmTrap needs in each slot it may fill. A
// larger struct_size is accepted, and 16 is refused.
QuibTrapEvent EmptySlot() {
  QuibTrapEvent slot = {};
  slot.struct_size = sizeof(QuibTrapEvent);
  return slot;
}

class TrapTest : public testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_action = nullptr;
  }
  void TearDown() override {
    g_action = nullptr;
    g_events.clear();
  }

  std::pair<QuibHandle, QuibHandle> CreatePipe() {
    QuibHandle a = 0;
    QuibHandle b = 0;
    // Uses EXPECT because ASSERT cannot appear in a function that returns a value. On failure the
    // returned handles stay 0.
    EXPECT_EQ(thunks_.CreateMessagePipe(nullptr, &a, &b), QUIB_RESULT_OK);
    return {a, b};
  }

  QuibHandle CreateTrap() {
    QuibHandle trap = 0;
    EXPECT_EQ(thunks_.CreateTrap(&RecordingHandler, nullptr, &trap), QUIB_RESULT_OK);
    return trap;
  }

  // Builds a fresh message with text as payload and no handles. WriteMessage's result is returned
  // so tests can expect refusals, such as FAILED_PRECONDITION once the peer end is closed.
  QuibResult Write(QuibHandle pipe, const std::string& text = "x") {
    QuibMessageHandle message = 0;
    EXPECT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
    void* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(thunks_.AppendMessageData(message, static_cast<uint32_t>(text.size()), nullptr, 0,
                                        &kCommit, &buffer, &size),
              QUIB_RESULT_OK);
    // Buffer is valid only after AppendMessageData succeeded. With an empty text nothing is
    // copied.
    std::memcpy(buffer, text.data(), text.size());
    return thunks_.WriteMessage(pipe, message, nullptr);
  }

  // Reads and destroys one message.
  QuibResult ReadOne(QuibHandle pipe) {
    QuibMessageHandle message = 0;
    const QuibResult result = thunks_.ReadMessage(pipe, nullptr, &message);
    // Only a message that was actually read is destroyed. On failure, message stays 0.
    if (result == QUIB_RESULT_OK) thunks_.DestroyMessage(message);
    return result;
  }

  // Leaving both pointers null arms without asking for blocking events. A count with a null array
  // is refused, as EntryRefusals checks.
  QuibResult Arm(QuibHandle trap, uint32_t* count = nullptr, QuibTrapEvent* events = nullptr) {
    return thunks_.ArmTrap(trap, nullptr, count, events);
  }

  // Returns a copy taken under g_lock, so the caller can index it while handlers on other threads
  // keep appending.
  std::vector<Recorded> Events() {
    base::AutoLock lock(g_lock);
    return g_events;
  }

  test::ScopedTestCore test_core_;
  // Declared after test_core_ so the core is built before this reference binds to its table.
  const QuibSystemThunks& thunks_ = test_core_.thunks();
};

// CreateTrap refuses a null out pointer, options shorter than the 8-byte header, and a null
// handler, and it leaves trap at 0 in each case.
TEST_F(TrapTest, EntryRefusals) {
  const auto [a, b] = CreatePipe();
  QuibHandle trap = 0;
  const QuibOptionsHeader short_options = {4, 0};
  EXPECT_EQ(thunks_.CreateTrap(&RecordingHandler, nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.CreateTrap(&RecordingHandler, &short_options, &trap),
            QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.CreateTrap(nullptr, nullptr, &trap), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(trap, 0u);
  trap = CreateTrap();

  struct Case {
    const char* name;
    QuibHandle trap;
    QuibHandle handle;
    uint64_t context;
    const QuibOptionsHeader* options;
    QuibResult expected;
  };
  // Rows run in order against one trap, so later rows rely on earlier successes. "first trigger"
  // takes handle a with context 1, which makes a a duplicate handle in the next row and 1 a
  // duplicate context for b in the row after.
  const Case cases[] = {
      {"unknown trap", 999, a, 1, nullptr, QUIB_RESULT_INVALID_ARGUMENT},
      {"unknown handle", trap, 999, 1, nullptr, QUIB_RESULT_INVALID_ARGUMENT},
      {"first handle not a trap", a, b, 1, nullptr, QUIB_RESULT_INVALID_ARGUMENT},
      {"short options", trap, a, 1, &short_options, QUIB_RESULT_INVALID_ARGUMENT},
      {"a trap cannot be watched", trap, trap, 1, nullptr, QUIB_RESULT_INVALID_ARGUMENT},
      {"first trigger", trap, a, 1, nullptr, QUIB_RESULT_OK},
      {"same handle again", trap, a, 2, nullptr, QUIB_RESULT_ALREADY_EXISTS},
      {"context reused", trap, b, 1, nullptr, QUIB_RESULT_ALREADY_EXISTS},
      {"other handle, new context", trap, b, 2, nullptr, QUIB_RESULT_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thunks_.AddTrigger(c.trap, c.handle, kR, kSatisfied, c.context, c.options),
              c.expected)
        << c.name;
  }

  // Triggers are found by context, so 77, which was never added, is NOT_FOUND. A pipe end in the
  // trap slot is refused outright.
  EXPECT_EQ(thunks_.RemoveTrigger(trap, 77, nullptr), QUIB_RESULT_NOT_FOUND);
  EXPECT_EQ(thunks_.RemoveTrigger(a, 1, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.RemoveTrigger(trap, 1, &short_options), QUIB_RESULT_INVALID_ARGUMENT);
  uint32_t count = 1;
  // A count with no array to fill is refused.
  EXPECT_EQ(Arm(trap, &count, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.ArmTrap(trap, &short_options, nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Arm(a), QUIB_RESULT_INVALID_ARGUMENT);
  // Refusals call no handler.
  EXPECT_TRUE(Events().empty());
}

// An empty trap cannot be armed, whether no trigger was ever added or the only one was removed.
TEST_F(TrapTest, ArmingWithoutTriggersIsNotFound) {
  const QuibHandle trap = CreateTrap();
  EXPECT_EQ(Arm(trap), QUIB_RESULT_NOT_FOUND);
  const auto [a, b] = CreatePipe();
  ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, 1, nullptr), QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.RemoveTrigger(trap, 1, nullptr), QUIB_RESULT_OK);
  EXPECT_EQ(Arm(trap), QUIB_RESULT_NOT_FOUND);
}

// Arming with triggers that are ready already: refused, and the ready ones
// are reported.
TEST_F(TrapTest, ReadyTriggersBlockArming) {
  struct Case {
    const char* name;
    bool write_first;
    bool close_peer;
    QuibHandleSignals signals;
    QuibTriggerCondition condition;
    QuibResult reported;
    QuibHandleSignalsState state;
  };
  // The state is {satisfied, satisfiable}. Once the peer is closed, READABLE stays satisfiable
  // only while a message is queued. So "readable, peer closed, empty" is reported as
  // FAILED_PRECONDITION, since it can never come true. The two kUnsatisfied rows are ready because
  // their signal is absent right now.
  const Case cases[] = {
      {"readable with a message", true, false, kR, kSatisfied, QUIB_RESULT_OK, {kR | kW, 0x37}},
      {"readable, peer closed, empty",
       false,
       true,
       kR,
       kSatisfied,
       QUIB_RESULT_FAILED_PRECONDITION,
       {kPC, kPC | QUIB_HANDLE_SIGNAL_QUOTA_EXCEEDED}},
      {"readable, peer closed, a message left",
       true,
       true,
       kR,
       kSatisfied,
       QUIB_RESULT_OK,
       {kR | kPC, kR | kPC | QUIB_HANDLE_SIGNAL_QUOTA_EXCEEDED}},
      {"not readable, empty", false, false, kR, kUnsatisfied, QUIB_RESULT_OK, {kW, 0x37}},
      {"writable gone, peer closed",
       false,
       true,
       kW,
       kUnsatisfied,
       QUIB_RESULT_OK,
       {kPC, kPC | QUIB_HANDLE_SIGNAL_QUOTA_EXCEEDED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [a, b] = CreatePipe();
    if (c.write_first) {
      ASSERT_EQ(Write(b), QUIB_RESULT_OK);
    }
    if (c.close_peer) {
      ASSERT_EQ(thunks_.Close(b), QUIB_RESULT_OK);
    }
    const QuibHandle trap = CreateTrap();
    ASSERT_EQ(thunks_.AddTrigger(trap, a, c.signals, c.condition, 42, nullptr), QUIB_RESULT_OK);

    // Without a slot array the refusal still comes, it is just not reported.
    EXPECT_EQ(Arm(trap), QUIB_RESULT_FAILED_PRECONDITION);
    QuibTrapEvent events[4] = {EmptySlot(), EmptySlot(), EmptySlot(), EmptySlot()};
    // A struct_size above 32 is accepted and overwritten with 32.
    events[0].struct_size = 1000;
    uint32_t count = 4;
    EXPECT_EQ(Arm(trap, &count, events), QUIB_RESULT_FAILED_PRECONDITION);
    // The count is in and out: 4 slots were offered and one trigger exists, so 1 comes back.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(events[0].struct_size, 32u);
    EXPECT_EQ(events[0].flags, QUIB_TRAP_EVENT_FLAG_WITHIN_API_CALL);
    EXPECT_EQ(events[0].trigger_context, 42u);
    EXPECT_EQ(events[0].result, c.reported);
    EXPECT_EQ(events[0].signals_state.satisfied_signals, c.state.satisfied_signals);
    EXPECT_EQ(events[0].signals_state.satisfiable_signals, c.state.satisfiable_signals);
    // Arming reports; it calls no handler.
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(thunks_.Close(trap), QUIB_RESULT_OK);
    EXPECT_EQ(thunks_.Close(a), QUIB_RESULT_OK);
    // In the close_peer cases b is already closed, and closing it again would be refused.
    if (!c.close_peer) {
      EXPECT_EQ(thunks_.Close(b), QUIB_RESULT_OK);
    }
    // Cleared here because SetUp runs once per test, not once per case.
    g_events.clear();
  }
}

TEST_F(TrapTest, ArmedTrapFiresOnceUntilRearmed) {
  const auto [a, b] = CreatePipe();
  const QuibHandle trap = CreateTrap();
  ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, 7, nullptr), QUIB_RESULT_OK);
  // Arming succeeds because a is still empty, and no handler runs yet.
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);
  EXPECT_TRUE(Events().empty());

  // The handler has already run when Write returns. The change came from an embedder call, so the
  // within-API-call flag is set.
  ASSERT_EQ(Write(b), QUIB_RESULT_OK);
  std::vector<Recorded> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.struct_size, 32u);
  EXPECT_EQ(events[0].event.flags, QUIB_TRAP_EVENT_FLAG_WITHIN_API_CALL);
  EXPECT_EQ(events[0].event.trigger_context, 7u);
  EXPECT_EQ(events[0].event.result, QUIB_RESULT_OK);
  // WRITABLE is also satisfied because the peer b is still open.
  EXPECT_EQ(events[0].event.signals_state.satisfied_signals, kR | kW);

  // Disarmed now: more messages, a read and a write call nothing.
  ASSERT_EQ(Write(b), QUIB_RESULT_OK);
  // One of the two messages is still queued here, so arming now would be refused. The next ReadOne
  // drains it first.
  ASSERT_EQ(ReadOne(a), QUIB_RESULT_OK);
  EXPECT_EQ(Events().size(), 1u);

  // Drained and re-armed, the next message fires again.
  ASSERT_EQ(ReadOne(a), QUIB_RESULT_OK);
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);
  ASSERT_EQ(Write(b), QUIB_RESULT_OK);
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].event.result, QUIB_RESULT_OK);

  // The peer closing makes READABLE unreachable once the queue is empty.
  ASSERT_EQ(ReadOne(a), QUIB_RESULT_OK);
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);
  // With a drained and the trap re-armed, closing b makes the trigger unsatisfiable. It is
  // reported as FAILED_PRECONDITION, with only PEER_CLOSED satisfied.
  ASSERT_EQ(thunks_.Close(b), QUIB_RESULT_OK);
  events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event.result, QUIB_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(events[2].event.signals_state.satisfied_signals, kPC);
}

// Closing the watched end delivers one CANCELLED event with an all-zero signal state and drops the
// trigger.
TEST_F(TrapTest, ClosingTheWatchedHandleCancelsOnce) {
  const auto [a, b] = CreatePipe();
  const QuibHandle trap = CreateTrap();
  ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, 5, nullptr), QUIB_RESULT_OK);
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.Close(a), QUIB_RESULT_OK);

  std::vector<Recorded> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.result, QUIB_RESULT_CANCELLED);
  EXPECT_EQ(events[0].event.trigger_context, 5u);
  EXPECT_EQ(events[0].event.signals_state.satisfied_signals, 0u);
  EXPECT_EQ(events[0].event.signals_state.satisfiable_signals, 0u);

  // The trigger is gone.
  EXPECT_EQ(Write(b), QUIB_RESULT_FAILED_PRECONDITION);
  // A failed write leaves b open, so it still closes normally.
  EXPECT_EQ(thunks_.Close(b), QUIB_RESULT_OK);
  // The trap has no triggers left, so arming gives the same NOT_FOUND as on a fresh trap.
  EXPECT_EQ(Arm(trap), QUIB_RESULT_NOT_FOUND);
  EXPECT_EQ(thunks_.RemoveTrigger(trap, 5, nullptr), QUIB_RESULT_NOT_FOUND);
  EXPECT_EQ(Events().size(), 1u);
}

// The removal itself delivers the CANCELLED event. The later write to b and the close of a deliver
// nothing because the trigger is gone.
TEST_F(TrapTest, RemovingATriggerCancelsItAndNothingFollows) {
  const auto [a, b] = CreatePipe();
  const QuibHandle trap = CreateTrap();
  ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, 5, nullptr), QUIB_RESULT_OK);
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.RemoveTrigger(trap, 5, nullptr), QUIB_RESULT_OK);
  ASSERT_EQ(Write(b), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.Close(a), QUIB_RESULT_OK);
  std::vector<Recorded> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.result, QUIB_RESULT_CANCELLED);
  // The end forgot the trap: it can watch the same handle again.
  const auto [c, d] = CreatePipe();
  // The same context 5 is free again, so it can name a trigger on the new end c.
  ASSERT_EQ(thunks_.AddTrigger(trap, c, kR, kSatisfied, 5, nullptr), QUIB_RESULT_OK);
}

// All three triggers are ready. With room for one event, each refused arming reports a different
// ready trigger, and the first three attempts cover all three. The fourth attempt is expected to
// repeat the first.
TEST_F(TrapTest, ArmingReportsReadyTriggersInTurn) {
  const QuibHandle trap = CreateTrap();
  std::vector<QuibHandle> ends;
  for (uint64_t context = 1; context <= 3; ++context) {
    const auto [a, b] = CreatePipe();
    ASSERT_EQ(Write(b), QUIB_RESULT_OK);
    ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, context, nullptr), QUIB_RESULT_OK);
    ends.push_back(a);
  }
  std::set<uint64_t> reported;
  uint64_t first = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    QuibTrapEvent event = EmptySlot();
    uint32_t count = 1;
    ASSERT_EQ(Arm(trap, &count, &event), QUIB_RESULT_FAILED_PRECONDITION);
    ASSERT_EQ(count, 1u);
    if (attempt == 0) first = event.trigger_context;
    if (attempt < 3) reported.insert(event.trigger_context);
    // The fourth attempt wraps round to the first.
    if (attempt == 3) {
      EXPECT_EQ(event.trigger_context, first);
    }
  }
  EXPECT_EQ(reported, (std::set<uint64_t>{1, 2, 3}));

  // A slot too small for an event stops the filling.
  QuibTrapEvent events[2] = {EmptySlot(), EmptySlot()};
  // 16 is below the 32-byte event. Slot 0 has already been filled by then, while slot 1 keeps its
  // struct_size and stays zeroed, and the call fails with INVALID_ARGUMENT.
  events[1].struct_size = 16;
  uint32_t count = 2;
  EXPECT_EQ(Arm(trap, &count, events), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(events[0].struct_size, 32u);
  EXPECT_EQ(events[1].struct_size, 16u);
  EXPECT_EQ(events[1].trigger_context, 0u);

  // Once one is no longer ready it is no longer reported.
  ASSERT_EQ(ReadOne(ends[1]), QUIB_RESULT_OK);
  reported.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    QuibTrapEvent event = EmptySlot();
    count = 1;
    ASSERT_EQ(Arm(trap, &count, &event), QUIB_RESULT_FAILED_PRECONDITION);
    reported.insert(event.trigger_context);
  }
  EXPECT_EQ(reported, (std::set<uint64_t>{1, 3}));
  // None of these refused armings ran the handler.
  EXPECT_TRUE(Events().empty());
}

// The handler closes the end it watches while it handles the OK event. The resulting CANCELLED is
// held until that handler returns, so it is recorded with nested false and still carries the
// within-API-call flag.
TEST_F(TrapTest, HandlerClosingItsWatchedHandleGetsTheCancellationAfterwards) {
  const auto [a, b] = CreatePipe();
  const QuibHandle trap = CreateTrap();
  ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, 9, nullptr), QUIB_RESULT_OK);
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);
  const QuibHandle watched = a;
  g_action = [this, watched](const QuibTrapEvent& event) {
    if (event.result == QUIB_RESULT_OK) {
      EXPECT_EQ(thunks_.Close(watched), QUIB_RESULT_OK);
    }
  };
  ASSERT_EQ(Write(b), QUIB_RESULT_OK);

  std::vector<Recorded> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event.result, QUIB_RESULT_OK);
  EXPECT_EQ(events[1].event.result, QUIB_RESULT_CANCELLED);
  EXPECT_EQ(events[1].event.trigger_context, 9u);
  // Delivered when the handler's own context ended, not inside the handler.
  EXPECT_FALSE(events[1].nested);
  EXPECT_EQ(events[1].event.flags, QUIB_TRAP_EVENT_FLAG_WITHIN_API_CALL);
}

// Closing an armed trap cancels each of its three triggers once. The order is not checked, so the
// contexts are compared as a set.
TEST_F(TrapTest, ClosingTheTrapCancelsEveryTrigger) {
  const QuibHandle trap = CreateTrap();
  std::vector<std::pair<QuibHandle, QuibHandle>> pipes;
  for (uint64_t context = 10; context < 13; ++context) {
    pipes.push_back(CreatePipe());
    ASSERT_EQ(thunks_.AddTrigger(trap, pipes.back().first, kR, kSatisfied, context, nullptr),
              QUIB_RESULT_OK);
  }
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.Close(trap), QUIB_RESULT_OK);
  std::vector<Recorded> events = Events();
  ASSERT_EQ(events.size(), 3u);
  std::set<uint64_t> contexts;
  for (const Recorded& recorded : events) {
    EXPECT_EQ(recorded.event.result, QUIB_RESULT_CANCELLED);
    contexts.insert(recorded.event.trigger_context);
  }
  EXPECT_EQ(contexts, (std::set<uint64_t>{10, 11, 12}));

  // The ends forgot the trap: nothing more arrives, and they stay usable.
  for (const auto& [a, b] : pipes) {
    ASSERT_EQ(Write(b), QUIB_RESULT_OK);
    ASSERT_EQ(ReadOne(a), QUIB_RESULT_OK);
    ASSERT_EQ(thunks_.Close(a), QUIB_RESULT_OK);
  }
  EXPECT_EQ(Events().size(), 3u);
  // The trap handle is gone after the first close.
  EXPECT_EQ(thunks_.Close(trap), QUIB_RESULT_INVALID_ARGUMENT);
}

// Putting an armed trap in a message's handle list makes AppendMessageData return BUSY. The trap
// and its trigger stay in place and still fire on the next write.
TEST_F(TrapTest, ATrapHandleCannotTravelAndKeepsFiring) {
  const auto [a, b] = CreatePipe();
  const QuibHandle trap = CreateTrap();
  ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, 3, nullptr), QUIB_RESULT_OK);
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);

  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(thunks_.AppendMessageData(message, 0, &trap, 1, &kCommit, &buffer, &size),
            QUIB_RESULT_BUSY);
  // The message was never sent, so it is destroyed here.
  EXPECT_EQ(thunks_.DestroyMessage(message), QUIB_RESULT_OK);

  ASSERT_EQ(Write(b), QUIB_RESULT_OK);
  std::vector<Recorded> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.result, QUIB_RESULT_OK);
}

// Attaching the watched end a to a message and writing that message over c cancels a's trigger.
// This happens even though the trap was never armed.
TEST_F(TrapTest, AWatchedEndSentAwayCancelsItsTrigger) {
  const auto [a, b] = CreatePipe();
  const auto [c, d] = CreatePipe();
  const QuibHandle trap = CreateTrap();
  ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, 3, nullptr), QUIB_RESULT_OK);
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(thunks_.AppendMessageData(message, 0, &a, 1, &kCommit, &buffer, &size), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.WriteMessage(c, message, nullptr), QUIB_RESULT_OK);
  std::vector<Recorded> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.result, QUIB_RESULT_CANCELLED);
  EXPECT_EQ(Arm(trap), QUIB_RESULT_NOT_FOUND);
}

// Inside an outer RequestContext, a notification for context 1 (from Write) and a cancellation for
// context 2 (from Close) both wait. When outer goes out of scope, the cancellation is delivered
// first, even though it was raised second.
TEST_F(TrapTest, CancellationsComeBeforeNotificationsOfOneContext) {
  const auto [a, b] = CreatePipe();
  const auto [c, d] = CreatePipe();
  const QuibHandle trap = CreateTrap();
  ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, 1, nullptr), QUIB_RESULT_OK);
  ASSERT_EQ(thunks_.AddTrigger(trap, c, kR, kSatisfied, 2, nullptr), QUIB_RESULT_OK);
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);
  {
    RequestContext outer;
    ASSERT_EQ(Write(b), QUIB_RESULT_OK);
    ASSERT_EQ(thunks_.Close(c), QUIB_RESULT_OK);
    // Nothing runs until the outermost context ends.
    EXPECT_TRUE(Events().empty());
  }
  std::vector<Recorded> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event.trigger_context, 2u);
  EXPECT_EQ(events[0].event.result, QUIB_RESULT_CANCELLED);
  EXPECT_EQ(events[1].event.trigger_context, 1u);
  EXPECT_EQ(events[1].event.result, QUIB_RESULT_OK);
}

// A change the system itself raises, not an embedder's call, reaches the
// handler with the within-API-call flag clear.
TEST_F(TrapTest, SystemContextsClearTheWithinApiCallFlag) {
  const auto [a, b] = CreatePipe();
  const QuibHandle trap = CreateTrap();
  ASSERT_EQ(thunks_.AddTrigger(trap, a, kR, kSatisfied, 1, nullptr), QUIB_RESULT_OK);
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);
  {
    // Marks the work done in this scope as raised by the system, not by an embedder call.
    RequestContext system(RequestContext::Source::kSystem);
    ASSERT_EQ(Write(b), QUIB_RESULT_OK);
  }
  std::vector<Recorded> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.flags, QUIB_TRAP_EVENT_FLAG_NONE);
}

// Writers on several threads, a handler that drains and re-arms: each event
// comes once per arming, and the calls for one trigger never overlap.
TEST_F(TrapTest, ConcurrentWritersAndARearmingHandler) {
  // 4 pipes × 2 writers × 150 messages makes 1200 messages, 600 per pipe.
  constexpr int kPipes = 4;
  constexpr int kWritersPerPipe = 2;
  constexpr int kMessagesPerWriter = 150;

  struct PerPipe {
    QuibHandle reader = 0;
    QuibHandle writer = 0;
    // The number of handler calls for this pipe's trigger running right now. Overlaps counts calls
    // that began while another was still running.
    std::atomic<int> in_call{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> events{0};
    std::atomic<int> received{0};
  };
  PerPipe pipes[kPipes];
  const QuibHandle trap = CreateTrap();
  for (int i = 0; i < kPipes; ++i) {
    std::tie(pipes[i].reader, pipes[i].writer) = CreatePipe();
    ASSERT_EQ(thunks_.AddTrigger(trap, pipes[i].reader, kR, kSatisfied, i, nullptr),
              QUIB_RESULT_OK);
  }
  std::atomic<int> bad_results{0};
  g_action = [&](const QuibTrapEvent& event) {
    if (event.result != QUIB_RESULT_OK) {
      ++bad_results;
      return;
    }
    // AddTrigger used the pipe index as the context, so trigger_context indexes pipes directly.
    PerPipe& pipe = pipes[event.trigger_context];
    if (pipe.in_call.fetch_add(1) != 0) ++pipe.overlaps;
    ++pipe.events;
    // Drain every ready trigger, then re-arm; a message that slips in
    // between makes the arming fail and the draining go round again.
    for (;;) {
      // Drains every pipe, not only the one that fired, because arming is refused while any
      // trigger is ready.
      for (PerPipe& other : pipes) {
        while (ReadOne(other.reader) == QUIB_RESULT_OK) ++other.received;
      }
      QuibTrapEvent blocking[kPipes] = {};
      for (QuibTrapEvent& slot : blocking) slot = EmptySlot();
      uint32_t count = kPipes;
      // On refusal the reported slots are not used, and the loop simply drains again.
      if (Arm(trap, &count, blocking) == QUIB_RESULT_OK) break;
    }
    pipe.in_call.fetch_sub(1);
  };
  // The first arming comes from the test thread and succeeds because every queue is still empty.
  ASSERT_EQ(Arm(trap), QUIB_RESULT_OK);

  std::vector<std::thread> writers;
  for (int i = 0; i < kPipes; ++i) {
    for (int w = 0; w < kWritersPerPipe; ++w) {
      const QuibHandle writer = pipes[i].writer;
      // Each writer thread captures its own pipe end by value.
      writers.emplace_back([this, writer] {
        for (int m = 0; m < kMessagesPerWriter; ++m) EXPECT_EQ(Write(writer), QUIB_RESULT_OK);
      });
    }
  }
  for (std::thread& writer : writers) writer.join();

  // Whatever no handler drained is still queued.
  g_action = nullptr;
  // Only OK events are counted in each pipe's events, and bad_results counts the rest.
  int total_events = 0;
  for (PerPipe& pipe : pipes) {
    while (ReadOne(pipe.reader) == QUIB_RESULT_OK) ++pipe.received;
    // 600 per pipe, whether a handler or the final drain read them.
    EXPECT_EQ(pipe.received.load(), kWritersPerPipe * kMessagesPerWriter);
    EXPECT_EQ(pipe.overlaps.load(), 0);
    total_events += pipe.events.load();
  }
  EXPECT_EQ(bad_results.load(), 0);
  // At least one event is expected, since the trap was armed when the first message arrived.
  EXPECT_GE(total_events, 1);
  // Every event was one the trap was armed for: never more than messages.
  EXPECT_LE(total_events, kPipes * kWritersPerPipe * kMessagesPerWriter);
  // Every recorded event passed through g_action, and bad_results is 0, so the recorded count
  // matches the OK count.
  EXPECT_EQ(static_cast<int>(Events().size()), total_events);
}

}  // namespace
}  // namespace quib
