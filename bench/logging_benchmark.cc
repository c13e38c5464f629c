// What a log or trace statement costs when it is turned off, next to an
// empty loop that does the same bookkeeping: a disabled verbose statement
// (one GetVlogLevel call, no settings installed), a disabled LOG (one
// comparison), the pattern walk of a verbose level under "vmodule", and a
// disabled trace point (one load of the category's state byte).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/logging/logging.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace {

void DisabledVlogOurs(benchmark::State& state) {
  int64_t counter = 0;
  for (auto _ : state) {
    VLOG(1) << "value " << counter;
    benchmark::DoNotOptimize(++counter);
  }
}

void DisabledLogOurs(benchmark::State& state) {
  // Warnings and up only, as after "--v=-1".
  const int32_t saved = base::internal::g_min_log_level;
  base::internal::g_min_log_level = base::kLogWarning;
  base::internal::UpdateMinWantedSeverity();
  int64_t counter = 0;
  for (auto _ : state) {
    LOG(INFO) << "value " << counter;
    benchmark::DoNotOptimize(++counter);
  }
  base::internal::g_min_log_level = saved;
  base::internal::UpdateMinWantedSeverity();
}

// The level a statement in this file gets from three "vmodule" patterns
// that do not match it, so every one is tried.
void VmoduleWalkOurs(benchmark::State& state) {
  int32_t min_level = 0;
  const base::VlogSettings settings("", "node*=2,quib/core/*=3,channel_win=1", &min_level);
  int64_t counter = 0;
  for (auto _ : state) {
    if (1 <= settings.LevelForFile(base::StringSpan(__FILE__, sizeof(__FILE__) - 1))) {
      benchmark::DoNotOptimize(counter);
    }
    benchmark::DoNotOptimize(++counter);
  }
}

void DisabledTracePointOurs(benchmark::State& state) {
  int64_t counter = 0;
  for (auto _ : state) {
    static const base::TraceCategory* const category = base::GetTraceCategory("log");
    if (category->state() != 0) {
      base::EmitInstantTraceEvent(category, "Benchmark", [&](base::TraceEventRecord& record) {
        record.AppendInt(1, counter);
      });
    }
    benchmark::DoNotOptimize(++counter);
  }
}

void EmptyLoop(benchmark::State& state) {
  int64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++counter);
}

BENCHMARK(DisabledVlogOurs)->Name("DisabledVlog/per_statement/ours")->UseRealTime();
BENCHMARK(EmptyLoop)->Name("DisabledVlog/per_statement/empty_loop")->UseRealTime();
BENCHMARK(DisabledLogOurs)->Name("DisabledLog/per_statement/ours")->UseRealTime();
BENCHMARK(EmptyLoop)->Name("DisabledLog/per_statement/empty_loop")->UseRealTime();
BENCHMARK(VmoduleWalkOurs)->Name("VmoduleLevel/three_patterns/ours")->UseRealTime();
BENCHMARK(EmptyLoop)->Name("VmoduleLevel/three_patterns/empty_loop")->UseRealTime();
BENCHMARK(DisabledTracePointOurs)->Name("DisabledTracePoint/per_statement/ours")->UseRealTime();
BENCHMARK(EmptyLoop)->Name("DisabledTracePoint/per_statement/empty_loop")->UseRealTime();

}  // namespace
