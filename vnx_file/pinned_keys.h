// The keys that package verification trusts by role, set when the program
// is built. A shipped program links the values of its build settings; test
// programs link the fixture keys that their build made.

#ifndef VNX_FILE_PINNED_KEYS_H_
#define VNX_FILE_PINNED_KEYS_H_

#include <cstdint>
#include <span>

namespace vnx_file {

// The SHA-256 of the publisher's public key.
std::span<const uint8_t, 32> PublisherKeyHash();
// The SHA-256 of the test publisher's public key.
std::span<const uint8_t, 32> TestPublisherKeyHash();
// The seven package ids (32 letters "a" to "p") whose packages count as
// carrying the publisher's proof.
std::span<const char* const> PublisherProofExemptIds();

}  // namespace vnx_file

#endif  // VNX_FILE_PINNED_KEYS_H_
