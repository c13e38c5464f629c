// The allocator's address-space pools and the per-2-MiB offset table.
//
// All memory of the allocator comes from two large reservations made once,
// when the first root is initialised: the regular pool and the guarded pool,
// each aligned to its own size (16 GiB, or 4 GiB before Windows 8.1). A pool
// hands out runs of 2 MiB units, tracked in a bitmap; the units' address
// space stays reserved for the life of the process.
//
// Invariants relied on elsewhere:
//   - an address lies in a pool when (address & mask) == base; a pool that
//     does not exist has base all ones and mask 0, so nothing lies in it;
//   - the offset table entry of every unit handed out for normal buckets is
//     kOffsetNormalBuckets, and the k-th unit of a direct mapping holds k, so
//     any address of a mapping finds the mapping's start.

#ifndef BASE_ALLOCATOR_CORVEL_ADDRESS_POOL_H_
#define BASE_ALLOCATOR_CORVEL_ADDRESS_POOL_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/allocator_lock.h"
#include "base/allocator/corvel/corvel_constants.h"
#include "base/allocator/corvel/pool_locations.h"

namespace base::corvel {

// A pool has at most this many 2 MiB units (16 GiB).
inline constexpr size_t kMaxPoolUnits = 8192;

// The 64 KiB of reserved address space below the guarded pool.
inline constexpr size_t kGuardedPoolPrefix = 64 * kKiB;

// Offset table values besides a unit's index inside a direct mapping.
inline constexpr uint16_t kOffsetNotHandedOut = 0xFFFF;
inline constexpr uint16_t kOffsetNormalBuckets = 0xFFFE;

// One pool's bookkeeping (`AddressPool`).
class AddressPool {
 public:
  constexpr AddressPool() = default;
  AddressPool(const AddressPool&) = delete;
  AddressPool& operator=(const AddressPool&) = delete;

  // Sets up pool `handle` over [base, base + length). Traps on a bad handle,
  // a pool that exists already, or a base or length that is not a multiple
  // of 2 MiB or too long.
  static void Add(uint8_t handle, uintptr_t base, size_t length);

  // Hands out `length` bytes (a multiple of 2 MiB) of pool `handle`: at
  // `hint` when that is free, else the first free run. 0 when none is.
  static uintptr_t Reserve(uint8_t handle, uintptr_t hint, size_t length);

  // Decommits [address, address + length) and returns its units to pool
  // `handle`. The address space stays reserved.
  static void Free(uint8_t handle, uintptr_t address, size_t length);

  // The pool of a handle; traps on a bad handle.
  static AddressPool& Get(uint8_t handle);

  // Starts bookkeeping for units over [base, base + length) with every unit
  // free. Reserves nothing.
  void Init(uintptr_t base, size_t length);

  // Marks the units of [address, address + length) handed out when all of
  // them are free. A length below 2 MiB marks nothing and succeeds.
  bool TryReserveAt(uintptr_t address, size_t length);

  // First fit from the first-free hint; marks and returns the run, or 0.
  uintptr_t FindFreeRun(size_t length);

  // Marks the units of a run free again; does not touch the pages.
  void MarkFree(uintptr_t address, size_t length);

  uintptr_t base() const { return base_; }
  uint64_t unit_count() const { return unit_count_; }
  uint64_t first_free_hint() const { return first_free_hint_; }
  bool IsUnitHandedOut(uint64_t unit) const;

 private:
  void SetUnit(uint64_t unit, bool handed_out);

  AllocatorLock lock_;
  uint64_t bitmap_[kMaxPoolUnits / 64] = {};
  uint64_t first_free_hint_ = 0;
  uint64_t unit_count_ = 0;
  uintptr_t base_ = 0;
};

// Reserves the regular and guarded pools unless they exist. Called by every
// root initialisation before anything else.
void AddressSpaceInit();

// The size of each pool on this Windows: 16 GiB from Windows 8.1 on, else
// 4 GiB (also when the version cannot be read).
size_t PoolSizeForThisSystem();

// The offset table (`PoolOffsetTable`): one entry a 2 MiB unit of each pool.
extern constinit uint16_t g_pool_offset_table[kNumPools][kMaxPoolUnits];

// The entry of the unit holding `address`, which must lie in a pool.
uint16_t& OffsetTableEntry(uintptr_t address);

// Writes 0, 1, 2 ... over the units of a direct mapping's reservation, or
// kOffsetNotHandedOut over all of them when `clear`.
void SetDirectMapOffsets(uintptr_t reservation, size_t length, bool clear);

// The start of the direct mapping holding `address`, which must lie in one.
uintptr_t DirectMapReservationStart(uintptr_t address);

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_ADDRESS_POOL_H_
