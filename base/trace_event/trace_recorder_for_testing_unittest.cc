/*
 * Checks TraceRecorderForTesting from end to end by emitting through TraceLog and the typed-event
 * helpers directly, then reading the recorder's copies. The tests cover which categories a
 * recorder turns on and off, how each field and argument of an event is copied out, how complete
 * events get their end, and how typed and nested records come back. They also cover override
 * handles and track ends, per-thread order across many threads, and stopping or destroying a
 * recorder while other threads keep emitting.
 */
#include "base/trace_event/trace_recorder_for_testing.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task/pending_task.h"
#include "base/threading/platform_thread.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Type = TraceEventArguments::Type;

// An owned argument whose trace format is a fixed JSON object, so the test can check that owned
// values are recorded as that formatted text.
class TextValue : public TraceArgumentValue {
 public:
  void AppendAsTraceFormat(std::string* out) const override { out->append("{\"a\":1}"); }
};

// Emits an instant event on the calling thread, stamped now, with no id, arguments or flags; used
// to probe which categories a recorder collects.
void AddInstant(const char* category_name, const char* name) {
  TraceLog::AddTraceEvent(TraceLog::kPhaseInstant, GetTraceCategory(category_name), name, nullptr,
                          0, 0, PlatformThread::CurrentId(), MonotonicTime::Now(), nullptr, 0);
}

TEST(TraceRecorderForTestingTest, EnablesOnlyItsCategoriesWhileRecording) {
  const TraceCategory* on = GetTraceCategory("recorder.on");
  const TraceCategory* off = GetTraceCategory("recorder.off");
  AddInstant("recorder.on", "Before");
  std::vector<RecordedTraceEvent> events;
  {
    // Only the named category becomes enabled; "recorder.off" keeps state 0, so events emitted to
    // it are dropped.
    TraceRecorderForTesting recorder({"recorder.on"});
    EXPECT_EQ(on->state(), TraceCategory::kEnabledForRecording);
    EXPECT_EQ(off->state(), 0);
    AddInstant("recorder.on", "During");
    AddInstant("recorder.off", "Elsewhere");
    recorder.Stop();
    EXPECT_EQ(on->state(), 0);
    AddInstant("recorder.on", "After");
    events = recorder.GetEvents();
  }
  // Exactly one event: "Before" predates the recorder, "Elsewhere" is in a category it never
  // enabled and "After" follows Stop.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "During");
  EXPECT_EQ(events[0].category, "recorder.on");

  // A later recording starts empty, with the state byte asked for.
  TraceRecorderForTesting export_only({"recorder.on"}, TraceCategory::kEnabledForEtwExport);
  // A second recorder can start because the first one was destroyed at the end of the block, and
  // one recorder at a time is the rule.
  EXPECT_EQ(on->state(), TraceCategory::kEnabledForEtwExport);
  AddInstant("recorder.on", "Exported");
  // A category enabled only for export is still collected, so "Exported" is the only event in this
  // fresh recording.
  ASSERT_EQ(export_only.GetEvents().size(), 1u);
  EXPECT_EQ(export_only.GetEvents()[0].name, "Exported");
}

TEST(TraceRecorderForTestingTest, RecordsEventFieldsArgumentsAndDurations) {
  TraceRecorderForTesting recorder({"recorder.args"});
  const TraceCategory* category = GetTraceCategory("recorder.args");
  // A fixed stamp 1234 microseconds after the zero time, so the recorded timestamp can be compared
  // exactly.
  const MonotonicTime stamp = MonotonicTime() + Duration::FromMicroseconds(1234);

  TraceEventArguments numbers;
  numbers.AddInt("signed", -5);
  numbers.AddDouble("real", 2.5);
  // Id 77 is passed with kFlagHasId; the recorder moves the id into `id` and drops that flag, so
  // `flags` reads back as kFlagScopeThread alone, and 4242 is taken as the thread id even though
  // another thread emits.
  TraceLog::AddTraceEvent(TraceLog::kPhaseCounter, category, "Numbers", nullptr, 77u, 0, 4242,
                          stamp, &numbers, TraceLog::kFlagScopeThread | TraceLog::kFlagHasId);
  TraceEventArguments texts;
  texts.AddText("text", "hello");
  texts.AddOwned("owned", std::make_unique<TextValue>());
  // The returned value identifies the open complete event and is later handed to
  // UpdateTraceEventDuration to close it.
  const uint64_t open = TraceLog::AddTraceEvent(TraceLog::kPhaseComplete, category, "Scope",
                                                nullptr, 0, 0, 7, stamp, &texts, 0);
  // The arguments are still expected in the recording after this reset, so they must be copied
  // when AddTraceEvent runs.
  texts.Reset();
  TraceLog::UpdateTraceEventDuration(category, "Scope", open);

  const std::vector<RecordedTraceEvent> events = recorder.GetEvents();
  ASSERT_EQ(events.size(), 2u);
  const RecordedTraceEvent& counter = events[0];
  EXPECT_EQ(counter.phase, 'C');
  EXPECT_EQ(counter.id, std::optional<uint64_t>(77u));
  EXPECT_EQ(counter.flags, TraceLog::kFlagScopeThread);
  EXPECT_EQ(counter.thread_id, 4242u);
  EXPECT_EQ(counter.timestamp, stamp);
  ASSERT_EQ(counter.arguments.size(), 2u);
  EXPECT_EQ(counter.arguments[0].name, "signed");
  EXPECT_EQ(counter.arguments[0].type, Type::kInt);
  // An int argument is stored as its two's complement in `integer`; casting back to int64_t gives
  // -5.
  EXPECT_EQ(static_cast<int64_t>(counter.arguments[0].integer), -5);
  EXPECT_EQ(counter.arguments[1].type, Type::kDouble);
  EXPECT_EQ(counter.arguments[1].real, 2.5);
  EXPECT_FALSE(counter.end_timestamp.has_value());

  const RecordedTraceEvent& scope = events[1];
  EXPECT_EQ(scope.phase, 'X');
  EXPECT_FALSE(scope.id.has_value());
  ASSERT_EQ(scope.arguments.size(), 2u);
  EXPECT_EQ(scope.arguments[0].text, "hello");
  EXPECT_EQ(scope.arguments[1].type, Type::kOwned);
  EXPECT_EQ(scope.arguments[1].text, "{\"a\":1}");
  ASSERT_TRUE(scope.end_timestamp.has_value());
  // The end is the start stamp plus the duration set when the event was closed, so it is not
  // before `stamp`.
  EXPECT_GE(*scope.end_timestamp, stamp);
}

TEST(TraceRecorderForTestingTest, ClosingAnEventOfAnEarlierRecordingDoesNothing) {
  const TraceCategory* category = GetTraceCategory("recorder.close");
  uint64_t stale = 0;
  {
    TraceRecorderForTesting first({"recorder.close"});
    // This handle belongs to the first recording and is kept after that recorder is destroyed.
    stale = TraceLog::AddTraceEvent(TraceLog::kPhaseComplete, category, "Old", nullptr, 0, 0, 1,
                                    MonotonicTime::Now(), nullptr, 0);
  }
  TraceRecorderForTesting second({"recorder.close"});
  TraceLog::AddTraceEvent(TraceLog::kPhaseComplete, category, "New", nullptr, 0, 0, 1,
                          MonotonicTime::Now(), nullptr, 0);
  // Closing the stale handle and a zero handle during the second recording must not touch its
  // "New" event, which therefore stays without an end.
  TraceLog::UpdateTraceEventDuration(category, "Old", stale);
  TraceLog::UpdateTraceEventDuration(category, "Bogus", 0);
  ASSERT_EQ(second.GetEvents().size(), 1u);
  EXPECT_FALSE(second.GetEvents()[0].end_timestamp.has_value());
}

TEST(TraceRecorderForTestingTest, RecordsTypedFieldsAndNestedRecords) {
  TraceRecorderForTesting recorder({"recorder.typed"});
  const TraceCategory* category = GetTraceCategory("recorder.typed");
  EmitInstantTraceEvent(category, "Typed", [](TraceEventRecord& record) {
    // Flow ids repeat: both appends are kept in order and read back by Values as
    // {0x1122334455667788, 9}.
    record.AppendFixed64(TraceEventRecord::kFlowIdsField, 0x1122334455667788u);
    // BeginNested returns a pointer to a record under field 1040 that stays writable while the
    // outer record gets more fields.
    TraceEventRecord* nested = record.BeginNested(1040);
    record.AppendFixed64(TraceEventRecord::kFlowIdsField, 9);
    // Still lands in the nested record after the outer one moved on.
    nested->AppendUint(1, 5);
    nested->AppendInt(3, -2);
    nested->AppendText(4, "queue");
  });

  std::vector<RecordedTraceEvent> events = recorder.GetEvents("Typed");
  ASSERT_EQ(events.size(), 1u);
  const RecordedTraceEvent event = events[0];  // A deep copy.
  EXPECT_EQ(event.phase, 'I');
  EXPECT_EQ(event.thread_id, PlatformThread::CurrentId());
  EXPECT_EQ(event.record.Values(TraceEventRecord::kFlowIdsField),
            (std::vector<uint64_t>{0x1122334455667788u, 9}));
  // A field that was never written reads back as an empty list.
  EXPECT_TRUE(event.record.Values(TraceEventRecord::kTerminatingFlowIdsField).empty());
  const TraceEventRecord* nested = event.record.FindNested(1040);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->Values(1), std::vector<uint64_t>{5});
  ASSERT_NE(nested->Find(3), nullptr);
  EXPECT_EQ(static_cast<int64_t>(nested->Find(3)->value), -2);
  EXPECT_EQ(nested->Find(4)->text, "queue");
  // FindNested on a field number that holds no nested record gives null.
  EXPECT_EQ(event.record.FindNested(1002), nullptr);
}

TEST(TraceRecorderForTestingTest, OverrideEventsAndTrackEnds) {
  const TraceCategory* category = GetTraceCategory("recorder.track");
  // Nothing records: the handle is empty and nothing is asked of it.
  EXPECT_FALSE(TraceLog::AddTraceEventViaOverride(TraceLog::kPhaseBegin, category, "Off", nullptr,
                                                  0, false));

  TraceRecorderForTesting recorder({"recorder.track"});
  const MonotonicTime start = MonotonicTime() + Duration::FromMilliseconds(3);
  // Both events must carry this track back unchanged; its two numbers matter only for that
  // comparison.
  const TraceTrack track{0xABCD, 0x12};
  // Its posted_from location (function, file and line) is written into the open event and compared
  // after recording.
  PendingTask task(FROM_HERE, OnceClosure(), MonotonicTime(), MonotonicTime(), Duration(),
                   DelayMode::kLateLeeway);
  TraceEventHandle handle = TraceLog::AddTraceEventViaOverride(TraceLog::kPhaseBegin, category,
                                                               "Slice", &start, 0, false, &track);
  // The handle tests true while the event is open and its record can still be written.
  ASSERT_TRUE(handle);
  WriteTaskPostedFrom(*handle.record(), task);
  EXPECT_TRUE(recorder.GetEvents().empty());  // Completed only by Release.
  handle.Release();
  EXPECT_FALSE(handle);
  // Ends the track at start + 5 ms; this comes back as an 'E' event on the same track.
  EmitTrackEndEvent(category, start + Duration::FromMilliseconds(5), track);

  const std::vector<RecordedTraceEvent> events = recorder.GetEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, 'B');
  EXPECT_EQ(events[0].timestamp, start);
  EXPECT_EQ(events[0].track, track);
  const TraceEventRecord* posted_from =
      events[0].record.FindNested(TraceEventRecord::kTaskPostedFromField);
  ASSERT_NE(posted_from, nullptr);
  EXPECT_EQ(posted_from->Find(TraceEventRecord::kFunctionNameField)->text,
            task.posted_from.function_name());
  EXPECT_EQ(posted_from->Find(TraceEventRecord::kFileNameField)->text,
            task.posted_from.file_name());
  EXPECT_EQ(posted_from->Values(TraceEventRecord::kLineField),
            std::vector<uint64_t>{static_cast<uint64_t>(task.posted_from.line_number())});
  EXPECT_EQ(events[1].phase, 'E');
  EXPECT_EQ(events[1].timestamp, start + Duration::FromMilliseconds(5));
  EXPECT_EQ(events[1].track, track);
}

TEST(TraceRecorderForTestingTest, CollectsFromManyThreadsInEachThreadsOrder) {
  constexpr int kThreads = 6;
  constexpr uint64_t kEventsPerThread = 300;
  TraceRecorderForTesting recorder({"recorder.threads"});
  const TraceCategory* category = GetTraceCategory("recorder.threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even steps go through AddTraceEvent with the step as id, odd steps are typed events with the
    // step in field 1.
    threads.emplace_back([category] {
      for (uint64_t i = 0; i < kEventsPerThread; ++i) {
        if (i % 2 == 0) {
          TraceLog::AddTraceEvent(TraceLog::kPhaseInstant, category, "Step", nullptr, i, 0,
                                  PlatformThread::CurrentId(), MonotonicTime::Now(), nullptr,
                                  TraceLog::kFlagHasId);
        } else {
          EmitInstantTraceEvent(category, "Step",
                                [i](TraceEventRecord& record) { record.AppendUint(1, i); });
        }
      }
    });
  }
  // Every emitter finishes before Stop, so all events are emitted while the category is enabled.
  for (std::thread& thread : threads) thread.join();
  recorder.Stop();

  std::map<uint32_t, uint64_t> next_per_thread;
  for (const RecordedTraceEvent& event : recorder.GetEvents()) {
    // Even steps carry their number in `id`, odd steps in typed field 1.
    const uint64_t step = event.id.has_value() ? *event.id : event.record.Values(1).at(0);
    // The map starts each thread at 0, so a missing, repeated or reordered step of any thread
    // fails here.
    EXPECT_EQ(step, next_per_thread[event.thread_id]++);
  }
  // Six distinct thread ids, each with all 300 steps.
  ASSERT_EQ(next_per_thread.size(), static_cast<size_t>(kThreads));
  for (const auto& [thread_id, count] : next_per_thread) EXPECT_EQ(count, kEventsPerThread);
}

TEST(TraceRecorderForTestingTest, StoppingWhileOtherThreadsEmitIsSafe) {
  const TraceCategory* category = GetTraceCategory("recorder.race");
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Held on the heap so it can be destroyed while the emitters are still running.
  auto recorder = std::make_unique<TraceRecorderForTesting>(
      std::initializer_list<const char*>{"recorder.race"});
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([category, &done] {
      while (!done.load()) {
        // Skips emitting while no recorder has the category enabled.
        if (category->state() == 0) continue;
        EmitInstantTraceEvent(category, "Racing",
                              [](TraceEventRecord& record) { record.AppendUint(1, 1); });
      }
    });
  }
  while (recorder->GetEvents().size() < 100) std::this_thread::yield();
  recorder.reset();  // Destroyed while emitters still run.
  for (int round = 0; round < 20; ++round) {
    // Each round enables and then disables the category again while the emitters keep running.
    TraceRecorderForTesting again({"recorder.race"});
    again.Stop();
    // A stopped recorder keeps what it had and takes nothing more, however
    // busy the emitters are.
    const std::vector<RecordedTraceEvent> kept = again.GetEvents();
    // Gives the emitters time to emit after Stop; nothing they emit now may appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(again.GetEvents().size(), kept.size());
    // Anything kept came from the emitters, each event with field 1 holding 1.
    for (const RecordedTraceEvent& event : kept) {
      EXPECT_EQ(event.name, "Racing");
      EXPECT_EQ(event.record.Values(1), std::vector<uint64_t>{1});
    }
  }
  // A new recorder collects again.
  TraceRecorderForTesting last({"recorder.race"});
  // Bounds the wait to ten seconds, so a recorder that never collects fails the expectation
  // instead of hanging the test.
  const MonotonicTime give_up = MonotonicTime::Now() + Duration::FromSeconds(10);
  while (last.GetEvents().empty() && MonotonicTime::Now() < give_up) std::this_thread::yield();
  EXPECT_FALSE(last.GetEvents().empty());
  // Stopped before `done` is set; the emitters only leave their loops after that.
  last.Stop();
  done.store(true);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace base
