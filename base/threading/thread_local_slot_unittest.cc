/*
 * Tests `ThreadLocalSlot` end to end: values kept per thread, `Get` leaving the last error alone,
 * claims walking the table and trapping once it is full, freed and reclaimed slots reading empty,
 * destructor passes at thread end, the torn-down state, and a loaded library's own table.
 * `ParkedThread` keeps a second thread alive across `Free` and reclaim, so that thread's values
 * outlive their slot. `ClaimAllFreeSlots` starts from the count already in use, because other
 * slots may be held when a test begins.
 */
#include "base/threading/thread_local_slot.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/test/child_process.h"
#include "base/test/exit_code.h"
#include "base/threading/thread_exit_observer_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr uint32_t kSlotCount = ThreadLocalSlot::kSlotCount;

// Runs closures, one at a time, on a thread that lives as long as it does.
class ParkedThread {
 public:
  // `thread_` is the last member, so the mutex, condition and flags are built before `Loop` first
  // touches them.
  ParkedThread() : thread_([this] { Loop(); }) {}
  ~ParkedThread() {
    // A null task sets `quit_`, so `Loop` runs nothing, returns after acknowledging, and the join
    // below finishes.
    Run(nullptr);
    thread_.join();
  }

  // Blocks until the parked thread has run the task, so anything the task wrote is visible to the
  // caller when `Run` returns.
  void Run(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    quit_ = task == nullptr;
    task_ = std::move(task);
    pending_ = true;
    changed_.notify_all();
    // `Loop` clears `pending_` under the same mutex once the task is done.
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_; });
      // The task runs with `mutex_` held, so it must not call `Run` on this same object.
      if (task_) task_();
      pending_ = false;
      changed_.notify_all();
      // Quitting comes after the notify, so the destructor's `Run` returns before it joins.
      if (quit_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool pending_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// Claims every free slot, in claiming order.
std::vector<std::unique_ptr<ThreadLocalSlot>> ClaimAllFreeSlots() {
  // With 3 slots already in use, this claims 253, leaving the table full.
  const uint32_t free_slots = kSlotCount - internal::CountThreadLocalSlotsInUse();
  std::vector<std::unique_ptr<ThreadLocalSlot>> slots;
  slots.reserve(free_slots);
  for (uint32_t i = 0; i < free_slots; ++i) slots.push_back(std::make_unique<ThreadLocalSlot>());
  return slots;
}

void FreeAll(std::vector<std::unique_ptr<ThreadLocalSlot>>& slots) {
  for (auto& slot : slots) slot->Free();
  slots.clear();
}

TEST(ThreadLocalSlotTest, ValuesArePerThread) {
  ThreadLocalSlot slot;
  int main_value = 1;
  EXPECT_EQ(slot.Get(), nullptr);
  slot.Set(&main_value);
  // Seeded non-null, so the later check proves `Get` really returned null on the new thread.
  void* seen_on_other = &main_value;
  int other_value = 2;
  void* other_after_set = nullptr;
  std::thread([&] {
    seen_on_other = slot.Get();
    slot.Set(&other_value);
    other_after_set = slot.Get();
  }).join();
  EXPECT_EQ(seen_on_other, nullptr);
  EXPECT_EQ(other_after_set, &other_value);
  EXPECT_EQ(slot.Get(), &main_value);
  slot.Set(nullptr);
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_FALSE(ThreadLocalSlotsTornDown());
  slot.Free();
}

TEST(ThreadLocalSlotTest, GetKeepsTheLastError) {
  ThreadLocalSlot slot;
  int value = 0;
  slot.Set(&value);
  ::SetLastError(ERROR_ACCESS_DENIED);
  // The last-error value set just before must survive the read.
  EXPECT_EQ(slot.Get(), &value);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  slot.Free();
}

TEST(ThreadLocalSlotTest, ClaimsGoRoundTheTableToItsEnd) {
  auto slots = ClaimAllFreeSlots();
  EXPECT_EQ(internal::CountThreadLocalSlotsInUse(), kSlotCount);
  std::vector<uint64_t> indices;
  for (const auto& slot : slots) indices.push_back(slot->index());
  // Claims follow the last one handed out and wrap once to entry 0, which no
  // claim reached before.
  int wraps = 0;
  // Counts descents between consecutive indices; after a last claim of 200, the sequence 201…255,
  // 0, 1… has exactly one, from 255 to 0.
  for (size_t i = 1; i < indices.size(); ++i) wraps += indices[i] < indices[i - 1] ? 1 : 0;
  EXPECT_EQ(wraps, 1);
  EXPECT_NE(std::find(indices.begin(), indices.end(), 0u), indices.end());
  // Equal set and vector sizes mean no index was handed out twice.
  EXPECT_EQ(std::set<uint64_t>(indices.begin(), indices.end()).size(), indices.size());
  EXPECT_LT(*std::max_element(indices.begin(), indices.end()), kSlotCount);
  // Each new slot is usable at once.
  int value = 0;
  slots.back()->Set(&value);
  EXPECT_EQ(slots.back()->Get(), &value);
  FreeAll(slots);
}

TEST(ThreadLocalSlotDeathTest, ClaimingBeyondTheTableTraps) {
  // Once the table is full, one more claim is fatal.
  EXPECT_TRAP({
    auto slots = ClaimAllFreeSlots();
    ThreadLocalSlot one_too_many;
  });
  // The table's last slot alone is fine.
  EXPECT_EXIT_CODE(
      {
        auto slots = ClaimAllFreeSlots();
        ::ExitProcess(internal::CountThreadLocalSlotsInUse());
      },
      kSlotCount);
}

TEST(ThreadLocalSlotDeathTest, UsingAFreedSlotTraps) {
  // Each use runs in its own `EXPECT_TRAP`, so a trap from one use cannot hide another use that
  // failed to trap.
  const std::function<void(ThreadLocalSlot&)> uses[] = {
      [](ThreadLocalSlot& slot) { slot.Get(); },
      [](ThreadLocalSlot& slot) { slot.Set(nullptr); },
      [](ThreadLocalSlot& slot) { slot.Free(); },
  };
  for (const auto& use : uses) {
    EXPECT_TRAP({
      ThreadLocalSlot slot;
      slot.Free();
      use(slot);
    });
  }
}

// The parked thread stays alive, so its value for the old index is still stored when the entry is
// claimed again; both threads must still read null from the new claim.
TEST(ThreadLocalSlotTest, ReclaimedSlotStartsEmptyOnEveryThread) {
  auto slot = std::make_unique<ThreadLocalSlot>();
  int main_value = 1;
  int other_value = 2;
  ParkedThread other;
  slot->Set(&main_value);
  other.Run([&] { slot->Set(&other_value); });
  const uint64_t index = slot->index();
  slot->Free();

  // Claim until the same table entry comes round again.
  std::vector<std::unique_ptr<ThreadLocalSlot>> claimed;
  // Stops when the freed entry comes round again; every slot claimed on the way is freed by
  // `FreeAll` at the end.
  do {
    claimed.push_back(std::make_unique<ThreadLocalSlot>());
  } while (claimed.back()->index() != index);
  ThreadLocalSlot& again = *claimed.back();
  EXPECT_EQ(again.Get(), nullptr);
  void* seen_on_other = &main_value;
  other.Run([&] { seen_on_other = again.Get(); });
  EXPECT_EQ(seen_on_other, nullptr);
  again.Set(&other_value);
  EXPECT_EQ(again.Get(), &other_value);
  FreeAll(claimed);
}

// Globals, because a destructor is a plain function pointer and cannot capture.
std::atomic<int> g_destroyed{0};
void* g_last_destroyed = nullptr;

void CountDestruction(void* value) {
  g_last_destroyed = value;
  ++g_destroyed;
}

TEST(ThreadLocalSlotTest, DestructorRunsForEachEndingThreadsValue) {
  g_destroyed = 0;
  ThreadLocalSlot slot(&CountDestruction);
  int main_value = 1;
  int value = 42;
  slot.Set(&main_value);
  // The ending thread's non-null value is destroyed; the main thread's value is still live, so the
  // count is exactly 1.
  std::thread([&] { slot.Set(&value); }).join();
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(g_last_destroyed, &value);
  // Nothing to destroy for a thread whose value is null, or that stored none.
  std::thread([&] {
    slot.Set(&value);
    slot.Set(nullptr);
  }).join();
  // A thread that never touched the slot adds nothing.
  std::thread([] {}).join();
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(slot.Get(), &main_value);
  slot.Free();
}

TEST(ThreadLocalSlotTest, ValuesOfAFreedSlotAreNotDestroyed) {
  g_destroyed = 0;
  auto slot = std::make_unique<ThreadLocalSlot>(&CountDestruction);
  int value = 0;
  {
    ParkedThread other;
    other.Run([&] { slot->Set(&value); });
    // Freed while the parked thread still holds a value; that thread ends when `other` goes out of
    // scope, after the free, and its value must not be destroyed.
    slot->Free();
  }
  EXPECT_EQ(g_destroyed, 0);
}

// Slots for the destructors below, which cannot capture.
ThreadLocalSlot* g_first = nullptr;
ThreadLocalSlot* g_second = nullptr;
ThreadLocalSlot* g_plain = nullptr;
std::vector<std::string> g_events;
int g_marker = 0;

TEST(ThreadLocalSlotTest, ValueStoredByADestructorIsDestroyedInALaterPass) {
  g_events.clear();
  // Claimed first, so visited first in each pass.
  ThreadLocalSlot second([](void* value) {
    g_events.push_back(value == &g_marker ? "second destroyed" : "second: wrong value");
  });
  ThreadLocalSlot first([](void*) {
    // Records that teardown is under way and that a slot without a destructor still returns its
    // value while passes run.
    g_events.push_back(std::string("first destroyed, torn down: ") +
                       (ThreadLocalSlotsTornDown() ? "yes" : "no") +
                       ", plain: " + (g_plain->Get() == &g_marker ? "readable" : "gone"));
    // `second` was already visited in this pass, so the value stored here can only be destroyed in
    // a later pass.
    g_second->Set(&g_marker);
  });
  ThreadLocalSlot plain;
  // The event order below depends on `second` holding the lower index.
  ASSERT_LT(second.index(), first.index());
  g_first = &first;
  g_second = &second;
  g_plain = &plain;
  std::thread([] {
    g_first->Set(&g_marker);
    g_plain->Set(&g_marker);
  }).join();
  EXPECT_EQ(g_events, (std::vector<std::string>{
                          "first destroyed, torn down: yes, plain: readable",
                          "second destroyed",
                      }));
  first.Free();
  second.Free();
  plain.Free();
}

TEST(ThreadLocalSlotTest, DestructorThatAlwaysStoresStopsAfter257Passes) {
  g_destroyed = 0;
  ThreadLocalSlot slot([](void* value) {
    ++g_destroyed;
    // Stores its value again each time, so only the pass limit ends teardown, after 257 destructor
    // calls.
    g_first->Set(value);
  });
  g_first = &slot;
  std::thread([] { g_first->Set(&g_marker); }).join();
  EXPECT_EQ(g_destroyed, 257);
  slot.Free();
}

TEST(ThreadLocalSlotTest, ThreadEndLeavesSlotsTornDownForLaterExitCode) {
  g_destroyed = 0;
  ThreadLocalSlot slot(&CountDestruction);
  int value = 0;
  std::thread([&] {
    slot.Set(&value);
    // The observation taken at this thread's end must find teardown done, the value already null,
    // and the destructor run once.
    test::ObserveCurrentThreadExit(&slot);
  }).join();
  const test::ThreadExitObservation seen = test::LastThreadExitObservation();
  EXPECT_TRUE(seen.seen);
  EXPECT_TRUE(seen.slots_torn_down);
  EXPECT_EQ(seen.slot_value, nullptr);
  EXPECT_EQ(g_destroyed, 1);
  slot.Free();
}

TEST(ThreadLocalSlotTest, TornDownThreadReadsNullAndAcceptsNull) {
  g_destroyed = 0;
  ThreadLocalSlot slot(&CountDestruction);
  int value = 0;
  std::thread([&] {
    EXPECT_FALSE(ThreadLocalSlotsTornDown());
    slot.Set(&value);
    // Runs teardown early by hand; afterwards `Get` reads null, storing null is accepted, and a
    // new claim still works.
    internal::DestroyThreadLocalValuesOfCurrentThread();
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_TRUE(ThreadLocalSlotsTornDown());
    EXPECT_EQ(slot.Get(), nullptr);
    slot.Set(nullptr);
    // Claiming still works; the new slot reads null here too.
    ThreadLocalSlot late;
    EXPECT_EQ(late.Get(), nullptr);
    late.Free();
  }).join();
  // The thread's real end found nothing more to destroy.
  EXPECT_EQ(g_destroyed, 1);
  slot.Free();
}

TEST(ThreadLocalSlotDeathTest, StoringOnATornDownThreadTraps) {
  EXPECT_TRAP({
    ThreadLocalSlot slot;
    int value = 0;
    std::thread([&] {
      slot.Set(&value);
      internal::DestroyThreadLocalValuesOfCurrentThread();
      // Storing non-null after teardown is the fatal case.
      slot.Set(&value);
    }).join();
  });
}

// A library built on this one has its own slot table, and its image TLS
// callback destroys its slots' values.
class ThreadLocalSlotDllTest : public testing::Test {
 protected:
  using ClaimFunction = uint64_t (*)();
  using SetFunction = void (*)(std::atomic<int>* counter);

  void SetUp() override {
    const std::wstring path =
        test::CurrentExecutableDirectory() + L"\\thread_local_slot_test_dll.dll";
    // Loaded from the test executable's directory; the failing `ASSERT`s below end the test early,
    // and `TearDown` frees whatever was loaded.
    dll_ = ::LoadLibraryW(path.c_str());
    ASSERT_NE(dll_, nullptr);
    claim_ = Function<ClaimFunction>("ThreadLocalSlotTestDllClaimSlot");
    set_ = Function<SetFunction>("ThreadLocalSlotTestDllSet");
    ASSERT_NE(claim_, nullptr);
    ASSERT_NE(set_, nullptr);
  }
  void TearDown() override {
    if (dll_ != nullptr) ::FreeLibrary(dll_);
  }

  template <typename F>
  F Function(const char* name) {
    // `GetProcAddress` returns a generic procedure pointer, which is converted through `void
    // (*)()` to the exported function's type.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(dll_, name)));
  }

  HMODULE dll_ = nullptr;
  ClaimFunction claim_ = nullptr;
  SetFunction set_ = nullptr;
};

TEST_F(ThreadLocalSlotDllTest, DestroysValuesAtThreadEndAndUnload) {
  // A fresh table hands out 1 first.
  EXPECT_EQ(claim_(), 1u);
  std::atomic<int> thread_value_destroyed{0};
  // The thread's end runs the library's own callback, which destroys its value.
  std::thread([&] { set_(&thread_value_destroyed); }).join();
  EXPECT_EQ(thread_value_destroyed, 1);

  // Unloading ends the library for the unloading thread.
  std::atomic<int> main_value_destroyed{0};
  set_(&main_value_destroyed);
  EXPECT_EQ(main_value_destroyed, 0);
  // Unloading runs the callback for the unloading thread; `dll_` is cleared so `TearDown` does not
  // free the library a second time.
  ASSERT_TRUE(::FreeLibrary(dll_));
  dll_ = nullptr;
  EXPECT_EQ(main_value_destroyed, 1);
}

}  // namespace
}  // namespace base
