/*
 * Checks GuardedPtr in two settings. Outside the guarded pool it behaves as a plain pointer.
 * Inside a root that keeps counts, each holder adds one reference, and a slot freed while still
 * referenced stays quarantined, zapped, and out of reuse. The bound-callback check reports a freed
 * guarded pointee and still runs the callback. All counted objects come from one root, created
 * once and never destroyed.
 */
#include "base/memory/guarded_ptr.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/slot_ref_count.h"
#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct Base {
  int base_value = 1;
};
struct Derived : Base {
  int derived_value = 2;
};

// A root that keeps counts, as no root of the library does. Roots are never
// destroyed, so one serves every test.
CorvelRoot* CountingRoot() {
  static CorvelRoot* root = [] {
    RootOptions options;
    options.reference_counts = 1;
    options.zap_when_referenced = 1;
    auto* created = new CorvelRoot();
    created->Init(options);
    return created;
  }();
  return root;
}

template <typename T>
T* NewCounted() {
  // The object is placement-constructed in a slot taken from the counting root, so its address
  // lies in the guarded pool.
  return new (CountingRoot()->Alloc(0, sizeof(T))) T();
}

uint32_t References(const void* pointer) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  // The count word at the slot start holds references in units of `kRefCountOne`, so dividing by
  // it gives the number of holders.
  return *corvel::RefCountWord(corvel::GuardedSlotStart(address)) / corvel::kRefCountOne;
}

TEST(GuardedPtrTest, ActsAsAPlainPointerOutsideTheGuardedPool) {
  Derived local;
  auto* heap = new Derived();
  ASSERT_FALSE(corvel::IsInGuardedPool(reinterpret_cast<uintptr_t>(heap)));
  GuardedPtr<Derived> a(heap);
  GuardedPtr<Derived> b = a;
  GuardedPtr<Base> c = b;
  EXPECT_EQ(c.get(), static_cast<Base*>(heap));
  EXPECT_EQ(b->derived_value, 2);
  EXPECT_EQ((*c).base_value, 1);
  GuardedPtr<Derived> d = std::move(b);
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_EQ(d.get(), heap);
  d = &local;
  EXPECT_EQ(static_cast<Derived*>(d), &local);
  d.reset();
  EXPECT_EQ(d, nullptr);
  GuardedPtr<void> untyped(heap);
  EXPECT_EQ(untyped.get(), heap);
  delete heap;
}

TEST(GuardedPtrTest, EveryHolderHoldsOneReference) {
  auto* object = NewCounted<Derived>();
  {
    GuardedPtr<Derived> a(object);
    EXPECT_EQ(References(object), 1u);
    GuardedPtr<Derived> b = a;
    GuardedPtr<Base> c = a;
    GuardedPtr<void> untyped(object);
    // The four holders are `a`, `b`, `c` (converted from Derived to Base) and `untyped`, one
    // reference each.
    EXPECT_EQ(References(object), 4u);
    GuardedPtr<Derived> moved = std::move(b);
    EXPECT_EQ(References(object), 4u);
    moved = a;
    moved = moved;
    // Assign takes the new reference before dropping the old one, so assigning the same pointer,
    // even to itself, leaves the count at 4.
    EXPECT_EQ(References(object), 4u);
    moved = nullptr;
    c.reset();
    // `moved` and `c` give up their references, leaving those of `a` and `untyped`.
    EXPECT_EQ(References(object), 2u);
    // A self move-assignment is skipped by the `this != &other` test, so `a` keeps both its
    // pointer and its reference.
    a = std::move(a);
    EXPECT_EQ(References(object), 2u);
  }
  // Every holder was destroyed at the end of the scope, so the count is zero before the slot is
  // freed.
  EXPECT_EQ(References(object), 0u);
  CorvelRoot::Free(object);
}

TEST(GuardedPtrTest, AFreedPointeeIsNotReusedWhileHeld) {
  CorvelRoot* root = CountingRoot();
  void* keep = root->Alloc(0, sizeof(Derived));
  auto* object = NewCounted<Derived>();
  const uint64_t quarantined_ever = root->quarantined_count_ever;
  auto holder = std::make_unique<GuardedPtr<Derived>>(object);
  CorvelRoot::Free(object);

  // The slot is freed while `holder` still references it, so it goes into quarantine.
  EXPECT_EQ(root->quarantined_count, 1u);
  EXPECT_EQ(root->quarantined_count_ever, quarantined_ever + 1);
  // The dangling pointer still reaches the freed object's memory, zapped.
  unsigned char bytes[sizeof(Derived)];
  std::memcpy(bytes, holder->get(), sizeof(bytes));
  // The root was created with `zap_when_referenced`, so every byte of the quarantined object holds
  // the zap byte.
  for (unsigned char byte : bytes) EXPECT_EQ(byte, corvel::kQuarantineZapByte);
  void* next = root->Alloc(0, sizeof(Derived));
  // A new allocation of the same size does not get the quarantined slot.
  EXPECT_NE(next, object);

  holder.reset();
  // Dropping the last reference ends the quarantine, and the "ever" counter keeps its single
  // increment.
  EXPECT_EQ(root->quarantined_count, 0u);
  EXPECT_EQ(root->quarantined_count_ever, quarantined_ever + 1);
  void* reused = root->Alloc(0, sizeof(Derived));
  // Once released, the slot goes to the next allocation of that size.
  EXPECT_EQ(reused, object);
  for (void* block : {keep, next, reused}) CorvelRoot::Free(block);
}

int g_dangling_reports = 0;
void CountDanglingReport() { ++g_dangling_reports; }

TEST(GuardedPtrTest, TheUnretainedCheckReportsAFreedPointeeAndRunsTheCallback) {
  g_dangling_reports = 0;
  SetUnretainedPointeeCheck(true, &CountDanglingReport);
  auto* object = NewCounted<Derived>();
  int seen = 0;
  auto read = [&seen](Derived* pointee) { seen = pointee ? 1 : 0; };
  auto live = BindRepeating(read, object);
  live.Run();
  EXPECT_EQ(g_dangling_reports, 0);
  EXPECT_EQ(seen, 1);

  // The callback's own reference keeps the slot quarantined.
  CorvelRoot::Free(object);
  seen = 0;
  live.Run();
  // After the free, the bound pointer is in a freed guarded slot. The hook is called once, and the
  // callback still runs and sees a non-null pointer.
  EXPECT_EQ(g_dangling_reports, 1);
  EXPECT_EQ(seen, 1);

  // Heap objects of the library are not checked at all.
  auto* plain = new Derived();
  // A plain heap object is outside the guarded pool. It is not reported even after deletion, and
  // the callback only tests the pointer for null.
  auto other = BindOnce(read, plain);
  delete plain;
  std::move(other).Run();
  EXPECT_EQ(g_dangling_reports, 1);
  // Switches the check off again so it does not carry into later tests.
  SetUnretainedPointeeCheck(false, nullptr);
}

}  // namespace
}  // namespace base
