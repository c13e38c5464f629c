/*
 * Backs the StreamingHash interface with one template over the library's SHA-256 and SHA-512
 * calls. A traits struct for each variant supplies the context type, the digest length and the
 * init, update and final calls. Create picks the instantiation by kind. The constructor sets up
 * the library and starts the context, Update and Finish pass straight through to the library, and
 * Clone copies the whole context so that both hashes go on independently.
 */
#include "crypto/streaming_hash.h"

#include <openssl/mem.h>
#include <openssl/sha.h>

#include <cstring>

#include "crypto/crypto_call_scope.h"

namespace crypto {
namespace {

// The library's calls for one SHA-2 variant.
struct Sha256Traits {
  using Context = SHA256_CTX;
  static constexpr size_t kLength = SHA256_DIGEST_LENGTH;
  static void Init(Context* context) { SHA256_Init(context); }
  static void Update(Context* context, const void* data, size_t length) {
    SHA256_Update(context, data, length);
  }
  static void Final(uint8_t* output, Context* context) { SHA256_Final(output, context); }
};

struct Sha512Traits {
  using Context = SHA512_CTX;
  static constexpr size_t kLength = SHA512_DIGEST_LENGTH;
  static void Init(Context* context) { SHA512_Init(context); }
  static void Update(Context* context, const void* data, size_t length) {
    SHA512_Update(context, data, length);
  }
  static void Final(uint8_t* output, Context* context) { SHA512_Final(output, context); }
};

template <typename Traits>
class Sha2StreamingHash final : public StreamingHash {
 public:
  Sha2StreamingHash() {
    EnsureLibraryInitialized();
    Traits::Init(&context_);
  }
  // Copies the context struct, which holds the whole running state; Clone relies on this copy.
  Sha2StreamingHash(const Sha2StreamingHash& other) : context_(other.context_) {}
  Sha2StreamingHash& operator=(const Sha2StreamingHash&) = delete;
  // Wipes the state so that intermediate hash data is not left in freed memory.
  ~Sha2StreamingHash() override { OPENSSL_cleanse(&context_, sizeof(context_)); }

  void Update(const void* data, size_t length) override { Traits::Update(&context_, data, length); }

  void Finish(void* output, size_t length) override {
    // A buffer of at least the digest length receives the digest directly, and only kLength bytes
    // are written, so a 40-byte buffer keeps its last 8 bytes under SHA-256.
    if (length >= Traits::kLength) {
      Traits::Final(static_cast<uint8_t*>(output), &context_);
      return;
    }
    // A shorter request goes through a temporary so that the library never writes past output;
    // only length bytes are copied, and the temporary is then wiped.
    uint8_t digest[Traits::kLength];
    Traits::Final(digest, &context_);
    std::memcpy(output, digest, length);
    OPENSSL_cleanse(digest, sizeof(digest));
  }

  size_t GetHashLength() const override { return Traits::kLength; }

  std::unique_ptr<StreamingHash> Clone() const override {
    return std::make_unique<Sha2StreamingHash>(*this);
  }

 private:
  typename Traits::Context context_;
};

using Sha256StreamingHash = Sha2StreamingHash<Sha256Traits>;
using Sha512StreamingHash = Sha2StreamingHash<Sha512Traits>;

}  // namespace

std::unique_ptr<StreamingHash> StreamingHash::Create(int kind) {
  switch (kind) {
    case kSha256:
      return std::make_unique<Sha256StreamingHash>();
    case kSha512:
      return std::make_unique<Sha512StreamingHash>();
    // Any other value, including 2 and negative numbers, gives null.
    default:
      return nullptr;
  }
}

}  // namespace crypto
