/*
 * Tests callbacks made by BindOnce and BindRepeating. They are one pointer wide and bind free
 * functions, lambdas and methods through raw, ref-counted and weak receivers. Their bound
 * arguments die exactly once, when the last reference to the shared state goes, even with copies
 * dropped on many threads. Tracked counts its destruction through a pointer that a move clears.
 * InertState is a CallbackState whose destroy step only counts, so AddRef and Release can be
 * driven on a stack object. Death tests check that reviving a dead state and running a null
 * callback trap.
 */
#include "base/functional/callback.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_handle.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts its own destruction once, however often it was moved.
class Tracked {
 public:
  explicit Tracked(int* destructions) : destructions_(destructions) {}
  // A copy keeps the pointer, so each copy counts its own death; the totals below rely on
  // callbacks sharing one state rather than copying the argument.
  Tracked(const Tracked& other) = default;
  Tracked(Tracked&& other) noexcept : destructions_(std::exchange(other.destructions_, nullptr)) {}
  ~Tracked() {
    if (destructions_ != nullptr) ++*destructions_;
  }

 private:
  // Null after being moved from; a null pointer counts nothing.
  int* destructions_;
};

int Add(int a, int b) { return a + b; }

class Counter {
 public:
  void Increment(int by) { value_ += by; }
  int Value() const { return value_; }

 private:
  int value_ = 0;
};

// The destructor is private and befriended, so only the last release of the reference count
// deletes it; it sets `*destroyed` so a test can see exactly when that happens.
class SharedCounter : public AtomicRefCounted<SharedCounter> {
 public:
  explicit SharedCounter(bool* destroyed) : destroyed_(destroyed) {}
  void Increment() { ++value_; }
  int value() const { return value_; }

 private:
  friend class AtomicRefCounted<SharedCounter>;
  ~SharedCounter() { *destroyed_ = true; }

  bool* destroyed_;
  int value_ = 0;
};

// A callback is one pointer wide, so its count, functions and bound arguments all live in the heap
// state.
TEST(CallbackTest, IsOnePointer) {
  static_assert(sizeof(OnceClosure) == sizeof(void*));
  static_assert(sizeof(RepeatingCallback<int(int, std::string)>) == sizeof(void*));
}

TEST(CallbackTest, BindsFunctionsLambdasAndMethods) {
  EXPECT_EQ(BindOnce(&Add, 2, 3).Run(), 5);
  // Binding only the first argument leaves one parameter for Run: 2 + 40 = 42.
  EXPECT_EQ(BindOnce(&Add, 2).Run(40), 42);
  EXPECT_EQ(BindRepeating(&Add).Run(1, 1), 2);

  const int base = 100;
  // The lambda adds the bound 100 to the size of "four": 100 + 4 = 104.
  EXPECT_EQ(
      BindOnce([](int a, const std::string& s) { return a + static_cast<int>(s.size()); }, base)
          .Run("four"),
      104);

  Counter counter;
  // A raw pointer receiver takes no ownership, so `counter` must outlive the callback; runs of 3
  // and 4 leave 7.
  RepeatingCallback<void(int)> increment = BindRepeating(&Counter::Increment, &counter);
  increment.Run(3);
  increment.Run(4);
  EXPECT_EQ(BindOnce(&Counter::Value, &counter).Run(), 7);
}

TEST(CallbackTest, RefPtrReceiverLivesAsLongAsTheCallback) {
  bool destroyed = false;
  RepeatingClosure increment;
  {
    RefPtr<SharedCounter> counter = MakeRefCounted<SharedCounter>(&destroyed);
    // The bound RefPtr holds its own reference, so the counter outlives the scope; Reset drops the
    // last one.
    increment = BindRepeating(&SharedCounter::Increment, counter);
  }
  EXPECT_FALSE(destroyed);
  increment.Run();
  increment.Reset();
  EXPECT_TRUE(destroyed);
}

TEST(CallbackTest, OnceMovesBoundArgumentsIntoTheCall) {
  auto take = [](std::unique_ptr<int> value) { return *value; };
  OnceCallback<int()> callback = BindOnce(take, std::make_unique<int>(7));
  // Running an rvalue once callback moves the unique_ptr into the call and consumes the callback.
  EXPECT_EQ(std::move(callback).Run(), 7);
  EXPECT_TRUE(callback.is_null());
}

TEST(CallbackTest, RepeatingPassesTheSameBoundArgumentEachRun) {
  auto append = [](std::vector<int>* out, const std::string& text) {
    out->push_back(static_cast<int>(text.size()));
  };
  std::vector<int> sizes;
  // The string is stored once, and each run passes that same string, so both runs record 3.
  RepeatingClosure callback = BindRepeating(append, &sizes, std::string("abc"));
  callback.Run();
  callback.Run();
  EXPECT_EQ(sizes, (std::vector<int>{3, 3}));
}

TEST(CallbackTest, OnceCallbackIsNullWhileItRuns) {
  OnceClosure callback;
  bool was_null = false;
  // The callback reads itself through a pointer during its own run; Run has already taken the
  // state, so it is null inside.
  callback =
      BindOnce([](OnceClosure* self, bool* out) { *out = self->is_null(); }, &callback, &was_null);
  std::move(callback).Run();
  EXPECT_TRUE(was_null);
}

// Bound arguments die exactly once, with the last reference to the state.
TEST(CallbackTest, BoundArgumentsAreDestroyedOnceWithTheCallback) {
  // `by_reference` leaves Tracked in the state, so only freeing the state counts; `by_value` moves
  // it into the parameter during the call.
  auto by_reference = [](const Tracked&) {};
  auto by_value = [](Tracked) {};

  {
    int destructions = 0;
    {
      OnceClosure never_run = BindOnce(by_reference, Tracked(&destructions));
      EXPECT_EQ(destructions, 0);
    }
    EXPECT_EQ(destructions, 1) << "destroyed unrun";
  }
  {
    int destructions = 0;
    OnceClosure callback = BindOnce(by_reference, Tracked(&destructions));
    std::move(callback).Run();
    EXPECT_EQ(destructions, 1) << "released by the run";
  }
  {
    int destructions = 0;
    OnceClosure callback = BindOnce(by_value, Tracked(&destructions));
    std::move(callback).Run();
    // The parameter counts the one death; the copy left in the state was moved from, its pointer
    // is null, and it counts nothing.
    EXPECT_EQ(destructions, 1) << "moved into the call";
  }
  {
    int destructions = 0;
    OnceClosure callback = BindOnce(by_reference, Tracked(&destructions));
    callback.Reset();
    EXPECT_EQ(destructions, 1) << "reset";
    // Resetting an empty callback does nothing, so the count stays at 1.
    callback.Reset();
    EXPECT_EQ(destructions, 1);
  }
  {
    int destructions = 0;
    // All three handles share one state: the copy and the once conversion add references. Running
    // the repeating ones keeps it, Reset and assigning an empty callback drop references, and only
    // running the once `third` releases the last one.
    RepeatingClosure first = BindRepeating(by_reference, Tracked(&destructions));
    RepeatingClosure second = first;
    OnceClosure third = second;
    first.Run();
    first.Reset();
    second.Run();
    second = RepeatingClosure();
    EXPECT_EQ(destructions, 0) << "a copy still holds the state";
    std::move(third).Run();
    EXPECT_EQ(destructions, 1) << "last copy";
  }
}

// Eight threads copy and drop references 1,000 times each. Each thread's captured copy dies when
// its function returns, before join, so only `callback` remains, and its scope end destroys the
// state once.
TEST(CallbackTest, CopiesReleasedOnManyThreadsDestroyTheStateOnce) {
  int destructions = 0;
  {
    RepeatingClosure callback = BindRepeating([](const Tracked&) {}, Tracked(&destructions));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([copy = callback] {
        for (int j = 0; j < 1000; ++j) {
          RepeatingClosure again = copy;
          again.Run();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(destructions, 0);
  }
  EXPECT_EQ(destructions, 1);
}

// Copy- and move-assigning a callback to itself must keep its only reference; dropping it first
// would free the state before Run.
TEST(CallbackTest, AssigningToItselfKeepsTheState) {
  int destructions = 0;
  RepeatingClosure callback = BindRepeating([](const Tracked&) {}, Tracked(&destructions));
  RepeatingClosure& alias = callback;
  callback = alias;
  callback = std::move(alias);
  ASSERT_FALSE(callback.is_null());
  callback.Run();
  EXPECT_EQ(destructions, 0);
}

TEST(CallbackTest, UncancellableCallbacks) {
  OnceClosure callback = BindOnce([] {});
  // An uncancellable callback answers the two queries oppositely: not cancelled, yet possibly
  // valid.
  EXPECT_FALSE(callback.IsCancelled());
  EXPECT_TRUE(callback.MightBeValid());
}

TEST(CallbackTest, WeakBoundCallbackDoesNothingAfterItsOwnerDied) {
  auto counter = std::make_unique<Counter>();
  auto factory = std::make_unique<WeakHandleFactory<Counter>>(counter.get());
  RepeatingCallback<void(int)> increment =
      BindRepeating(&Counter::Increment, factory->GetWeakHandle());
  RepeatingCallback<int()> value = BindRepeating(&Counter::Value, factory->GetWeakHandle());

  EXPECT_FALSE(increment.IsCancelled());
  EXPECT_TRUE(increment.MightBeValid());
  increment.Run(5);
  EXPECT_EQ(counter->Value(), 5);
  EXPECT_EQ(value.Run(), 5);

  // The owner dies the usual way: its factory first. The memory is kept,
  // so a call that got through would show up in it.
  factory.reset();
  EXPECT_TRUE(increment.IsCancelled());
  EXPECT_FALSE(increment.MightBeValid());
  increment.Run(5);
  EXPECT_EQ(counter->Value(), 5);
  // The skipped call of an int-returning callback yields int's default, 0, not the counter's 5.
  EXPECT_EQ(value.Run(), 0) << "a skipped call returns the default result";
}

TEST(CallbackTest, InvalidatingWeakHandlesCancelsBoundCallbacks) {
  Counter counter;
  WeakHandleFactory<Counter> factory(&counter);
  OnceCallback<void(int)> before = BindOnce(&Counter::Increment, factory.GetWeakHandle());
  // Invalidation cancels only handles taken before it; the later handle is live, so only the 10
  // lands.
  factory.InvalidateWeakHandles();
  OnceCallback<void(int)> after = BindOnce(&Counter::Increment, factory.GetWeakHandle());

  EXPECT_TRUE(before.IsCancelled());
  EXPECT_FALSE(after.IsCancelled());
  std::move(before).Run(1);
  std::move(after).Run(10);
  EXPECT_EQ(counter.Value(), 10);
}

// A state whose destroy step only counts, so that its memory outlives the
// last release.
class InertState : public CallbackState {
 public:
  // The count starts at 1 for the creator. The invoke function is null because nothing runs it.
  // CountDestroy deletes nothing because the state sits on the stack.
  InertState() : CallbackState(nullptr, &CountDestroy) {}
  ~InertState() = default;
  static void CountDestroy(CallbackState*) { ++destroyed; }
  static inline int destroyed = 0;
};

// Release takes the count from 1 to 0 and calls CountDestroy; the AddRef that follows sees 0 and
// fails its check. Running a null callback traps too.
TEST(CallbackDeathTest, ReviveAndNullRunTrap) {
  EXPECT_TRAP({
    InertState state;
    state.Release();
    state.AddRef();
  });
  EXPECT_TRAP(OnceClosure().Run());
  EXPECT_TRAP(RepeatingClosure().Run());
}

TEST(CallbackStateTest, LastReleaseDestroysOnce) {
  // `destroyed` is a static shared by all uses of InertState, so it is zeroed first.
  InertState::destroyed = 0;
  InertState state;
  // The count goes 1 to 2, then Release goes 2 to 1 without destroying, and only the release from
  // 1 to 0 calls destroy.
  state.AddRef();
  state.Release();
  EXPECT_EQ(InertState::destroyed, 0);
  state.Release();
  EXPECT_EQ(InertState::destroyed, 1);
}

}  // namespace
}  // namespace base
