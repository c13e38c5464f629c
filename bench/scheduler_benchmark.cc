// The thread scheduler (a `Thread` with its sequence manager and pump)
// against the plainest ways to hand work to another thread, on the default
// pump and on the I/O completion port pump:
//   PostToRun: tiny tasks from 1 or 4 posters until all ran, against a
//     lock + condition variable + deque of std::function and against one
//     completion packet per task.
//   PostLatency: post to an idle thread until the task starts (median, p99),
//     against a bare event wake-up of a waiting thread (and, for the I/O
//     pump, a bare completion packet to a thread waiting on its port).
//   DelayedLateness: how late a delayed task runs past its delay (median,
//     p99), against a timed wait on an event that never fires (the timer's
//     own resolution).
//   Wakeups: how often the worker's pump went from waiting to working over a
//     burst of 10,000 posts, counted by a pump wrapper (`CountingPump`),
//     against the condition variable queue's returns from its wait.
//
// All clock readings use QueryPerformanceCounter so that every contender is
// timed the same way.

#include <benchmark/benchmark.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "bench/qpc_clock.h"

namespace {

using base::MessagePumpType;

constexpr int64_t kPostToRunTasks = 100'000;
// A packet per task costs a server round trip under Wine; fewer tasks keep
// the run short and still give a stable rate.
constexpr int64_t kPacketPerTaskTasks = 20'000;
constexpr int64_t kWakeupPosts = 10'000;

using bench::QpcNow;
using bench::QpcToMicroseconds;

const char* PumpName(MessagePumpType type) {
  return type == MessagePumpType::kIo ? "io" : "default";
}

// Counts tasks down and signals when the last one ran.
struct Countdown {
  explicit Countdown(int64_t tasks) : left(tasks) {}
  std::atomic<int64_t> left;
  base::WaitableEvent done{base::WaitableEvent::ResetPolicy::kAutomatic};
};

void CountDown(Countdown* countdown) {
  if (countdown->left.fetch_sub(1, std::memory_order_acq_rel) == 1) countdown->done.Signal();
}

// When a task started, and a signal that it did.
struct Stamp {
  int64_t ran_at = 0;
  base::WaitableEvent done{base::WaitableEvent::ResetPolicy::kAutomatic};
};

void StampAndSignal(Stamp* stamp) {
  stamp->ran_at = QpcNow();
  stamp->done.Signal();
}

// Calls `post` `total` times, split over `posters` threads; a single poster
// is the benchmark thread itself.
template <typename PostFn>
void PostFrom(int posters, int64_t total, const PostFn& post) {
  if (posters == 1) {
    for (int64_t i = 0; i < total; ++i) post();
    return;
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&post, share = total / posters] {
      for (int64_t i = 0; i < share; ++i) post();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

void SetPercentileCounters(benchmark::State& state, std::vector<double> samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  const size_t p99 = std::min(samples_us.size() - 1, samples_us.size() * 99 / 100);
  state.counters["median_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[p99];
  state.counters["max_us"] = samples_us.back();
}

// A pump that forwards to a real one and counts, through the delegate it
// hands the real pump, what the worker did. No counter exists in the pump or
// controller, so wake-ups are inferred: both pumps block only after
// `DoIdleWork` said there was nothing more to do, so a `DoWork` or native work
// unit that follows such an answer is one idle-to-awake transition (whether
// the wait then slept or found its signal already set). `WillWaitForWork` is
// counted apart: the I/O pump also calls it before its zero-timeout probe.
class CountingPump : public base::MessagePump {
 public:
  struct Counts {
    std::atomic<int64_t> wakeups{0};
    std::atomic<int64_t> schedule_work{0};
    std::atomic<int64_t> do_work{0};
    std::atomic<int64_t> will_wait{0};
  };

  CountingPump(MessagePumpType type, Counts* counts)
      : inner_(base::MessagePump::Create(type)), counts_(counts) {}

  void Run(Delegate* delegate) override {
    CountingDelegate counting(delegate, counts_);
    inner_->Run(&counting);
  }
  void Quit() override { inner_->Quit(); }
  void ScheduleWork() override {
    counts_->schedule_work.fetch_add(1, std::memory_order_relaxed);
    inner_->ScheduleWork();
  }
  void ScheduleWakeAt(const base::NextWorkDue& next_work) override {
    inner_->ScheduleWakeAt(next_work);
  }

 private:
  class CountingDelegate : public Delegate {
   public:
    CountingDelegate(Delegate* inner, Counts* counts) : inner_(inner), counts_(counts) {}

    base::NextWorkDue DoWork() override {
      NoteAwake();
      counts_->do_work.fetch_add(1, std::memory_order_relaxed);
      return inner_->DoWork();
    }
    bool DoIdleWork() override {
      const bool more = inner_->DoIdleWork();
      idle_ = !more;
      return more;
    }
    void WillWaitForWork() override {
      counts_->will_wait.fetch_add(1, std::memory_order_relaxed);
      inner_->WillWaitForWork();
    }
    void NativeWorkBegins() override {
      NoteAwake();
      inner_->NativeWorkBegins();
    }
    void NativeWorkEnds() override { inner_->NativeWorkEnds(); }

   private:
    void NoteAwake() {
      if (!idle_) return;
      idle_ = false;
      counts_->wakeups.fetch_add(1, std::memory_order_relaxed);
    }

    Delegate* const inner_;
    Counts* const counts_;
    bool idle_ = false;
  };

  std::unique_ptr<base::MessagePump> inner_;
  Counts* const counts_;
};

// The peer queue: one consumer thread, one lock, one condition variable.
class MinimalQueue {
 public:
  MinimalQueue() : consumer_([this] { Consume(); }) {}
  ~MinimalQueue() {
    ::AcquireSRWLockExclusive(&lock_);
    quit_ = true;
    ::ReleaseSRWLockExclusive(&lock_);
    ::WakeConditionVariable(&wake_);
    consumer_.join();
  }

  void Post(std::function<void()> task) {
    ::AcquireSRWLockExclusive(&lock_);
    tasks_.push_back(std::move(task));
    ::ReleaseSRWLockExclusive(&lock_);
    ::WakeConditionVariable(&wake_);
  }

  // Returns from the condition variable wait so far.
  int64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  void Consume() {
    for (;;) {
      ::AcquireSRWLockExclusive(&lock_);
      while (tasks_.empty() && !quit_) {
        ::SleepConditionVariableSRW(&wake_, &lock_, INFINITE, 0);
        wakeups_.fetch_add(1, std::memory_order_relaxed);
      }
      if (tasks_.empty()) {
        ::ReleaseSRWLockExclusive(&lock_);
        return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ::ReleaseSRWLockExclusive(&lock_);
      task();
    }
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  std::atomic<int64_t> wakeups_{0};
  std::thread consumer_;
};

// The peer that makes every task a completion packet: the key is the
// function, the overlapped pointer its argument; key 0 quits.
class PacketQueue {
 public:
  using TaskFunction = void (*)(void*);

  PacketQueue()
      : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)),
        consumer_([this] { Consume(); }) {}
  ~PacketQueue() {
    ::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    consumer_.join();
    ::CloseHandle(port_);
  }

  void Post(TaskFunction function, void* argument) {
    ::PostQueuedCompletionStatus(port_, 0, reinterpret_cast<ULONG_PTR>(function),
                                 static_cast<LPOVERLAPPED>(argument));
  }

 private:
  void Consume() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED overlapped = nullptr;
      ::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE);
      if (key == 0) return;
      reinterpret_cast<TaskFunction>(key)(overlapped);
    }
  }

  HANDLE port_;
  std::thread consumer_;
};

std::unique_ptr<base::Thread> StartThread(MessagePumpType type) {
  auto thread = std::make_unique<base::Thread>("Scheduler bench");
  thread->StartWithOptions(base::ThreadOptions(type, 0));
  thread->WaitUntilThreadStarted();
  return thread;
}

// --- PostToRun ---

void PostToRunOurs(benchmark::State& state, MessagePumpType type, int posters) {
  std::unique_ptr<base::Thread> thread = StartThread(type);
  base::RefPtr<base::SingleThreadTaskRunner> runner = thread->task_runner();
  for (auto _ : state) {
    Countdown countdown(kPostToRunTasks);
    PostFrom(posters, kPostToRunTasks,
             [&] { runner->PostTask(FROM_HERE, base::BindOnce(&CountDown, &countdown)); });
    countdown.done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kPostToRunTasks);
}

void PostToRunMinimalQueue(benchmark::State& state, int posters) {
  MinimalQueue queue;
  for (auto _ : state) {
    Countdown countdown(kPostToRunTasks);
    PostFrom(posters, kPostToRunTasks,
             [&] { queue.Post([&countdown] { CountDown(&countdown); }); });
    countdown.done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kPostToRunTasks);
}

void PostToRunPacketPerTask(benchmark::State& state, int posters) {
  PacketQueue queue;
  for (auto _ : state) {
    Countdown countdown(kPacketPerTaskTasks);
    PostFrom(posters, kPacketPerTaskTasks, [&] {
      queue.Post([](void* argument) { CountDown(static_cast<Countdown*>(argument)); }, &countdown);
    });
    countdown.done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kPacketPerTaskTasks);
}

// --- PostLatency ---

// Gives the worker time to finish its last task and block again.
void LetWorkerIdle(benchmark::State& state) {
  state.PauseTiming();
  ::Sleep(1);
  state.ResumeTiming();
}

void PostLatencyOurs(benchmark::State& state, MessagePumpType type) {
  std::unique_ptr<base::Thread> thread = StartThread(type);
  base::RefPtr<base::SingleThreadTaskRunner> runner = thread->task_runner();
  Stamp stamp;
  std::vector<double> samples;
  for (auto _ : state) {
    LetWorkerIdle(state);
    const int64_t posted_at = QpcNow();
    runner->PostTask(FROM_HERE, base::BindOnce(&StampAndSignal, &stamp));
    stamp.done.Wait();
    samples.push_back(QpcToMicroseconds(stamp.ran_at - posted_at));
  }
  SetPercentileCounters(state, std::move(samples));
}

void PostLatencyRawEvent(benchmark::State& state) {
  HANDLE go = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Stamp stamp;
  std::atomic<bool> quit{false};
  std::thread waiter([&] {
    for (;;) {
      ::WaitForSingleObject(go, INFINITE);
      if (quit.load(std::memory_order_acquire)) return;
      StampAndSignal(&stamp);
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    LetWorkerIdle(state);
    const int64_t posted_at = QpcNow();
    ::SetEvent(go);
    stamp.done.Wait();
    samples.push_back(QpcToMicroseconds(stamp.ran_at - posted_at));
  }
  quit.store(true, std::memory_order_release);
  ::SetEvent(go);
  waiter.join();
  ::CloseHandle(go);
  SetPercentileCounters(state, std::move(samples));
}

// The I/O pump's own wake-up primitive: a completion packet to a thread
// waiting on its port.
void PostLatencyRawPacket(benchmark::State& state) {
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  Stamp stamp;
  std::thread waiter([&] {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED overlapped = nullptr;
      ::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
      if (key == 0) return;
      StampAndSignal(&stamp);
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    LetWorkerIdle(state);
    const int64_t posted_at = QpcNow();
    ::PostQueuedCompletionStatus(port, 0, 1, nullptr);
    stamp.done.Wait();
    samples.push_back(QpcToMicroseconds(stamp.ran_at - posted_at));
  }
  ::PostQueuedCompletionStatus(port, 0, 0, nullptr);
  waiter.join();
  ::CloseHandle(port);
  SetPercentileCounters(state, std::move(samples));
}

// --- DelayedLateness ---

// Lateness as the median and the 99th percentile, with the worst and the
// count of runs that came early.
void SetLatenessCounters(benchmark::State& state, const std::vector<double>& elapsed_us,
                         int64_t delay_ms) {
  const double delay_us = static_cast<double>(delay_ms) * 1000.0;
  std::vector<double> late_ms;
  late_ms.reserve(elapsed_us.size());
  int64_t early = 0;
  for (double elapsed : elapsed_us) {
    const double late = elapsed - delay_us;
    if (late < 0) ++early;
    late_ms.push_back(late / 1000.0);
  }
  if (late_ms.empty()) return;
  std::sort(late_ms.begin(), late_ms.end());
  const size_t p99 = std::min(late_ms.size() - 1, late_ms.size() * 99 / 100);
  state.counters["median_late_ms"] = late_ms[late_ms.size() / 2];
  state.counters["p99_late_ms"] = late_ms[p99];
  state.counters["max_late_ms"] = late_ms.back();
  state.counters["early_runs"] = static_cast<double>(early);
}

void DelayedLatenessOurs(benchmark::State& state, MessagePumpType type, int64_t delay_ms) {
  std::unique_ptr<base::Thread> thread = StartThread(type);
  base::RefPtr<base::SingleThreadTaskRunner> runner = thread->task_runner();
  Stamp stamp;
  std::vector<double> elapsed;
  for (auto _ : state) {
    const int64_t posted_at = QpcNow();
    runner->PostDelayedTask(FROM_HERE, base::BindOnce(&StampAndSignal, &stamp),
                            base::Duration::FromMilliseconds(delay_ms));
    stamp.done.Wait();
    elapsed.push_back(QpcToMicroseconds(stamp.ran_at - posted_at));
  }
  SetLatenessCounters(state, elapsed, delay_ms);
}

void DelayedLatenessRawTimedWait(benchmark::State& state, int64_t delay_ms) {
  HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<double> elapsed;
  for (auto _ : state) {
    const int64_t started_at = QpcNow();
    ::WaitForSingleObject(never, static_cast<DWORD>(delay_ms));
    elapsed.push_back(QpcToMicroseconds(QpcNow() - started_at));
  }
  ::CloseHandle(never);
  SetLatenessCounters(state, elapsed, delay_ms);
}

// --- Wakeups ---

void WakeupsOurs(benchmark::State& state, MessagePumpType type, int posters) {
  CountingPump::Counts counts;
  base::Thread thread("Scheduler bench");
  base::ThreadOptions options;
  options.message_pump_factory = base::BindOnce(
      [](MessagePumpType pump_type,
         CountingPump::Counts* pump_counts) -> std::unique_ptr<base::MessagePump> {
        return std::make_unique<CountingPump>(pump_type, pump_counts);
      },
      type, &counts);
  thread.StartWithOptions(std::move(options));
  thread.WaitUntilThreadStarted();
  base::RefPtr<base::SingleThreadTaskRunner> runner = thread.task_runner();
  int64_t wakeups = 0;
  int64_t schedule_work = 0;
  int64_t do_work = 0;
  int64_t will_wait = 0;
  for (auto _ : state) {
    LetWorkerIdle(state);
    const int64_t wakeups_before = counts.wakeups.load();
    const int64_t schedule_work_before = counts.schedule_work.load();
    const int64_t do_work_before = counts.do_work.load();
    const int64_t will_wait_before = counts.will_wait.load();
    Countdown countdown(kWakeupPosts);
    PostFrom(posters, kWakeupPosts,
             [&] { runner->PostTask(FROM_HERE, base::BindOnce(&CountDown, &countdown)); });
    countdown.done.Wait();
    // The worker may still be between its last task and its wait; let it
    // settle so that the counts of this round are complete.
    LetWorkerIdle(state);
    wakeups += counts.wakeups.load() - wakeups_before;
    schedule_work += counts.schedule_work.load() - schedule_work_before;
    do_work += counts.do_work.load() - do_work_before;
    will_wait += counts.will_wait.load() - will_wait_before;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["wakeups_per_10k"] = static_cast<double>(wakeups) / rounds;
  state.counters["schedule_work_per_10k"] = static_cast<double>(schedule_work) / rounds;
  state.counters["do_work_per_10k"] = static_cast<double>(do_work) / rounds;
  state.counters["will_wait_per_10k"] = static_cast<double>(will_wait) / rounds;
}

void WakeupsMinimalQueue(benchmark::State& state, int posters) {
  MinimalQueue queue;
  int64_t counted_wakeups = 0;
  for (auto _ : state) {
    LetWorkerIdle(state);
    const int64_t before = queue.wakeups();
    Countdown countdown(kWakeupPosts);
    PostFrom(posters, kWakeupPosts, [&] { queue.Post([&countdown] { CountDown(&countdown); }); });
    countdown.done.Wait();
    counted_wakeups += queue.wakeups() - before;
  }
  state.counters["wakeups_per_10k"] =
      static_cast<double>(counted_wakeups) / static_cast<double>(state.iterations());
}

// --- Registration ---

std::string PostersCase(int posters, MessagePumpType type) {
  return std::to_string(posters) + (posters == 1 ? "poster_" : "posters_") + PumpName(type);
}

void RegisterAll() {
  constexpr MessagePumpType kPumps[] = {MessagePumpType::kDefault, MessagePumpType::kIo};
  for (MessagePumpType type : kPumps) {
    for (int posters : {1, 4}) {
      const std::string prefix = "PostToRun/" + PostersCase(posters, type) + "/";
      benchmark::RegisterBenchmark((prefix + "ours").c_str(), PostToRunOurs, type, posters)
          ->UseRealTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((prefix + "minimal_queue").c_str(), PostToRunMinimalQueue,
                                   posters)
          ->UseRealTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((prefix + "packet_per_task").c_str(), PostToRunPacketPerTask,
                                   posters)
          ->UseRealTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (MessagePumpType type : kPumps) {
    const std::string prefix = std::string("PostLatency/idle_") + PumpName(type) + "/";
    benchmark::RegisterBenchmark((prefix + "ours").c_str(), PostLatencyOurs, type)
        ->UseRealTime()
        ->Iterations(1000);
    benchmark::RegisterBenchmark((prefix + "raw_event").c_str(), PostLatencyRawEvent)
        ->UseRealTime()
        ->Iterations(1000);
    if (type == MessagePumpType::kIo) {
      benchmark::RegisterBenchmark((prefix + "raw_packet").c_str(), PostLatencyRawPacket)
          ->UseRealTime()
          ->Iterations(1000);
    }
  }
  const struct {
    int64_t delay_ms;
    int64_t samples;
  } kDelays[] = {{1, 40}, {2, 40}, {5, 30}, {10, 30}, {16, 20}, {50, 10}, {100, 6}, {1000, 2}};
  for (const auto& delay : kDelays) {
    const std::string delay_case = std::to_string(delay.delay_ms) + "ms";
    for (MessagePumpType type : kPumps) {
      benchmark::RegisterBenchmark(
          ("DelayedLateness/" + delay_case + "_" + PumpName(type) + "/ours").c_str(),
          DelayedLatenessOurs, type, delay.delay_ms)
          ->UseRealTime()
          ->Iterations(delay.samples)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("DelayedLateness/" + delay_case + "/raw_timed_wait").c_str(),
                                 DelayedLatenessRawTimedWait, delay.delay_ms)
        ->UseRealTime()
        ->Iterations(delay.samples)
        ->Unit(benchmark::kMillisecond);
  }
  for (MessagePumpType type : kPumps) {
    for (int posters : {1, 4}) {
      const std::string prefix = "Wakeups/10k_posts_" + PostersCase(posters, type) + "/";
      benchmark::RegisterBenchmark((prefix + "ours").c_str(), WakeupsOurs, type, posters)
          ->UseRealTime()
          ->Iterations(10)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((prefix + "minimal_queue").c_str(), WakeupsMinimalQueue, posters)
          ->UseRealTime()
          ->Iterations(10)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

const int kRegistered = (RegisterAll(), 0);

}  // namespace
