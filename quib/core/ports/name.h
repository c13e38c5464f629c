// The 128-bit names of ports and nodes, and the process-wide source of
// fresh port names.
//
// A name is two 64-bit halves, stored and serialized first half first. The
// all-zero value is the invalid name: it stands for "no port" or "no node"
// wherever a name is expected.

#ifndef QUIB_CORE_PORTS_NAME_H_
#define QUIB_CORE_PORTS_NAME_H_

#include <cstdint>
#include <ostream>
#include <tuple>

#include "base/hash/keyed_hash.h"

namespace quib::ports {

namespace internal {

// The common form of both name kinds; `Tag` keeps the two apart, so a node
// name can never be passed where a port name is wanted.
template <typename Tag>
struct Name {
  constexpr Name() = default;
  constexpr Name(uint64_t first, uint64_t second) : v1(first), v2(second) {}

  constexpr bool IsValid() const { return v1 != 0 || v2 != 0; }

  friend constexpr bool operator==(const Name& a, const Name& b) = default;
  // Any fixed order serves: sorted maps of names only need one.
  friend constexpr bool operator<(const Name& a, const Name& b) {
    return std::tie(a.v1, a.v2) < std::tie(b.v1, b.v2);
  }

  uint64_t v1 = 0;
  uint64_t v2 = 0;
};

struct PortNameTag;
struct NodeNameTag;

}  // namespace internal

using PortName = internal::Name<internal::PortNameTag>;
using NodeName = internal::Name<internal::NodeNameTag>;

// The serialized layouts copy names as 16 raw bytes.
static_assert(sizeof(PortName) == 16 && sizeof(NodeName) == 16);

inline constexpr PortName kInvalidPortName{};
inline constexpr NodeName kInvalidNodeName{};

// Hashes either kind of name, or a node's port, for unordered containers.
// Peers choose many of the names a node files (the ports a message carries,
// the ports and nodes that news of gone ports names), so names are hashed
// under the process's secret key (base/hash/keyed_hash.h): names chosen to
// share a bucket cost what random ones cost. Not noexcept, so that the
// standard library keeps each element's hash beside it and never hashes
// an element twice.
class NameHash {
 public:
  // Under the process's key, unless a ScopedFixedNameHashForTesting or a
  // ScopedNameHashKeyForTesting lives.
  NameHash();

  template <typename Tag>
  size_t operator()(const internal::Name<Tag>& name) const {
    return HashName(name.v1, name.v2);
  }
  // Both names together.
  size_t HashPair(const NodeName& node, const PortName& port) const;

 private:
  size_t HashName(uint64_t first, uint64_t second) const;

  // Null for the fixed form of tests.
  const base::SecretHashKey* key_;
};

// Writes the first half in upper-case hexadecimal, then "." and the second
// half when that is not zero ("1A2B", "1A2B.10"). The stream's number format
// is left as it was.
void WritePortNameText(std::ostream& stream, uint64_t first, uint64_t second);

template <typename Tag>
std::ostream& operator<<(std::ostream& stream, const internal::Name<Tag>& name) {
  WritePortNameText(stream, name.v1, name.v2);
  return stream;
}

// The next name of the process-wide pool. The pool draws 4096 random bytes
// (256 names) at a time, so the random source is called once per 256 names.
// Safe from any thread. A name is not checked for being zero or unique: the
// node's table refuses a duplicate.
PortName GenerateRandomPortName();

namespace internal {

// Fills the pool's buffer; the default is base::FillRandomBytes.
using PortNameRandomFiller = void (*)(void* buffer, size_t length);

// Replaces the pool's random source (null restores the default) and empties
// the pool, so that the next name makes a fresh draw. For tests.
void SetPortNameRandomFillerForTesting(PortNameRandomFiller filler);

// While one lives, the name hashes made on any thread hash with the fixed,
// unkeyed form of the foundation (base::HashIntPair), so that a seeded run
// walks its tables in one order every time: the order its seeds were
// found in. Tables made before or after keep their own hash. For tests.
class ScopedFixedNameHashForTesting {
 public:
  ScopedFixedNameHashForTesting();
  ~ScopedFixedNameHashForTesting();

  ScopedFixedNameHashForTesting(const ScopedFixedNameHashForTesting&) = delete;
  ScopedFixedNameHashForTesting& operator=(const ScopedFixedNameHashForTesting&) = delete;
};

// While one lives, the name hashes made on any thread hash under `key` in
// place of the process's key (a ScopedFixedNameHashForTesting still wins),
// so that a test can run the same work under two keys and compare. Such a
// hash points at this scope's copy of the key: whatever it hashes must go
// before the scope does. The latest scope wins; scopes end in reverse
// order of their start. For tests.
class ScopedNameHashKeyForTesting {
 public:
  explicit ScopedNameHashKeyForTesting(const base::SecretHashKey& key);
  ~ScopedNameHashKeyForTesting();

  ScopedNameHashKeyForTesting(const ScopedNameHashKeyForTesting&) = delete;
  ScopedNameHashKeyForTesting& operator=(const ScopedNameHashKeyForTesting&) = delete;

 private:
  const base::SecretHashKey key_;
  // The scope's key before this one, restored at its end; null for none.
  const base::SecretHashKey* const outer_key_;
};

}  // namespace internal

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_NAME_H_
