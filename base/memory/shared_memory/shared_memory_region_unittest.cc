/*
 * Tests the Windows shared-memory regions from end to end: the sizes of created sections, section
 * naming by Windows version, MapAt's range checks and unaligned offsets, duplication, conversion
 * to read-only, adoption of received handles by TakeChecked and TakeFromPeer, the mapping budget,
 * custom section mappers, and a child process that maps an inherited handle. Traps are checked
 * with EXPECT_TRAP, and a faulting write with EXPECT_EXIT_CODE. Several tests query the section
 * itself, or use GetHandleInformation to see whether a refused handle was closed.
 */
#include "base/memory/shared_memory/shared_memory_region.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "base/memory/shared_memory/mapping_account.h"
#include "base/memory/shared_memory/read_only_shared_region.h"
#include "base/memory/shared_memory/section_mapper.h"
#include "base/memory/shared_memory/unsafe_shared_region.h"
#include "base/memory/shared_memory/writable_shared_region.h"
#include "base/test/child_process.h"
#include "base/test/exit_code.h"
#include "base/win/ntdll_functions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The exit code expected from a process that writes to a read-only view.
constexpr uint32_t kAccessViolationExitCode = 0xC0000005;

// The size of the section behind `handle`, as the system made it.
int64_t SectionSize(HANDLE handle) {
  SectionBasicInformation info = {};
  // Calls NtQuerySection without the null check that the region code makes, so these tests need it
  // to be present; a negative NTSTATUS is a failure and gives -1.
  if (GetNtQuerySection()(handle, kSectionBasicInformationClass, &info, sizeof(info), nullptr) <
      0) {
    return -1;
  }
  return info.size.QuadPart;
}

bool IsHandleOpen(HANDLE handle) {
  DWORD flags = 0;
  // GetHandleInformation fails on a closed handle value, which is how the tests tell that a
  // refused handle was closed rather than kept.
  return ::GetHandleInformation(handle, &flags) != 0;
}

TEST(SharedMemoryRegionTest, CreateKeepsTheRequestedSize) {
  // Size 1 is the smallest size Create accepts, and GetSize must report 1 even though the section
  // is rounded up.
  SharedMemoryRegion region = SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, 1);
  ASSERT_TRUE(region.IsValid());
  EXPECT_EQ(region.GetMode(), SharedMemoryMode::kUnsafe);
  EXPECT_EQ(region.GetSize(), 1u);
  // Create draws a fresh RandomToken, so a zero guid would mean the identity was never set.
  EXPECT_FALSE(region.GetGuid().is_zero());
  // The section itself is a whole 64 KiB.
  EXPECT_EQ(SectionSize(region.Handle()), 65536);

  // Each region has its own identity.
  SharedMemoryRegion other = SharedMemoryRegion::CreateWritable(1);
  ASSERT_TRUE(other.IsValid());
  EXPECT_EQ(other.GetMode(), SharedMemoryMode::kWritable);
  EXPECT_NE(other.GetGuid(), region.GetGuid());
}

TEST(SharedMemoryRegionTest, CreateRefusesBadSizes) {
  // Size 0 is refused before any rounding or system call.
  EXPECT_FALSE(SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, 0).IsValid());
  // Rounded up, this reaches 2^31.
  EXPECT_FALSE(
      SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, SharedMemoryRegion::kMaxSize + 1)
          .IsValid());
  // The rounding itself overflows.
  EXPECT_FALSE(SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, SIZE_MAX).IsValid());
  // Where size_t is 64 bits, this is one above UINT64_MAX - 65535, the smallest size whose
  // rounding would wrap, so Create's first check refuses it.
  EXPECT_FALSE(SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, SIZE_MAX - 65534).IsValid());

  // The largest size passes; the system commits nothing until it is used.
  SharedMemoryRegion largest =
      SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, SharedMemoryRegion::kMaxSize);
  // kMaxSize + 65535 is 2^31 - 1, which is just under the limit, and kMaxSize is already a
  // multiple of 64 KiB, so the section is exactly kMaxSize.
  ASSERT_TRUE(largest.IsValid());
  EXPECT_EQ(largest.GetSize(), SharedMemoryRegion::kMaxSize);
  EXPECT_EQ(SectionSize(largest.Handle()), static_cast<int64_t>(SharedMemoryRegion::kMaxSize));
}

TEST(SharedMemoryRegionTest, CreateReadOnlyTraps) {
  // Create checks the mode only after the size checks, so a valid size such as 100 is needed for
  // the trap to be reached.
  EXPECT_TRAP(SharedMemoryRegion::Create(SharedMemoryMode::kReadOnly, 100));
}

TEST(SharedMemoryRegionTest, SectionsAreNamedOnlyBeforeWindows81) {
  // From Windows 8.1 on, a section gets no name at all.
  EXPECT_FALSE(internal::SectionNameFor(WindowsVersion::kWin8_1).has_value());
  EXPECT_FALSE(internal::SectionNameFor(WindowsVersion::kWin10).has_value());
  const std::optional<std::wstring> name = internal::SectionNameFor(WindowsVersion::kWin8);
  ASSERT_TRUE(name.has_value());
  // The 12-character prefix, then 16 hex digits for each of the four random 64-bit words, since
  // %016llx pads each word.
  ASSERT_EQ(name->size(), 12u + 64u);
  EXPECT_EQ(name->substr(0, 12), L"VnSharedMem_");
  EXPECT_EQ(name->find_first_not_of(L"0123456789abcdef", 12), std::wstring::npos);
  // Each call draws fresh random bytes, so two names for older versions differ.
  EXPECT_NE(internal::SectionNameFor(WindowsVersion::kWin7), name);
}

TEST(SharedMemoryRegionTest, MapAtStaysInsideTheRequestedSize) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, 1);
  ASSERT_TRUE(region.IsValid());
  UnsafeSharedRegion unsafe = UnsafeSharedRegion::FromPlatformRegion(std::move(region));
  EXPECT_TRUE(unsafe.MapAt(0, 1).IsValid());
  // Within the section, but beyond the region's size.
  EXPECT_FALSE(unsafe.MapAt(1, 1).IsValid());
  // Offset 0 plus size 2 exceeds the region's size of 1.
  EXPECT_FALSE(unsafe.MapAt(0, 2).IsValid());
  // Size 0 is refused before the range is checked.
  EXPECT_FALSE(unsafe.MapAt(0, 0).IsValid());
  // Offset plus size would wrap, and MapAt compares the offset against UINT64_MAX - size first, so
  // the request is refused without overflow.
  EXPECT_FALSE(unsafe.MapAt(UINT64_MAX, 2).IsValid());
  // A default-constructed region holds no handle, so mapping it gives an invalid mapping.
  EXPECT_FALSE(UnsafeSharedRegion().Map().IsValid());
}

// A view starts on a 64 KiB boundary; the mapping points at the offset.
TEST(SharedMemoryRegionTest, MapAtAnUnalignedOffset) {
  UnsafeSharedRegion region = UnsafeSharedRegion::Create(200000);
  ASSERT_TRUE(region.IsValid());
  WritableSharedMapping at_offset = region.MapAt(70000, 1000);
  ASSERT_TRUE(at_offset.IsValid());
  EXPECT_EQ(at_offset.size(), 1000u);
  const uintptr_t address = reinterpret_cast<uintptr_t>(at_offset.memory());
  // 70000 - 65536 = 4464, so the view starts at 65536 and the mapping lies 4464 bytes into it.
  EXPECT_EQ(address % 65536, 4464u);
  // The span reaches to the end of the view's last page.
  EXPECT_GE(at_offset.mapped_size(), 1000u);
  // The view is 4464 + 1000 = 5464 bytes, which VirtualQuery reports as 8192, leaving 8192 - 4464
  // = 3728 bytes in the span; the test assumes 4 KiB pages.
  EXPECT_EQ((address + at_offset.mapped_size()) % 4096, 0u);

  // The 9 bytes include the terminating null, which STREQ below stops at.
  std::memcpy(at_offset.memory(), "at 70000", 9);
  WritableSharedMapping whole = region.Map();
  ASSERT_TRUE(whole.IsValid());
  EXPECT_EQ(whole.size(), 200000u);
  // What was written through the offset view shows at byte 70000 of a whole-region view, so the
  // offset reaches the same memory.
  EXPECT_STREQ(reinterpret_cast<const char*>(whole.bytes().data() + 70000), "at 70000");
}

TEST(SharedMemoryRegionTest, DuplicateOfUnsafeSharesTheMemory) {
  UnsafeSharedRegion region = UnsafeSharedRegion::Create(5000);
  ASSERT_TRUE(region.IsValid());
  UnsafeSharedRegion duplicate = region.Duplicate();
  ASSERT_TRUE(duplicate.IsValid());
  // The duplicate has a new handle value to the same section and keeps the mode, size and guid.
  EXPECT_NE(duplicate.GetPlatformRegion().Handle(), region.GetPlatformRegion().Handle());
  EXPECT_EQ(duplicate.GetPlatformRegion().GetMode(), SharedMemoryMode::kUnsafe);
  EXPECT_EQ(duplicate.GetSize(), 5000u);
  EXPECT_EQ(duplicate.GetGuid(), region.GetGuid());

  WritableSharedMapping first = region.Map();
  WritableSharedMapping second = duplicate.Map();
  ASSERT_TRUE(first.IsValid() && second.IsValid());
  // Two views of one section lie at different addresses, yet text written through one shows
  // through the other.
  EXPECT_NE(first.memory(), second.memory());
  std::memcpy(first.memory(), "shared", 7);
  EXPECT_STREQ(static_cast<const char*>(second.memory()), "shared");

  // An empty region is returned as empty without a call to DuplicateHandle.
  EXPECT_FALSE(UnsafeSharedRegion().Duplicate().IsValid());
}

TEST(SharedMemoryRegionTest, DuplicateOfWritableTraps) {
  SharedMemoryRegion region = SharedMemoryRegion::CreateWritable(100);
  ASSERT_TRUE(region.IsValid());
  // A kWritable region is meant to have one holder, so Duplicate traps rather than hand out a
  // second writable handle.
  EXPECT_TRAP(region.Duplicate());
}

TEST(SharedMemoryRegionTest, ConvertToReadOnlyKeepsTheContent) {
  WritableSharedRegion writable = WritableSharedRegion::Create(3000);
  ASSERT_TRUE(writable.IsValid());
  const RandomToken guid = writable.GetGuid();
  {
    // This writable view is unmapped at the end of the block, before the conversion.
    WritableSharedMapping mapping = writable.Map();
    ASSERT_TRUE(mapping.IsValid());
    std::memcpy(mapping.memory(), "written before", 15);
  }
  // The conversion consumes the writable region and keeps its size and guid; the content written
  // earlier stays in the section.
  ReadOnlySharedRegion read_only = writable.ConvertToReadOnly();
  EXPECT_FALSE(writable.IsValid());
  ASSERT_TRUE(read_only.IsValid());
  EXPECT_EQ(read_only.GetPlatformRegion().GetMode(), SharedMemoryMode::kReadOnly);
  EXPECT_EQ(read_only.GetSize(), 3000u);
  EXPECT_EQ(read_only.GetGuid(), guid);

  ReadOnlySharedMapping mapping = read_only.Map();
  ASSERT_TRUE(mapping.IsValid());
  EXPECT_STREQ(static_cast<const char*>(mapping.memory()), "written before");

  // A read-only region may be handed out more than once.
  ReadOnlySharedRegion duplicate = read_only.Duplicate();
  ASSERT_TRUE(duplicate.IsValid());
  EXPECT_STREQ(static_cast<const char*>(duplicate.Map().memory()), "written before");

  // A second conversion finds nothing to convert.
  EXPECT_FALSE(writable.ConvertToReadOnly().IsValid());
}

TEST(SharedMemoryRegionTest, ReadOnlyViewCannotBeWritten) {
  WritableSharedRegion writable = WritableSharedRegion::Create(100);
  ReadOnlySharedRegion read_only = writable.ConvertToReadOnly();
  ASSERT_TRUE(read_only.IsValid());
  ReadOnlySharedMapping mapping = read_only.Map();
  ASSERT_TRUE(mapping.IsValid());
  volatile uint8_t* const memory =
      const_cast<volatile uint8_t*>(static_cast<const volatile uint8_t*>(mapping.memory()));
  // The view was mapped with FILE_MAP_READ only, so this store must fault; the volatile pointer
  // makes sure the store is really performed.
  EXPECT_EXIT_CODE(*memory = 1, kAccessViolationExitCode);
}

TEST(SharedMemoryRegionTest, ConvertToReadOnlyRefusesOtherModes) {
  SharedMemoryRegion empty;
  // An empty region returns false before the mode CHECK is reached, so it does not trap even
  // though its mode is kReadOnly.
  EXPECT_FALSE(empty.ConvertToReadOnly());

  SharedMemoryRegion unsafe = SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, 100);
  ASSERT_TRUE(unsafe.IsValid());
  // Only kWritable can be converted, so kUnsafe traps.
  EXPECT_TRAP(unsafe.ConvertToReadOnly());

  SharedMemoryRegion read_only = SharedMemoryRegion::CreateWritable(100);
  ASSERT_TRUE(read_only.ConvertToReadOnly());
  EXPECT_EQ(read_only.GetMode(), SharedMemoryMode::kReadOnly);
  // After the first conversion the mode is kReadOnly, so a second call fails the kWritable CHECK.
  EXPECT_TRAP(read_only.ConvertToReadOnly());
}

TEST(SharedMemoryRegionTest, TypedRegionsRefuseOtherModes) {
  // Each typed region accepts only its own mode: a writable platform region given to the read-only
  // or unsafe type traps, as does an unsafe one given to the writable type.
  EXPECT_TRAP(ReadOnlySharedRegion::FromPlatformRegion(SharedMemoryRegion::CreateWritable(10)));
  EXPECT_TRAP(UnsafeSharedRegion::FromPlatformRegion(SharedMemoryRegion::CreateWritable(10)));
  EXPECT_TRAP(WritableSharedRegion::FromPlatformRegion(
      SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, 10)));
  // An empty region has mode kReadOnly but fits every type.
  EXPECT_FALSE(WritableSharedRegion::FromPlatformRegion(SharedMemoryRegion()).IsValid());
  EXPECT_FALSE(UnsafeSharedRegion::FromPlatformRegion(SharedMemoryRegion()).IsValid());
}

TEST(SharedMemoryRegionTest, TakeCheckedAdoptsASectionHandle) {
  UnsafeSharedRegion region = UnsafeSharedRegion::Create(4000);
  ASSERT_TRUE(region.IsValid());
  // Duplicate gives a second handle for TakeChecked to adopt, and PassHandle then leaves the
  // duplicate empty.
  SharedMemoryRegion duplicate = region.GetPlatformRegion().Duplicate();
  const RandomToken guid = duplicate.GetGuid();
  SharedMemoryRegion taken = SharedMemoryRegion::TakeChecked(duplicate.PassHandle(),
                                                             SharedMemoryMode::kUnsafe, 4000, guid);
  EXPECT_FALSE(duplicate.IsValid());
  ASSERT_TRUE(taken.IsValid());
  EXPECT_EQ(taken.GetSize(), 4000u);
  EXPECT_EQ(taken.GetGuid(), guid);

  WritableSharedMapping original = region.Map();
  WritableSharedMapping adopted = UnsafeSharedRegion::FromPlatformRegion(std::move(taken)).Map();
  ASSERT_TRUE(original.IsValid() && adopted.IsValid());
  // A write through the original view is seen through the adopted one, so both handles reach the
  // same section.
  std::memcpy(original.memory(), "seen", 5);
  EXPECT_STREQ(static_cast<const char*>(adopted.memory()), "seen");
}

// A writable region's handle, given up, can be adopted again as an unsafe
// region over the same memory.
TEST(SharedMemoryRegionTest, WritableRegionGivesUpItsHandle) {
  WritableSharedRegion writable = WritableSharedRegion::Create(3000);
  ASSERT_TRUE(writable.IsValid());
  WritableSharedMapping original = writable.Map();
  ASSERT_TRUE(original.IsValid());
  const RandomToken guid = writable.GetGuid();
  SharedMemoryRegion platform =
      WritableSharedRegion::TakeHandleForSerialization(std::move(writable));
  EXPECT_FALSE(writable.IsValid());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(platform.IsValid());
  EXPECT_EQ(platform.GetMode(), SharedMemoryMode::kWritable);
  EXPECT_EQ(platform.GetSize(), 3000u);

  // The given-up handle still has write access, so TakeChecked accepts it as kUnsafe; claiming
  // kReadOnly instead would trap.
  UnsafeSharedRegion unsafe =
      UnsafeSharedRegion::FromPlatformRegion(SharedMemoryRegion::TakeChecked(
          platform.PassHandle(), SharedMemoryMode::kUnsafe, 3000, guid));
  ASSERT_TRUE(unsafe.IsValid());
  EXPECT_EQ(unsafe.GetGuid(), guid);
  WritableSharedMapping adopted = unsafe.Map();
  ASSERT_TRUE(adopted.IsValid());
  // The original view was mapped before the handle was given up, and it still writes the same
  // memory.
  std::memcpy(original.memory(), "ring", 5);
  EXPECT_STREQ(static_cast<const char*>(adopted.memory()), "ring");
}

TEST(SharedMemoryRegionTest, TakeCheckedRefusesAndClosesBadHandles) {
  const RandomToken guid(1, 2);
  // An invalid handle fails the first check in IsAdoptable.
  EXPECT_FALSE(SharedMemoryRegion::TakeChecked(OwnedHandle(), SharedMemoryMode::kUnsafe, 10, guid)
                   .IsValid());

  // Size 0 and sizes from 2^31 on; the handle is closed.
  for (const size_t size : {size_t{0}, size_t{1} << 31}) {
    // A fresh region is needed for each size, since every refused handle is closed.
    SharedMemoryRegion region = SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, 10);
    ASSERT_TRUE(region.IsValid());
    const HANDLE raw = region.Handle();
    EXPECT_FALSE(
        SharedMemoryRegion::TakeChecked(region.PassHandle(), SharedMemoryMode::kUnsafe, size, guid)
            .IsValid());
    // The refused OwnedHandle is destroyed when TakeChecked returns early, and that closes the raw
    // value.
    EXPECT_FALSE(IsHandleOpen(raw));
  }

  // Not a section.
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // NtQuerySection fails on a handle that is not a section, so IsDataSectionOfSize refuses it.
  EXPECT_FALSE(
      SharedMemoryRegion::TakeChecked(OwnedHandle(event), SharedMemoryMode::kUnsafe, 10, guid)
          .IsValid());
  EXPECT_FALSE(IsHandleOpen(event));
}

TEST(SharedMemoryRegionTest, TakeCheckedRefusesAnImageSection) {
  const std::wstring path = test::CurrentExecutablePath();
  OwnedHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.IsValid());
  OwnedHandle image(
      ::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr));
  ASSERT_TRUE(image.IsValid());
  // The test executable mapped with SEC_IMAGE carries the image attribute, which
  // IsDataSectionOfSize refuses whatever the section's size.
  EXPECT_FALSE(SharedMemoryRegion::TakeChecked(std::move(image), SharedMemoryMode::kUnsafe, 4096,
                                               RandomToken(1, 2))
                   .IsValid());
}

// A section smaller than the size it comes with would be announced with
// memory it does not have: refused (and closed) by either adoption. The
// system rounds a new section up to 64 KiB.
TEST(SharedMemoryRegionTest, AdoptionRefusesASectionSmallerThanItsClaim) {
  struct Case {
    size_t claimed;
    bool adopted;
  };
  // Create(4096) gives a 65536-byte section: a claim of 65536 fits, while 65537 and 1 MiB exceed
  // it.
  for (const Case c : {Case{65536, true}, Case{65537, false}, Case{size_t{1} << 20, false}}) {
    SCOPED_TRACE(c.claimed);
    for (const bool from_peer : {false, true}) {
      // Each case and each adoption path takes a new region, because a refused handle is closed.
      SharedMemoryRegion region = SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, 4096);
      ASSERT_TRUE(region.IsValid());
      const HANDLE raw = region.Handle();
      OwnedHandle handle = region.PassHandle();
      const SharedMemoryRegion taken =
          from_peer ? SharedMemoryRegion::TakeFromPeer(std::move(handle), SharedMemoryMode::kUnsafe,
                                                       c.claimed, RandomToken(1, 2))
                    : SharedMemoryRegion::TakeChecked(std::move(handle), SharedMemoryMode::kUnsafe,
                                                      c.claimed, RandomToken(1, 2));
      EXPECT_EQ(taken.IsValid(), c.adopted) << "from peer " << from_peer;
      // An adopted handle stays open inside taken, and a refused one is closed on return.
      EXPECT_EQ(IsHandleOpen(raw), c.adopted) << "from peer " << from_peer;
    }
  }
}

// A handle that can write, claimed to be read-only, contradicts its mode.
TEST(SharedMemoryRegionTest, TakeCheckedTrapsOnAWritableHandleClaimedReadOnly) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, 10);
  ASSERT_TRUE(region.IsValid());
  // The created handle has FILE_MAP_WRITE, so AccessMatchesMode gives false for kReadOnly and the
  // CHECK in TakeChecked fails.
  EXPECT_TRAP(SharedMemoryRegion::TakeChecked(region.PassHandle(), SharedMemoryMode::kReadOnly, 10,
                                              RandomToken(1, 2)));
}

// A section handle of either kind of access, as a peer would send it.
OwnedHandle SectionHandle(bool writable) {
  SharedMemoryRegion region = SharedMemoryRegion::CreateWritable(4096);
  // A read-only handle only comes from conversion; if conversion fails, an invalid handle is
  // returned, which the first test loop asserts against.
  if (!writable && !region.ConvertToReadOnly()) return OwnedHandle();
  return region.PassHandle();
}

struct AdoptionCase {
  bool writable;
  SharedMemoryMode claimed;
  bool adopted;
};

// All six pairings of a handle's write access with a claimed mode; only a read-only handle claimed
// as kReadOnly, or a writable one claimed as kWritable or kUnsafe, is adopted.
constexpr AdoptionCase kAdoptionCases[] = {
    {false, SharedMemoryMode::kReadOnly, true},  {true, SharedMemoryMode::kWritable, true},
    {true, SharedMemoryMode::kUnsafe, true},     {true, SharedMemoryMode::kReadOnly, false},
    {false, SharedMemoryMode::kWritable, false}, {false, SharedMemoryMode::kUnsafe, false},
};

// A read-only handle must read as read-only even where the system would let
// it be duplicated back to write access.
TEST(SharedMemoryRegionTest, AdoptionFollowsTheGrantedAccess) {
  for (const AdoptionCase& c : kAdoptionCases) {
    SCOPED_TRACE(testing::Message()
                 << "writable " << c.writable << " claimed " << static_cast<int>(c.claimed));
    OwnedHandle handle = SectionHandle(c.writable);
    ASSERT_TRUE(handle.IsValid());
    const HANDLE raw = handle.get();
    // TakeFromPeer refuses a mismatch instead of trapping, so the whole table can run in this
    // process.
    SharedMemoryRegion peer =
        SharedMemoryRegion::TakeFromPeer(std::move(handle), c.claimed, 4096, RandomToken(1, 2));
    EXPECT_EQ(peer.IsValid(), c.adopted);
    // A refused handle is closed, not leaked.
    EXPECT_EQ(IsHandleOpen(raw), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(peer.GetMode(), c.claimed);
      // Adopted pairings must pass TakeChecked too; a fresh handle is used, since the first was
      // moved into peer.
      EXPECT_TRUE(SharedMemoryRegion::TakeChecked(SectionHandle(c.writable), c.claimed, 4096,
                                                  RandomToken(1, 2))
                      .IsValid());
    }
  }
}

TEST(SharedMemoryRegionDeathTest, FoundationAdoptionTrapsOnContradictedAccess) {
  for (const AdoptionCase& c : kAdoptionCases) {
    // The pairings that adopt are skipped here, because the loop above already showed that
    // TakeChecked accepts them.
    if (c.adopted) continue;
    EXPECT_TRAP(SharedMemoryRegion::TakeChecked(SectionHandle(c.writable), c.claimed, 4096,
                                                RandomToken(1, 2)));
  }
}

TEST(SharedMemoryRegionTest, PeerAdoptionRefusesWhatTheFoundationFormRefuses) {
  const RandomToken guid(1, 2);
  // TakeFromPeer runs the same IsAdoptable checks as TakeChecked: an invalid handle, bad sizes and
  // a handle that is not a section are all refused.
  EXPECT_FALSE(SharedMemoryRegion::TakeFromPeer(OwnedHandle(), SharedMemoryMode::kUnsafe, 10, guid)
                   .IsValid());
  for (const size_t size : {size_t{0}, size_t{1} << 31}) {
    // A writable handle claimed as kWritable matches its access, so only the size refuses it.
    EXPECT_FALSE(SharedMemoryRegion::TakeFromPeer(SectionHandle(true), SharedMemoryMode::kWritable,
                                                  size, guid)
                     .IsValid());
  }
  EXPECT_FALSE(
      SharedMemoryRegion::TakeFromPeer(OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
                                       SharedMemoryMode::kUnsafe, 10, guid)
          .IsValid());
}

TEST(SharedMemoryRegionTest, MovesLeaveTheSourceEmpty) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, 10);
  const HANDLE handle = region.Handle();
  const RandomToken guid = region.GetGuid();
  SharedMemoryRegion moved(std::move(region));
  // The moved-from region reads as the default empty one: invalid, size 0, zero guid and mode
  // kReadOnly.
  EXPECT_FALSE(region.IsValid());
  EXPECT_EQ(region.GetSize(), 0u);
  EXPECT_TRUE(region.GetGuid().is_zero());
  EXPECT_EQ(region.GetMode(), SharedMemoryMode::kReadOnly);
  EXPECT_EQ(moved.Handle(), handle);
  EXPECT_EQ(moved.GetGuid(), guid);
  EXPECT_EQ(moved.GetMode(), SharedMemoryMode::kUnsafe);

  SharedMemoryRegion assigned;
  // Move assignment carries the same handle value on and leaves moved empty.
  assigned = std::move(moved);
  EXPECT_FALSE(moved.IsValid());
  EXPECT_EQ(assigned.Handle(), handle);
  EXPECT_EQ(assigned.GetSize(), 10u);
}

TEST(SharedMemoryRegionTest, MappingsAreCountedAgainstTheBudget) {
  UnsafeSharedRegion region = UnsafeSharedRegion::Create(200000);
  ASSERT_TRUE(region.IsValid());
  const uint64_t before = internal::MappedSpaceTotal();
  {
    WritableSharedMapping mapping = region.MapAt(0, 1);
    ASSERT_TRUE(mapping.IsValid());
    // A 1-byte map is expected to be charged a full 65536.
    EXPECT_EQ(internal::MappedSpaceTotal(), before + 65536);
    WritableSharedMapping larger = region.MapAt(0, 65537);
    ASSERT_TRUE(larger.IsValid());
    // A 65537-byte map is charged 2 * 65536, which brings the total to 3 * 65536.
    EXPECT_EQ(internal::MappedSpaceTotal(), before + 3 * 65536);
    // Assignment unmaps the view it replaces.
    mapping = std::move(larger);
    EXPECT_FALSE(larger.IsValid());
    EXPECT_EQ(mapping.size(), 65537u);
    // Unmapping the replaced 1-byte view gives back its 65536, leaving 2 * 65536.
    EXPECT_EQ(internal::MappedSpaceTotal(), before + 2 * 65536);
  }
  // The destructors unmap both views at the end of the block, so the total returns to where it
  // started.
  EXPECT_EQ(internal::MappedSpaceTotal(), before);
}

TEST(SharedMemoryRegionTest, SpentBudgetRefusesNewMappingsOnly) {
  UnsafeSharedRegion region = UnsafeSharedRegion::Create(1000);
  ASSERT_TRUE(region.IsValid());
  WritableSharedMapping existing = region.Map();
  ASSERT_TRUE(existing.IsValid());
  std::memcpy(existing.memory(), "kept", 5);

  // Leave room for exactly one more 64 KiB view.
  const uint64_t filler = internal::kMappingAccountLimit - internal::MappedSpaceTotal() - 2 * 65536;
  // The filler is taken straight from the budget, as a mapping would take it, and is released by
  // hand below.
  ASSERT_TRUE(internal::ReserveMappingSpace(static_cast<size_t>(filler)));
  WritableSharedMapping last = region.Map();
  EXPECT_TRUE(last.IsValid());
  // With the budget spent, a further map is refused, while the existing views stay mapped.
  EXPECT_FALSE(region.Map().IsValid());
  EXPECT_FALSE(internal::ReserveMappingSpace(1));
  // A request of SIZE_MAX must be refused as well.
  EXPECT_FALSE(internal::ReserveMappingSpace(SIZE_MAX));
  // Releasing the filler returns the space, so mapping works again and the earlier view still
  // holds its data.
  internal::ReleaseMappingSpace(static_cast<size_t>(filler));

  EXPECT_STREQ(static_cast<const char*>(existing.memory()), "kept");
  EXPECT_TRUE(region.Map().IsValid());
}

// Maps through the default mapper and records what it was asked.
class RecordingMapper : public SectionMapper {
 public:
  std::optional<std::span<uint8_t>> Map(HANDLE section, bool write_allowed, uint64_t offset,
                                        size_t size) override {
    ++maps;
    last_write_allowed = write_allowed;
    last_offset = offset;
    last_size = size;
    std::optional<std::span<uint8_t>> view =
        fail ? std::nullopt : GetDefault()->Map(section, write_allowed, offset, size);
    if (view) last_view = view->data();
    return view;
  }
  void Unmap(std::span<uint8_t> mapping) override {
    ++unmaps;
    unmapped = mapping.data();
    // Passes the view on, so the default mapper really unmaps it.
    GetDefault()->Unmap(mapping);
  }

  // Set to true to make Map fail.
  bool fail = false;
  int maps = 0;
  int unmaps = 0;
  bool last_write_allowed = false;
  uint64_t last_offset = 0;
  size_t last_size = 0;
  void* last_view = nullptr;
  void* unmapped = nullptr;
};

TEST(SharedMemoryRegionTest, MappingsUseAndReturnToTheirMapper) {
  UnsafeSharedRegion region = UnsafeSharedRegion::Create(200000);
  ASSERT_TRUE(region.IsValid());
  RecordingMapper mapper;
  {
    WritableSharedMapping mapping = region.MapAt(70000, 100, &mapper);
    ASSERT_TRUE(mapping.IsValid());
    EXPECT_EQ(mapper.maps, 1);
    EXPECT_TRUE(mapper.last_write_allowed);
    // 70000 is rounded down to the view start of 65536, a delta of 4464, and the mapper is asked
    // for 100 + 4464 bytes.
    EXPECT_EQ(mapper.last_offset, 65536u);
    EXPECT_EQ(mapper.last_size, 100u + 4464u);
    EXPECT_EQ(static_cast<uint8_t*>(mapping.memory()),
              static_cast<uint8_t*>(mapper.last_view) + 4464);
  }
  EXPECT_EQ(mapper.unmaps, 1);
  // Unmap gets the view start, not the offset address; the mapping recovers it by rounding its
  // address down to the granularity.
  EXPECT_EQ(mapper.unmapped, mapper.last_view);

  // A failed map gives its budget back.
  const uint64_t before = internal::MappedSpaceTotal();
  mapper.fail = true;
  // MapAt releases the budget it reserved when the mapper fails.
  EXPECT_FALSE(region.Map(&mapper).IsValid());
  EXPECT_EQ(internal::MappedSpaceTotal(), before);

  WritableSharedRegion writable = WritableSharedRegion::Create(100);
  ReadOnlySharedRegion read_only = writable.ConvertToReadOnly();
  mapper.fail = false;
  EXPECT_TRUE(read_only.Map(&mapper).IsValid());
  // A read-only region asks its mapper for a view without write access.
  EXPECT_FALSE(mapper.last_write_allowed);
}

// The region travels to another process as an inherited duplicate of its
// handle; the child maps it, reads what the parent wrote and answers.
TEST(SharedMemoryRegionTest, ChildProcessMapsADuplicatedHandle) {
  constexpr size_t kSize = 100000;
  constexpr uint64_t kOffset = 70000;
  UnsafeSharedRegion region = UnsafeSharedRegion::Create(kSize);
  ASSERT_TRUE(region.IsValid());
  WritableSharedMapping mapping = region.Map();
  ASSERT_TRUE(mapping.IsValid());
  char* const text = static_cast<char*>(mapping.memory()) + kOffset;
  std::strcpy(text, "hello from parent");

  // An inheritable duplicate with the same access; an inherited handle keeps its value in the
  // child, so that value goes on the command line.
  HANDLE inheritable = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), region.GetPlatformRegion().Handle(),
                                ::GetCurrentProcess(), &inheritable, 0, TRUE,
                                DUPLICATE_SAME_ACCESS));
  // Closes the parent's copy of the inheritable handle when the test ends.
  OwnedHandle parent_copy(inheritable);

  wchar_t arguments[160];
  // The leading space separates the arguments from the quoted program path, and the numbers are in
  // the hexadecimal that the probe parses.
  std::swprintf(arguments, 160, L" %llx %llx %llx %llx %llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(inheritable)),
                static_cast<unsigned long long>(kSize),
                static_cast<unsigned long long>(region.GetGuid().high()),
                static_cast<unsigned long long>(region.GetGuid().low()),
                static_cast<unsigned long long>(kOffset));
  const test::ChildProcessResult result = test::RunChildProcess(
      L"\"" + test::CurrentExecutableDirectory() + L"\\shared_memory_probe.exe\"" + arguments);
  ASSERT_TRUE(result.started);
  // Exit code 0 means the probe adopted, mapped, printed and replied; it returns 2, 3 or 4 at the
  // step that failed.
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  // The child's standard output is in text mode.
  std::string output = result.output;
  std::erase(output, '\r');
  EXPECT_NE(output.find("guid: " + region.GetGuid().ToString() + "\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("read: hello from parent\n"), std::string::npos) << output;
  // The child wrote its reply over the same bytes at offset 70000, and the parent sees it through
  // its whole-region view.
  EXPECT_STREQ(text, "reply from child");
}

}  // namespace
}  // namespace base
