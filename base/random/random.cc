#include "base/random/random.h"

#include <windows.h>

#include <ntsecapi.h>

#include "base/check.h"

namespace base {
namespace internal {

std::atomic<bool> g_use_boringssl_for_rand_bytes{false};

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

// Fills the whole buffer from the cryptography library (after its one-time
// initialisation) and returns true. BoringSSL is not yet linked into this
// build, so for now this declines and the caller falls back to the system
// generator rather than hand out unfilled bytes.
bool FillFromCryptoLibrary([[maybe_unused]] void* buffer, [[maybe_unused]] size_t length) {
  return false;
}

}  // namespace

void FillRandomBytes(void* buffer, size_t length) {
  if (internal::g_use_boringssl_for_rand_bytes.load(std::memory_order_relaxed) &&
      FillFromCryptoLibrary(buffer, length)) {
    return;
  }
  internal::FillRandomBytesInChunks(buffer, length, kMaxSystemChunk, &FillChunkFromSystem);
}

uint64_t RandomUint64() {
  uint64_t value;
  FillRandomBytes(&value, sizeof(value));
  return value;
}

}  // namespace base
