/*
 * Tests the counting bases and `RefPtr` together: the last reference destroys the object, copies
 * and moves change the count as expected, and self-assignment survives. It also checks that a
 * polymorphic object dies through its most derived destructor, that the atomic count stays
 * balanced under eight racing threads, and that `Leak()` hands out a reference that one
 * `Release()` balances.
 */
#include "base/memory/ref_counted.h"

#include <thread>
#include <utility>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class Plain : public RefCounted<Plain> {
 public:
  explicit Plain(int* destructions) : destructions_(destructions) {}

 private:
  friend class RefCounted<Plain>;
  ~Plain() { ++*destructions_; }

  int* destructions_;
};

class Shape : public AtomicRefCounted<Shape> {
 public:
  explicit Shape(int* destructions) : destructions_(destructions) {}
  virtual int Sides() const { return 0; }

 protected:
  friend class AtomicRefCounted<Shape>;
  // Virtual, so `delete` through a `Shape*` runs `~Square` and then `~Shape`. Protected, so
  // `Square` can call it.
  virtual ~Shape() { ++*destructions_; }

 private:
  int* destructions_;
};

class Square final : public Shape {
 public:
  Square(int* destructions, bool* square_destroyed)
      : Shape(destructions), square_destroyed_(square_destroyed) {}
  int Sides() const override { return 4; }

 private:
  ~Square() override { *square_destroyed_ = true; }

  bool* square_destroyed_;
};

TEST(RefCountedTest, LastReferenceDestroys) {
  int destructions = 0;
  RefPtr<Plain> first = MakeRefCounted<Plain>(&destructions);
  EXPECT_TRUE(first->HasOneRef());
  RefPtr<Plain> second = first;
  EXPECT_FALSE(first->HasOneRef());
  // A move transfers the reference without touching the count and leaves `first` null.
  RefPtr<Plain> moved = std::move(first);
  EXPECT_EQ(first, nullptr);
  second.reset();
  EXPECT_EQ(destructions, 0);
  // The by-value parameter of `operator=` adds a reference before the swap, so the count goes from
  // one to two and back to one, never zero.
  moved = moved;  // Self-assignment keeps the object.
  EXPECT_EQ(destructions, 0);
  moved = nullptr;
  EXPECT_EQ(destructions, 1);
}

TEST(RefCountedTest, PolymorphicObjectDiesAsItsMostDerivedType) {
  int destructions = 0;
  bool square_destroyed = false;
  {
    RefPtr<Shape> shape = MakeRefCounted<Square>(&destructions, &square_destroyed);
    EXPECT_EQ(shape->Sides(), 4);
  }
  EXPECT_TRUE(square_destroyed);
  EXPECT_EQ(destructions, 1);
}

TEST(RefCountedTest, AtomicCountSurvivesRacingThreads) {
  int destructions = 0;
  bool square_destroyed = false;
  {
    RefPtr<Shape> shape = MakeRefCounted<Square>(&destructions, &square_destroyed);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Each lambda captures its own copy, which adds a reference on the main thread. The test
      // expects that copy to be gone once the thread is joined.
      threads.emplace_back([shape] {
        // Each copy adds and drops one reference; with 8 threads and 10000 rounds each, a lost
        // atomic update would show as a wrong count.
        for (int j = 0; j < 10000; ++j) RefPtr<Shape> copy = shape;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(shape->HasOneRef());
  }
  EXPECT_EQ(destructions, 1);
}

TEST(RefCountedTest, LeakKeepsTheReference) {
  int destructions = 0;
  RefPtr<Plain> pointer = MakeRefCounted<Plain>(&destructions);
  Plain* raw = pointer.Leak();
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(destructions, 0);
  // Balances the reference that `Leak()` kept, bringing the count from one to zero.
  raw->Release();
  EXPECT_EQ(destructions, 1);
}

}  // namespace
}  // namespace base
