// Incremental secure hashes (SHA-256 and SHA-512) behind one interface, for
// data that arrives in pieces, such as a file read block by block.
//
//   std::unique_ptr<StreamingHash> hash = StreamingHash::Create(StreamingHash::kSha256);
//   hash->Update(block, size);
//   uint8_t digest[32];
//   hash->Finish(digest, sizeof(digest));

#ifndef CRYPTO_STREAMING_HASH_H_
#define CRYPTO_STREAMING_HASH_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace crypto {

// One hash computation; used by one thread at a time.
class StreamingHash {
 public:
  enum Kind : int {
    kSha256 = 0,
    kSha512 = 1,
  };

  // A new hash of `kind`; null for an unknown kind.
  static std::unique_ptr<StreamingHash> Create(int kind);

  // Overwrites the hash state.
  virtual ~StreamingHash() = default;
  // Feeds `length` bytes.
  virtual void Update(const void* data, size_t length) = 0;
  // Completes the hash and writes the first min(`length`, hash length) bytes
  // of the digest to `output`. The object is not used afterwards.
  virtual void Finish(void* output, size_t length) = 0;
  // 32 or 64.
  virtual size_t GetHashLength() const = 0;
  // An independent hash with a copy of the current state.
  virtual std::unique_ptr<StreamingHash> Clone() const = 0;
};

}  // namespace crypto

#endif  // CRYPTO_STREAMING_HASH_H_
