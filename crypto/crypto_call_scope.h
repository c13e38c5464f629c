// The guard every call into the cryptography library runs under: the
// library is initialised once per process before its first use, and no
// error is left on the thread's error queue for the next caller.

#ifndef CRYPTO_CRYPTO_CALL_SCOPE_H_
#define CRYPTO_CRYPTO_CALL_SCOPE_H_

namespace crypto {

// Initialises the library once per process; safe from any thread.
void EnsureLibraryInitialized();

// Initialises the library on entry and clears this thread's error queue on
// exit, whatever the calls inside left there.
class ScopedCryptoCall {
 public:
  ScopedCryptoCall();
  ~ScopedCryptoCall();
  ScopedCryptoCall(const ScopedCryptoCall&) = delete;
  ScopedCryptoCall& operator=(const ScopedCryptoCall&) = delete;
};

}  // namespace crypto

#endif  // CRYPTO_CRYPTO_CALL_SCOPE_H_
