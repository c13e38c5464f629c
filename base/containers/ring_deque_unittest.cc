/*
 * Exercises RingDeque through an element type that counts live instances and flags use after
 * destruction, so every test also checks that no element leaks or is destroyed twice. The fixture
 * resets those static counters before each test and checks them after, which makes them state
 * shared by all tests that use Tracked. The capacity tables follow the deque's growth and shrink
 * rules step by step, and the death tests rely on CHECK trapping on out-of-range positions and on
 * pops of an empty deque.
 */
#include "base/containers/ring_deque.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// An element that counts its lives and notices being destroyed twice or
// used after destruction.
class Tracked {
 public:
  // Constructions minus destructions; a move counts as a construction, because the moved-from
  // object is still destroyed later.
  static int live;
  static int bad_destroys;

  explicit Tracked(int value) : value_(value) { ++live; }
  // Reads the source through value(), so moving from an element that is already destroyed also
  // counts as bad.
  Tracked(Tracked&& other) noexcept : value_(other.value()) {
    other.value_ = kMovedFrom;
    ++live;
  }
  Tracked& operator=(Tracked&& other) noexcept {
    value_ = other.value();
    other.value_ = kMovedFrom;
    return *this;
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    // state_ is set to a separate marker on destruction, so a second destructor call on the same
    // memory sees that marker and counts it.
    if (state_ != kAlive) ++bad_destroys;
    state_ = kDestroyed;
    --live;
  }

  int value() const {
    if (state_ != kAlive) ++bad_destroys;
    return value_;
  }

 private:
  static constexpr int kMovedFrom = -1;
  static constexpr unsigned kAlive = 0xA11CE;
  static constexpr unsigned kDestroyed = 0xDEAD;

  unsigned state_ = kAlive;
  int value_;
};

int Tracked::live = 0;
int Tracked::bad_destroys = 0;

class RingDequeTest : public testing::Test {
 protected:
  // The counters are static and outlive each test, so they are set back to zero here.
  void SetUp() override {
    Tracked::live = 0;
    Tracked::bad_destroys = 0;
  }
  void TearDown() override {
    EXPECT_EQ(0, Tracked::live) << "leaked elements";
    EXPECT_EQ(0, Tracked::bad_destroys) << "destroyed twice or used after destruction";
  }

  static std::vector<int> Contents(const RingDeque<Tracked>& deque) {
    std::vector<int> values;
    for (const Tracked& element : deque) values.push_back(element.value());
    return values;
  }
};

TEST_F(RingDequeTest, NewDequeOwnsNoBuffer) {
  RingDeque<Tracked> deque;
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(0u, deque.size());
  EXPECT_EQ(0u, deque.capacity());
  EXPECT_EQ(deque.begin(), deque.end());
}

TEST_F(RingDequeTest, GrowsByAQuarterFromThree) {
  // Capacity after each of 16 pushes.
  const size_t kExpected[] = {3, 3, 3, 4, 5, 6, 7, 8, 10, 10, 12, 12, 15, 15, 15, 18};
  // From no buffer, the first push asks for max(1, 0, 3) = 3. A push into a full buffer then takes
  // max(size + 1, capacity + capacity / 4, 3), for example 3 to 4, 8 to 10, 12 to 15 and 15 to 18.
  RingDeque<Tracked> deque;
  std::vector<int> expected_values;
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    deque.PushBack(Tracked(static_cast<int>(i)));
    expected_values.push_back(static_cast<int>(i));
    EXPECT_EQ(kExpected[i], deque.capacity()) << "after push " << i + 1;
  }
  EXPECT_EQ(expected_values, Contents(deque));
  EXPECT_EQ(16, Tracked::live);
}

TEST_F(RingDequeTest, ShrinksWhenAtMostHalfFull) {
  RingDeque<Tracked> deque;
  for (int i = 0; i < 16; ++i) deque.PushBack(Tracked(i));
  ASSERT_EQ(18u, deque.capacity());

  // Capacity after popping down to size 15, 14, ..., 0.
  const size_t kExpected[] = {18, 18, 18, 18, 18, 18, 11, 11, 11, 11, 6, 6, 3, 3, 3, 3};
  // A pop shrinks the buffer once the free slots reach the count, to max(3, count + count / 4). At
  // 9 of 18 that gives 11, at 5 of 11 it gives 6, and at 3 of 6 it gives 3. At 10 of 18 only 8
  // slots are free, so the buffer stays.
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    deque.PopBack();
    const size_t size = 15 - i;
    ASSERT_EQ(size, deque.size());
    EXPECT_EQ(kExpected[i], deque.capacity()) << "at size " << size;
    EXPECT_EQ(static_cast<int>(size), Tracked::live);
    if (size > 0) {
      EXPECT_EQ(static_cast<int>(size) - 1, deque.back().value());
    }
  }
}

// At capacity 3 or less, ShrinkIfMostlyEmpty returns early, so popping to empty keeps the buffer
// for the next round.
TEST_F(RingDequeTest, CapacityThreeNeverShrinks) {
  RingDeque<Tracked> deque;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) deque.PushBack(Tracked(i));
    while (!deque.empty()) {
      deque.PopBack();
      EXPECT_EQ(3u, deque.capacity());
    }
  }
}

// Capacity 3 means four slots, so each pop and push moves begin and end by one, and they wrap
// every four steps; this exercises SlotOf's wrapped branch.
TEST_F(RingDequeTest, WrapsAroundWithoutReallocating) {
  RingDeque<Tracked> deque;
  for (int i = 0; i < 3; ++i) deque.PushBack(Tracked(i));
  // Rotate the window through the four slots several times.
  int next = 3;
  for (int step = 0; step < 10; ++step) {
    deque.PopFront();
    deque.PushBack(Tracked(next++));
    ASSERT_EQ(3u, deque.capacity());
    EXPECT_EQ((std::vector<int>{next - 3, next - 2, next - 1}), Contents(deque));
    EXPECT_EQ(next - 3, deque.front().value());
    EXPECT_EQ(next - 2, deque[1].value());
    EXPECT_EQ(next - 1, deque.back().value());
  }
}

TEST_F(RingDequeTest, GrowingWhileWrappedKeepsOrder) {
  RingDeque<Tracked> deque;
  for (int i = 0; i < 3; ++i) deque.PushBack(Tracked(i));
  deque.PopFront();
  deque.PopFront();
  deque.PushBack(Tracked(3));
  deque.PushBack(Tracked(4));  // Now wrapped: slots hold 4, -, 2, 3.
  // Reallocate moves elements by position, not by slot, so the new buffer holds 2, 3 and 4 in
  // slots 0 to 2, and 5 follows them.
  deque.PushBack(Tracked(5));  // Full: grows.
  EXPECT_EQ(4u, deque.capacity());
  EXPECT_EQ((std::vector<int>{2, 3, 4, 5}), Contents(deque));
  EXPECT_EQ(4, Tracked::live);
}

TEST_F(RingDequeTest, PushFrontAndPopFrontActAsADeque) {
  RingDeque<Tracked> deque;
  // From no buffer, the new capacity is 3; the element goes in slot 3, the last of four, and begin
  // wraps to it while end stays 0.
  deque.PushFront(Tracked(1));  // Grows from no buffer.
  deque.PushFront(Tracked(0));
  deque.PushBack(Tracked(2));
  // Size 3 equals capacity 3, so the buffer grows to max(4, 3, 3) = 4.
  deque.PushFront(Tracked(-1));  // Full: grows while adding at the front.
  // Size 4 equals capacity 4, so the buffer grows again, to max(5, 4 + 1, 3) = 5.
  deque.EmplaceFront(-2);
  EXPECT_EQ((std::vector<int>{-2, -1, 0, 1, 2}), Contents(deque));
  EXPECT_EQ(5u, deque.capacity());

  deque.PopFront();
  deque.PopBack();
  EXPECT_EQ((std::vector<int>{-1, 0, 1}), Contents(deque));
  // Size 2 of capacity 5 leaves 3 slots free, so this pop shrinks the buffer to 3, and the front
  // and back must survive the move.
  deque.PopFront();
  deque.PopFront();
  EXPECT_EQ(1, deque.front().value());
  EXPECT_EQ(1, deque.back().value());
}

TEST_F(RingDequeTest, DestroysWrappedElementsOnceOnClearAndDestruction) {
  {
    RingDeque<Tracked> deque;
    for (int i = 0; i < 3; ++i) deque.PushBack(Tracked(i));
    deque.PopFront();
    deque.PopFront();
    deque.PushBack(Tracked(3));
    deque.PushBack(Tracked(4));  // begin > end: the range wraps.
    ASSERT_EQ(3, Tracked::live);
  }
  // Leaving the scope runs DestroyRange over a wrapped range, which must destroy both parts once
  // each.
  EXPECT_EQ(0, Tracked::live);

  RingDeque<Tracked> deque;
  // Ten front pushes grow the buffer several times, and each growth places the new element in the
  // last slot.
  for (int i = 0; i < 10; ++i) deque.PushFront(Tracked(i));
  deque.clear();
  EXPECT_EQ(0, Tracked::live);
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(0u, deque.capacity());
  deque.PushBack(Tracked(7));  // Usable again after a clear.
  EXPECT_EQ(7, deque.front().value());
}

TEST_F(RingDequeTest, MoveAndSwapTransferTheBuffer) {
  RingDeque<Tracked> source;
  for (int i = 0; i < 5; ++i) source.PushBack(Tracked(i));

  RingDeque<Tracked> moved(std::move(source));
  // The move constructor swaps with a fresh deque, so the source is left with no buffer.
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(0u, source.capacity());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), Contents(moved));

  RingDeque<Tracked> assigned;
  assigned.PushBack(Tracked(9));
  assigned = std::move(moved);  // The old element is destroyed.
  // Move assignment builds a temporary from the source and swaps with it, so destroying the
  // temporary frees the old element 9, leaving five.
  EXPECT_EQ(5, Tracked::live);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), Contents(assigned));

  RingDeque<Tracked> other;
  other.PushBack(Tracked(42));
  assigned.swap(other);
  EXPECT_EQ((std::vector<int>{42}), Contents(assigned));
  EXPECT_EQ(5u, other.size());
}

TEST_F(RingDequeTest, MoveOnlyElements) {
  RingDeque<std::unique_ptr<int>> deque;
  for (int i = 0; i < 20; ++i) deque.PushBack(std::make_unique<int>(i));
  for (int i = 0; i < 20; ++i) {
    ASSERT_NE(nullptr, deque.front());
    EXPECT_EQ(i, *deque.front());
    // Moving the pointer out leaves a null element, which PopFront then destroys.
    std::unique_ptr<int> taken = std::move(deque.front());
    deque.PopFront();
  }
  EXPECT_TRUE(deque.empty());
}

TEST(RingDequeAliasTest, PushingOwnElementWhileGrowing) {
  RingDeque<std::string> deque;
  const std::string long_text(100, 'x');  // Too long for the in-place buffer.
  for (int i = 0; i < 3; ++i) deque.PushBack(long_text + std::to_string(i));
  ASSERT_EQ(deque.size(), deque.capacity());
  // EmplaceBack builds the copy in the new buffer before moving the old elements, so the reference
  // to front is read while it is still valid; built afterwards, the copy would come from a
  // moved-from string.
  deque.PushBack(deque.front());  // Grows: the source moves meanwhile.
  EXPECT_EQ(long_text + "0", deque.back());
  ASSERT_EQ(deque.size(), deque.capacity());
  // The buffer is full at 4, so PushFront likewise builds the copy in the new buffer's last slot
  // before moving the old elements.
  deque.PushFront(deque.back());
  EXPECT_EQ(long_text + "0", deque.front());
  EXPECT_EQ(5u, deque.size());
}

TEST(RingDequeDeathTest, OutOfRangeAccessTraps) {
  RingDeque<int> deque;
  EXPECT_TRAP(deque.PopBack());
  EXPECT_TRAP(deque.PopFront());
  // front on an empty deque reaches SlotOf's check of position 0 against size 0.
  EXPECT_TRAP(deque.front());
  deque.PushBack(1);
  deque.PushBack(2);
  // Position 2 of a two-element deque fails SlotOf's check; after the pop, only position 0
  // remains.
  EXPECT_TRAP(deque[2]);
  deque.PopFront();
  EXPECT_TRAP(deque[1]);
  EXPECT_EQ(2, deque[0]);
}

}  // namespace
}  // namespace base
