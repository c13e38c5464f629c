// Page allocation: reserving address space at random aligned addresses,
// committing and decommitting system pages, and the crash paths taken when
// address space or commit charge runs out.
//
// All of it is Windows virtual memory: VirtualAlloc with MEM_RESERVE,
// MEM_RESERVE | MEM_COMMIT or MEM_COMMIT, and VirtualFree with MEM_DECOMMIT or
// MEM_RELEASE. Addresses are passed as uintptr_t; 0 means none.

#ifndef BASE_ALLOCATOR_CORVEL_PAGE_ALLOCATOR_H_
#define BASE_ALLOCATOR_CORVEL_PAGE_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

namespace base::corvel {

// Page access codes (`PageAccess`). The allocator uses kInaccessible and
// kReadWrite only; the others map to their Windows protections for callers
// that need them. For a commit, kInaccessible means decommit.
enum PageAccess : uint8_t {
  kInaccessible = 0,
  kRead = 1,
  kReadWrite = 2,
  kReadWriteTagged = 3,
  kReadExecute = 4,
  kReadExecuteProtected = 5,
  kReadWriteExecute = 6,
};

// The Windows protection of an access code; unknown codes are no access.
uint32_t PageProtection(uint8_t access);

// Reserves `length` bytes (reserved only for kInaccessible, also committed
// otherwise) whose address modulo `alignment` equals `alignment_offset`.
// `alignment` is a power of two of at least 64 KiB. Tries `hint` (or a random
// address) and two more random addresses, then over-reserves and trims.
// Returns 0 when the address space is exhausted.
uintptr_t ReservePages(uintptr_t hint, size_t length, size_t alignment, size_t alignment_offset,
                       uint8_t access);

// `ReservePages` at a random address aligned to `alignment`.
uintptr_t ReservePagesAnywhere(size_t length, size_t alignment, uint8_t access);

// Gives a whole reservation back (MEM_RELEASE; traps when that fails).
void ReleaseReservation(uintptr_t address, size_t length);

// Commits `length` bytes at `address` with `access`, or decommits them for
// kInaccessible. Never returns a failure: a commit that fails ends the
// process as out of memory with `length`; a decommit that fails traps.
void CommitPagesOrDie(uintptr_t address, size_t length, uint8_t access);

// As `CommitPagesOrDie`, but reports a failed commit instead of dying.
// Decommitting always reports success.
bool TryCommitPages(uintptr_t address, size_t length, uint8_t access);

// Decommits; traps when that fails with a non-zero last error.
void DecommitPages(uintptr_t address, size_t length);

// Releases the emergency reservation when one is held; true when it was.
// Nothing in this library makes one, so today this returns false; reserve
// paths still call it before their last attempt, as a host may add one.
bool ReleaseAddressSpaceReservation();

// A random address in the user part of the address space, for reservations.
uint64_t RandomReservationHint();

// Fills `buffer` with random bytes from the system (RtlGenRandom); traps when
// that fails.
void AllocatorRandomBytes(void* buffer, size_t length);

// Ends the process after a failed pool reservation; the last reservation
// error picks one of three crash sites.
[[noreturn]] void AddressSpaceReserveFailed();

// The Windows error of the last failed reservation, 0 when none failed.
uint32_t LastReservationError();

// Bytes of address space reserved through this file and not released.
uint64_t TotalReservedBytes();

// Whether the system is Windows 8.1 or later (VerifyVersionInfoW), computed
// once.
bool IsWindows81OrLater();

// Makes every commit of this file fail with `last_error` (0 included) as
// though Windows had refused it, until `StopFailingCommitsForTesting`. The
// one fault-injection point of the allocator: tests reach its out-of-memory
// paths through it.
void FailCommitsForTesting(uint32_t last_error);
void StopFailingCommitsForTesting();

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_PAGE_ALLOCATOR_H_
