// Clock reads and lock round trips against the system primitives beneath
// them: the monotonic clock against a raw QueryPerformanceCounter, and `Lock`
// against raw SRW lock calls and std::mutex, alone and with 8 threads
// fighting over one lock.
//
// Each lock iteration takes the lock, bumps a shared counter and releases it,
// so the contended figures measure hand-over between threads.

#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdint>
#include <mutex>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace {

void MonotonicNowOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::MonotonicTime::Now());
}

void MonotonicNowFromClockOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::MonotonicTime::NowFromClock());
}

void MonotonicNowQueryPerformanceCounter(benchmark::State& state) {
  for (auto _ : state) {
    LARGE_INTEGER ticks;
    ::QueryPerformanceCounter(&ticks);
    benchmark::DoNotOptimize(ticks.QuadPart);
  }
}

// One lock and counter per implementation, shared by all threads of a run;
// each on a cache line of its own so that no neighbour disturbs the figures.
struct alignas(64) OursShared {
  base::Lock lock;
  int64_t counter = 0;
};
struct alignas(64) SrwShared {
  SRWLOCK lock = SRWLOCK_INIT;
  int64_t counter = 0;
};
struct alignas(64) MutexShared {
  std::mutex lock;
  int64_t counter = 0;
};

OursShared g_ours;
SrwShared g_srw;
MutexShared g_mutex;

void LockOurs(benchmark::State& state) {
  for (auto _ : state) {
    g_ours.lock.Acquire();
    benchmark::DoNotOptimize(++g_ours.counter);
    g_ours.lock.Release();
  }
}

void LockSrw(benchmark::State& state) {
  for (auto _ : state) {
    ::AcquireSRWLockExclusive(&g_srw.lock);
    benchmark::DoNotOptimize(++g_srw.counter);
    ::ReleaseSRWLockExclusive(&g_srw.lock);
  }
}

void LockStdMutex(benchmark::State& state) {
  for (auto _ : state) {
    g_mutex.lock.lock();
    benchmark::DoNotOptimize(++g_mutex.counter);
    g_mutex.lock.unlock();
  }
}

BENCHMARK(MonotonicNowOurs)->Name("MonotonicNow/read/ours")->UseRealTime();
BENCHMARK(MonotonicNowQueryPerformanceCounter)
    ->Name("MonotonicNow/read/QueryPerformanceCounter")
    ->UseRealTime();
BENCHMARK(MonotonicNowFromClockOurs)->Name("MonotonicNowFromClock/read/ours")->UseRealTime();
BENCHMARK(MonotonicNowQueryPerformanceCounter)
    ->Name("MonotonicNowFromClock/read/QueryPerformanceCounter")
    ->UseRealTime();

BENCHMARK(LockOurs)->Name("Lock/uncontended/ours")->UseRealTime();
BENCHMARK(LockSrw)->Name("Lock/uncontended/SRWLOCK")->UseRealTime();
BENCHMARK(LockStdMutex)->Name("Lock/uncontended/std::mutex")->UseRealTime();

BENCHMARK(LockOurs)->Name("Lock/contended_8/ours")->Threads(8)->UseRealTime();
BENCHMARK(LockSrw)->Name("Lock/contended_8/SRWLOCK")->Threads(8)->UseRealTime();
BENCHMARK(LockStdMutex)->Name("Lock/contended_8/std::mutex")->Threads(8)->UseRealTime();

}  // namespace
