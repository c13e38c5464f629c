/*
 * Tests the conversion of PlatformHandle to and from the C record, the transfers of ownership made
 * by ToQuibPlatformHandle, TakeHandle and AssignOwnedHandle, and the move rules. Real event
 * handles are used wherever closing matters, and IsOpen probes them with GetHandleInformation.
 */
#include "quib/public/cpp/platform/platform_handle.h"

#include <windows.h>

#include <cstdint>
#include <utility>

#include "gtest/gtest.h"

namespace quib {
namespace {

// An unnamed, manual-reset, unsignaled event; it serves only as a handle that can be opened and
// closed.
base::OwnedHandle MakeEvent() {
  return base::OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// GetHandleInformation fails on a closed handle, so false reads as closed.
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

TEST(PlatformHandleTest, FromQuibPlatformHandle) {
  // The value's high half is ignored; its low half is sign-extended.
  const struct {
    uint32_t struct_size;
    uint32_t type;
    uint64_t value;
    uintptr_t expected;  // 0: an empty handle.
  } kCases[] = {
      {16, 3, 0x1234, 0x1234},
      {24, 3, 0x1234, 0x1234},
      {16, 3, 0xABCD'0000'0000'1234, 0x1234},
      {16, 3, 0x8000'0004, static_cast<uintptr_t>(INT64_C(-2147483644))},
      {15, 3, 0x1234, 0},
      {16, 0, 0x1234, 0},
      {16, 1, 0x1234, 0},
      {16, 2, 0x1234, 0},
      {16, 4, 0x1234, 0},
      {16, 3, 0, 0},
      {16, 3, 0xFFFF'FFFF, 0},
      {16, 3, 0x1234'5678'0000'0000, 0},
      {16, 3, 0x0000'0001'FFFF'FFFF, 0},
  };
  // The table rows show both rules. A size of 24 passes because only a minimum is checked.
  // 0x1234'5678'0000'0000 has a low half of 0, and 0x0000'0001'FFFF'FFFF has a low half of all
  // ones; both give an empty handle, like 0xFFFF'FFFF.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.struct_size << " " << c.type << " " << std::hex << c.value);
    const QuibPlatformHandle record = {c.struct_size, c.type, c.value};
    PlatformHandle handle = PlatformHandle::FromQuibPlatformHandle(record);
    // An empty handle reports the value 0, so the expected value is also the validity check.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle.GetHandle()), c.expected);
    EXPECT_EQ(handle.is_valid(), c.expected != 0);
    // The values are not ours to close.
    (void)handle.Release();
  }
}

TEST(PlatformHandleTest, ToQuibPlatformHandleGivesUpOwnership) {
  base::OwnedHandle event = MakeEvent();
  HANDLE raw = event.get();
  // Filler values show that every field gets written.
  QuibPlatformHandle record = {0, 99, 99};
  PlatformHandle::ToQuibPlatformHandle(PlatformHandle(std::move(event)), &record);
  EXPECT_EQ(record.struct_size, 16u);
  EXPECT_EQ(record.type, 3u);
  // A fresh event's value fits in 32 bits, so the sign extension leaves it unchanged.
  EXPECT_EQ(record.value, reinterpret_cast<uintptr_t>(raw));
  // Ownership went with the record: the handle is still open.
  EXPECT_TRUE(IsOpen(raw));
  PlatformHandle back = PlatformHandle::FromQuibPlatformHandle(record);
  // `back` owns the event again and closes it when the test ends.
  EXPECT_EQ(back.GetHandle(), raw);
}

TEST(PlatformHandleTest, EmptyHandleGivesTheEmptyRecord) {
  QuibPlatformHandle record = {0, 99, 99};
  PlatformHandle::ToQuibPlatformHandle(PlatformHandle(), &record);
  // The size is written even for an empty handle.
  EXPECT_EQ(record.struct_size, 16u);
  EXPECT_EQ(record.type, 0u);
  EXPECT_EQ(record.value, 0u);
}

TEST(PlatformHandleTest, MoveLeavesTheSourceEmptyAndKeepsTheLastError) {
  base::OwnedHandle event = MakeEvent();
  HANDLE raw = event.get();
  PlatformHandle first(std::move(event));
  EXPECT_EQ(first.type(), PlatformHandle::Type::kHandle);
  ::SetLastError(1234);
  PlatformHandle second(std::move(first));
  PlatformHandle third;
  third = std::move(second);
  EXPECT_EQ(::GetLastError(), 1234u);
  // The moved-from objects are inspected on purpose, to show they are empty.
  EXPECT_FALSE(first.is_valid());
  EXPECT_EQ(first.type(), PlatformHandle::Type::kNone);
  EXPECT_FALSE(second.is_valid());
  EXPECT_EQ(third.GetHandle(), raw);
  third.reset();
  EXPECT_EQ(third.type(), PlatformHandle::Type::kNone);
  // reset closed the event itself, not just the wrapper.
  EXPECT_FALSE(IsOpen(raw));
}

TEST(PlatformHandleTest, TakeHandleClosesWhatTheSecondHeld) {
  base::OwnedHandle first = MakeEvent();
  base::OwnedHandle second = MakeEvent();
  HANDLE first_raw = first.get();
  HANDLE second_raw = second.get();
  HANDLE taken = PlatformHandle::TakeHandle(PlatformHandle(std::move(first)),
                                            PlatformHandle(std::move(second)));
  EXPECT_EQ(taken, first_raw);
  EXPECT_TRUE(IsOpen(first_raw));
  // TakeHandle closed what its second argument held.
  EXPECT_FALSE(IsOpen(second_raw));
  PlatformHandle owner;
  // `owner` takes the raw handle back and closes it at the end of the test.
  PlatformHandle::AssignOwnedHandle(taken, &owner);
  EXPECT_EQ(owner.GetHandle(), first_raw);
}

}  // namespace
}  // namespace quib
