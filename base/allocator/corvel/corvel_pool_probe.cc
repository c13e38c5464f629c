// Initialises the malloc root and prints where its pools lie, one pool a
// line: "<handle> <base in hex> <size in decimal>". The pool tests run it
// under Windows version overrides.

#include <cinttypes>
#include <cstdio>

#include "base/allocator/corvel/address_pool.h"
#include "base/allocator/corvel/corvel_root.h"

int main() {
  using base::corvel::g_pool_locations;
  base::MallocRootFree(base::MallocRootAlloc(1));
  for (int i = 0; i < 2; ++i) {
    std::printf("%d %" PRIxPTR " %" PRIuPTR "\n", i + 1, g_pool_locations.base[i],
                ~g_pool_locations.mask[i] + 1);
  }
  return 0;
}
