/*
 * Tests weak handles against real factories. A handle reaches its owner only while the factory
 * lives and the flag it holds is not invalidated. Invalidation reaches only handles that share the
 * invalidated flag. Copies made and dropped on other threads never see a wrong answer.
 */
#include "base/memory/weak_handle.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct Base {
  int value = 1;
};
struct Derived : Base {};

TEST(WeakHandleTest, ValidWhileTheFactoryLives) {
  Derived owner;
  WeakHandle<Derived> handle;
  {
    WeakHandleFactory<Derived> factory(&owner);
    handle = factory.GetWeakHandle();
    // The converting constructor copies the same WeakRef, so as_base empties together with handle.
    WeakHandle<Base> as_base = handle;
    EXPECT_EQ(handle.get(), &owner);
    EXPECT_EQ(as_base->value, 1);
    EXPECT_TRUE(handle.MaybeValid());
  }
  // The factory's destructor ran at the closing brace and invalidated the flag that handle still
  // references.
  EXPECT_EQ(handle.get(), nullptr);
  EXPECT_FALSE(handle);
  EXPECT_FALSE(handle.MaybeValid());
}

TEST(WeakHandleTest, InvalidationEndsOnlyEarlierHandles) {
  Base owner;
  auto factory = std::make_unique<WeakHandleFactory<Base>>(&owner);
  WeakHandle<Base> before = factory->GetWeakHandle();
  WeakRef before_ref = factory->GetRef();
  factory->InvalidateWeakHandles();
  WeakHandle<Base> after = factory->GetWeakHandle();

  EXPECT_EQ(before.get(), nullptr);
  EXPECT_FALSE(before_ref.IsValid());
  EXPECT_EQ(after.get(), &owner);

  // This invalidates the flag made by the first call, the one `after` holds. The first flag, held
  // by `before`, stays invalidated.
  factory->InvalidateWeakHandles();
  EXPECT_EQ(before.get(), nullptr) << "an invalidated flag stays invalid";
  WeakHandle<Base> latest = factory->GetWeakHandle();
  // `after` already went empty at the second invalidation. `latest` holds the current flag, which
  // the factory's destructor invalidates now.
  factory.reset();
  EXPECT_EQ(after.get(), nullptr);
  EXPECT_EQ(latest.get(), nullptr);
}

TEST(WeakHandleTest, EmptyAndResetHandles) {
  Base owner;
  WeakHandleFactory<Base> factory(&owner);
  EXPECT_EQ(WeakHandle<Base>().get(), nullptr);
  EXPECT_FALSE(WeakRef().IsValid());

  WeakHandle<Base> handle = factory.GetWeakHandle();
  handle.reset();
  EXPECT_EQ(handle.get(), nullptr);
  // reset only drops the handle's own reference, so the factory's current flag is untouched.
  EXPECT_EQ(factory.GetWeakHandle().get(), &owner) << "reset leaves the factory alone";
}

// Handles are copied and dropped on other threads while the factory lives
// and after it is gone; every copy sees the owner exactly while the factory
// lives, and the flag goes with whichever holder is last.
TEST(WeakHandleTest, HandlesCopiedAndDroppedOnOtherThreads) {
  constexpr int kThreads = 8;
  Base owner;
  std::atomic<int> copied{0};
  std::atomic<bool> factory_gone{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  {
    WeakHandleFactory<Base> factory(&owner);
    for (int i = 0; i < kThreads; ++i) {
      // Each thread gets its own handle, made here while the factory lives. Copying and resetting
      // it only moves the flag's atomic reference count.
      threads.emplace_back([&, handle = factory.GetWeakHandle()]() mutable {
        for (int j = 0; j < 1000; ++j) {
          WeakHandle<Base> copy = handle;
          if (copy.get() != &owner) wrong.fetch_add(1);
          copy.reset();
        }
        copied.fetch_add(1);
        while (!factory_gone.load()) std::this_thread::yield();
        for (int j = 0; j < 1000; ++j) {
          WeakHandle<Base> copy = handle;
          if (copy.get() != nullptr || copy.MaybeValid()) wrong.fetch_add(1);
        }
      });
    }
    while (copied.load() < kThreads) std::this_thread::yield();
  }
  factory_gone.store(true);
  // The threads hold the last references, so the flag is freed by whichever handle goes last.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WeakHandleDeathTest, DereferencingAnEmptyHandleTraps) {
  EXPECT_TRAP({
    WeakHandle<Base> handle;
    {
      Base owner;
      WeakHandleFactory<Base> factory(&owner);
      handle = factory.GetWeakHandle();
    }
    handle->value = 2;
  });
}

}  // namespace
}  // namespace base
