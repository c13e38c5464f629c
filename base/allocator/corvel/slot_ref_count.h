// Per-slot reference counts (`SlotRefCount`), kept for roots that enable
// them, on which guarded pointers rest.
//
// Count word, one u32 per slot: bit 0 set while the slot is allocated; bits
// 1 to 30 twice the number of references; bit 31 unused. So 1 is allocated
// and unreferenced, 1 + 2k allocated with k references, 2k freed but still
// referenced (quarantined), 0 freed.
//
// Where the word of a slot starting at s lives: in the 4 bytes just before s
// (the tail of the previous slot, which the root's 4 bytes of extras keep
// from callers) unless s is a multiple of 4 KiB; then in the side table of
// s's super page, one 8-byte cell per system page at super page + 8 KiB.
// Only roots with counts take slots from the guarded pool, so an address
// in that pool is the test for "has a count".

#ifndef BASE_ALLOCATOR_CORVEL_SLOT_REF_COUNT_H_
#define BASE_ALLOCATOR_CORVEL_SLOT_REF_COUNT_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/pool_locations.h"

namespace base {
struct CorvelRoot;
}  // namespace base

namespace base::corvel {

struct SlotSpan;

inline constexpr uint32_t kRefCountAllocatedBit = 1;
inline constexpr uint32_t kRefCountOne = 2;
// Bits 0 to 30: everything but the unused top bit.
inline constexpr uint32_t kRefCountValueMask = 0x7FFFFFFF;
// Bits 1 to 30: the references.
inline constexpr uint32_t kRefCountReferencesMask = 0x7FFFFFFE;
// The extras a root with counts adds to every request.
inline constexpr uint32_t kRefCountExtrasSize = 4;
// The side table's place in a super page or large mapping.
inline constexpr size_t kRefCountSideTableOffset = 8 * 1024;
inline constexpr size_t kRefCountSideTableCell = 8;
// The byte a quarantined slot is filled with when the root zaps.
inline constexpr uint8_t kQuarantineZapByte = 0xEF;

// Whether `address` lies in the guarded pool: the inline test of every
// guarded pointer.
inline bool IsInGuardedPool(uintptr_t address) { return IsInPool(kGuardedPoolHandle, address); }

// The count word of the slot starting at `slot`.
uint32_t* RefCountWord(uintptr_t slot);

// The start of the slot holding `address`, which lies in the guarded pool.
uintptr_t GuardedSlotStart(uintptr_t address);

// Adds one reference to the slot holding `address` (`GuardedPtr::AcquireRef`);
// traps when the count is full.
void AcquireSlotRef(uintptr_t address);

// Drops one reference (`GuardedPtr::ReleaseRef`); the last reference of a
// freed slot gives the slot back to its span.
void ReleaseSlotRef(uintptr_t address);

// Whether `address` + `offset` stays inside the usable part of the slot
// holding `address`, one past its end included (`GuardedPtr::CheckPointerOffset`).
bool CheckSlotPointerOffset(uintptr_t address, ptrdiff_t offset);

// Whether the slot holding `address` is still allocated.
bool IsSlotAllocated(uintptr_t address);

// Step 3 of a root's free for roots with counts: zaps and quarantines a slot
// that still has references, traps on a double free. True when the free
// goes on to the span's free list.
bool RefCountAllowsFree(CorvelRoot* root, SlotSpan* span, uintptr_t slot, void* pointer);

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_SLOT_REF_COUNT_H_
