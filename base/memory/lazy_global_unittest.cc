/*
 * Checks the lazily created global protocol. Among racing threads only one creates the object, and
 * every other thread returns only after the address is published. LazyGlobalGetOrCreate hands
 * every thread one object. Globals given destructors are destroyed by the exit registry in the
 * reverse order of creation, and their state returns to 0, so the next use creates them afresh.
 * Publishing a null object traps.
 */
#include "base/memory/lazy_global.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/exit_callback_registry.h"
#include "base/test/exit_code.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Many threads race for one global. The creator takes long enough that the
// others pass from yielding to sleeping; each of them must come back only
// with the address published.
TEST(LazyGlobalTest, ExactlyOneRacingThreadCreates) {
  constexpr int kThreads = 16;
  LazyGlobalState state{0};
  int object = 0;
  std::atomic<int> ready{0};
  std::atomic<int> creators{0};
  std::atomic<int> early_returns{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) YieldThread();
      if (LazyGlobalBeginCreate(&state)) {
        creators.fetch_add(1);
        // Twenty milliseconds is longer than the 1000 µs yield period, so the waiting threads move
        // on to sleeping in 1 ms steps.
        PlatformThread::Sleep(Duration::FromMilliseconds(20));
        LazyGlobalCompleteCreate(&state, &object, nullptr, nullptr);
        return;
      }
      // A thread that got false but cannot yet see the published address counts as an early
      // return. It must never happen.
      if (LazyGlobalObject<int>(&state) != &object) early_returns.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(creators.load(), 1);
  EXPECT_EQ(early_returns.load(), 0);
  // After publication the state holds an address, so no further caller is told to create.
  EXPECT_FALSE(LazyGlobalBeginCreate(&state));
}

TEST(LazyGlobalTest, GetOrCreateHandsEveryThreadTheSameObject) {
  LazyGlobalState state{0};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  std::vector<std::string*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = LazyGlobalGetOrCreate<std::string>(&state, [&] {
        created.fetch_add(1);
        return new std::string("global");
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 1);
  for (std::string* pointer : seen) EXPECT_EQ(pointer, seen[0]);
  // LazyGlobalGetOrCreate never destroys its object, so the test frees it.
  delete seen[0];
}

std::vector<std::string>* g_destroyed = nullptr;

void DestroyNamed(void* name) { g_destroyed->push_back(static_cast<const char*>(name)); }

TEST(LazyGlobalTest, GlobalsWithDestructorsDieInReverseOrderOfCreation) {
  std::vector<std::string> destroyed;
  g_destroyed = &destroyed;
  static char kFirst[] = "first";
  static char kSecond[] = "second";
  int first_object = 0;
  int second_object = 0;
  {
    ExitCallbackRegistry registry;
    LazyGlobalState first{0};
    LazyGlobalState second{0};
    LazyGlobalState without_destructor{0};
    ASSERT_TRUE(LazyGlobalBeginCreate(&first));
    LazyGlobalCompleteCreate(&first, &first_object, &DestroyNamed, kFirst);
    ASSERT_TRUE(LazyGlobalBeginCreate(&without_destructor));
    // With no destructor, no exit callback is registered and the parameter is unused, so this
    // global is not in the destroyed list.
    LazyGlobalCompleteCreate(&without_destructor, &first_object, nullptr, kFirst);
    ASSERT_TRUE(LazyGlobalBeginCreate(&second));
    LazyGlobalCompleteCreate(&second, &second_object, &DestroyNamed, kSecond);
    EXPECT_TRUE(destroyed.empty());
  }
  // Only the two globals with destructors are destroyed, and the later one goes first.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"second", "first"}));
  g_destroyed = nullptr;
}

struct Counted {
  explicit Counted(int* live) : live(live) { ++*live; }
  ~Counted() { --*live; }
  int* const live;
};

void DestroyCounted(void* object) { delete static_cast<Counted*>(object); }

// The exit callback frees the object; a later use must not get the freed
// address but a new object, itself destroyed by the next registry.
TEST(LazyGlobalTest, GlobalDestroyedByTheRegistryIsCreatedAfreshOnNextUse) {
  int live = 0;
  LazyGlobalState state{0};
  const auto get = [&] {
    if (LazyGlobalBeginCreate(&state)) {
      auto* object = new Counted(&live);
      // The object itself is passed as the parameter, so the exit callback deletes exactly this
      // object.
      LazyGlobalCompleteCreate(&state, object, &DestroyCounted, object);
    }
    return LazyGlobalObject<Counted>(&state);
  };
  // Each round uses a new registry. The second round works only because the first registry's
  // callback set the state back to 0.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      ExitCallbackRegistry registry;
      Counted* const first = get();
      EXPECT_EQ(get(), first);
      EXPECT_EQ(live, 1);
    }
    EXPECT_EQ(live, 0);
    // A state of 0 means "not created", so the next get() creates a new object rather than
    // returning the freed address.
    EXPECT_EQ(state.load(), 0u);
  }
}

TEST(LazyGlobalDeathTest, PublishingNullTraps) {
  // Null is address 0, which is not greater than kBeingCreated, so the CHECK_GT in
  // LazyGlobalCompleteCreate traps.
  EXPECT_TRAP({
    LazyGlobalState state{0};
    LazyGlobalBeginCreate(&state);
    LazyGlobalCompleteCreate(&state, nullptr, nullptr, nullptr);
  });
}

}  // namespace
}  // namespace base
