/*
 * Tests that FillRandomBytes writes every byte with fresh values, that the feature list switches
 * its source as seen through the probe, that RandomUint64 varies, and that FillRandomBytesInChunks
 * splits front to back and traps on a failing chunk.
 */
#include "base/random/random.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/feature_list/foundation_features.h"
#include "base/feature_list/scoped_feature_list.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

bool AllZero(const uint8_t* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

TEST(FillRandomBytesTest, FillsTheWholeBufferWithFreshBytes) {
  // 256 bits each: an all-zero or repeated result means the fill failed.
  std::array<uint8_t, 32> first{};
  std::array<uint8_t, 32> second{};
  FillRandomBytes(first.data(), first.size());
  FillRandomBytes(second.data(), second.size());
  EXPECT_FALSE(AllZero(first.data(), first.size()));
  EXPECT_NE(first, second);
  // The last byte of an odd length is filled too: look at many fills' tails.
  uint8_t seen = 0;
  // Each tail byte is zero with chance 1/256, so all sixteen being zero has chance 256^-16, that
  // is 2^-128.
  for (int i = 0; i < 16; ++i) {
    std::array<uint8_t, 7> odd{};
    FillRandomBytes(odd.data(), odd.size());
    seen |= odd[6];
  }
  EXPECT_NE(seen, 0);
  // A zero-length fill must return without touching the null buffer; the chunk loop does not run
  // when the length is 0.
  FillRandomBytes(nullptr, 0);
}

// The sources' bytes look alike, so the probe tells which one answered.
std::vector<internal::RandomSource>* g_sources = nullptr;

void RecordSource(internal::RandomSource source) { g_sources->push_back(source); }

// Fills 32 bytes with the probe installed; returns the sources it saw.
std::vector<internal::RandomSource> SourcesOfOneFill(std::array<uint8_t, 32>& bytes) {
  std::vector<internal::RandomSource> sources;
  g_sources = &sources;
  internal::SetRandomSourceProbeForTesting(&RecordSource);
  FillRandomBytes(bytes.data(), bytes.size());
  // The probe is removed before the local vector goes out of scope, so later fills cannot push
  // through a dangling pointer.
  internal::SetRandomSourceProbeForTesting(nullptr);
  g_sources = nullptr;
  return sources;
}

TEST(FillRandomBytesTest, FeatureSelectsTheCryptoLibrary) {
  using internal::RandomSource;
  std::array<uint8_t, 32> bytes{};
  {
    ScopedFeatureList features;
    features.InitWithFeatures({&kUseBoringSSLForRandBytes}, {});
    EXPECT_EQ(SourcesOfOneFill(bytes), std::vector<RandomSource>{RandomSource::kCryptoLibrary});
    EXPECT_FALSE(AllZero(bytes.data(), bytes.size()));
    // Large fills come whole from the library too.
    std::vector<uint8_t> large(1 << 20);
    FillRandomBytes(large.data(), large.size());
    // Only the tail is checked: a fill that stopped short would leave these bytes as the vector's
    // zeros.
    EXPECT_FALSE(AllZero(large.data() + large.size() - 32, 32));
  }
  // Leaving the scope restores the feature state, so this fill reports the system source; zeroing
  // first shows that the bytes are new.
  bytes.fill(0);
  EXPECT_EQ(SourcesOfOneFill(bytes), std::vector<RandomSource>{RandomSource::kSystem});
  EXPECT_FALSE(AllZero(bytes.data(), bytes.size()));
}

TEST(RandomUint64Test, ValuesDiffer) {
  const uint64_t a = RandomUint64();
  const uint64_t b = RandomUint64();
  EXPECT_NE(a, b);
}

// Records each chunk the filler is asked for and marks its bytes.
std::vector<std::pair<size_t, uint32_t>>* g_chunks = nullptr;
const uint8_t* g_chunk_base = nullptr;

bool RecordingFiller(void* chunk, uint32_t length) {
  auto* bytes = static_cast<uint8_t*>(chunk);
  g_chunks->emplace_back(bytes - g_chunk_base, length);
  // Each chunk is stamped with its 1-based number, so no filled byte stays 0; with at most three
  // chunks per case the stamp never wraps.
  std::fill(bytes, bytes + length, static_cast<uint8_t>(g_chunks->size()));
  return true;
}

bool FailingFiller(void*, uint32_t) { return false; }

TEST(FillRandomBytesInChunksTest, SplitsFrontToBackAtTheLimit) {
  struct Case {
    size_t length;
    uint32_t max_chunk;
    std::vector<std::pair<size_t, uint32_t>> chunks;
  };
  // For 10 by 4 the loop takes 4 bytes at offset 0, 4 at offset 4, then the remaining 2 at offset
  // 8.
  const Case kCases[] = {
      {0, 4, {}},
      {3, 4, {{0, 3}}},
      {4, 4, {{0, 4}}},
      {10, 4, {{0, 4}, {4, 4}, {8, 2}}},
      {12, 4, {{0, 4}, {4, 4}, {8, 4}}},
      {5, 0xFFFFFFFFu, {{0, 5}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.length << " by " << c.max_chunk);
    // One byte past the length is left as a sentinel, so even length 0 has a buffer to check.
    std::vector<uint8_t> buffer(c.length + 1, 0);
    std::vector<std::pair<size_t, uint32_t>> chunks;
    g_chunks = &chunks;
    g_chunk_base = buffer.data();
    internal::FillRandomBytesInChunks(buffer.data(), c.length, c.max_chunk, &RecordingFiller);
    g_chunks = nullptr;
    EXPECT_EQ(chunks, c.chunks);
    // Exactly one zero, and that the last byte, means every requested byte was written and none
    // beyond.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 1);
    EXPECT_EQ(buffer.back(), 0);
  }
}

TEST(FillRandomBytesInChunksDeathTest, FailingChunkTraps) {
  uint8_t buffer[8];
  // The first 4-byte chunk fails, so the CHECK on the filler's result traps.
  EXPECT_TRAP(internal::FillRandomBytesInChunks(buffer, sizeof(buffer), 4, &FailingFiller));
}

}  // namespace
}  // namespace base
