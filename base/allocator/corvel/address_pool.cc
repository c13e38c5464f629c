#include "base/allocator/corvel/address_pool.h"

#include <windows.h>

#include "base/allocator/corvel/page_allocator.h"
#include "base/allocator/corvel/platform_functions.h"
#include "base/check.h"

namespace base::corvel {
namespace {

constinit AddressPool g_pools[kNumPools];

// Roots initialise under their own locks; this one keeps two first roots on
// two threads from both reserving pools.
constinit AllocatorLock g_address_space_init_lock;

}  // namespace

constinit PoolLocations g_pool_locations;

// Zero storage, set to kOffsetNotHandedOut by `AddressSpaceInit`: nothing can
// look an entry up before a pool exists.
constinit uint16_t g_pool_offset_table[kNumPools][kMaxPoolUnits] = {};

AddressPool& AddressPool::Get(uint8_t handle) {
  CHECK(handle >= 1 && handle <= kNumPools);
  return g_pools[handle - 1];
}

void AddressPool::Add(uint8_t handle, uintptr_t base, size_t length) {
  AddressPool& pool = Get(handle);
  CHECK(pool.base_ == 0);
  CHECK(base != 0);
  CHECK(base % kSuperPageSize == 0 && length % kSuperPageSize == 0);
  CHECK(length / kSuperPageSize <= kMaxPoolUnits);
  pool.Init(base, length);
}

void AddressPool::Init(uintptr_t base, size_t length) {
  base_ = base;
  unit_count_ = length / kSuperPageSize;
  AllocatorLockGuard guard(lock_);
  for (uint64_t& word : bitmap_) word = 0;
  first_free_hint_ = 0;
}

uintptr_t AddressPool::Reserve(uint8_t handle, uintptr_t hint, size_t length) {
  AddressPool& pool = Get(handle);
  if (hint && pool.TryReserveAt(hint, length)) return hint;
  return pool.FindFreeRun(length);
}

void AddressPool::Free(uint8_t handle, uintptr_t address, size_t length) {
  CHECK(VirtualFree(reinterpret_cast<void*>(address), length, MEM_DECOMMIT));
  Get(handle).MarkFree(address, length);
}

bool AddressPool::IsUnitHandedOut(uint64_t unit) const {
  if (unit >= kMaxPoolUnits) ImmediateCrash();
  return (bitmap_[unit / 64] >> (unit % 64)) & 1;
}

void AddressPool::SetUnit(uint64_t unit, bool handed_out) {
  if (unit >= kMaxPoolUnits) ImmediateCrash();
  const uint64_t bit = uint64_t{1} << (unit % 64);
  if (handed_out) {
    bitmap_[unit / 64] |= bit;
  } else {
    bitmap_[unit / 64] &= ~bit;
  }
}

bool AddressPool::TryReserveAt(uintptr_t address, size_t length) {
  AllocatorLockGuard guard(lock_);
  const uint64_t first = (address - base_) / kSuperPageSize;
  const uint64_t end = first + length / kSuperPageSize;
  if (end > unit_count_) return false;
  for (uint64_t unit = first; unit < end; ++unit) {
    if (IsUnitHandedOut(unit)) return false;
  }
  for (uint64_t unit = first; unit < end; ++unit) SetUnit(unit, true);
  return true;
}

uintptr_t AddressPool::FindFreeRun(size_t length) {
  AllocatorLockGuard guard(lock_);
  const uint64_t need = length / kSuperPageSize;
  uint64_t start = first_free_hint_;
  uint64_t scan = start;
  for (;;) {
    if (start + need > unit_count_) return 0;
    // Scan on from where the last candidate failed; units before `scan` in
    // this candidate are known to be free.
    bool clear = true;
    for (; scan < start + need; ++scan) {
      if (!IsUnitHandedOut(scan)) continue;
      // Everything below a used unit at the hint is used too.
      if (scan == first_free_hint_) first_free_hint_ = scan + 1;
      start = scan + 1;
      ++scan;
      clear = false;
      break;
    }
    if (clear) break;
  }
  for (uint64_t unit = start; unit < start + need; ++unit) SetUnit(unit, true);
  if (start == first_free_hint_) first_free_hint_ = start + need;
  return base_ + start * kSuperPageSize;
}

void AddressPool::MarkFree(uintptr_t address, size_t length) {
  AllocatorLockGuard guard(lock_);
  const uint64_t first = (address - base_) / kSuperPageSize;
  const uint64_t end = first + length / kSuperPageSize;
  for (uint64_t unit = first; unit < end; ++unit) SetUnit(unit, false);
  if (first < first_free_hint_) first_free_hint_ = first;
}

size_t PoolSizeForThisSystem() {
  uint32_t major = 0;
  uint32_t minor = 0;
  if (!GetKernelVersion(&major, &minor)) return 4 * kGiB;
  if (major <= 5 || (major == 6 && minor < 3)) return 4 * kGiB;
  return 16 * kGiB;
}

void AddressSpaceInit() {
  AllocatorLockGuard guard(g_address_space_init_lock);
  if (g_pool_locations.base[kRegularPoolHandle - 1] != ~uintptr_t{0}) return;

  const size_t regular_size = PoolSizeForThisSystem();
  const uintptr_t regular = ReservePagesAnywhere(regular_size, regular_size, kInaccessible);
  if (!regular) AddressSpaceReserveFailed();

  // The guarded pool is preceded by 64 KiB that belong to no pool, so that
  // a pointer one past the end of the region below cannot look guarded.
  const size_t guarded_size = PoolSizeForThisSystem();
  const uintptr_t guarded_reservation =
      ReservePages(0, guarded_size + kGuardedPoolPrefix, guarded_size,
                   guarded_size - kGuardedPoolPrefix, kInaccessible);
  if (!guarded_reservation) AddressSpaceReserveFailed();
  const uintptr_t guarded = guarded_reservation + kGuardedPoolPrefix;

  for (auto& pool_table : g_pool_offset_table) {
    for (uint16_t& entry : pool_table) entry = kOffsetNotHandedOut;
  }
  g_pool_locations.base[kRegularPoolHandle - 1] = regular;
  g_pool_locations.mask[kRegularPoolHandle - 1] = ~(regular_size - 1);
  g_pool_locations.base[kGuardedPoolHandle - 1] = guarded;
  g_pool_locations.mask[kGuardedPoolHandle - 1] = ~(guarded_size - 1);
  AddressPool::Add(kRegularPoolHandle, regular, regular_size);
  AddressPool::Add(kGuardedPoolHandle, guarded, guarded_size);

  // The first unit of the regular pool is never handed out, so no slot
  // address is the pool's base.
  CHECK(AddressPool::Reserve(kRegularPoolHandle, regular, kSuperPageSize) == regular);
}

uint16_t& OffsetTableEntry(uintptr_t address) {
  const int pool = PoolIndexOf(address);
  CHECK(pool >= 0);
  return g_pool_offset_table[pool][(address - g_pool_locations.base[pool]) / kSuperPageSize];
}

void SetDirectMapOffsets(uintptr_t reservation, size_t length, bool clear) {
  for (size_t k = 0; k < length / kSuperPageSize; ++k) {
    OffsetTableEntry(reservation + k * kSuperPageSize) =
        clear ? kOffsetNotHandedOut : static_cast<uint16_t>(k);
  }
}

uintptr_t DirectMapReservationStart(uintptr_t address) {
  const uint16_t entry = OffsetTableEntry(address);
  return (address & kSuperPageBaseMask) - uintptr_t{entry} * kSuperPageSize;
}

}  // namespace base::corvel
