#include "base/random/random.h"

#include <windows.h>

#include <ntsecapi.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/check.h"

namespace base {
namespace internal {

std::atomic<bool> g_use_boringssl_for_rand_bytes{false};

namespace {

std::atomic<RandomSourceProbe> g_random_source_probe{nullptr};

void ReportSource(RandomSource source) {
  const RandomSourceProbe probe = g_random_source_probe.load(std::memory_order_acquire);
  if (probe != nullptr) probe(source);
}

}  // namespace

void SetRandomSourceProbeForTesting(RandomSourceProbe probe) {
  g_random_source_probe.store(probe, std::memory_order_release);
}

void FillRandomBytesInChunks(void* buffer, size_t length, uint32_t max_chunk,
                             RandomChunkFiller filler) {
  CHECK_GT(max_chunk, 0u);
  auto* position = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const uint32_t chunk = length < max_chunk ? static_cast<uint32_t>(length) : max_chunk;
    CHECK(filler(position, chunk));
    position += chunk;
    length -= chunk;
  }
}

}  // namespace internal

namespace {

// RtlGenRandom takes a 32-bit length.
constexpr uint32_t kMaxSystemChunk = 0xFFFFFFFFu;

bool FillChunkFromSystem(void* chunk, uint32_t length) {
  return ::SystemFunction036(chunk, length) != FALSE;
}

// Fills the whole buffer from the cryptography library's generator, which
// seeds itself from the system. BoringSSL's RAND_bytes cannot fail: it ends
// the process itself when the system source does.
void FillFromCryptoLibrary(void* buffer, size_t length) {
  CRYPTO_library_init();
  CHECK_EQ(RAND_bytes(static_cast<uint8_t*>(buffer), length), 1);
}

}  // namespace

void FillRandomBytes(void* buffer, size_t length) {
  if (internal::g_use_boringssl_for_rand_bytes.load(std::memory_order_relaxed)) {
    internal::ReportSource(internal::RandomSource::kCryptoLibrary);
    FillFromCryptoLibrary(buffer, length);
    return;
  }
  internal::ReportSource(internal::RandomSource::kSystem);
  internal::FillRandomBytesInChunks(buffer, length, kMaxSystemChunk, &FillChunkFromSystem);
}

uint64_t RandomUint64() {
  uint64_t value;
  FillRandomBytes(&value, sizeof(value));
  return value;
}

}  // namespace base
