/*
 * Library setup runs once per process through std::call_once; the scope guard triggers it on entry
 * and empties the thread's error queue on exit.
 */
#include "crypto/crypto_call_scope.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <mutex>

namespace crypto {

void EnsureLibraryInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { CRYPTO_library_init(); });
}

ScopedCryptoCall::ScopedCryptoCall() { EnsureLibraryInitialized(); }

ScopedCryptoCall::~ScopedCryptoCall() { ERR_clear_error(); }

}  // namespace crypto
