/*
 * Tests the process-wide trace log through its testing entry points. Each test switches recording
 * or filtering on with a config, emits events through `AddTraceEvent` or the typed road, and reads
 * back what reached the buffers with `ReadEvents`, which returns the chunks and copies out each
 * event. The fixture drops leftovers before a test. After it, the fixture switches every mode off,
 * removes the export and event-tracing query hooks and recomputes the event-tracing bits.
 * Observers and hooks that a test installs on the never-destroyed singleton are removed by that
 * same test before it ends.
 */
#include "base/trace_event/trace_log.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging/log_settings.h"
#include "base/logging/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/memory_dump_provider.h"
#include "base/trace_event/process_memory_dump.h"
#include "base/trace_event/trace_buffer.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/trace_event_impl.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Narrows the platform thread id to the 32-bit form that the trace log's thread_id parameters
// take.
int32_t CurrentThread32() { return static_cast<int32_t>(PlatformThread::CurrentId()); }

// Records an event in the named category with no scope, id, bind id or flags, stamped now, and
// returns its handle, or 0 when nothing was recorded. The default thread id is evaluated at each
// call, so it is the calling thread's.
uint64_t AddEvent(char phase, const char* category, const char* name,
                  TraceEventArguments* arguments = nullptr, int32_t thread_id = CurrentThread32()) {
  return TraceLog::AddTraceEvent(phase, GetTraceCategory(category), name, nullptr, 0, 0, thread_id,
                                 MonotonicTime::Now(), arguments, 0);
}

// `size_in_events` becomes the buffer size; tests that pass nothing do not depend on the size.
TraceConfig ConfigFor(std::initializer_list<const char*> categories, size_t size_in_events = 0) {
  TraceConfig config;
  for (const char* name : categories) config.category_filter.include_patterns.push_back(name);
  config.buffer_size_in_events = size_in_events;
  return config;
}

// Every event the trace log has handed back to its buffer since the last
// read, copied out as (name, category, first integer argument).
struct SeenEvent {
  std::string name;
  std::string category;
  char phase = 0;
  int32_t thread_id = 0;
  int64_t timestamp = 0;
  int64_t duration = 0;
  // Set only when the event's first argument is an integer; empty when it has no arguments or
  // another type.
  std::optional<int64_t> first_int;
};

// Each call first hands the calling thread's chunk and the shared chunk back, so events written on
// this thread are visible. A null name or category becomes "". A task-loop thread's own chunk
// shows up only after it is handed back, which the thread-local test checks.
std::vector<SeenEvent> ReadEvents() {
  std::vector<SeenEvent> seen;
  TraceLog::GetInstance()->ReadChunksForTesting([&seen](const TraceBufferChunk& chunk) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      const TraceEvent& event = *chunk.GetEventAt(i);
      SeenEvent& out = seen.emplace_back();
      out.name = event.name() != nullptr ? event.name() : "";
      out.category = event.category() != nullptr ? event.category()->name() : "";
      out.phase = event.phase();
      out.thread_id = event.thread_id();
      out.timestamp = event.timestamp();
      out.duration = event.duration();
      // Only an integer first argument is kept, so tests that must tell events apart pass a
      // distinct integer as the first argument.
      if (event.arguments().size() > 0 &&
          event.arguments().type(0) == TraceEventArguments::Type::kInt) {
        out.first_int = event.arguments().int_value(0);
      }
    }
  });
  return seen;
}

// Exact-name match, keeping the read order.
std::vector<SeenEvent> Named(const std::vector<SeenEvent>& events, const std::string& name) {
  std::vector<SeenEvent> named;
  for (const SeenEvent& event : events) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

// Switches every mode off after each test and starts each with an empty
// read position.
class TraceLogTest : public testing::Test {
 protected:
  // Reads and discards whatever earlier tests left behind, so counts in this test start from zero.
  TraceLogTest() { ReadEvents(); }
  ~TraceLogTest() override {
    // Stopping a recording writes metadata events; the final `ReadEvents` below discards them
    // along with the rest.
    TraceLog::GetInstance()->SetDisabledForTesting(TraceLog::kRecordingMode |
                                                   TraceLog::kFilteringMode);
    // The hooks go first and the recompute follows, so that no category keeps an event-tracing bit
    // chosen by a test's query.
    internal::SetTraceExportForTesting(nullptr);
    internal::SetEtwCategoryGroupQueryForTesting(nullptr);
    TraceLog::GetInstance()->UpdateEtwCategoryStates();
    ReadEvents();
  }

  TraceLog* log() { return TraceLog::GetInstance(); }
};

// Counts what reaches the export.
std::atomic<int> g_exported{0};
// Counts every event the export is given, whatever its phase or road.
void CountExport(char, const TraceCategory*, const char*, uint64_t, const TraceEventArguments*,
                 bool) {
  g_exported.fetch_add(1);
}
void IgnoreEnd(const TraceCategory*, const char*) {}
// Export hooks that count adds and ignore complete-event ends.
constexpr internal::TraceExportForTesting kCountingExport = {&CountExport, &IgnoreEnd};

// Wants only "tl.export", so that category gets the event-tracing bit and nothing else.
bool ExportOnly(const char* group) { return std::strcmp(group, "tl.export") == 0; }

// "tl.recorded" is enabled for recording only, and "tl.export" for the export only. The export
// event is counted once but returns handle 0 and is absent from the buffer. The recorded event
// gets a handle but never reaches the export, since its category lacks the export bit.
TEST_F(TraceLogTest, ExportOnlyCategoryExportsButRecordsNothing) {
  log()->SetEnabledForTesting(ConfigFor({"tl.recorded"}), TraceLog::kRecordingMode);
  internal::SetEtwCategoryGroupQueryForTesting(&ExportOnly);
  internal::SetTraceExportForTesting(&kCountingExport);
  // The query and export must already be installed, or "tl.export" would not get the export bit
  // here.
  log()->UpdateEtwCategoryStates();
  ASSERT_EQ(GetTraceCategory("tl.export")->state(), TraceCategory::kEnabledForEtwExport);
  // Reset so that only the two calls below are counted.
  g_exported = 0;

  EXPECT_EQ(AddEvent(TraceLog::kPhaseInstant, "tl.export", "Exported"), 0u);
  EXPECT_EQ(g_exported.load(), 1);
  EXPECT_NE(AddEvent(TraceLog::kPhaseInstant, "tl.recorded", "Recorded"), 0u);
  EXPECT_EQ(g_exported.load(), 1);
  const std::vector<SeenEvent> events = ReadEvents();
  EXPECT_TRUE(Named(events, "Exported").empty());
  EXPECT_EQ(Named(events, "Recorded").size(), 1u);
}

// The thread takes the names A, B and A, each followed by an event. The third name repeats the
// first and adds nothing, so the result is "A,B" and not "A,B,A".
TEST_F(TraceLogTest, ThreadNamesCollectEveryNameOnce) {
  log()->SetEnabledForTesting(ConfigFor({"tl.names"}), TraceLog::kRecordingMode);
  // Written by the thread and read only after `Join`, which orders the two.
  std::atomic<int32_t> id{0};
  // Named through the registry, as threads started by the foundation are.
  class Delegate : public PlatformThreadDelegate {
   public:
    explicit Delegate(std::atomic<int32_t>* id) : id_(id) {}
    void ThreadMain() override {
      *id_ = CurrentThread32();
      for (const char* name : {"A", "B", "A"}) {
        PlatformThread::SetName(name);
        AddEvent(TraceLog::kPhaseInstant, "tl.names", "Named");
      }
    }

   private:
    std::atomic<int32_t>* id_;
  } delegate(&id);
  HANDLE thread = nullptr;
  ASSERT_TRUE(PlatformThread::Create(0, &delegate, &thread));
  PlatformThread::Join(thread);
  EXPECT_EQ(log()->GetThreadName(id.load()), "A,B");
}

// With a 128-event ring, 129 events span three chunks. Handles 0..63 land in chunk index 0 with
// sequence 1, and 64..127 in index 1 with sequence 2. Handle 128 reuses index 0 at position 0 with
// sequence 3.
TEST_F(TraceLogTest, HandlesFindTheirEventUntilTheChunkIsReused) {
  // Two chunks of a ring: the third chunk reuses index 0 with sequence 3.
  log()->SetEnabledForTesting(ConfigFor({"tl.ring"}, 128), TraceLog::kRecordingMode,
                              kTraceOptionRing);
  std::vector<uint64_t> handles;
  for (int i = 0; i < 129; ++i)
    handles.push_back(AddEvent(TraceLog::kPhaseInstant, "tl.ring", "E"));
  EXPECT_EQ(TraceEventSlotHandle::Seq(handles[0]), 1u);
  EXPECT_EQ(TraceEventSlotHandle::ChunkIndex(handles[0]), 0u);
  EXPECT_EQ(TraceEventSlotHandle::Position(handles[63]), 63u);
  EXPECT_EQ(TraceEventSlotHandle::Seq(handles[64]), 2u);
  EXPECT_EQ(TraceEventSlotHandle::ChunkIndex(handles[64]), 1u);
  EXPECT_EQ(TraceEventSlotHandle::Seq(handles[128]), 3u);
  EXPECT_EQ(TraceEventSlotHandle::ChunkIndex(handles[128]), 0u);
  EXPECT_EQ(TraceEventSlotHandle::Position(handles[128]), 0u);

  // Handle lookups need the main lock, held here until the test ends.
  LockScope scope(log()->lock());
  EXPECT_NE(log()->GetEventByHandleForTestingLocked(handles[128]), nullptr);
  EXPECT_NE(log()->GetEventByHandleForTestingLocked(handles[64]), nullptr);
  // Chunk 0 was reset for sequence 3: its old handles find nothing.
  EXPECT_EQ(log()->GetEventByHandleForTestingLocked(handles[0]), nullptr);
  EXPECT_EQ(log()->GetEventByHandleForTestingLocked(TraceEventSlotHandle::Make(0, 1, 0)), nullptr);
}

// The start lies 5 ms in the past and the explicit-timestamp flag keeps it. Closing the event now
// gives a duration of at least 5000 in the event's microsecond units, and the upper bound of
// 60,000,000 allows up to a minute of scheduling delay.
TEST_F(TraceLogTest, DurationOfACompleteEvent) {
  log()->SetEnabledForTesting(ConfigFor({"tl.duration"}), TraceLog::kRecordingMode);
  const TraceCategory* category = GetTraceCategory("tl.duration");
  const MonotonicTime start = MonotonicTime::Now() - Duration::FromMilliseconds(5);
  const uint64_t handle = TraceLog::AddTraceEvent(TraceLog::kPhaseComplete, category, "Scope",
                                                  nullptr, 0, 0, CurrentThread32(), start, nullptr,
                                                  TraceEvent::kFlagExplicitTimestamp);
  ASSERT_NE(handle, 0u);
  TraceLog::UpdateTraceEventDuration(category, "Scope", handle);
  const std::vector<SeenEvent> events = Named(ReadEvents(), "Scope");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase, 'X');
  EXPECT_GE(events[0].duration, 5000);
  EXPECT_LT(events[0].duration, 60 * 1000 * 1000);
}

// Counts how often recording stopped while it was registered.
class CountingObserver : public TraceLog::EnabledStateObserver {
 public:
  void OnTraceLogDisabled() override { ++disabled; }
  int disabled = 0;
};

// A 256-event buffer holds four chunks of 64. Recording stops as the fourth chunk is taken, so
// more than 3*64 but fewer than 4*64 events get a handle. The stop notifies the observer once and
// writes metadata, including the overflow time.
TEST_F(TraceLogTest, FullVectorBufferStopsRecordingAndReportsWhen) {
  CountingObserver observer;
  log()->AddEnabledStateObserver(&observer);
  // Four chunks; the fourth one taken fills the buffer.
  log()->SetEnabledForTesting(ConfigFor({"tl.full"}, 256), TraceLog::kRecordingMode);
  // `before` and `after` bracket the stop, so the overflow time (the metadata event's first
  // integer) must fall between them in the same internal units.
  const int64_t before = MonotonicTime::Now().ToInternalValue();
  int recorded = 0;
  // 400 attempts exceed the 256 slots; only events that got a non-zero handle are counted.
  for (int i = 0; i < 400; ++i) recorded += AddEvent(TraceLog::kPhaseInstant, "tl.full", "E") != 0;
  const int64_t after = MonotonicTime::Now().ToInternalValue();
  // Removed before any assertion, so that a failed one leaves no observer pointing at this stack
  // frame.
  log()->RemoveEnabledStateObserver(&observer);

  EXPECT_EQ(observer.disabled, 1);
  EXPECT_EQ(log()->enabled_modes() & TraceLog::kRecordingMode, 0);
  // With no mode left on, the category's state byte drops to 0.
  EXPECT_EQ(GetTraceCategory("tl.full")->state(), 0);
  // Three full chunks and the fourth after the metadata events.
  const std::vector<SeenEvent> events = ReadEvents();
  EXPECT_EQ(Named(events, "E").size(), static_cast<size_t>(recorded));
  EXPECT_GT(recorded, 3 * 64);
  EXPECT_LT(recorded, 4 * 64);
  const std::vector<SeenEvent> overflowed = Named(events, "trace_buffer_overflowed");
  ASSERT_EQ(overflowed.size(), 1u);
  EXPECT_EQ(overflowed[0].phase, 'M');
  EXPECT_EQ(overflowed[0].category, "__metadata");
  ASSERT_TRUE(overflowed[0].first_int.has_value());
  EXPECT_GE(*overflowed[0].first_int, before);
  EXPECT_LE(*overflowed[0].first_int, after);
  EXPECT_EQ(Named(events, "num_cpus").size(), 1u);
}

// Removes itself, and another observer when given one, from the trace
// log's observers when told.
class SelfRemovingObserver : public TraceLog::EnabledStateObserver {
 public:
  // Removal happens while the trace log is still notifying. The test checks that `other`, removed
  // before its turn, is then skipped.
  void OnTraceLogDisabled() override {
    disabled.fetch_add(1);
    TraceLog::GetInstance()->RemoveEnabledStateObserver(this);
    if (other != nullptr) TraceLog::GetInstance()->RemoveEnabledStateObserver(other);
  }
  std::atomic<int> disabled{0};
  TraceLog::EnabledStateObserver* other = nullptr;
};

// Fills a one-chunk buffer from a thread of its own; false when that has not
// ended within a generous bound (the thread is then stopped).
bool FillOneChunkBufferWithin(const char* category, DWORD bound_ms) {
  // One 64-event chunk: the thread's first event takes the only chunk, which fills the buffer and
  // stops recording, so the observers run on that thread. A plain Windows thread has no task loop
  // and writes into the shared chunk. The bound turns a notification that never returns into a
  // failed test rather than a hang.
  TraceLog::GetInstance()->SetEnabledForTesting(ConfigFor({category}, 64),
                                                TraceLog::kRecordingMode);
  HANDLE const thread = ::CreateThread(
      nullptr, 0,
      [](void* name) -> DWORD {
        AddEvent(TraceLog::kPhaseInstant, static_cast<const char*>(name), "Fill");
        return 0;
      },
      const_cast<char*>(category), 0, nullptr);
  if (thread == nullptr) return false;
  const bool ended = ::WaitForSingleObject(thread, bound_ms) == WAIT_OBJECT_0;
  if (!ended) ::TerminateThread(thread, 1);
  ::CloseHandle(thread);
  return ended;
}

// `leaving` is notified first and removes both itself and `removed`, which comes second; `staying`
// is third and is still told.
TEST_F(TraceLogTest, ObserverMayRemoveItselfWhenRecordingStops) {
  SelfRemovingObserver leaving;
  CountingObserver removed;
  CountingObserver staying;
  leaving.other = &removed;
  log()->AddEnabledStateObserver(&leaving);
  log()->AddEnabledStateObserver(&removed);
  log()->AddEnabledStateObserver(&staying);
  const bool first_ended = FillOneChunkBufferWithin("tl.leave", 60 * 1000);
  ASSERT_TRUE(first_ended) << "the notification did not return within 60 s";
  EXPECT_EQ(leaving.disabled.load(), 1);
  // Removed before its turn: not told.
  EXPECT_EQ(removed.disabled, 0);
  EXPECT_EQ(staying.disabled, 1);
  // A second full buffer tells only the observer that stayed.
  const bool second_ended = FillOneChunkBufferWithin("tl.leave", 60 * 1000);
  // Removed before the assertions, so a failure leaves nothing registered.
  log()->RemoveEnabledStateObserver(&staying);
  ASSERT_TRUE(second_ended) << "the notification did not return within 60 s";
  EXPECT_EQ(leaving.disabled.load(), 1);
  EXPECT_EQ(removed.disabled, 0);
  EXPECT_EQ(staying.disabled, 2);
}

// While the buffer-full notification runs with the main lock released, it
// starts a new recording into a one-chunk buffer and lets eight threads fill
// the new shared chunk exactly.
class RefillingObserver : public TraceLog::EnabledStateObserver {
 public:
  // The new recording's buffer also fills (8 threads × 8 events = 64), which calls this observer
  // again. `refilled_` makes that nested call return at once. The values t*8+i cover 0..63 once
  // each.
  void OnTraceLogDisabled() override {
    if (refilled_) return;
    refilled_ = true;
    // Runs while the trigger's `AddTraceEvent` is still inside its buffer-full handling.
    TraceLog::GetInstance()->SetEnabledForTesting(ConfigFor({"tl.race"}, 64),
                                                  TraceLog::kRecordingMode);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 8; ++i) {
          TraceEventArguments arguments;
          arguments.AddInt("value", t * 8 + i);
          AddEvent(TraceLog::kPhaseInstant, "tl.race", "Racer", &arguments);
          // Yields so that the eight threads interleave on the shared chunk.
          std::this_thread::yield();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  bool refilled_ = false;
};

// The trigger's own call fills the buffer and runs the observer, which refills a new shared chunk.
// Exactly 64 racers, each with a distinct value, plus the trigger still holding -1, show that
// neither the trigger nor a racer overwrote another slot.
TEST_F(TraceLogTest, SharedChunkFilledWhileObserversRunIsNotOverrun) {
  RefillingObserver observer;
  log()->AddEnabledStateObserver(&observer);
  log()->SetEnabledForTesting(ConfigFor({"tl.race"}, 64), TraceLog::kRecordingMode);
  // Takes the only chunk: the buffer is full and the observer runs.
  TraceEventArguments arguments;
  arguments.AddInt("value", -1);
  const uint64_t handle = AddEvent(TraceLog::kPhaseInstant, "tl.race", "Trigger", &arguments);
  log()->RemoveEnabledStateObserver(&observer);

  EXPECT_NE(handle, 0u);
  // A position below 64 lies inside one chunk.
  EXPECT_LT(TraceEventSlotHandle::Position(handle), 64u);
  const std::vector<SeenEvent> events = ReadEvents();
  const std::vector<SeenEvent> racers = Named(events, "Racer");
  ASSERT_EQ(racers.size(), 64u);
  std::vector<bool> seen(64, false);
  for (const SeenEvent& racer : racers) {
    EXPECT_EQ(racer.category, "tl.race");
    ASSERT_TRUE(racer.first_int.has_value());
    ASSERT_GE(*racer.first_int, 0);
    ASSERT_LT(*racer.first_int, 64);
    // A repeated value would mean one racer was written twice and another lost.
    EXPECT_FALSE(seen[*racer.first_int]);
    seen[*racer.first_int] = true;
  }
  const std::vector<SeenEvent> trigger = Named(events, "Trigger");
  ASSERT_EQ(trigger.size(), 1u);
  EXPECT_EQ(trigger[0].first_int, std::optional<int64_t>(-1));
}

// An event-name allow-list that is empty or names only "Other" drops "Kept"; listing "Kept"
// records it. Each case enables both modes and then disables them before the next.
TEST_F(TraceLogTest, FiltersDecideWhatIsRecorded) {
  struct Case {
    std::vector<const char*> allowed;
    bool recorded;
  };
  const Case cases[] = {{{}, false}, {{"Other"}, false}, {{"Kept"}, true}};
  for (const Case& c : cases) {
    TraceConfig config = ConfigFor({"tl.filter"});
    TraceEventFilterConfig filter;
    filter.predicate_name = TraceEventFilterConfig::kEventNameAllowlistPredicate;
    filter.category_filter.include_patterns = {"tl.filter"};
    ValueList list;
    for (const char* name : c.allowed) list.Append(DynamicValue(name));
    filter.arguments.SetList(TraceEventFilterConfig::kEventNameAllowlistArgument, std::move(list));
    config.event_filters.push_back(std::move(filter));
    log()->SetEnabledForTesting(std::move(config),
                                TraceLog::kRecordingMode | TraceLog::kFilteringMode);
    // The category matches both the config's and the filter's include patterns, so both bits are
    // set.
    ASSERT_EQ(GetTraceCategory("tl.filter")->state(),
              TraceCategory::kEnabledForRecording | TraceCategory::kEnabledForFiltering);
    // A non-zero handle must come exactly with a recorded event.
    EXPECT_EQ(AddEvent(TraceLog::kPhaseInstant, "tl.filter", "Kept") != 0, c.recorded);
    EXPECT_EQ(Named(ReadEvents(), "Kept").size(), c.recorded ? 1u : 0u);
    log()->SetDisabledForTesting(TraceLog::kRecordingMode | TraceLog::kFilteringMode);
  }
}

// Collects the lines logged at ERROR while installed.
std::vector<std::string>* g_lines = nullptr;
// Takes only severity 2 (ERROR) and keeps the text from `start` on; other lines return false.
bool CollectLine(int severity, const char*, int, size_t start, const std::string& text) {
  if (g_lines == nullptr || severity != 2) return false;
  g_lines->push_back(text.substr(start));
  return true;
}

std::atomic<int> g_typed_events{0};
// Counts each typed event and accepts none.
TraceEventHandle CountTypedEvent(TraceEvent*, const TraceTrack*) {
  g_typed_events.fetch_add(1);
  return TraceEventHandle();
}

class EchoTest : public TraceLogTest {
 protected:
  // The handler and typed hook go in before echo is turned on, so every echoed line lands in
  // `lines_`. The "log" category is enabled so the log statement's own trace point can reach the
  // typed hook.
  EchoTest() {
    g_lines = &lines_;
    previous_handler_ = GetLogMessageHandler();
    SetLogMessageHandler(&CollectLine);
    previous_hook_ = SetTrackEventHook(&CountTypedEvent);
    log()->SetEnabledForTesting(ConfigFor({"tl.echo", "log"}), TraceLog::kRecordingMode,
                                kTraceOptionEcho);
  }
  // Undoes the constructor in reverse order.
  ~EchoTest() override {
    log()->SetDisabledForTesting(TraceLog::kRecordingMode);
    SetTrackEventHook(previous_hook_);
    SetLogMessageHandler(previous_handler_);
    g_lines = nullptr;
  }

  std::vector<std::string> lines_;
  LogMessageHandler previous_handler_ = nullptr;
  TrackEventHook previous_hook_ = nullptr;
};

// Begin, instant and end on one thread echo as three lines: the inner event indented with "| ",
// and the end line carrying the elapsed milliseconds. The echo's own ERROR lines never reach the
// typed hook, while the plain LOG(ERROR) outside a trace event does, once, and adds the fourth
// line.
TEST_F(EchoTest, EchoedTextNestsBeginsAndDropsEventsOfItsOwnLogLine) {
  g_typed_events = 0;
  TraceEventArguments arguments;
  arguments.AddInt("n", 7);
  AddEvent(TraceLog::kPhaseBegin, "tl.echo", "Outer", &arguments);
  AddEvent(TraceLog::kPhaseInstant, "tl.echo", "Inner");
  AddEvent(TraceLog::kPhaseEnd, "tl.echo", "Outer");
  // The log statements' own trace point was refused every time.
  EXPECT_EQ(g_typed_events.load(), 0);
  LOG(ERROR) << "plain";
  EXPECT_EQ(g_typed_events.load(), 1);

  ASSERT_EQ(lines_.size(), 4u);
  // The colour prefix; a digit and "m" follow it.
  const std::string color = "\x1b[0;3";
  EXPECT_NE(lines_[0].find(color), std::string::npos);
  EXPECT_NE(lines_[0].find("mOuter[tl.echo], {n:7}\x1b[0;m"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find("m| Inner[tl.echo]\x1b[0;m"), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[2].find("mOuter[tl.echo] ("), std::string::npos) << lines_[2];
  EXPECT_NE(lines_[2].find(" ms)\x1b[0;m"), std::string::npos) << lines_[2];
}

// A fresh thread's stack of begin times is empty, so its end line has no "ms)" part.
TEST_F(EchoTest, EndWithoutItsBeginIsEchoedWithoutDuration) {
  // The begin came before echo was on; its thread's stack is empty.
  std::thread([] { AddEvent(TraceLog::kPhaseEnd, "tl.echo", "Orphan"); }).join();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("mOrphan[tl.echo]\x1b[0;m"), std::string::npos) << lines_[0];
  EXPECT_EQ(lines_[0].find(" ms)"), std::string::npos) << lines_[0];
}

// A thread with a task loop writes into a chunk of its own. Its handle resolves neither on the
// loop nor on the test thread until `Stop` ends the loop and the chunk is handed back to the
// buffer.
TEST_F(TraceLogTest, ThreadLocalBufferHandsItsChunkBackWhenTheLoopEnds) {
  log()->SetEnabledForTesting(ConfigFor({"tl.local"}), TraceLog::kRecordingMode);
  Thread thread("TraceLocal");
  ASSERT_TRUE(thread.StartWithOptions(ThreadOptions(MessagePumpType::kDefault, 0)));
  WaitableEvent done;
  uint64_t handle = 0;
  bool found_on_loop = false;
  thread.task_runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](uint64_t* handle, bool* found, WaitableEvent* event) {
            *handle = AddEvent(TraceLog::kPhaseInstant, "tl.local", "OnLoop");
            TraceLog::UpdateTraceEventDuration(GetTraceCategory("tl.local"), "OnLoop", *handle);
            LockScope scope(TraceLog::GetInstance()->lock());
            *found = TraceLog::GetInstance()->GetEventByHandleForTestingLocked(*handle) != nullptr;
            event->Signal();
          },
          &handle, &found_on_loop, &done));
  done.Wait();
  ASSERT_NE(handle, 0u);
  // The chunk is the thread's own: not in the buffer, nor the shared chunk.
  EXPECT_FALSE(found_on_loop);
  {
    LockScope scope(log()->lock());
    EXPECT_EQ(log()->GetEventByHandleForTestingLocked(handle), nullptr);
  }
  // Ending the loop hands the thread's chunk to the buffer, after which the handle resolves.
  thread.Stop();
  {
    LockScope scope(log()->lock());
    const TraceEvent* event = log()->GetEventByHandleForTestingLocked(handle);
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->name(), "OnLoop");
  }
  EXPECT_EQ(Named(ReadEvents(), "OnLoop").size(), 1u);
}

TEST_F(TraceLogTest, RegistersAsDumpProviderAndDumpsItsBuffer) {
  // The trace log is registered under "TraceLog" with the dump manager.
  EXPECT_TRUE(MemoryDumpManager::GetInstance()->IsProviderRegistered("TraceLog"));
  log()->SetEnabledForTesting(ConfigFor({"tl.dump"}), TraceLog::kRecordingMode);
  AddEvent(TraceLog::kPhaseInstant, "tl.dump", "E");
  ReadEvents();  // Hands the shared chunk back to the buffer.
  ProcessMemoryDump dump(MemoryDumpArgs{});
  // One dump must contain each of the four allocator dumps below.
  ASSERT_TRUE(log()->OnMemoryDump(MemoryDumpArgs{}, &dump));
  for (const char* name : {"tracing/main_trace_log/(Other)", "tracing/main_trace_log/TraceBuffer",
                           "tracing/main_trace_log/TraceBufferChunk",
                           "tracing/main_trace_log/TraceEventMemoryOverhead"}) {
    EXPECT_NE(dump.GetAllocatorDump(name), nullptr) << name;
  }
}

// The expected hash XORs the process id into a fixed 64-bit constant and multiplies by a second
// one, wrapping at 64 bits.
TEST_F(TraceLogTest, ProcessIdHash) {
  const uint64_t pid = ::GetCurrentProcessId();
  EXPECT_EQ(log()->process_id_hash(),
            (uint64_t{14695981039346656037u} ^ pid) * uint64_t{1099511628211u});
}

// Inserting 5, 1 and 9 returns true each time; a second 5 returns false and changes nothing,
// leaving the sorted ids {1, 5, 9}.
TEST(TraceIncrementalStateTest, AddSeenTrackKeepsASortedSetOfIds) {
  TraceIncrementalState state;
  EXPECT_TRUE(AddSeenTrack(5, &state));
  EXPECT_TRUE(AddSeenTrack(1, &state));
  EXPECT_TRUE(AddSeenTrack(9, &state));
  EXPECT_FALSE(AddSeenTrack(5, &state));
  EXPECT_EQ(state.seen_tracks, (std::vector<uint64_t>{1, 5, 9}));
}

std::atomic<int> g_end_hook_calls{0};
// Counts calls of the installed end hook.
void CountEndHook() { g_end_hook_calls.fetch_add(1); }

struct HookedEvent {
  char phase = 0;
  uint32_t flags = 0;
  int64_t timestamp = 0;
  uint64_t id = 0;
};
// The last typed event the hook saw; reset before each case so that a missed call shows as phase
// 0.
HookedEvent g_hooked;
TraceEventHandle RememberTypedEvent(TraceEvent* event, const TraceTrack*) {
  g_hooked = HookedEvent{event->phase(), event->flags(), event->timestamp(), event->id()};
  return TraceEventHandle();
}

// Without a hook, the typed road returns an empty handle. With one, an id turns B into b and E
// into e, and turns an instant with an id into n. An instant without an id gets flag 0x08, and the
// table expects 0x10 exactly in the cases with an explicit time.
TEST_F(TraceLogTest, TypedEventsReachOnlyAnInstalledHook) {
  log()->SetEnabledForTesting(ConfigFor({"tl.typed"}), TraceLog::kRecordingMode);
  const TraceCategory* category = GetTraceCategory("tl.typed");
  EXPECT_FALSE(TraceLog::AddTraceEventViaOverride('B', category, "T", nullptr, 0, false));

  const TrackEventHook previous = SetTrackEventHook(&RememberTypedEvent);
  struct Case {
    char phase;
    bool explicit_time;
    bool has_id;
    char hooked_phase;
    uint32_t flags;
  };
  const Case cases[] = {
      {'B', false, false, 'B', 0},    {'B', false, true, 'b', 0},   {'E', true, true, 'e', 0x10},
      {'I', false, false, 'I', 0x08}, {'I', true, true, 'n', 0x10},
  };
  // 77 µs after the zero time, so an explicit timestamp reads 77.
  const MonotonicTime when = MonotonicTime() + Duration::FromMicroseconds(77);
  for (const Case& c : cases) {
    g_hooked = HookedEvent();
    TraceLog::AddTraceEventViaOverride(c.phase, category, "T", c.explicit_time ? &when : nullptr,
                                       42, c.has_id);
    EXPECT_EQ(g_hooked.phase, c.hooked_phase) << c.phase;
    EXPECT_EQ(g_hooked.flags, c.flags) << c.phase;
    EXPECT_EQ(g_hooked.id, 42u);
    if (c.explicit_time) {
      EXPECT_EQ(g_hooked.timestamp, 77);
    }
  }
  // A disabled category never reaches the hook.
  g_hooked = HookedEvent();
  // "tl.off" is not in the config, so its category stays disabled.
  TraceLog::AddTraceEventViaOverride('B', GetTraceCategory("tl.off"), "T", nullptr, 0, false);
  EXPECT_EQ(g_hooked.phase, 0);
  SetTrackEventHook(previous);

  // No count before `CountEndHook` is installed; invoking once with it installed gives exactly 1.
  InvokeEventEndHook();
  const EventEndHook previous_end = SetEventEndHook(&CountEndHook);
  InvokeEventEndHook();
  SetEventEndHook(previous_end);
  EXPECT_EQ(g_end_hook_calls.load(), 1);
}

}  // namespace
}  // namespace base
