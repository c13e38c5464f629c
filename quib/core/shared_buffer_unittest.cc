// Shared buffers and wrapped platform handles through the function table, in
// one process: creation, mapping, duplication, wrapping, transit in messages
// and hostile serialized buffers.

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/memory/shared_memory/mapping_account.h"
#include "base/memory/shared_memory/shared_memory_region.h"
#include "base/test/error_lines.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "quib/core/configuration.h"
#include "quib/core/core.h"
#include "quib/core/core_test_support.h"
#include "quib/core/entrypoints.h"
#include "quib/core/node_channel.h"
#include "quib/core/ports/event.h"
#include "quib/core/system_thunks.h"
#include "quib/core/user_message_impl.h"

namespace quib {
namespace {

// 1 GiB. CreationChecksSizeAndOptions expects one byte more to be refused.
constexpr uint64_t kGiB = uint64_t{1} << 30;
// The mode numbers as the region unwrap reports them and as byte 8 of the 32-byte record carries
// them.
constexpr uint32_t kReadOnly = 0;
constexpr uint32_t kWritable = 1;
constexpr uint32_t kUnsafe = 2;

using ErrorLines = base::test::ErrorLines;

// The access the handle was granted, as the system reports it.
ACCESS_MASK GrantedAccess(HANDLE handle) {
  PUBLIC_OBJECT_BASIC_INFORMATION info = {};
  // Returns 0 on failure, which the tests read as no access granted.
  if (!NT_SUCCESS(::NtQueryObject(handle, ObjectBasicInformation, &info, sizeof(info), nullptr))) {
    return 0;
  }
  return info.GrantedAccess;
}

// The protection of the page at `address`.
DWORD Protection(const void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  // Returns 0 when the address is not queryable, which matches no protection the tests expect.
  if (::VirtualQuery(address, &info, sizeof(info)) == 0) return 0;
  return info.Protect;
}

// This fails for a value that names no open handle, which lets tests see whether an entry closed
// what it was given.
bool IsOpenHandle(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != FALSE;
}

// A 16-byte record carrying the handle's value, typed as a Windows handle.
QuibPlatformHandle Record(HANDLE handle) {
  return {sizeof(QuibPlatformHandle), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle))};
}

// A section made directly, with the access asked for.
base::OwnedHandle NewSection(DWORD size, DWORD access) {
  // The section is created with read-write pages, duplicated with only `access`, and then the
  // original is closed. The returned handle is the only one left, so its granted access is what
  // was asked for. If duplication fails, the result owns null.
  const HANDLE created =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, nullptr);
  HANDLE duplicate = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), created, ::GetCurrentProcess(), &duplicate, access,
                    FALSE, 0);
  ::CloseHandle(created);
  return base::OwnedHandle(duplicate);
}

// Each test gets a new core, published as the process's, and the table of
// the static library.
class SharedBufferTest : public testing::Test {
 protected:
  // Restores the default because MappingLimitRefusesAndUnmaps changes the process-wide
  // configuration.
  void TearDown() override { internal::SetConfiguration(Configuration()); }

  QuibHandle NewBuffer(uint64_t size) {
    QuibHandle buffer = 0;
    EXPECT_EQ(thunks_.CreateSharedBuffer(size, nullptr, &buffer), QUIB_RESULT_OK);
    return buffer;
  }

  // The mapping's address, or null when mapping failed.
  uint8_t* Map(QuibHandle buffer, uint64_t offset, uint64_t size) {
    void* address = nullptr;
    // Any failure code is collapsed to null, so tests check only whether a view came back.
    if (thunks_.MapBuffer(buffer, offset, size, nullptr, &address) != QUIB_RESULT_OK) {
      return nullptr;
    }
    return static_cast<uint8_t*>(address);
  }

  QuibResult Duplicate(QuibHandle buffer, uint32_t flags, QuibHandle* duplicate) {
    // A full 8-byte record, so the entry reads `flags`.
    const QuibOptionsHeader options = {sizeof(QuibOptionsHeader), flags};
    return thunks_.DuplicateBufferHandle(buffer, &options, duplicate);
  }

  std::pair<QuibHandle, QuibHandle> CreatePipe() {
    QuibHandle a = 0;
    QuibHandle b = 0;
    EXPECT_EQ(thunks_.CreateMessagePipe(nullptr, &a, &b), QUIB_RESULT_OK);
    return {a, b};
  }

  // Sends `handles` with `text` from `from`; the handles leave the table.
  QuibResult Send(QuibHandle from, const std::string& text, std::vector<QuibHandle> handles) {
    QuibMessageHandle message = 0;
    EXPECT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
    // Committing the size in this append is what takes the handles out of the sender's table.
    const QuibOptionsHeader commit = {8, 1};
    void* buffer = nullptr;
    uint32_t size = 0;
    const QuibResult appended =
        thunks_.AppendMessageData(message, static_cast<uint32_t>(text.size()), handles.data(),
                                  static_cast<uint32_t>(handles.size()), &commit, &buffer, &size);
    // A refused append destroys the message so it does not leak, and its code is returned.
    if (appended != QUIB_RESULT_OK) {
      thunks_.DestroyMessage(message);
      return appended;
    }
    std::memcpy(buffer, text.data(), text.size());
    // WriteMessage takes the message whether or not it succeeds; the caller keeps no handle to it.
    return thunks_.WriteMessage(from, message, nullptr);
  }

  // Reads one message from `to` and extracts its handles.
  QuibResult Receive(QuibHandle to, std::vector<QuibHandle>* handles) {
    QuibMessageHandle message = 0;
    const QuibResult read = thunks_.ReadMessage(to, nullptr, &message);
    if (read != QUIB_RESULT_OK) return read;
    void* buffer = nullptr;
    uint32_t size = 0;
    // There is room for four handles. On success the vector shrinks to the count received; on
    // failure it ends up empty.
    handles->assign(4, QUIB_HANDLE_INVALID);
    uint32_t num_handles = 4;
    const QuibResult result =
        thunks_.GetMessageData(message, nullptr, &buffer, &size, handles->data(), &num_handles);
    handles->resize(result == QUIB_RESULT_OK ? num_handles : 0);
    // The handles stay in the table after the message is destroyed.
    thunks_.DestroyMessage(message);
    return result;
  }

  // Unwraps `buffer` into its section and what describes it.
  struct Unwrapped {
    // UNKNOWN until the entry answers, so a result that was never written shows.
    QuibResult result = QUIB_RESULT_UNKNOWN;
    QuibPlatformHandle section = {};
    uint64_t num_bytes = 0;
    uint64_t guid[2] = {};
    // 99 is no mode, so a field the entry left alone stands out.
    uint32_t access_mode = 99;
  };
  // `capacity` is the room in the section array. It defaults to one, and
  // UnwrapWithoutRoomClosesTheSection passes 0 to leave none.
  Unwrapped Unwrap(QuibHandle buffer, uint32_t capacity = 1) {
    Unwrapped unwrapped;
    unwrapped.result = thunks_.UnwrapPlatformSharedMemoryRegion(
        buffer, nullptr, &unwrapped.section, &capacity, &unwrapped.num_bytes, unwrapped.guid,
        &unwrapped.access_mode);
    return unwrapped;
  }

  test::ScopedTestCore test_core_;
  const QuibSystemThunks& thunks_ = test_core_.thunks();
};

// One options record and what an entry answers to it.
struct OptionsCase {
  const char* name;
  uint32_t struct_size;
  uint32_t flags;
  QuibResult expected;
};

TEST_F(SharedBufferTest, CreationChecksSizeAndOptions) {
  QuibHandle buffer = 0;
  // A zero-byte buffer is refused as a bad argument.
  EXPECT_EQ(thunks_.CreateSharedBuffer(0, nullptr, &buffer), QUIB_RESULT_INVALID_ARGUMENT);
  // One byte over 1 GiB is refused as exhaustion, not as a bad argument.
  EXPECT_EQ(thunks_.CreateSharedBuffer(kGiB + 1, nullptr, &buffer), QUIB_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(thunks_.CreateSharedBuffer(64, nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  // None of the refusals above wrote a handle.
  EXPECT_EQ(buffer, QUIB_HANDLE_INVALID);

  // Creation reads options like duplication does, but with no flag defined: the bit that
  // duplication knows is refused here as unimplemented.
  const OptionsCase cases[] = {
      {"shorter than its size field", 3, 0, QUIB_RESULT_INVALID_ARGUMENT},
      {"size only: the flags are not read", 4, 1, QUIB_RESULT_OK},
      {"a flag", 8, 1, QUIB_RESULT_UNIMPLEMENTED},
      {"no flags", 8, 0, QUIB_RESULT_OK},
      {"longer", 24, 0, QUIB_RESULT_OK},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Aligned to 8, so only struct_size and flags decide each case.
    alignas(8) const QuibOptionsHeader options = {c.struct_size, c.flags};
    buffer = 0;
    EXPECT_EQ(thunks_.CreateSharedBuffer(64, &options, &buffer), c.expected);
    // A handle appears exactly when the call succeeds.
    EXPECT_EQ(buffer != QUIB_HANDLE_INVALID, c.expected == QUIB_RESULT_OK);
  }
  // The record must be aligned for its 8-byte fields.
  alignas(8) uint32_t words[3] = {0, 8, 0};
  EXPECT_EQ(
      thunks_.CreateSharedBuffer(64, reinterpret_cast<QuibOptionsHeader*>(&words[1]), &buffer),
      QUIB_RESULT_INVALID_ARGUMENT);
}

TEST_F(SharedBufferTest, BufferHasNoSignalsAndReportsItsSize) {
  const QuibHandle buffer = NewBuffer(1000);
  // Starting at {1, 1} shows that the entry writes the zeros.
  QuibHandleSignalsState state = {1, 1};
  EXPECT_EQ(thunks_.QueryHandleSignalsState(buffer, &state), QUIB_RESULT_OK);
  EXPECT_EQ(state, (QuibHandleSignalsState{0, 0}));

  // An 8-byte info record is too short for the 16-byte answer.
  QuibSharedBufferInfo info = {8, 0};
  EXPECT_EQ(thunks_.GetBufferInfo(buffer, nullptr, &info), QUIB_RESULT_INVALID_ARGUMENT);
  info = {sizeof(info), 0};
  ASSERT_EQ(thunks_.GetBufferInfo(buffer, nullptr, &info), QUIB_RESULT_OK);
  EXPECT_EQ(info.struct_size, 16u);
  EXPECT_EQ(info.size, 1000u);
  // No output record means the call is refused.
  EXPECT_EQ(thunks_.GetBufferInfo(buffer, nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  const QuibOptionsHeader short_options = {4, 0};
  // Options shorter than 8 bytes are refused here, unlike in duplication, where they are accepted.
  EXPECT_EQ(thunks_.GetBufferInfo(buffer, &short_options, &info), QUIB_RESULT_INVALID_ARGUMENT);
  const QuibOptionsHeader flagged = {8, 1};
  // A flag in the options is refused as unimplemented.
  EXPECT_EQ(thunks_.GetBufferInfo(buffer, &flagged, &info), QUIB_RESULT_UNIMPLEMENTED);

  // The buffer operations belong to buffers only.
  const auto [a, b] = CreatePipe();
  // A pipe end is refused by the info, map and duplicate entries.
  EXPECT_EQ(thunks_.GetBufferInfo(a, nullptr, &info), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Map(a, 0, 16), nullptr);
  QuibHandle duplicate = 0;
  EXPECT_EQ(Duplicate(a, 0, &duplicate), QUIB_RESULT_INVALID_ARGUMENT);
}

TEST_F(SharedBufferTest, MappedRangesMustLieInsideTheBuffer) {
  const QuibHandle buffer = NewBuffer(4096);
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t size;
    QuibResult expected;
  };
  // For 4096 bytes: 4080 + 16 ends exactly at 4096, while 4081 + 16 ends at 4097, one byte past
  // the end. The wrapping cases would sum to 16 and 8 if added.
  const Case cases[] = {
      {"the last 16 bytes", 4080, 16, QUIB_RESULT_OK},
      {"one byte past the end", 4081, 16, QUIB_RESULT_INVALID_ARGUMENT},
      {"the whole buffer", 0, 4096, QUIB_RESULT_OK},
      {"one byte too many", 0, 4097, QUIB_RESULT_INVALID_ARGUMENT},
      {"nothing", 0, 0, QUIB_RESULT_INVALID_ARGUMENT},
      {"an offset whose sum wraps", ~uint64_t{0} - 15, 32, QUIB_RESULT_INVALID_ARGUMENT},
      {"a size whose sum wraps", 16, ~uint64_t{0} - 7, QUIB_RESULT_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* address = nullptr;
    EXPECT_EQ(thunks_.MapBuffer(buffer, c.offset, c.size, nullptr, &address), c.expected);
    // Each accepted view is unmapped at once, so the cases do not add up against the mapping
    // limit.
    if (c.expected == QUIB_RESULT_OK) {
      ASSERT_NE(address, nullptr);
      EXPECT_EQ(thunks_.UnmapBuffer(address), QUIB_RESULT_OK);
    }
  }
  void* address = nullptr;
  const QuibOptionsHeader short_options = {4, 0};
  EXPECT_EQ(thunks_.MapBuffer(buffer, 0, 16, &short_options, &address),
            QUIB_RESULT_INVALID_ARGUMENT);
  const QuibOptionsHeader flagged = {8, 1};
  EXPECT_EQ(thunks_.MapBuffer(buffer, 0, 16, &flagged, &address), QUIB_RESULT_UNIMPLEMENTED);
  // With no place to put the address, the map is refused.
  EXPECT_EQ(thunks_.MapBuffer(buffer, 0, 16, nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
}

TEST_F(SharedBufferTest, MappingsShareMemoryAndOutliveTheHandle) {
  // Three 64 KiB units, so the tail view starts inside the second one.
  const QuibHandle buffer = NewBuffer(3 * 65536);
  uint8_t* const whole = Map(buffer, 0, 3 * 65536);
  // An offset off the allocation granularity still lands on its byte.
  uint8_t* const tail = Map(buffer, 65536 + 100, 16);
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(tail, nullptr);
  // 15 characters and their NUL, written at byte 65636 through the whole-buffer view.
  std::memcpy(whole + 65536 + 100, "shared bytes!!!", 16);
  EXPECT_STREQ(reinterpret_cast<const char*>(tail), "shared bytes!!!");

  // Closing the buffer handle leaves both views mapped and still sharing memory.
  EXPECT_EQ(thunks_.Close(buffer), QUIB_RESULT_OK);
  tail[0] = 'S';
  EXPECT_EQ(whole[65536 + 100], 'S');
  EXPECT_EQ(thunks_.UnmapBuffer(tail), QUIB_RESULT_OK);
  // A view already unmapped no longer names a mapping.
  EXPECT_EQ(thunks_.UnmapBuffer(tail), QUIB_RESULT_INVALID_ARGUMENT);
  // Only a mapping's own address names it.
  EXPECT_EQ(thunks_.UnmapBuffer(whole + 1), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.UnmapBuffer(nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.UnmapBuffer(whole), QUIB_RESULT_OK);
}

TEST_F(SharedBufferTest, MappingLimitRefusesAndUnmaps) {
  Configuration configuration;
  // Only two views may exist at once.
  configuration.max_mapping_count = 2;
  internal::SetConfiguration(configuration);
  const QuibHandle buffer = NewBuffer(65536);
  uint8_t* const first = Map(buffer, 0, 65536);
  uint8_t* const second = Map(buffer, 0, 65536);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  // Taken after two views, so the check below shows the refused third view added no mapped space.
  const uint64_t mapped = base::internal::MappedSpaceTotal();
  void* address = nullptr;
  // The third view is refused as exhaustion and no address is written.
  EXPECT_EQ(thunks_.MapBuffer(buffer, 0, 65536, nullptr, &address), QUIB_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(address, nullptr);
  // The refused view was unmapped again.
  EXPECT_EQ(base::internal::MappedSpaceTotal(), mapped);

  EXPECT_EQ(thunks_.UnmapBuffer(first), QUIB_RESULT_OK);
  // Unmapping one view frees a slot, and the next map succeeds.
  EXPECT_NE(Map(buffer, 0, 65536), nullptr);
}

TEST_F(SharedBufferTest, CoreUnmapsWhatIsLeftWhenItEnds) {
  // A baseline taken before this test maps anything.
  const uint64_t mapped = base::internal::MappedSpaceTotal();
  const QuibHandle buffer = NewBuffer(65536);
  ASSERT_NE(Map(buffer, 0, 65536), nullptr);
  EXPECT_GT(base::internal::MappedSpaceTotal(), mapped);
  // Restart ends the core while the view is still mapped; its end must release the view.
  test_core_.Restart();
  EXPECT_EQ(base::internal::MappedSpaceTotal(), mapped);
}

TEST_F(SharedBufferTest, ReadOnlyDuplicateMakesEveryLaterMappingReadOnly) {
  const QuibHandle buffer = NewBuffer(4096);
  uint8_t* const before = Map(buffer, 0, 4096);
  ASSERT_NE(before, nullptr);
  std::memcpy(before, "pattern", 8);

  QuibHandle read_only = 0;
  // Flag 1 asks for a read-only duplicate, which also converts the source.
  ASSERT_EQ(Duplicate(buffer, 1, &read_only), QUIB_RESULT_OK);
  QuibHandle writable = 0;
  // Once read-only, the source refuses a writable duplicate.
  EXPECT_EQ(Duplicate(buffer, 0, &writable), QUIB_RESULT_FAILED_PRECONDITION);
  // So does the read-only duplicate.
  EXPECT_EQ(Duplicate(read_only, 0, &writable), QUIB_RESULT_FAILED_PRECONDITION);
  // Read-only again is fine, from either.
  QuibHandle again = 0;
  // Further read-only duplicates succeed, because a read-only region is copied as it is.
  EXPECT_EQ(Duplicate(buffer, 1, &again), QUIB_RESULT_OK);

  // A view made before keeps its access; later ones read only.
  EXPECT_EQ(Protection(before), static_cast<DWORD>(PAGE_READWRITE));
  // Each of the three handles now maps read-only, and each sees the bytes written before the
  // conversion.
  for (QuibHandle handle : {buffer, read_only, again}) {
    const uint8_t* view = Map(handle, 0, 4096);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(Protection(view), static_cast<DWORD>(PAGE_READONLY));
    EXPECT_STREQ(reinterpret_cast<const char*>(view), "pattern");
  }

  // The section handle itself was asked for without write access.
  const Unwrapped unwrapped = Unwrap(read_only);
  ASSERT_EQ(unwrapped.result, QUIB_RESULT_OK);
  EXPECT_EQ(unwrapped.access_mode, kReadOnly);
  const base::OwnedHandle section(reinterpret_cast<HANDLE>(unwrapped.section.value));
  // The unwrapped section's handle was granted read access but not write access.
  EXPECT_EQ(GrantedAccess(section.get()) & FILE_MAP_WRITE, 0u);
  EXPECT_NE(GrantedAccess(section.get()) & FILE_MAP_READ, 0u);
}

TEST_F(SharedBufferTest, WritableDuplicateMakesTheSourceUnsafe) {
  const QuibHandle buffer = NewBuffer(4096);
  QuibHandle writable = 0;
  // A writable duplicate turns both the source and the copy unsafe.
  ASSERT_EQ(Duplicate(buffer, 0, &writable), QUIB_RESULT_OK);
  QuibHandle read_only = 0;
  // An unsafe buffer cannot go read-only, whether asked through the source or through the copy.
  EXPECT_EQ(Duplicate(buffer, 1, &read_only), QUIB_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(Duplicate(writable, 1, &read_only), QUIB_RESULT_FAILED_PRECONDITION);
  QuibHandle third = 0;
  // Unsafe buffers duplicate writable freely.
  EXPECT_EQ(Duplicate(writable, 0, &third), QUIB_RESULT_OK);

  uint8_t* const a = Map(buffer, 0, 4096);
  uint8_t* const b = Map(third, 0, 4096);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // A byte written through the third handle is seen through the source, so all of them share one
  // section.
  b[4095] = 0x5A;
  EXPECT_EQ(a[4095], 0x5A);

  QuibSharedBufferInfo info = {sizeof(info), 0};
  ASSERT_EQ(thunks_.GetBufferInfo(third, nullptr, &info), QUIB_RESULT_OK);
  EXPECT_EQ(info.size, 4096u);
  const Unwrapped source = Unwrap(buffer);
  const Unwrapped copy = Unwrap(third);
  ASSERT_EQ(source.result, QUIB_RESULT_OK);
  ASSERT_EQ(copy.result, QUIB_RESULT_OK);
  // Both report mode 2, the unsafe mode.
  EXPECT_EQ(source.access_mode, kUnsafe);
  EXPECT_EQ(copy.access_mode, kUnsafe);
  // The guid is carried unchanged through duplication.
  EXPECT_EQ(source.guid[0], copy.guid[0]);
  EXPECT_EQ(source.guid[1], copy.guid[1]);
  ::CloseHandle(reinterpret_cast<HANDLE>(source.section.value));
  ::CloseHandle(reinterpret_cast<HANDLE>(copy.section.value));
}

TEST_F(SharedBufferTest, DuplicationOptions) {
  const QuibHandle buffer = NewBuffer(64);
  // The cases run in order against one buffer. The size-only case makes a writable duplicate,
  // which turns the buffer unsafe, and that is why the last case fails its precondition.
  const OptionsCase cases[] = {
      {"shorter than its size field", 3, 0, QUIB_RESULT_INVALID_ARGUMENT},
      {"an unknown flag", 8, 2, QUIB_RESULT_UNIMPLEMENTED},
      // Flags unread: a writable duplicate, which makes the source unsafe.
      {"size only", 4, 1, QUIB_RESULT_OK},
      {"read-only of an unsafe buffer", 8, 1, QUIB_RESULT_FAILED_PRECONDITION},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QuibOptionsHeader options = {c.struct_size, c.flags};
    QuibHandle duplicate = 0;
    EXPECT_EQ(thunks_.DuplicateBufferHandle(buffer, &options, &duplicate), c.expected);
  }
  // bytes + 1 is misaligned for 4-byte fields, so a struct_size of 8 that would otherwise pass is
  // refused on alignment alone.
  alignas(4) char bytes[12] = {};
  const uint32_t size = 8;
  std::memcpy(bytes + 1, &size, sizeof(size));
  QuibHandle duplicate = 0;
  EXPECT_EQ(thunks_.DuplicateBufferHandle(
                buffer, reinterpret_cast<const QuibOptionsHeader*>(bytes + 1), &duplicate),
            QUIB_RESULT_INVALID_ARGUMENT);
  // Without an output slot, the call is refused.
  EXPECT_EQ(thunks_.DuplicateBufferHandle(buffer, nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  // Null options give a writable duplicate; the buffer is already unsafe, so that is allowed.
  EXPECT_EQ(thunks_.DuplicateBufferHandle(buffer, nullptr, &duplicate), QUIB_RESULT_OK);
}

TEST_F(SharedBufferTest, FullTableClosesTheNewHandle) {
  const QuibHandle buffer = NewBuffer(64);
  // Next handle 0 makes every later insertion fail as if the table were full.
  test_core_.core()->handles()->SetNextHandleForTesting(0);
  ErrorLines lines;
  QuibHandle handle = 0;
  EXPECT_EQ(thunks_.CreateSharedBuffer(64, nullptr, &handle), QUIB_RESULT_RESOURCE_EXHAUSTED);
  EXPECT_EQ(Duplicate(buffer, 1, &handle), QUIB_RESULT_RESOURCE_EXHAUSTED);
  // Each refused creation or duplication logs exactly one line.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"Handle table full", "Handle table full"}));

  // The wrapping entries give the same code without the line; what they
  // were given is closed.
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const QuibPlatformHandle record = Record(event);
  // The event was wrapped into a full table.
  EXPECT_EQ(thunks_.WrapPlatformHandle(&record, nullptr, &handle), QUIB_RESULT_RESOURCE_EXHAUSTED);
  // The refusal closed the event.
  EXPECT_FALSE(IsOpenHandle(event));
  base::OwnedHandle section = NewSection(4096, FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY);
  const HANDLE raw_section = section.get();
  const QuibPlatformHandle section_record = Record(section.Take());
  const uint64_t guid[2] = {1, 2};
  EXPECT_EQ(thunks_.WrapPlatformSharedMemoryRegion(&section_record, 1, 4096, guid, kWritable,
                                                   nullptr, &handle),
            QUIB_RESULT_RESOURCE_EXHAUSTED);
  // The section passed to the refused region wrap is closed as well.
  EXPECT_FALSE(IsOpenHandle(raw_section));
  // The wrapping entries added no line to the two already logged.
  EXPECT_EQ(lines.lines().size(), 2u);
  // No refusal wrote a handle.
  EXPECT_EQ(handle, QUIB_HANDLE_INVALID);
}

TEST_F(SharedBufferTest, RegionUnwrapsAndWrapsBack) {
  const QuibHandle buffer = NewBuffer(5000);
  uint8_t* const view = Map(buffer, 0, 5000);
  ASSERT_NE(view, nullptr);
  // Ten bytes near the end of a 5000-byte buffer, so the round trip is checked past the first
  // page.
  std::memcpy(view + 4990, "round trip", 10);

  Unwrapped unwrapped = Unwrap(buffer);
  ASSERT_EQ(unwrapped.result, QUIB_RESULT_OK);
  EXPECT_EQ(unwrapped.section.struct_size, 16u);
  EXPECT_EQ(unwrapped.section.type, QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE);
  // The size comes back as created, not rounded up.
  EXPECT_EQ(unwrapped.num_bytes, 5000u);
  EXPECT_EQ(unwrapped.access_mode, kWritable);
  // The created buffer has a guid with at least one nonzero half.
  EXPECT_FALSE(unwrapped.guid[0] == 0 && unwrapped.guid[1] == 0);
  // The handle is gone from the table.
  EXPECT_EQ(thunks_.Close(buffer), QUIB_RESULT_INVALID_ARGUMENT);

  QuibHandle wrapped = 0;
  // Wrapping back with the unwrapped section, size and guid gives a new buffer over the same
  // bytes.
  ASSERT_EQ(thunks_.WrapPlatformSharedMemoryRegion(&unwrapped.section, 1, 5000, unwrapped.guid,
                                                   kWritable, nullptr, &wrapped),
            QUIB_RESULT_OK);
  // Only the last ten bytes are mapped, at offset 4990.
  const uint8_t* const again = Map(wrapped, 4990, 10);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::memcmp(again, "round trip", 10), 0);
  QuibSharedBufferInfo info = {sizeof(info), 0};
  ASSERT_EQ(thunks_.GetBufferInfo(wrapped, nullptr, &info), QUIB_RESULT_OK);
  EXPECT_EQ(info.size, 5000u);
  const Unwrapped second = Unwrap(wrapped);
  ASSERT_EQ(second.result, QUIB_RESULT_OK);
  // The guid survives a full unwrap and wrap.
  EXPECT_EQ(second.guid[0], unwrapped.guid[0]);
  EXPECT_EQ(second.guid[1], unwrapped.guid[1]);
  ::CloseHandle(reinterpret_cast<HANDLE>(second.section.value));
}

TEST_F(SharedBufferTest, UnwrapWithoutRoomClosesTheSection) {
  const QuibHandle buffer = NewBuffer(64);
  // With capacity 0 there is no room for the section.
  const Unwrapped unwrapped = Unwrap(buffer, 0);
  EXPECT_EQ(unwrapped.result, QUIB_RESULT_RESOURCE_EXHAUSTED);
  // The size is still reported, but no section value is written.
  EXPECT_EQ(unwrapped.num_bytes, 64u);
  EXPECT_EQ(unwrapped.section.value, 0u);
  // The buffer is consumed even though the unwrap failed.
  EXPECT_EQ(thunks_.Close(buffer), QUIB_RESULT_INVALID_ARGUMENT);
  // Its handle no longer names anything.
  EXPECT_EQ(Unwrap(buffer).result, QUIB_RESULT_INVALID_ARGUMENT);
}

TEST_F(SharedBufferTest, UnwrappingTheWrongKind) {
  const auto [a, b] = CreatePipe();
  QuibPlatformHandle record = {sizeof(record), 0, 0};
  // Left open by the handle unwrap.
  EXPECT_EQ(thunks_.UnwrapPlatformHandle(a, nullptr, &record), QUIB_RESULT_INVALID_ARGUMENT);
  QuibHandleSignalsState state = {};
  // `a` is still open, so `b` does not see its peer closed.
  ASSERT_EQ(thunks_.QueryHandleSignalsState(b, &state), QUIB_RESULT_OK);
  EXPECT_EQ(state.satisfied_signals & QUIB_HANDLE_SIGNAL_PEER_CLOSED, 0u);
  // Closed by the region unwrap.
  EXPECT_EQ(Unwrap(a).result, QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.Close(a), QUIB_RESULT_INVALID_ARGUMENT);
  // The region unwrap consumed `a`, so `b` now sees its peer closed.
  ASSERT_EQ(thunks_.QueryHandleSignalsState(b, &state), QUIB_RESULT_OK);
  EXPECT_NE(state.satisfied_signals & QUIB_HANDLE_SIGNAL_PEER_CLOSED, 0u);

  // A buffer is no wrapped handle either, and stays usable.
  const QuibHandle buffer = NewBuffer(64);
  EXPECT_EQ(thunks_.UnwrapPlatformHandle(buffer, nullptr, &record), QUIB_RESULT_INVALID_ARGUMENT);
  // The refused handle unwrap left the buffer in the table.
  EXPECT_NE(Map(buffer, 0, 64), nullptr);
}

TEST_F(SharedBufferTest, WrapRegionRefusals) {
  base::OwnedHandle writable = NewSection(4096, FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY);
  const QuibPlatformHandle record = Record(writable.get());
  const uint64_t guid[2] = {7, 8};
  QuibHandle handle = 0;
  const QuibPlatformHandle two[2] = {record, record};
  // Two records, where one is required.
  EXPECT_EQ(thunks_.WrapPlatformSharedMemoryRegion(two, 2, 4096, guid, kWritable, nullptr, &handle),
            QUIB_RESULT_INVALID_ARGUMENT);
  // Mode 3 is beyond the unsafe mode.
  EXPECT_EQ(thunks_.WrapPlatformSharedMemoryRegion(&record, 1, 4096, guid, 3, nullptr, &handle),
            QUIB_RESULT_INVALID_ARGUMENT);
  // A record with value 0.
  const QuibPlatformHandle empty = {sizeof(empty), 0, 0};
  EXPECT_EQ(
      thunks_.WrapPlatformSharedMemoryRegion(&empty, 1, 4096, guid, kWritable, nullptr, &handle),
      QUIB_RESULT_INVALID_ARGUMENT);
  // None of that took the section.
  EXPECT_TRUE(IsOpenHandle(writable.get()));

  // A section whose access contradicts the mode is refused and closed.
  EXPECT_EQ(
      thunks_.WrapPlatformSharedMemoryRegion(&record, 1, 4096, guid, kReadOnly, nullptr, &handle),
      QUIB_RESULT_UNKNOWN);
  // Take releases ownership, so the OwnedHandle does not close a value the refusal already closed.
  EXPECT_FALSE(IsOpenHandle(writable.Take()));
  base::OwnedHandle read_only = NewSection(4096, FILE_MAP_READ | SECTION_QUERY);
  const QuibPlatformHandle read_only_record = Record(read_only.Take());
  // Unsafe needs write access, which this section lacks.
  EXPECT_EQ(thunks_.WrapPlatformSharedMemoryRegion(&read_only_record, 1, 4096, guid, kUnsafe,
                                                   nullptr, &handle),
            QUIB_RESULT_UNKNOWN);
  base::OwnedHandle sized = NewSection(4096, FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY);
  const QuibPlatformHandle sized_record = Record(sized.Take());
  // A 2 GiB claim for a 4 KiB section.
  EXPECT_EQ(thunks_.WrapPlatformSharedMemoryRegion(&sized_record, 1, uint64_t{1} << 31, guid,
                                                   kUnsafe, nullptr, &handle),
            QUIB_RESULT_UNKNOWN);
  // A section smaller than its claim would be announced with memory it
  // does not have.
  for (const uint64_t claimed : {uint64_t{4097}, uint64_t{1} << 20}) {
    SCOPED_TRACE(claimed);
    base::OwnedHandle small = NewSection(4096, FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY);
    const QuibPlatformHandle small_record = Record(small.Take());
    EXPECT_EQ(thunks_.WrapPlatformSharedMemoryRegion(&small_record, 1, claimed, guid, kUnsafe,
                                                     nullptr, &handle),
              QUIB_RESULT_UNKNOWN);
  }
  // Values that name no open handle of this process are refused without
  // anything trying to close them.
  const HANDLE closed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::CloseHandle(closed);
  // Each value is passed without ownership. Both the never-created and the just-closed values are
  // only probed.
  for (const uint64_t value :
       {uint64_t{0x1234}, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(closed)),
        uint64_t{0xFFFFFFFE}, uint64_t{0x7FFFFFF0}}) {
    SCOPED_TRACE(value);
    const QuibPlatformHandle not_open = {sizeof(not_open), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                                         value};
    EXPECT_EQ(
        thunks_.WrapPlatformSharedMemoryRegion(&not_open, 1, 4096, guid, kUnsafe, nullptr, &handle),
        QUIB_RESULT_UNKNOWN);
  }
  // None of the refusals wrote a handle.
  EXPECT_EQ(handle, QUIB_HANDLE_INVALID);

  // A read-only section as read-only is fine, and maps read-only.
  read_only = NewSection(4096, FILE_MAP_READ | SECTION_QUERY);
  const QuibPlatformHandle good = Record(read_only.Take());
  ASSERT_EQ(
      thunks_.WrapPlatformSharedMemoryRegion(&good, 1, 4096, guid, kReadOnly, nullptr, &handle),
      QUIB_RESULT_OK);
  const uint8_t* view = Map(handle, 0, 4096);
  ASSERT_NE(view, nullptr);
  // A buffer wrapped as read-only maps with read-only pages.
  EXPECT_EQ(Protection(view), static_cast<DWORD>(PAGE_READONLY));
}

TEST_F(SharedBufferTest, WrappedHandleUnwrapsToTheSameObject) {
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const QuibPlatformHandle record = Record(event);
  QuibHandle wrapped = 0;
  ASSERT_EQ(thunks_.WrapPlatformHandle(&record, nullptr, &wrapped), QUIB_RESULT_OK);
  QuibHandleSignalsState state = {1, 1};
  EXPECT_EQ(thunks_.QueryHandleSignalsState(wrapped, &state), QUIB_RESULT_OK);
  // A wrapped handle has no signals, and both fields are written as zero.
  EXPECT_EQ(state, (QuibHandleSignalsState{0, 0}));

  // An 8-byte output record is too short for the 16-byte answer.
  QuibPlatformHandle out = {8, 0, 0};
  EXPECT_EQ(thunks_.UnwrapPlatformHandle(wrapped, nullptr, &out), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.UnwrapPlatformHandle(wrapped, nullptr, nullptr), QUIB_RESULT_INVALID_ARGUMENT);
  out = {sizeof(out), 0, 0};
  ASSERT_EQ(thunks_.UnwrapPlatformHandle(wrapped, nullptr, &out), QUIB_RESULT_OK);
  EXPECT_EQ(out.struct_size, 16u);
  EXPECT_EQ(out.type, QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE);
  // The same value comes back, not a new duplicate.
  EXPECT_EQ(out.value, record.value);
  // Unwrapping removed the handle from the table, so the caller now owns the event.
  EXPECT_EQ(thunks_.Close(wrapped), QUIB_RESULT_INVALID_ARGUMENT);
  ::SetEvent(reinterpret_cast<HANDLE>(out.value));
  // Setting the event through the unwrapped value is seen on the original handle.
  EXPECT_EQ(::WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ::CloseHandle(event);
}

TEST_F(SharedBufferTest, ClosingAWrappedHandleClosesIt) {
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const QuibPlatformHandle record = Record(event);
  QuibHandle wrapped = 0;
  ASSERT_EQ(thunks_.WrapPlatformHandle(&record, nullptr, &wrapped), QUIB_RESULT_OK);
  EXPECT_TRUE(IsOpenHandle(event));
  // Closing the wrapped handle closes the platform handle it holds.
  EXPECT_EQ(thunks_.Close(wrapped), QUIB_RESULT_OK);
  EXPECT_FALSE(IsOpenHandle(event));
}

// Records that name no handle are refused: the entry they would travel as
// would name nothing, and the receiving node would drop the link.
TEST_F(SharedBufferTest, WrapRefusesRecordsThatNameNoHandle) {
  struct Case {
    const char* name;
    QuibPlatformHandle record;
  };
  const Case cases[] = {
      {"type 0", {16, 0, 0x40}},
      {"an unknown type", {16, 1, 0x40}},
      {"value 0", {16, 3, 0}},
      {"value -1", {16, 3, 0xFFFFFFFF}},
      {"value -1 with high bits", {16, 3, 0x12345678FFFFFFFFu}},
      {"struct_size 15", {15, 3, 0x40}},
      {"a value that is not open", {16, 3, 0x7FF0}},
      {"the current thread's pseudo handle", {16, 3, 0xFFFFFFFE}},
      {"a value above 2^31", {16, 3, 0x80001234}},
  };
  // Each record is refused as a bad argument and writes no handle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuibHandle wrapped = 0;
    EXPECT_EQ(thunks_.WrapPlatformHandle(&c.record, nullptr, &wrapped),
              QUIB_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(wrapped, QUIB_HANDLE_INVALID);
  }
  QuibHandle wrapped = 0;
  // A null record is refused too.
  EXPECT_EQ(thunks_.WrapPlatformHandle(nullptr, nullptr, &wrapped), QUIB_RESULT_INVALID_ARGUMENT);
}

TEST_F(SharedBufferTest, BufferTravelsInAMessage) {
  const auto [a, b] = CreatePipe();
  const QuibHandle buffer = NewBuffer(4096);
  uint8_t* const view = Map(buffer, 0, 4096);
  ASSERT_NE(view, nullptr);
  std::memcpy(view, "sent along", 11);
  QuibHandle read_only = 0;
  // The read-only duplicate converts the source, so both handles sent below are read-only.
  ASSERT_EQ(Duplicate(buffer, 1, &read_only), QUIB_RESULT_OK);

  // Both handles leave the sender's table once the message is written.
  ASSERT_EQ(Send(a, "two buffers", {buffer, read_only}), QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.Close(buffer), QUIB_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(thunks_.Close(read_only), QUIB_RESULT_INVALID_ARGUMENT);
  std::vector<QuibHandle> received;
  ASSERT_EQ(Receive(b, &received), QUIB_RESULT_OK);
  ASSERT_EQ(received.size(), 2u);
  for (QuibHandle handle : received) {
    // Each received buffer maps the full 4096 bytes and sees the text written before sending.
    const uint8_t* const seen = Map(handle, 0, 4096);
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(seen), "sent along");
    QuibSharedBufferInfo info = {sizeof(info), 0};
    ASSERT_EQ(thunks_.GetBufferInfo(handle, nullptr, &info), QUIB_RESULT_OK);
    EXPECT_EQ(info.size, 4096u);
  }
  // The mode travels: the first is still the source (now read-only), the
  // second the read-only duplicate.
  EXPECT_EQ(Unwrap(received[0]).access_mode, kReadOnly);
  // The second buffer is the read-only duplicate, and its section lacks write access.
  const Unwrapped second = Unwrap(received[1]);
  EXPECT_EQ(second.access_mode, kReadOnly);
  const base::OwnedHandle section(reinterpret_cast<HANDLE>(second.section.value));
  EXPECT_EQ(GrantedAccess(section.get()) & FILE_MAP_WRITE, 0u);
  // The mapping made before sending still works.
  view[0] = 'S';
}

TEST_F(SharedBufferTest, WrappedHandleTravelsInAMessage) {
  const auto [a, b] = CreatePipe();
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const QuibPlatformHandle record = Record(event);
  QuibHandle wrapped = 0;
  ASSERT_EQ(thunks_.WrapPlatformHandle(&record, nullptr, &wrapped), QUIB_RESULT_OK);
  ASSERT_EQ(Send(a, "event", {wrapped}), QUIB_RESULT_OK);
  // The wrapped handle left the table with the message.
  EXPECT_EQ(thunks_.Close(wrapped), QUIB_RESULT_INVALID_ARGUMENT);
  std::vector<QuibHandle> received;
  ASSERT_EQ(Receive(b, &received), QUIB_RESULT_OK);
  ASSERT_EQ(received.size(), 1u);
  QuibPlatformHandle out = {sizeof(out), 0, 0};
  ASSERT_EQ(thunks_.UnwrapPlatformHandle(received[0], nullptr, &out), QUIB_RESULT_OK);
  const base::OwnedHandle unwrapped(reinterpret_cast<HANDLE>(out.value));
  ::SetEvent(unwrapped.get());
  // The event arrived intact: it can be set and then observed through the received copy.
  EXPECT_EQ(::WaitForSingleObject(unwrapped.get(), 0), WAIT_OBJECT_0);
}

TEST_F(SharedBufferTest, MessageThatIsNeverReadClosesWhatItCarries) {
  const auto [a, b] = CreatePipe();
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const QuibPlatformHandle record = Record(event);
  QuibHandle wrapped = 0;
  ASSERT_EQ(thunks_.WrapPlatformHandle(&record, nullptr, &wrapped), QUIB_RESULT_OK);
  ASSERT_EQ(Send(a, "lost", {wrapped}), QUIB_RESULT_OK);
  // Until the message is dropped, the event stays open inside it.
  EXPECT_TRUE(IsOpenHandle(event));
  // Closing the receiving end destroys the unread message along with the event it carried.
  EXPECT_EQ(thunks_.Close(b), QUIB_RESULT_OK);
  EXPECT_FALSE(IsOpenHandle(event));
}

// A handle attached by a later append stays with its dispatcher until the
// size is committed; a message destroyed before that leaves it usable.
TEST_F(SharedBufferTest, LaterAttachmentStaysUntilCommitted) {
  const QuibHandle buffer = NewBuffer(64);
  QuibMessageHandle message = 0;
  ASSERT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
  // Four bytes are appended with no handles and no commit.
  ASSERT_EQ(thunks_.AppendMessageData(message, 4, nullptr, 0, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  // This second append attaches the buffer without committing.
  ASSERT_EQ(thunks_.AppendMessageData(message, 0, &buffer, 1, nullptr, nullptr, nullptr),
            QUIB_RESULT_OK);
  // While attached but uncommitted, the buffer refuses close as busy, and map and duplicate are
  // refused too.
  EXPECT_EQ(thunks_.Close(buffer), QUIB_RESULT_BUSY);
  EXPECT_EQ(Map(buffer, 0, 64), nullptr);
  QuibHandle duplicate = 0;
  EXPECT_EQ(Duplicate(buffer, 0, &duplicate), QUIB_RESULT_INVALID_ARGUMENT);
  const QuibOptionsHeader commit = {8, 1};
  // Committing the size hands the buffer to the message, after which its handle is gone from the
  // table.
  ASSERT_EQ(thunks_.AppendMessageData(message, 0, nullptr, 0, &commit, nullptr, nullptr),
            QUIB_RESULT_OK);
  EXPECT_EQ(thunks_.Close(buffer), QUIB_RESULT_INVALID_ARGUMENT);

  QuibHandle handles[1] = {};
  uint32_t num_handles = 1;
  void* payload = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(thunks_.GetMessageData(message, nullptr, &payload, &size, handles, &num_handles),
            QUIB_RESULT_OK);
  ASSERT_EQ(num_handles, 1u);
  // The buffer comes back out of the message as a fresh, mappable handle.
  EXPECT_NE(Map(handles[0], 0, 64), nullptr);
  thunks_.DestroyMessage(message);
}

// A received body with one dispatcher of `type`, its `data` and
// `platform_handles`, as another node would send it.
QuibMessageHandle CraftMessage(int32_t type, const std::vector<uint8_t>& data,
                               std::vector<PlatformHandle> platform_handles) {
  // header_size covers the message header, the dispatcher header and the data. For a 32-byte
  // record, that is both header sizes plus 32.
  const internal::MessageHeader header = {
      1, static_cast<uint32_t>(sizeof(internal::MessageHeader) +
                               sizeof(internal::DispatcherHeader) + data.size())};
  // The dispatcher header holds the type, the data length, zero ports and the count of platform
  // handles.
  const internal::DispatcherHeader dispatcher = {type, static_cast<uint32_t>(data.size()), 0,
                                                 static_cast<uint32_t>(platform_handles.size())};
  const size_t body_size = header.header_size;
  void* body = nullptr;
  // The body is exactly header_size bytes, passed as both its size and its capacity.
  Channel::MessagePtr channel_message =
      NodeChannel::CreateEventMessage(body_size, body_size, platform_handles.size(), &body);
  if (channel_message == nullptr) return 0;
  char* const bytes = static_cast<char*>(body);
  std::memcpy(bytes, &header, sizeof(header));
  std::memcpy(bytes + sizeof(header), &dispatcher, sizeof(dispatcher));
  if (!data.empty()) {
    std::memcpy(bytes + sizeof(header) + sizeof(dispatcher), data.data(), data.size());
  }
  // The platform handles ride on the channel message, as if received from another node.
  channel_message->SetHandles(std::move(platform_handles));
  auto event = std::make_unique<ports::UserMessageEvent>(0);
  std::unique_ptr<UserMessageImpl> impl = UserMessageImpl::CreateFromChannelMessage(
      event.get(), std::move(channel_message), body, body_size);
  if (impl == nullptr) return 0;
  event->AttachMessage(std::move(impl));
  return UserMessageImpl::ToHandle(event.release());
}

// The 32-byte form of a buffer.
std::vector<uint8_t> BufferRecord(uint64_t size, uint32_t mode, uint64_t guid_high = 1,
                                  uint64_t guid_low = 2) {
  // Starts zeroed, so bytes 28–31, the word Deserialize ignores, stay 0.
  std::vector<uint8_t> record(32, 0);
  std::memcpy(&record[0], &size, 8);
  std::memcpy(&record[8], &mode, 4);
  std::memcpy(&record[12], &guid_high, 8);
  std::memcpy(&record[20], &guid_low, 8);
  return record;
}

std::vector<PlatformHandle> OneSection(DWORD access) {
  std::vector<PlatformHandle> handles;
  // Every section made here is 64 KiB.
  handles.emplace_back(NewSection(65536, access));
  return handles;
}

TEST_F(SharedBufferTest, HostileBufferRecords) {
  constexpr DWORD kWrite = FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY;
  constexpr DWORD kRead = FILE_MAP_READ | SECTION_QUERY;
  constexpr int32_t kBuffer = static_cast<int32_t>(Dispatcher::Type::kSharedBuffer);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    DWORD access;  // 0: no handle.
    int num_handles;
    const char* line;  // Null: none.
  };
  std::vector<uint8_t> short_record = BufferRecord(4096, kWritable);
  // Dropping the last byte leaves a 31-byte record.
  short_record.pop_back();
  const Case cases[] = {
      {"31 bytes", short_record, kWrite, 1,
       "Invalid serialized shared buffer dispatcher (bad size)"},
      {"no bytes", {}, kWrite, 1, "Invalid serialized shared buffer dispatcher (bad size)"},
      {"size 0", BufferRecord(0, kWritable), kWrite, 1,
       "Invalid serialized shared buffer dispatcher (invalid num_bytes)"},
      {"mode 3", BufferRecord(4096, 3), kWrite, 1, "Invalid serialized shared buffer access mode."},
      {"writable section marked read-only", BufferRecord(4096, kReadOnly), kWrite, 1,
       "Invalid serialized shared buffer dispatcher (invalid num_bytes?)"},
      {"read-only section marked writable", BufferRecord(4096, kWritable), kRead, 1,
       "Invalid serialized shared buffer dispatcher (invalid num_bytes?)"},
      {"read-only section marked unsafe", BufferRecord(4096, kUnsafe), kRead, 1,
       "Invalid serialized shared buffer dispatcher (invalid num_bytes?)"},
      {"1 MiB claimed for a 64 KiB section", BufferRecord(uint64_t{1} << 20, kUnsafe), kWrite, 1,
       "Invalid serialized shared buffer dispatcher (invalid num_bytes?)"},
      {"2 GiB", BufferRecord(uint64_t{1} << 31, kUnsafe), kWrite, 1,
       "Invalid serialized shared buffer dispatcher (invalid num_bytes?)"},
      {"2^64 - 1 bytes", BufferRecord(~uint64_t{0}, kUnsafe), kWrite, 1,
       "Invalid serialized shared buffer dispatcher (invalid num_bytes?)"},
      {"no handle", BufferRecord(4096, kUnsafe), 0, 0, nullptr},
      {"two handles", BufferRecord(4096, kUnsafe), kWrite, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlatformHandle> handles;
    for (int i = 0; i < c.num_handles; ++i) {
      // Cases with access 0 also have num_handles 0, so no section is made with no access.
      handles.emplace_back(NewSection(65536, c.access));
    }
    ErrorLines lines;
    const QuibMessageHandle message = CraftMessage(kBuffer, c.data, std::move(handles));
    ASSERT_NE(message, 0u);
    QuibHandle received[2] = {};
    uint32_t num_handles = 2;
    void* payload = nullptr;
    uint32_t size = 0;
    // Every case aborts the whole read of the message.
    EXPECT_EQ(thunks_.GetMessageData(message, nullptr, &payload, &size, received, &num_handles),
              QUIB_RESULT_ABORTED);
    thunks_.DestroyMessage(message);
    const std::vector<std::string> logged = lines.lines();
    // Cases refused on handle count expect no line at all.
    if (c.line == nullptr) {
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{c.line});
    }
  }

  // The same forms with the right access are accepted.
  for (const auto& [mode, access] :
       {std::pair{kReadOnly, kRead}, std::pair{kWritable, kWrite}, std::pair{kUnsafe, kWrite}}) {
    SCOPED_TRACE(mode);
    // Mode 0 with read access, and modes 1 and 2 with write access, each on a 4096-byte claim for
    // a 64 KiB section.
    const QuibMessageHandle message =
        CraftMessage(kBuffer, BufferRecord(4096, mode), OneSection(access));
    QuibHandle received = 0;
    uint32_t num_handles = 1;
    void* payload = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(thunks_.GetMessageData(message, nullptr, &payload, &size, &received, &num_handles),
              QUIB_RESULT_OK);
    // The received buffer reports the mode that was sent.
    EXPECT_EQ(Unwrap(received).access_mode, mode);
    thunks_.DestroyMessage(message);
  }
}

TEST_F(SharedBufferTest, HostilePlatformHandleRecords) {
  constexpr int32_t kWrapped = static_cast<int32_t>(Dispatcher::Type::kPlatformHandle);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int num_handles;
    QuibResult expected;
  };
  // A wrapped handle must arrive with no data and exactly one handle.
  const Case cases[] = {
      {"data", {1}, 1, QUIB_RESULT_ABORTED},
      {"no handle", {}, 0, QUIB_RESULT_ABORTED},
      {"two handles", {}, 2, QUIB_RESULT_ABORTED},
      {"one handle", {}, 1, QUIB_RESULT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlatformHandle> handles;
    for (int i = 0; i < c.num_handles; ++i) {
      // Events stand in as the carried handles; their kind does not matter here.
      handles.emplace_back(base::OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
    }
    const QuibMessageHandle message = CraftMessage(kWrapped, c.data, std::move(handles));
    ASSERT_NE(message, 0u);
    QuibHandle received[2] = {};
    uint32_t num_handles = 2;
    void* payload = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(thunks_.GetMessageData(message, nullptr, &payload, &size, received, &num_handles),
              c.expected);
    thunks_.DestroyMessage(message);
  }
}

// Random damage to a serialized buffer and its section never stops the
// process: the message yields a usable buffer or none.
TEST_F(SharedBufferTest, DamagedBufferRecordsNeverStopTheProcess) {
  constexpr int32_t kBuffer = static_cast<int32_t>(Dispatcher::Type::kSharedBuffer);
  const DWORD accesses[] = {FILE_MAP_READ | SECTION_QUERY,
                            FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY};
  // A fixed seed gives the same 300 records on every run.
  std::mt19937 random(2929);
  ErrorLines lines;
  for (int round = 0; round < 300; ++round) {
    // A mode from 0 to 2, random guid halves, and a 64 KiB claim matching the section.
    std::vector<uint8_t> record = BufferRecord(65536, random() % 3, random(), random());
    const int flips = 1 + static_cast<int>(random() % 3);
    // One to three random bit flips anywhere in the 32 bytes can hit the size, the mode, the guid
    // or the zero word.
    for (int i = 0; i < flips; ++i) record[random() % record.size()] ^= 1u << (random() % 8);
    const QuibMessageHandle message =
        CraftMessage(kBuffer, record, OneSection(accesses[random() % 2]));
    ASSERT_NE(message, 0u);
    QuibHandle received = 0;
    uint32_t num_handles = 1;
    void* payload = nullptr;
    uint32_t size = 0;
    const QuibResult result =
        thunks_.GetMessageData(message, nullptr, &payload, &size, &received, &num_handles);
    // A damaged record either yields a buffer or aborts the read; no other result is allowed.
    ASSERT_TRUE(result == QUIB_RESULT_OK || result == QUIB_RESULT_ABORTED) << result;
    if (result == QUIB_RESULT_OK) {
      QuibSharedBufferInfo info = {sizeof(info), 0};
      EXPECT_EQ(thunks_.GetBufferInfo(received, nullptr, &info), QUIB_RESULT_OK);
      // A size the section cannot hold fails to map; it never traps.
      void* address = nullptr;
      // The whole reported size is mapped, which can exceed what the section holds.
      const QuibResult mapped = thunks_.MapBuffer(received, 0, info.size, nullptr, &address);
      EXPECT_TRUE(mapped == QUIB_RESULT_OK || mapped == QUIB_RESULT_RESOURCE_EXHAUSTED);
      if (mapped == QUIB_RESULT_OK) thunks_.UnmapBuffer(address);
      // The received buffer is closed each round, so handles do not pile up over 300 rounds.
      thunks_.Close(received);
    }
    thunks_.DestroyMessage(message);
  }
}

}  // namespace
}  // namespace quib
