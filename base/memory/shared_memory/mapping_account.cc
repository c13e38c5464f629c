/*
 * Keeps the process-wide total of mapped shared memory in one atomic. Reservations and releases
 * adjust it by sizes rounded up to the unit, and a compare-and-swap loop keeps the total under the
 * limit.
 */
#include "base/memory/shared_memory/mapping_account.h"

#include <atomic>
#include <optional>

#include "base/check.h"

namespace base::internal {
namespace {

std::atomic<uint64_t> g_mapped_total{0};

// Rounds up to a multiple of the unit, which must be a power of two for the mask to work: 1 →
// 65536, 65536 → 65536, 65537 → 131072. Returns none when adding unit − 1 would overflow.
std::optional<uint64_t> RoundUpToUnit(size_t size) {
  const uint64_t value = size;
  if (value > UINT64_MAX - (kMappingAccountUnit - 1)) return std::nullopt;
  return (value + kMappingAccountUnit - 1) & ~(kMappingAccountUnit - 1);
}

}  // namespace

bool ReserveMappingSpace(size_t size) {
  const std::optional<uint64_t> rounded = RoundUpToUnit(size);
  if (!rounded) return false;
  uint64_t total = g_mapped_total.load(std::memory_order_relaxed);
  // On failure, `compare_exchange_weak` reloads `total`, so both checks rerun against the current
  // value before retrying.
  while (true) {
    if (total > UINT64_MAX - *rounded) return false;
    const uint64_t new_total = total + *rounded;
    // A total exactly at the limit also fails.
    if (new_total >= kMappingAccountLimit) return false;
    if (g_mapped_total.compare_exchange_weak(total, new_total, std::memory_order_relaxed)) {
      return true;
    }
  }
}

void ReleaseMappingSpace(size_t size) {
  const std::optional<uint64_t> rounded = RoundUpToUnit(size);
  // A size whose rounding overflows could never have been reserved.
  CHECK(rounded.has_value());
  g_mapped_total.fetch_sub(*rounded, std::memory_order_relaxed);
}

uint64_t MappedSpaceTotal() { return g_mapped_total.load(std::memory_order_relaxed); }

}  // namespace base::internal
