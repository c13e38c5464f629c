/*
 * Sums committed private regions found by walking this process's address space with VirtualQuery,
 * then measures how far that sum grows while twice a given size is held on the heap in 4 MiB
 * blocks.
 */
#include "base/test/committed_memory.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace base::test {

size_t CommittedPrivateBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION region;
  for (uintptr_t at = 0; ::VirtualQuery(reinterpret_cast<const void*>(at), &region,
                                        sizeof(region)) == sizeof(region);) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    const uintptr_t next = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    // Stops once the next base fails to move forward, as on wrapping past the top, so the walk
    // cannot loop.
    if (next <= at) break;
    at = next;
  }
  return total;
}

size_t CommittedGrowthWhileHolding(size_t bytes) {
  constexpr size_t kBlockBytes = size_t{4} << 20;
  const size_t before = CommittedPrivateBytes();
  std::vector<std::unique_ptr<char[]>> blocks;
  // Rounds up to whole blocks: bytes of 5 MiB means 10 MiB, taken as three blocks, 12 MiB.
  for (size_t taken = 0; taken < 2 * bytes; taken += kBlockBytes) {
    blocks.emplace_back(new char[kBlockBytes]);
    // Touched, so that the page is committed wherever the heap commits.
    blocks.back()[0] = 1;
  }
  // Read while the blocks are still held; they are freed only on return.
  const size_t during = CommittedPrivateBytes();
  return during > before ? during - before : 0;
}

}  // namespace base::test
