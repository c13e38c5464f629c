// A trace point of a disabled category against the least such a test can
// cost: one byte load and a test. And an enabled event recorded into the
// thread's own chunk against storing the same fields into a preallocated
// array.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/message_loop/message_pump.h"
#include "base/task/sequence_manager/create_sequence_manager.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_name.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/trace_event/trace_buffer.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_config.h"
#include "base/trace_event/trace_log.h"

namespace {

using base::TraceLog;

// Looked up once, on the first call, and kept in a function-local static, so no run pays for the
// lookup.
const base::TraceCategory* DisabledCategory() {
  static const base::TraceCategory* const category = base::GetTraceCategory("bench.disabled");
  return category;
}

// Shaped like a real trace point: each iteration checks the category's enabled state and calls
// AddTraceEvent only when it is on.
void DisabledOurs(benchmark::State& state) {
  const base::TraceCategory* const category = DisabledCategory();
  for (auto _ : state) {
    // Makes the pointer opaque on every pass, so the compiler cannot hoist the enabled check out
    // of the loop, and the figure keeps one check per iteration.
    benchmark::DoNotOptimize(category);
    if (category->is_enabled()) {
      TraceLog::AddTraceEvent(TraceLog::kPhaseInstant, category, "Event", nullptr, 0, 0, 0,
                              base::MonotonicTime::Now(), nullptr, 0);
    }
  }
}

// Nothing in this file stores to it, so it stays zero and the branch below is never taken.
std::atomic<uint8_t> g_byte{0};

void DisabledByteTest(benchmark::State& state) {
  const std::atomic<uint8_t>* const byte = &g_byte;
  for (auto _ : state) {
    benchmark::DoNotOptimize(byte);
    // ClobberMemory gives the branch a body the compiler cannot remove, so the load and the mask
    // test survive.
    if ((byte->load(std::memory_order_relaxed) & 0x19) != 0) benchmark::ClobberMemory();
  }
}

// A thread scheduler on the benchmark's thread, so that the thread records
// into a chunk of its own, and a recording of one category into a ring that
// never fills.
class RecordingThread {
 public:
  // Builds the scheduler first, then makes the queue and installs its runner as the thread's
  // default, and only then switches recording on for the one category.
  RecordingThread() {
    manager_ = base::sequence_manager::CreateSequenceManagerOnCurrentThreadWithPump(
        base::MessagePump::Create(base::MessagePumpType::kDefault),
        base::sequence_manager::SequenceManagerSettings());
    queue_ = manager_->MakeTaskQueue(
        base::sequence_manager::TaskQueueSpec{base::sequence_manager::TaskQueueName::kDefaultTq});
    manager_->InstallDefaultRunner(queue_->task_runner());
    base::TraceConfig config;
    config.category_filter.include_patterns = {"bench.enabled"};
    // 64 Ki events, the same count as the array that EnabledPreallocatedArray cycles through.
    config.buffer_size_in_events = 1024 * 64;
    TraceLog::GetInstance()->SetEnabledForTesting(std::move(config), TraceLog::kRecordingMode,
                                                  base::kTraceOptionRing);
  }
  // Recording is switched off in the body, before manager_ and queue_ are destroyed.
  ~RecordingThread() { TraceLog::GetInstance()->SetDisabledForTesting(TraceLog::kRecordingMode); }

 private:
  std::unique_ptr<base::sequence_manager::SequenceManager> manager_;
  base::RefPtr<base::sequence_manager::TaskQueue> queue_;
};

void EnabledOurs(benchmark::State& state) {
  // Set up before the timed loop and torn down on return, so setup and teardown stay out of the
  // figure.
  RecordingThread recording;
  const base::TraceCategory* const category = base::GetTraceCategory("bench.enabled");
  const int32_t thread_id = static_cast<int32_t>(base::PlatformThread::CurrentId());
  for (auto _ : state) {
    if (category->is_enabled()) {
      // Keeping the result stops the call from being discarded; each call also reads the monotonic
      // clock, as the array peer does.
      benchmark::DoNotOptimize(TraceLog::AddTraceEvent(TraceLog::kPhaseInstant, category, "Event",
                                                       nullptr, 0, 0, thread_id,
                                                       base::MonotonicTime::Now(), nullptr, 0));
    }
  }
}

// The fields of one event as a plain record.
struct PlainEvent {
  int64_t timestamp;
  int64_t thread_timestamp;
  int64_t duration;
  const void* category;
  const char* name;
  uint64_t id;
  int32_t thread_id;
  uint32_t flags;
  char phase;
};

void EnabledPreallocatedArray(benchmark::State& state) {
  const base::TraceCategory* const category = base::GetTraceCategory("bench.enabled");
  const int32_t thread_id = static_cast<int32_t>(base::PlatformThread::CurrentId());
  // Same size as the recording's buffer, and allocated before the loop, so no allocation is timed.
  std::vector<PlainEvent> events(64 * 1024);
  size_t next = 0;
  for (auto _ : state) {
    PlainEvent& event = events[next];
    // Wraps to 0 after the last slot, so the array is reused as a ring: slot 65535 is followed by
    // slot 0.
    next = (next + 1) % events.size();
    // Stores every field on each pass, including a fresh clock read, so the comparison shows what
    // AddTraceEvent adds beyond storing the fields.
    event = PlainEvent{base::MonotonicTime::Now().ToInternalValue(),
                       0,
                       -1,
                       category,
                       "Event",
                       0,
                       thread_id,
                       0,
                       TraceLog::kPhaseInstant};
    benchmark::DoNotOptimize(&event);
  }
}

BENCHMARK(DisabledOurs)->Name("TracePoint/disabled/ours")->UseRealTime();
BENCHMARK(DisabledByteTest)->Name("TracePoint/disabled/byte_test")->UseRealTime();
BENCHMARK(EnabledOurs)->Name("TraceEvent/thread_local_chunk/ours")->UseRealTime();
BENCHMARK(EnabledPreallocatedArray)
    ->Name("TraceEvent/thread_local_chunk/preallocated_array")
    ->UseRealTime();

}  // namespace
