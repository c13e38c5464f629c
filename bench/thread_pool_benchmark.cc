// The thread pool (a `ThreadGroupImpl` with its task tracker, driven through
// the test pool) against the Windows thread pool and against the plainest
// split of work over threads:
//   Speedup: a batch of equal CPU-bound tasks of 10 us, 100 us or 1 ms on 1,
//     2, 4 or 8 workers, from the first post until the last task ended. The
//     counter "speedup" is the batch's serial work time (tasks times task
//     length) over that wall time; "post_ms" is how long the posting thread
//     took to hand every task over. Peers: one Windows pool work object
//     submitted once per task, on a private pool held at exactly that many
//     threads ("win_threadpool"), and that many plain threads, started for
//     the batch, that each run an equal share of the tasks with no queue at
//     all ("static_split").
//   Burst: after the pool sat idle for 200 ms, a burst of 32 tasks of 10 us
//     on 4 workers; the counters give when the first task started and when
//     the last one ended, after the first post, averaged over the rounds.
//
// Tasks spin on a busy loop calibrated once per run, so that a task is a
// fixed amount of work however the threads are scheduled. Every batch holds
// about 1-2 s of serial work rather than 100,000 tasks of each length (100 s
// of work at 1 ms): 100,000 tasks of 10 us, 20,000 of 100 us and 2,000 of
// 1 ms, which keeps the whole run well within the suite's time under Wine.
//
// All clock readings use QueryPerformanceCounter so that every contender is
// timed the same way.

#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/thread_pool_test_harness.h"
#include "bench/qpc_clock.h"

namespace {

constexpr int kWorkerCounts[] = {1, 2, 4, 8};

struct TaskCase {
  int64_t task_us;
  int64_t tasks;
};
constexpr TaskCase kTaskCases[] = {{10, 100'000}, {100, 20'000}, {1000, 2'000}};

constexpr int64_t kBurstTasks = 32;
constexpr int64_t kBurstTaskUs = 10;
constexpr int kBurstWorkers = 4;
constexpr DWORD kBurstIdleMs = 200;
constexpr int64_t kBurstRounds = 5;

using bench::QpcNow;
using bench::QpcToMicroseconds;

// The work of one task: `iterations` rounds of a loop the compiler must
// keep.
[[gnu::noinline]] void Spin(uint64_t iterations) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < iterations; ++i) {
    value += i;
    asm volatile("" : "+r"(value));
  }
}

// Loop rounds per microsecond: the best of several timed runs, so that a
// preempted run does not make every task shorter.
double SpinRoundsPerMicrosecond() {
  static const double kRounds = [] {
    constexpr uint64_t kCalibrationRounds = 20'000'000;
    Spin(kCalibrationRounds / 10);
    double best_us = 0;
    for (int run = 0; run < 5; ++run) {
      const int64_t start = QpcNow();
      Spin(kCalibrationRounds);
      const double elapsed_us = QpcToMicroseconds(QpcNow() - start);
      if (run == 0 || elapsed_us < best_us) best_us = elapsed_us;
    }
    return static_cast<double>(kCalibrationRounds) / best_us;
  }();
  return kRounds;
}

uint64_t RoundsFor(int64_t task_us) {
  return static_cast<uint64_t>(SpinRoundsPerMicrosecond() * static_cast<double>(task_us));
}

// One batch of tasks: each spins, the first one notes when it started and
// the last one to end notes the time and signals.
class Batch {
 public:
  Batch(int64_t tasks, uint64_t rounds)
      : rounds_(rounds), left_(tasks), done_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { ::CloseHandle(done_); }

  void RunTask() {
    if (!started_.exchange(true, std::memory_order_relaxed)) {
      first_start_.store(QpcNow(), std::memory_order_relaxed);
    }
    Spin(rounds_);
    // The last decrement follows every other task's writes.
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      last_end_ = QpcNow();
      ::SetEvent(done_);
    }
  }

  // Called by the poster once every task is handed over.
  void MarkPosted() { posted_ = QpcNow(); }
  void Wait() { ::WaitForSingleObject(done_, INFINITE); }
  int64_t posted() const { return posted_; }
  int64_t first_start() const { return first_start_.load(std::memory_order_relaxed); }
  int64_t last_end() const { return last_end_; }

 private:
  const uint64_t rounds_;
  std::atomic<int64_t> left_;
  std::atomic<bool> started_{false};
  std::atomic<int64_t> first_start_{0};
  int64_t last_end_ = 0;
  int64_t posted_ = 0;
  const HANDLE done_;
};

void RunBatchTask(Batch* batch) { batch->RunTask(); }

// A contender: runs every task of a batch on `workers` threads and returns
// once they all ended.
class Contender {
 public:
  virtual ~Contender() = default;
  virtual void PostAll(Batch& batch, int64_t tasks) = 0;
};

class OursContender : public Contender {
 public:
  explicit OursContender(int workers) { pool_.Start(static_cast<size_t>(workers)); }
  ~OursContender() override {
    pool_.Shutdown();
    pool_.JoinForTesting();
  }

  void PostAll(Batch& batch, int64_t tasks) override {
    const base::TaskOptions traits(base::TaskPriority::kVisible,
                                   base::ShutdownBehavior::kSkipWhenShuttingDown);
    for (int64_t i = 0; i < tasks; ++i) {
      pool_.PostTask(FROM_HERE, traits, base::BindOnce(&RunBatchTask, &batch));
    }
    batch.MarkPosted();
    batch.Wait();
  }

 private:
  base::TestThreadPool pool_;
};

class WinThreadpoolContender : public Contender {
 public:
  explicit WinThreadpoolContender(int workers) : pool_(::CreateThreadpool(nullptr)) {
    ::SetThreadpoolThreadMaximum(pool_, static_cast<DWORD>(workers));
    ::SetThreadpoolThreadMinimum(pool_, static_cast<DWORD>(workers));
    ::InitializeThreadpoolEnvironment(&environment_);
    ::SetThreadpoolCallbackPool(&environment_, pool_);
  }
  ~WinThreadpoolContender() override {
    ::DestroyThreadpoolEnvironment(&environment_);
    ::CloseThreadpool(pool_);
  }

  void PostAll(Batch& batch, int64_t tasks) override {
    PTP_WORK work = ::CreateThreadpoolWork(&RunWork, &batch, &environment_);
    for (int64_t i = 0; i < tasks; ++i) ::SubmitThreadpoolWork(work);
    batch.MarkPosted();
    batch.Wait();
    ::WaitForThreadpoolWorkCallbacks(work, FALSE);
    ::CloseThreadpoolWork(work);
  }

 private:
  static void CALLBACK RunWork(PTP_CALLBACK_INSTANCE, void* batch, PTP_WORK) {
    static_cast<Batch*>(batch)->RunTask();
  }

  const PTP_POOL pool_;
  TP_CALLBACK_ENVIRON environment_;
};

// No queue: each thread, started for the batch, runs its share in a loop.
class StaticSplitContender : public Contender {
 public:
  explicit StaticSplitContender(int workers) : workers_(workers) {}

  void PostAll(Batch& batch, int64_t tasks) override {
    std::vector<std::thread> threads;
    for (int worker = 0; worker < workers_; ++worker) {
      const int64_t share = tasks / workers_ + (worker < tasks % workers_ ? 1 : 0);
      threads.emplace_back([&batch, share] {
        for (int64_t i = 0; i < share; ++i) batch.RunTask();
      });
    }
    batch.MarkPosted();
    batch.Wait();
    for (std::thread& thread : threads) thread.join();
  }

 private:
  const int workers_;
};

enum class Impl { kOurs, kWinThreadpool, kStaticSplit };

std::unique_ptr<Contender> MakeContender(Impl impl, int workers) {
  switch (impl) {
    case Impl::kOurs:
      return std::make_unique<OursContender>(workers);
    case Impl::kWinThreadpool:
      return std::make_unique<WinThreadpoolContender>(workers);
    case Impl::kStaticSplit:
      return std::make_unique<StaticSplitContender>(workers);
  }
  return nullptr;
}

const char* ImplName(Impl impl) {
  switch (impl) {
    case Impl::kOurs:
      return "ours";
    case Impl::kWinThreadpool:
      return "win_threadpool";
    case Impl::kStaticSplit:
      return "static_split";
  }
  return "";
}

// Lets a pool create its threads before the timing starts.
void WarmUp(Contender& contender, int workers) {
  const int64_t tasks = int64_t{workers} * 16;
  Batch batch(tasks, RoundsFor(10));
  contender.PostAll(batch, tasks);
}

void Speedup(benchmark::State& state, Impl impl, TaskCase task_case, int workers) {
  const uint64_t rounds = RoundsFor(task_case.task_us);
  std::unique_ptr<Contender> contender = MakeContender(impl, workers);
  WarmUp(*contender, workers);
  double wall_us = 0;
  double post_us = 0;
  for (auto _ : state) {
    Batch batch(task_case.tasks, rounds);
    const int64_t start = QpcNow();
    contender->PostAll(batch, task_case.tasks);
    wall_us += QpcToMicroseconds(batch.last_end() - start);
    post_us += QpcToMicroseconds(batch.posted() - start);
  }
  const double serial_us = static_cast<double>(task_case.tasks * task_case.task_us) *
                           static_cast<double>(state.iterations());
  state.counters["speedup"] = serial_us / wall_us;
  state.counters["post_ms"] = post_us / 1000.0 / static_cast<double>(state.iterations());
}

void Burst(benchmark::State& state, Impl impl) {
  const uint64_t rounds = RoundsFor(kBurstTaskUs);
  std::unique_ptr<Contender> contender = MakeContender(impl, kBurstWorkers);
  WarmUp(*contender, kBurstWorkers);
  double first_start_us = 0;
  double last_end_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::Sleep(kBurstIdleMs);
    state.ResumeTiming();
    Batch batch(kBurstTasks, rounds);
    const int64_t start = QpcNow();
    contender->PostAll(batch, kBurstTasks);
    first_start_us += QpcToMicroseconds(batch.first_start() - start);
    last_end_us += QpcToMicroseconds(batch.last_end() - start);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["first_start_us"] = first_start_us / runs;
  state.counters["last_end_us"] = last_end_us / runs;
}

void RegisterAll() {
  for (const TaskCase& task_case : kTaskCases) {
    for (int workers : kWorkerCounts) {
      const std::string prefix = "Speedup/" + std::to_string(task_case.tasks) + "x" +
                                 std::to_string(task_case.task_us) + "us_w" +
                                 std::to_string(workers) + "/";
      for (Impl impl : {Impl::kOurs, Impl::kWinThreadpool, Impl::kStaticSplit}) {
        benchmark::RegisterBenchmark((prefix + ImplName(impl)).c_str(), Speedup, impl, task_case,
                                     workers)
            ->UseRealTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  const std::string prefix = "Burst/" + std::to_string(kBurstTasks) + "x" +
                             std::to_string(kBurstTaskUs) + "us_after_idle_w" +
                             std::to_string(kBurstWorkers) + "/";
  for (Impl impl : {Impl::kOurs, Impl::kWinThreadpool}) {
    benchmark::RegisterBenchmark((prefix + ImplName(impl)).c_str(), Burst, impl)
        ->UseRealTime()
        ->Iterations(kBurstRounds)
        ->Unit(benchmark::kMicrosecond);
  }
}

const int kRegistered = (RegisterAll(), 0);

}  // namespace
