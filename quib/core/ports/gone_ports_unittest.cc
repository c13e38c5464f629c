#include "quib/core/ports/gone_ports.h"

#include <cstdint>
#include <vector>

#include "base/test/bucket_spread.h"
#include "gtest/gtest.h"

namespace quib::ports {
namespace {

// A node may announce up to GonePorts::kMaxPerNode ports of its own gone,
// under names it chose: hashed by their node alone, they would all share
// one bucket of the record. Alike but in one half of the port's name,
// they spread.
TEST(GonePortKeyHashTest, OneNodesPortsSpread) {
  const NodeName node{0x0DE, 0x5EED};
  const internal::GonePortKeyHash hash;
  for (bool in_first_half : {true, false}) {
    SCOPED_TRACE(in_first_half ? "ports apart in the first half" : "ports apart in the second half");
    std::vector<uint64_t> hashes;
    for (uint64_t i = 1; i <= base::test::kSpreadValues; ++i) {
      const PortName port = in_first_half ? PortName{i, 0xD1ED} : PortName{0xD1ED, i};
      hashes.push_back(hash(internal::GonePortKey{node, port}));
    }
    EXPECT_LE(base::test::MostInOneBucket(hashes), base::test::kMostInOneBucketOfRandom);
  }
}

}  // namespace
}  // namespace quib::ports
