// EncryptData and DecryptData: a secret protected with Windows data
// protection twice, as the calling user and as the service, and bound to
// what the caller must be to open it again.
//
// The plain blob, all integers little-endian: u32 V, V bytes of validation
// data, u32 P, P bytes of plaintext.

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "solvane/lifthost/caller_context.h"
#include "solvane/lifthost/caller_validation.h"
#include "solvane/lifthost/elevator.h"

namespace lifthost {
namespace {

constexpr size_t kLengthSize = sizeof(uint32_t);

// A DATA_BLOB whose bytes the data-protection functions allocated.
class ScopedLocalBlob {
 public:
  ScopedLocalBlob() = default;
  ScopedLocalBlob(const ScopedLocalBlob&) = delete;
  ScopedLocalBlob& operator=(const ScopedLocalBlob&) = delete;
  ~ScopedLocalBlob() {
    if (blob_.pbData != nullptr) ::LocalFree(blob_.pbData);
  }

  DATA_BLOB* receive() { return &blob_; }
  const uint8_t* data() const { return blob_.pbData; }
  size_t size() const { return blob_.cbData; }

 private:
  DATA_BLOB blob_ = {};
};

// Protects or unprotects `size` bytes at `data` as the current thread's
// user, without description, entropy or prompt.
bool Protect(const void* data, size_t size, ScopedLocalBlob* output) {
  DATA_BLOB input = {static_cast<DWORD>(size), static_cast<BYTE*>(const_cast<void*>(data))};
  return ::CryptProtectData(&input, L"", nullptr, nullptr, nullptr, 0, output->receive()) != 0;
}

bool Unprotect(const void* data, size_t size, ScopedLocalBlob* output) {
  DATA_BLOB input = {static_cast<DWORD>(size), static_cast<BYTE*>(const_cast<void*>(data))};
  return ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, output->receive()) !=
         0;
}

void AppendLength(std::string* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

uint32_t ReadLength(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

}  // namespace

HRESULT Elevator::EncryptData(ProtectionLevel protection_level, const BSTR plaintext,
                              BSTR* ciphertext, DWORD* last_error) {
  // A negative level passes here and finds no validation data below.
  if (static_cast<int32_t>(protection_level) > PATH_VALIDATION) return E_INVALIDARG;
  const UINT plaintext_size = ::SysStringByteLen(plaintext);
  if (plaintext_size == 0) return E_INVALIDARG;

  ScopedCallerImpersonation impersonation(*caller_);
  if (FAILED(impersonation.hr())) return impersonation.hr();
  std::string validation_data;
  {
    const base::OwnedProcess caller = caller_->OpenCallerProcess();
    if (!caller.IsValid()) return kErrorCallerProcessUnavailable;
    validation_data = MakeValidationData(protection_level, caller.Handle());
  }
  if (validation_data.empty()) return kErrorValidationDataEmpty;

  std::string plain_blob;
  plain_blob.reserve(2 * kLengthSize + validation_data.size() + plaintext_size);
  AppendLength(&plain_blob, static_cast<uint32_t>(validation_data.size()));
  plain_blob += validation_data;
  AppendLength(&plain_blob, plaintext_size);
  plain_blob.append(reinterpret_cast<const char*>(plaintext), plaintext_size);

  ScopedLocalBlob user_blob;
  if (!Protect(plain_blob.data(), plain_blob.size(), &user_blob)) {
    *last_error = ::GetLastError();
    return kErrorUserEncryptFailed;
  }
  impersonation.End();

  ScopedLocalBlob service_blob;
  if (!Protect(user_blob.data(), user_blob.size(), &service_blob)) {
    *last_error = ::GetLastError();
    return kErrorSystemEncryptFailed;
  }
  *ciphertext = ::SysAllocStringByteLen(reinterpret_cast<const char*>(service_blob.data()),
                                        static_cast<UINT>(service_blob.size()));
  return *ciphertext != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT Elevator::DecryptData(const BSTR ciphertext, BSTR* plaintext, DWORD* last_error) {
  const UINT ciphertext_size = ::SysStringByteLen(ciphertext);
  if (ciphertext_size == 0) return E_INVALIDARG;

  ScopedLocalBlob user_blob;
  if (!Unprotect(ciphertext, ciphertext_size, &user_blob)) {
    *last_error = ::GetLastError();
    return kErrorSystemDecryptFailed;
  }
  ScopedCallerImpersonation impersonation(*caller_);
  if (FAILED(impersonation.hr())) return impersonation.hr();
  // Freed on every path out, so that failing callers cannot pile decrypted
  // secrets up in the service's heap.
  ScopedLocalBlob plain_blob;
  if (!Unprotect(user_blob.data(), user_blob.size(), &plain_blob)) {
    *last_error = ::GetLastError();
    return kErrorUserDecryptFailed;
  }

  const uint8_t* data = plain_blob.data();
  const size_t size = plain_blob.size();
  if (size < kLengthSize) return E_INVALIDARG;
  const uint32_t validation_size = ReadLength(data);
  if (validation_size == 0 || validation_size > size - kLengthSize) return E_INVALIDARG;
  const std::string validation_data(reinterpret_cast<const char*>(data + kLengthSize),
                                    validation_size);
  const uint8_t* remainder = data + kLengthSize + validation_size;
  const size_t remainder_size = size - kLengthSize - validation_size;

  {
    const base::OwnedProcess caller = caller_->OpenCallerProcess();
    if (!caller.IsValid()) {
      *last_error = ::GetLastError();
      return kErrorCallerProcessUnavailable;
    }
    if (!CheckValidationData(caller.Handle(), validation_data)) {
      *last_error = ::GetLastError();
      return kErrorCallerValidationFailed;
    }
  }

  const uint8_t* secret = remainder;
  uint32_t secret_size = 0;
  if (remainder_size >= kLengthSize) {
    secret_size = ReadLength(remainder);
    if (secret_size > remainder_size - kLengthSize) return E_INVALIDARG;
    secret = remainder + kLengthSize;
  }
  impersonation.End();
  *plaintext = ::SysAllocStringByteLen(reinterpret_cast<const char*>(secret), secret_size);
  return *plaintext != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace lifthost
