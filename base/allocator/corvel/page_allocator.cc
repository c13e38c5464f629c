#include "base/allocator/corvel/page_allocator.h"

#include <windows.h>

#include <ntsecapi.h>

#include <atomic>

#include "base/allocator/corvel/allocator_lock.h"
#include "base/allocator/corvel/corvel_constants.h"
#include "base/check.h"
#include "base/debug/out_of_memory.h"
#include "base/immediate_crash.h"

namespace base::corvel {
namespace {

constinit std::atomic<uint64_t> g_total_reserved_bytes{0};
constinit std::atomic<uint32_t> g_last_reservation_error{0};
// Bit 32 set: commits fail, with the low 32 bits as the last error.
constexpr uint64_t kInjectedFailure = uint64_t{1} << 32;
constinit std::atomic<uint64_t> g_injected_commit_failure{0};

// The cached answer of `IsWindows81OrLater`: 0 not computed, 1 no, 2 yes.
constinit std::atomic<uint8_t> g_windows81_or_later{0};

// xorshift128+ for reservation addresses, seeded from the system on first
// use. Not a security boundary: it only spreads reservations out.
struct RandomAddressGenerator {
  AllocatorLock lock;
  bool seeded = false;
  uint64_t s0 = 0;
  uint64_t s1 = 0;
};
constinit RandomAddressGenerator g_random;

uint32_t NextRandom32() {
  AllocatorLockGuard guard(g_random.lock);
  if (!g_random.seeded) {
    uint64_t seed[2];
    // xorshift128+ must not start from all zeros; the system source never
    // gives that in practice, but a zero state would stay zero for ever.
    do {
      AllocatorRandomBytes(seed, sizeof(seed));
    } while (seed[0] == 0 && seed[1] == 0);
    g_random.s0 = seed[0];
    g_random.s1 = seed[1];
    g_random.seeded = true;
  }
  uint64_t s0 = g_random.s0;
  const uint64_t s1 = g_random.s1;
  g_random.s0 = s1;
  s0 ^= s0 << 23;
  g_random.s1 = s0 ^ s1 ^ (s0 >> 17) ^ (s1 >> 26);
  return static_cast<uint32_t>((g_random.s1 + s1) >> 32);
}

DWORD AllocationType(uint8_t access) {
  return access == kInaccessible ? MEM_RESERVE : MEM_RESERVE | MEM_COMMIT;
}

// Reserves without touching the reserved-bytes total; records the error.
uintptr_t SystemReserve(uintptr_t address, size_t length, uint8_t access) {
  void* result = VirtualAlloc(reinterpret_cast<void*>(address), length, AllocationType(access),
                              PageProtection(access));
  if (!result) g_last_reservation_error.exchange(GetLastError());
  return reinterpret_cast<uintptr_t>(result);
}

// `SystemReserve`, and once more after giving up the emergency reservation
// when an unplaced attempt failed; counts what it reserved.
uintptr_t SystemReserveWithRetry(uintptr_t address, size_t length, uint8_t access) {
  uintptr_t result = SystemReserve(address, length, access);
  if (!result && !address) {
    ReleaseAddressSpaceReservation();
    result = SystemReserve(0, length, access);
  }
  if (result) g_total_reserved_bytes.fetch_add(length, std::memory_order_relaxed);
  return result;
}

// Keeps `length` bytes at `address + pre` of an over-reservation and gives
// the rest back. Releasing and reserving again is not atomic: another thread
// may take the range in between, and then this returns 0.
uintptr_t TrimReservation(uintptr_t address, size_t over_length, size_t length, uint8_t access,
                          size_t pre, size_t post) {
  if (pre == 0 && post == 0) return address;
  ReleaseReservation(address, over_length);
  uintptr_t result = SystemReserve(address + pre, length, access);
  if (result) g_total_reserved_bytes.fetch_add(length, std::memory_order_relaxed);
  return result;
}

// A random address whose remainder modulo `alignment` is `offset`, at or
// above the random value.
uintptr_t NextHint(size_t alignment, size_t offset) {
  const uintptr_t random = RandomReservationHint();
  const uintptr_t remainder = random & (alignment - 1);
  uintptr_t hint = random + offset - remainder;
  if (remainder > offset) hint += alignment;
  return hint;
}

bool SystemCommit(uintptr_t address, size_t length, uint8_t access) {
  if (const uint64_t failure = g_injected_commit_failure.load(std::memory_order_relaxed)) {
    SetLastError(static_cast<uint32_t>(failure));
    return false;
  }
  return VirtualAlloc(reinterpret_cast<void*>(address), length, MEM_COMMIT,
                      PageProtection(access)) != nullptr;
}

// The three sites of `AddressSpaceReserveFailed`.
[[noreturn]] __attribute__((noinline)) void ReserveFailedCommitLimit() { ImmediateCrash(); }
[[noreturn]] __attribute__((noinline)) void ReserveFailedNotEnoughMemory() { ImmediateCrash(); }
[[noreturn]] __attribute__((noinline)) void ReserveFailedOther() { ImmediateCrash(); }

}  // namespace

uint32_t PageProtection(uint8_t access) {
  switch (access) {
    case kRead:
      return PAGE_READONLY;
    case kReadWrite:
    case kReadWriteTagged:
      return PAGE_READWRITE;
    case kReadExecute:
    case kReadExecuteProtected:
      return PAGE_EXECUTE_READ;
    case kReadWriteExecute:
      return PAGE_EXECUTE_READWRITE;
    default:
      return PAGE_NOACCESS;
  }
}

uintptr_t ReservePages(uintptr_t hint, size_t length, size_t alignment, size_t alignment_offset,
                       uint8_t access) {
  CHECK(IsPowerOfTwo(alignment) && alignment >= kAllocationGranularity);
  CHECK(alignment_offset < alignment && alignment_offset % kAllocationGranularity == 0);
  // Random hints are never 0, so every attempt below asks for a fixed place.
  if (!hint) hint = RoundDown(RandomReservationHint(), alignment) + alignment_offset;
  constexpr int kPlacedAttempts = 3;
  for (int attempt = 0; attempt < kPlacedAttempts; ++attempt) {
    uintptr_t result = SystemReserve(hint, length, access);
    if (result) {
      g_total_reserved_bytes.fetch_add(length, std::memory_order_relaxed);
      if ((result & (alignment - 1)) == alignment_offset) return result;
      ReleaseReservation(result, length);
    }
    hint = NextHint(alignment, alignment_offset);
  }
  // Over-reserve anywhere and keep the aligned part.
  const size_t slack = alignment - kAllocationGranularity;
  CHECK(length <= SIZE_MAX - slack);
  const size_t over_length = length + slack;
  for (;;) {
    const uintptr_t address = SystemReserveWithRetry(0, over_length, access);
    if (!address) return 0;
    const size_t remainder = address & (alignment - 1);
    const size_t pre = (alignment_offset - remainder) & (alignment - 1);
    const uintptr_t result =
        TrimReservation(address, over_length, length, access, pre, slack - pre);
    if (result) return result;
  }
}

uintptr_t ReservePagesAnywhere(size_t length, size_t alignment, uint8_t access) {
  return ReservePages(0, length, alignment, 0, access);
}

void ReleaseReservation(uintptr_t address, size_t length) {
  CHECK(VirtualFree(reinterpret_cast<void*>(address), 0, MEM_RELEASE));
  g_total_reserved_bytes.fetch_sub(length, std::memory_order_relaxed);
}

void CommitPagesOrDie(uintptr_t address, size_t length, uint8_t access) {
  if (access == kInaccessible) {
    DecommitPages(address, length);
    return;
  }
  if (SystemCommit(address, length, access)) return;
  switch (GetLastError()) {
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NOT_ENOUGH_MEMORY:
    case 0:
      TerminateBecauseOutOfMemory(length);
    default:
      // Any other error means the range was not ours to commit.
      ImmediateCrash();
  }
}

bool TryCommitPages(uintptr_t address, size_t length, uint8_t access) {
  if (access == kInaccessible) {
    DecommitPages(address, length);
    return true;
  }
  return SystemCommit(address, length, access);
}

void DecommitPages(uintptr_t address, size_t length) {
  if (VirtualFree(reinterpret_cast<void*>(address), length, MEM_DECOMMIT)) return;
  CHECK(GetLastError() == 0);
}

bool ReleaseAddressSpaceReservation() { return false; }

uint64_t RandomReservationHint() {
  const uint64_t high = NextRandom32();
  const uint64_t low = NextRandom32();
  const uint64_t mask = IsWindows81OrLater() ? 0x7FFFFFFF0000 : 0x7FFFFFF0000;
  return (((high << 32) | low) & mask) + 0x80000000;
}

void AllocatorRandomBytes(void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (length) {
    const ULONG piece = length > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(length);
    CHECK(RtlGenRandom(bytes, piece));
    bytes += piece;
    length -= piece;
  }
}

void AddressSpaceReserveFailed() {
  switch (LastReservationError()) {
    case ERROR_COMMITMENT_LIMIT:
      ReserveFailedCommitLimit();
    case ERROR_NOT_ENOUGH_MEMORY:
      ReserveFailedNotEnoughMemory();
    default:
      ReserveFailedOther();
  }
}

uint32_t LastReservationError() { return g_last_reservation_error.load(); }

uint64_t TotalReservedBytes() { return g_total_reserved_bytes.load(std::memory_order_relaxed); }

bool IsWindows81OrLater() {
  uint8_t cached = g_windows81_or_later.load(std::memory_order_relaxed);
  if (cached) return cached == 2;
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 6;
  info.dwMinorVersion = 3;
  info.wServicePackMajor = 0;
  ULONGLONG condition = 0;
  condition = VerSetConditionMask(condition, VER_MAJORVERSION, VER_GREATER_EQUAL);
  condition = VerSetConditionMask(condition, VER_MINORVERSION, VER_GREATER_EQUAL);
  condition = VerSetConditionMask(condition, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  const bool result = VerifyVersionInfoW(
      &info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, condition);
  g_windows81_or_later.store(result ? 2 : 1, std::memory_order_relaxed);
  return result;
}

void FailCommitsForTesting(uint32_t last_error) {
  g_injected_commit_failure.store(kInjectedFailure | last_error, std::memory_order_relaxed);
}

void StopFailingCommitsForTesting() {
  g_injected_commit_failure.store(0, std::memory_order_relaxed);
}

}  // namespace base::corvel
