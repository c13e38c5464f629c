#include "base/test/wait_while_progressing.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/test/bounded_wait.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace base::test {
namespace {

// The stall the waits here are given: short, for the give-up of a wait
// whose condition never comes true is what most of them wait out.
constexpr Duration kShortStall = Duration::FromSeconds(2);

// How long such a wait may take to give up before the test fails: far
// beyond its stall and the few windows it must see (about 7 s idle), and
// well inside the suite's limit.
constexpr Duration kGiveUpBound = Duration::FromSeconds(90);

// How long a condition that comes true later stays false.
constexpr Duration kComesTrueAfter = Duration::FromMilliseconds(300);

// Processor time that shows a measure moves: two ticks of Wine's clock.
constexpr uint64_t kSomeWork = 200'000;

bool IsSignalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A wait under test, for `condition` to be set, with `stall`; counts its
// looks in `looks` where it looks at all.
using WaitKind = std::function<bool(HANDLE condition, Duration stall, std::atomic<int>* looks)>;

struct WaitKindCase {
  const char* name;
  WaitKind wait;
  // The most looks a second it may take on average; 0 where it looks only
  // by waiting on the handle.
  int max_looks_a_second;
};

// A look at whether `condition` is set, counted in `looks`.
std::function<bool()> CountedLook(HANDLE condition, std::atomic<int>* looks) {
  return [=] {
    ++*looks;
    return IsSignalled(condition);
  };
}

const WaitKindCase kWaitKinds[] = {
    {"WaitWhileTestRuns",
     [](HANDLE condition, Duration stall, std::atomic<int>* looks) {
       return WaitWhileTestRuns(CountedLook(condition, looks), stall);
     },
     400},
    // Its spins come on top of a few hundred looks a second.
    {"SpinThenWaitWhileTestRuns",
     [](HANDLE condition, Duration stall, std::atomic<int>* looks) {
       return SpinThenWaitWhileTestRuns(CountedLook(condition, looks), 1000, stall);
     },
     0},
    {"WaitForObjectWhileTestRuns",
     [](HANDLE condition, Duration stall, std::atomic<int>*) {
       return WaitForObjectWhileTestRuns(condition, stall);
     },
     0},
    // Behind a measure of progress of its own, here one that never moves.
    {"WaitWhileProgressing",
     [](HANDLE condition, Duration stall, std::atomic<int>* looks) {
       const std::function<bool()> look = CountedLook(condition, looks);
       return WaitWhileProgressing([] { return uint64_t{0}; }, [&](uint64_t) { return look(); },
                                   stall);
     },
     400},
};

// One wait of each kind, each on a thread of its own, all at once.
class WaitsOfEachKind {
 public:
  explicit WaitsOfEachKind(Duration stall) {
    for (const WaitKindCase& kind : kWaitKinds) {
      auto wait = std::make_unique<Wait>();
      Wait* raw = wait.get();
      wait->started.Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      wait->bounded = std::make_unique<BoundedWait>([raw, &kind, stall](HANDLE condition) {
        ::SetEvent(raw->started.get());
        const bool held = kind.wait(condition, stall, &raw->looks);
        raw->held_when_it_held = IsSignalled(condition);
        return held;
      });
      waits_.push_back(std::move(wait));
    }
  }

  size_t size() const { return waits_.size(); }
  const WaitKindCase& kind(size_t i) const { return kWaitKinds[i]; }
  BoundedWait& bounded(size_t i) { return *waits_[i]->bounded; }
  int looks(size_t i) const { return waits_[i]->looks; }
  bool condition_held_at_return(size_t i) const { return waits_[i]->held_when_it_held; }

  // Waits until every wait has begun.
  void WaitUntilStarted() {
    for (const auto& wait : waits_) ::WaitForSingleObject(wait->started.get(), INFINITE);
  }

 private:
  struct Wait {
    OwnedHandle started;
    std::atomic<int> looks{0};
    bool held_when_it_held = false;
    std::unique_ptr<BoundedWait> bounded;
  };
  std::vector<std::unique_ptr<Wait>> waits_;
};

// Expects `wait`, given kShortStall, to give up within kGiveUpBound; `beside`
// says what ran beside it.
void ExpectGivesUp(BoundedWait& wait, const char* beside) {
  EXPECT_TRUE(wait.ReturnedWithin(kGiveUpBound))
      << "a wait with a stall of " << kShortStall.InSeconds() << " s still waited after "
      << kGiveUpBound.InSeconds() << " s " << beside;
  EXPECT_FALSE(wait.held());
}

// A wait does not answer before its condition holds, true or false, and
// answers true once it does.
TEST(WaitWhileTestRunsTest, AWaitHoldsUntilItsConditionComesTrue) {
  WaitsOfEachKind waits(kStandstill);
  waits.WaitUntilStarted();
  internal::Pause(kComesTrueAfter);
  for (size_t i = 0; i < waits.size(); ++i) waits.bounded(i).End();
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(waits.kind(i).name);
    ASSERT_TRUE(waits.bounded(i).ReturnedWithin(kGiveUpBound));
    EXPECT_TRUE(waits.bounded(i).held()) << "it gave up, after "
                                         << waits.bounded(i).took().InMilliseconds() << " ms";
    EXPECT_TRUE(waits.condition_held_at_return(i)) << "it answered before its condition held";
  }
}

// A wait whose condition never comes true, behind no work, gives up: not
// before its stall, and well before the suite's limit. Its looks come a
// few hundred times a second at most.
TEST(WaitWhileTestRunsTest, AWaitWhoseConditionNeverHoldsGivesUpAfterItsStall) {
  WaitsOfEachKind waits(kShortStall);
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(waits.kind(i).name);
    ExpectGivesUp(waits.bounded(i), "behind no work");
    EXPECT_GE(waits.bounded(i).took().InMilliseconds(), kShortStall.InMilliseconds())
        << "it gave up before its stall (ms)";
    const int max_looks_a_second = waits.kind(i).max_looks_a_second;
    if (max_looks_a_second == 0) continue;
    EXPECT_GT(waits.looks(i), 0);
    const int64_t took_ms = waits.bounded(i).took().InMilliseconds();
    EXPECT_LE(waits.looks(i), max_looks_a_second * took_ms / 1000)
        << "it looked " << waits.looks(i) << " times in " << took_ms << " ms";
  }
}

// A thread of the test that uses the processor until `end`, counting as
// waiting or not.
class Spinner {
 public:
  Spinner(Duration end, bool as_waiting) : end_(end), as_waiting_(as_waiting) {
    thread_.Set(::CreateThread(nullptr, 0, &Spinner::Run, this, 0, nullptr));
  }
  ~Spinner() {
    end_ = Duration();
    ::WaitForSingleObject(thread_.get(), INFINITE);
  }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  bool IsValid() const { return thread_.IsValid(); }
  // Wine reads no times of a thread that has ended: it keeps its own.
  uint64_t ProcessorTime() const {
    return std::max(ThreadProcessorTime(thread_.get()), spun_.load());
  }

 private:
  static DWORD WINAPI Run(void* self) {
    auto* spinner = static_cast<Spinner*>(self);
    std::unique_ptr<ScopedWaitingThread> waiting;
    if (spinner->as_waiting_) waiting = std::make_unique<ScopedWaitingThread>();
    volatile uint64_t sum = 0;
    while (internal::Now() < spinner->end_.load()) sum = sum + 1;
    spinner->spun_ = ThreadProcessorTime(::GetCurrentThread());
    return 0;
  }

  std::atomic<Duration> end_;
  std::atomic<uint64_t> spun_{0};
  const bool as_waiting_;
  OwnedHandle thread_;
};

// Work of the test, on a thread that does not wait, holds a wait whose
// condition never comes true for as long as it goes on, past the wait's
// stall; the wait gives up once it ends.
TEST(WaitWhileTestRunsTest, WorkOfTheTestHoldsAWaitPastItsStall) {
  const Duration work = 4 * kShortStall;
  const Spinner spinner(internal::Now() + work, /*as_waiting=*/false);
  ASSERT_TRUE(spinner.IsValid());
  const uint64_t spun_before = spinner.ProcessorTime();
  WaitsOfEachKind waits(kShortStall);
  for (size_t i = 0; i < waits.size(); ++i) {
    if (waits.kind(i).name == std::string("WaitWhileProgressing")) continue;
    SCOPED_TRACE(waits.kind(i).name);
    ExpectGivesUp(waits.bounded(i), "once the test's work ended");
    EXPECT_GE(waits.bounded(i).took().InMilliseconds(), work.InMilliseconds())
        << "it gave up while the test worked (ms)";
  }
  EXPECT_GT(spinner.ProcessorTime() - spun_before, kSomeWork);
}

// A thread that counts as waiting is no work, however much processor time
// it takes: it holds no wait of the test's.
TEST(WaitWhileTestRunsTest, AWaitingThreadThatWorksHoldsNoWait) {
  const Spinner spinner(Duration::Max(), /*as_waiting=*/true);
  ASSERT_TRUE(spinner.IsValid());
  const uint64_t spun_before = spinner.ProcessorTime();
  WaitsOfEachKind waits(kShortStall);
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(waits.kind(i).name);
    ExpectGivesUp(waits.bounded(i), "beside a waiting thread that spins");
  }
  EXPECT_GT(spinner.ProcessorTime() - spun_before, kSomeWork);
}

// A thread that answers requests with a millisecond's work each, as an I/O
// thread answers a look that posts it a task.
class Answerer {
 public:
  Answerer()
      : request_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        answered_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (request_.IsValid() && answered_.IsValid()) {
      thread_.Set(::CreateThread(nullptr, 0, &Answerer::Run, this, 0, nullptr));
    }
  }
  ~Answerer() {
    quit_ = true;
    ::SetEvent(request_.get());
    ::WaitForSingleObject(thread_.get(), INFINITE);
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  bool IsValid() const { return thread_.IsValid(); }
  uint64_t ProcessorTime() const { return ThreadProcessorTime(thread_.get()); }

  // Asks and waits for the answer.
  void Ask() {
    ::SetEvent(request_.get());
    ::WaitForSingleObject(answered_.get(), INFINITE);
  }

 private:
  static DWORD WINAPI Run(void* self) {
    auto* answerer = static_cast<Answerer*>(self);
    for (;;) {
      ::WaitForSingleObject(answerer->request_.get(), INFINITE);
      if (answerer->quit_) return 0;
      const Duration end = internal::Now() + Duration::FromMilliseconds(1);
      volatile uint64_t sum = 0;
      while (internal::Now() < end) sum = sum + 1;
      ::SetEvent(answerer->answered_.get());
    }
  }

  std::atomic<bool> quit_{false};
  const OwnedHandle request_;
  const OwnedHandle answered_;
  OwnedHandle thread_;
};

// A look that has another thread of the test work for it is no work of the
// test's, for the wait that looks and for every other wait: two waits
// whose looks ask threads of their own, and a wait on a handle beside
// them, all give up.
TEST(WaitWhileTestRunsTest, WorkALookAsksForHoldsNoWait) {
  Answerer first, second;
  ASSERT_TRUE(first.IsValid() && second.IsValid());
  const uint64_t answered_before = first.ProcessorTime() + second.ProcessorTime();
  const auto asking = [](Answerer* answerer) {
    return [answerer](HANDLE stop) {
      return WaitWhileTestRuns(
          [=] {
            answerer->Ask();
            return IsSignalled(stop);
          },
          kShortStall);
    };
  };
  BoundedWait first_asking(asking(&first));
  BoundedWait second_asking(asking(&second));
  BoundedWait on_handle([](HANDLE stop) { return WaitForObjectWhileTestRuns(stop, kShortStall); });
  const struct {
    const char* name;
    BoundedWait* wait;
  } cases[] = {{"the first asking", &first_asking},
               {"the second asking", &second_asking},
               {"the wait on a handle", &on_handle}};
  for (const auto& wait : cases) {
    SCOPED_TRACE(wait.name);
    ExpectGivesUp(*wait.wait, "beside looks that ask another thread");
  }
  EXPECT_GT(first.ProcessorTime() + second.ProcessorTime() - answered_before, kSomeWork);
}

// The family of a test program, from the processes the system lists: each
// of them counts as its listed parent's only when it started after it.
TEST(WaitWhileTestRunsTest, AProcessStartedBeforeItsListedParentIsNoChildOfIt) {
  const DWORD kRoot = 40;
  // The table a prefix shows when the test program was given the id of a
  // service's dead parent: every process but the root and its own
  // children started before it.
  const internal::ListedProcess processes[] = {
      {kRoot, 8, 5000},
      // Wine's services: started, by a process now gone, before the root.
      {48, kRoot, 1000},
      {96, 48, 1100},
      {168, 48, 6000},
      // The root's child, and its grandchild.
      {200, kRoot, 6000},
      {300, 200, 7000},
      // An earlier process whose parent had the child's id before it.
      {400, 200, 5500},
      {8, 0, 100},
  };
  const std::vector<DWORD> family = internal::Descendants(kRoot, processes);
  EXPECT_EQ(std::set<DWORD>(family.begin(), family.end()), (std::set<DWORD>{kRoot, 200, 300}));
  EXPECT_EQ(family.size(), 3u);

  // Without the root in the list, none of them can be told from an orphan.
  EXPECT_EQ(internal::Descendants(12, processes), std::vector<DWORD>{12});
}

}  // namespace
}  // namespace base::test
