// Verification of VNX3 packages: a zip archive behind a signed header.
//
// File layout (integers little-endian): the magic "Vn24" (full) or "VnOD"
// (delta), the version 3 as u32, the header size H as u32, H bytes of a
// serialized VnxFileHeader, then the archive. Every proof signs the bytes
// "VNX3 SignedData\0", the u32 length of `signed_data`, `signed_data` and
// the whole archive.

#ifndef VNX_FILE_VNX_VERIFIER_H_
#define VNX_FILE_VNX_VERIFIER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file.h"
#include "base/files/fs_path.h"
#include "crypto/signature_verifier.h"
#include "crypto/streaming_hash.h"

namespace vnx_file {

// What a caller requires beyond intact signatures.
enum VnxFormat : int {
  // No publisher proof.
  kPlain = 0,
  // A publisher proof; the test publisher's key counts too.
  kWithTestPublisherProof = 1,
  // A publisher proof.
  kWithPublisherProof = 2,
};

enum VnxVerifyResult : int {
  kOkFull = 0,
  kOkDelta = 1,
  kFileNotReadable = 2,
  kHeaderInvalid = 3,
  kExpectedHashInvalid = 4,
  kFileHashFailed = 5,
  kSignatureInitFailed = 6,
  kSignatureVerificationFailed = 7,
  kRequiredProofMissing = 8,
};

// The largest header size a package may declare.
inline constexpr uint32_t kMaxHeaderSize = 0x7FFFFFFE;
// The largest header the verifier reads. A header holds keys, signatures and
// a short signed message, a few KiB; one that would take more memory than
// this is refused unread instead of stopping the process when the memory
// is not there. Above the largest package the recovery accepts.
inline constexpr uint32_t kMaxReadHeaderSize = 16 * 1024 * 1024;

// Verifies the package at `path`. `required_key_hashes` are the SHA-256
// digests of keys that must each have signed it; `expected_hash`, when not
// empty, the SHA-256 of the whole file. On kOkFull and kOkDelta,
// `public_key_base64` gets the developer key (the proof key whose id is the
// package's declared id) and `vnx_id` the declared id. `attached_contents`
// gets the header's attached contents as soon as the header parses,
// whatever the result. Any output may be null.
VnxVerifyResult VerifyVnx3File(const base::FsPath& path, VnxFormat format,
                               std::span<const std::vector<uint8_t>> required_key_hashes,
                               std::span<const uint8_t> expected_hash,
                               std::string* public_key_base64, std::string* vnx_id,
                               std::string* attached_contents);
// The same for the package in the open `file`, read from its start: a
// caller that goes on to use the file checks the very bytes it uses. On
// kOkFull and kOkDelta, `archive_start` (when not null) gets the offset of
// the archive's first byte, just after the header.
VnxVerifyResult VerifyVnx3OpenFile(base::File& file, VnxFormat format,
                                   std::span<const std::vector<uint8_t>> required_key_hashes,
                                   std::span<const uint8_t> expected_hash,
                                   std::string* public_key_base64, std::string* vnx_id,
                                   std::string* attached_contents,
                                   uint64_t* archive_start = nullptr);

// The id of a public key: the first 16 bytes of its SHA-256 as 32 hex
// digits, each mapped by MapHexToIdAlphabet.
std::string VnxIdFromPublicKey(std::span<const uint8_t> public_key);

// Replaces each hexadecimal digit d (either case) by the letter 'a' + d, and
// any other character by 'a'.
void MapHexToIdAlphabet(std::string& text);
// A mapped copy of `text`.
std::string ToIdAlphabet(std::string_view text);

// Reads 4 bytes from `file` and feeds what was read to `hash`. The
// little-endian value, or 0xFFFFFFFF when fewer than 4 bytes were read.
uint32_t ReadHashedUint32(base::File& file, crypto::StreamingHash& hash);

// Reads the rest of `file` in 4 KiB blocks into `hash` and every verifier,
// then finishes each verifier in order. True when the file read to its end
// and every signature is good (also with no verifier at all).
bool HashAndVerifyArchive(base::File& file, crypto::StreamingHash& hash,
                          std::span<const std::unique_ptr<crypto::SignatureVerifier>> verifiers);

}  // namespace vnx_file

#endif  // VNX_FILE_VNX_VERIFIER_H_
