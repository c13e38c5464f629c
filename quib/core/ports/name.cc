/*
 * Keeps a lazily made, lock-guarded pool of random port names, refilled 256 at a time. It also
 * picks the key that each NameHash captures when it is constructed. That key is none while any
 * fixed-hash test scope lives, else the latest test key, else the process's secret key. Test
 * scopes change only hashes made after they start, since each NameHash keeps the pointer it read.
 */
#include "quib/core/ports/name.h"

#include <atomic>
#include <cstring>

#include "base/hash/hash.h"
#include "base/memory/lazy_global.h"
#include "base/random/random.h"
#include "base/synchronization/lock.h"

namespace quib::ports {

namespace {

constexpr size_t kNamesPerDraw = 256;

// The process-wide pool of random port names.
struct PortNamePool {
  base::Lock lock;
  internal::PortNameRandomFiller filler = &base::FillRandomBytes;
  // Starts used up, so the first request makes the first draw.
  size_t next_index = kNamesPerDraw;
  PortName names[kNamesPerDraw];
};
// The buffer is 256 names of 16 bytes, 4096 bytes, which the filler fills in one call.
static_assert(sizeof(PortNamePool::names) == 4096);

base::LazyGlobalState g_port_name_pool_state{0};

// How many ScopedFixedNameHashForTesting live.
std::atomic<int> g_fixed_name_hash_scopes{0};
// The key of the latest ScopedNameHashKeyForTesting that lives; null while
// none does.
std::atomic<const base::SecretHashKey*> g_test_name_hash_key{nullptr};

PortNamePool* GetPortNamePool() {
  return base::LazyGlobalGetOrCreate<PortNamePool>(&g_port_name_pool_state,
                                                   [] { return new PortNamePool; });
}

// The key a name hash made now hashes under; null for the fixed form.
const base::SecretHashKey* CurrentNameHashKey() {
  // The fixed form is checked first, so it wins over any test key that also lives.
  if (g_fixed_name_hash_scopes.load(std::memory_order_relaxed) != 0) return nullptr;
  // Acquire pairs with the scope's acq_rel exchange, so the copied key it points at is seen fully
  // written.
  const base::SecretHashKey* const test_key = g_test_name_hash_key.load(std::memory_order_acquire);
  return test_key != nullptr ? test_key : &base::ProcessSecretHashKey();
}

}  // namespace

NameHash::NameHash() : key_(CurrentNameHashKey()) {}

size_t NameHash::HashName(uint64_t first, uint64_t second) const {
  // A null key is the unkeyed form, taken only while a fixed-hash scope lived at construction.
  if (key_ == nullptr) return static_cast<size_t>(base::HashIntPair(first, second));
  const uint64_t words[] = {first, second};
  return static_cast<size_t>(base::KeyedHashWords(*key_, words));
}

size_t NameHash::HashPair(const NodeName& node, const PortName& port) const {
  if (key_ == nullptr) {
    // The fixed form hashes each name, then combines the two results; the keyed form below feeds
    // all four halves to the key at once.
    return static_cast<size_t>(
        base::HashIntPair(HashName(node.v1, node.v2), HashName(port.v1, port.v2)));
  }
  const uint64_t words[] = {node.v1, node.v2, port.v1, port.v2};
  return static_cast<size_t>(base::KeyedHashWords(*key_, words));
}

void WritePortNameText(std::ostream& stream, uint64_t first, uint64_t second) {
  const std::ios_base::fmtflags saved_flags = stream.flags();
  stream << std::hex << std::uppercase << std::noshowbase << first;
  // The second half is written only when nonzero: (0x1A2B, 0) gives "1A2B", (0x1A2B, 0x10) gives
  // "1A2B.10".
  if (second != 0) stream << '.' << second;
  stream.flags(saved_flags);
}

PortName GenerateRandomPortName() {
  PortNamePool* const pool = GetPortNamePool();
  base::AutoLock locker(pool->lock);
  // After the 256th name the index is back at 256, so the 257th call refills the whole buffer
  // first.
  if (pool->next_index == kNamesPerDraw) {
    pool->filler(pool->names, sizeof(pool->names));
    pool->next_index = 0;
  }
  return pool->names[pool->next_index++];
}

namespace internal {

void SetPortNameRandomFillerForTesting(PortNameRandomFiller filler) {
  PortNamePool* const pool = GetPortNamePool();
  base::AutoLock locker(pool->lock);
  pool->filler = filler != nullptr ? filler : &base::FillRandomBytes;
  // Marking the pool used up makes the next name come from a fresh draw of the new filler.
  pool->next_index = kNamesPerDraw;
}

ScopedFixedNameHashForTesting::ScopedFixedNameHashForTesting() {
  g_fixed_name_hash_scopes.fetch_add(1, std::memory_order_relaxed);
}

ScopedFixedNameHashForTesting::~ScopedFixedNameHashForTesting() {
  g_fixed_name_hash_scopes.fetch_sub(1, std::memory_order_relaxed);
}

ScopedNameHashKeyForTesting::ScopedNameHashKeyForTesting(const base::SecretHashKey& key)
    : key_(key), outer_key_(g_test_name_hash_key.exchange(&key_, std::memory_order_acq_rel)) {}

ScopedNameHashKeyForTesting::~ScopedNameHashKeyForTesting() {
  g_test_name_hash_key.store(outer_key_, std::memory_order_release);
}

}  // namespace internal

}  // namespace quib::ports
