// Where the scanner keeps the state of slots (`SlotStateBitmap`) and which
// parts of the heap may hold quarantined slots (`QuarantineCardMap`).
//
// Two bits describe every 16-byte quantum of a super page, in 4096 words at
// offset 16 KiB; only the pair of a slot's first quantum is used. One byte
// per 8 KiB card of the regular pool, in the pool's first 2 MiB, says
// whether a quarantined slot may lie in the card.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_SLOT_STATE_BITMAP_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_SLOT_STATE_BITMAP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/corvel_constants.h"
#include "base/allocator/corvel/pool_locations.h"

namespace base::corvel {

// Slot states.
inline constexpr uint64_t kSlotFree = 0;
inline constexpr uint64_t kSlotQuarantinedEven = 1;
inline constexpr uint64_t kSlotQuarantinedOdd = 2;
inline constexpr uint64_t kSlotAllocated = 3;

inline constexpr size_t kSlotStateBitmapWords = 4096;
inline constexpr size_t kBytesPerBitmapWord = 512;
inline constexpr size_t kBytesPerQuantum = 16;
inline constexpr size_t kCardSize = 8 * kKiB;
inline constexpr size_t kCardMapSize = 2 * kMiB;

// The state of a slot quarantined in `epoch`.
constexpr uint64_t QuarantineValue(uint64_t epoch) { return 1 + (epoch & 1); }

inline std::atomic<uint64_t>* SlotStateBitmap(uintptr_t super_page) {
  return reinterpret_cast<std::atomic<uint64_t>*>(super_page + kPartitionPageSize);
}

inline std::atomic<uint64_t>* SlotStateWord(uintptr_t address) {
  return SlotStateBitmap(address & kSuperPageBaseMask) + ((address >> 9) & 0xFFF);
}

inline unsigned SlotStateShift(uintptr_t address) {
  return static_cast<unsigned>((address >> 3) & 0x3E);
}

inline uint64_t SlotState(uintptr_t slot) {
  return (SlotStateWord(slot)->load(std::memory_order_relaxed) >> SlotStateShift(slot)) & 3;
}

// The slot whose pair starts at bit `shift` of word `index`.
inline uintptr_t SlotAddress(uintptr_t super_page, size_t index, unsigned shift) {
  return super_page + index * kBytesPerBitmapWord + (shift / 2) * kBytesPerQuantum;
}

inline uint8_t* QuarantineCardMap() {
  return reinterpret_cast<uint8_t*>(g_pool_locations.base[kRegularPoolHandle - 1]);
}

inline size_t CardIndex(uintptr_t address) {
  return (address - g_pool_locations.base[kRegularPoolHandle - 1]) / kCardSize;
}

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_SLOT_STATE_BITMAP_H_
