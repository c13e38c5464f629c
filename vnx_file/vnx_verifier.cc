/*
 * Checks a VNX3 package in a single pass from its first byte. The fixed header and header bytes
 * feed a SHA-256 of the whole file. Each proof in the parsed header gets a signature verifier,
 * primed with the signed-data prefix, the length and the signed data. The rest of the file then
 * goes to that hash and to every verifier together. Proof keys are matched against the declared
 * id, the caller's required key hashes and the pinned publisher hashes before any archive byte is
 * read, and all outputs except the attached contents are written only after every check has
 * passed.
 */
#include "vnx_file/vnx_verifier.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/strings/base64.h"
#include "base/strings/number_text.h"
#include "crypto/sha2.h"
#include "vnx_file/pinned_keys.h"
#include "vnx_file/vnx_file_header.pb.h"

namespace vnx_file {
namespace {

// The magic only decides which success code comes back: a delta package goes through exactly the
// same checks and ends in kOkDelta.
constexpr char kFullMagic[4] = {'V', 'n', '2', '4'};
constexpr char kDeltaMagic[4] = {'V', 'n', 'O', 'D'};
constexpr uint32_t kVersion = 3;
// Magic, version and header size.
constexpr int64_t kFixedHeaderLength = 12;
// "VNX3 SignedData" and its NUL.
constexpr uint8_t kSignedDataPrefix[16] = {'V', 'N', 'X', '3', ' ', 'S', 'i', 'g',
                                           'n', 'e', 'd', 'D', 'a', 't', 'a', 0};
// This is only the read size for streaming the archive, so changing it affects neither the digest
// nor the signatures.
constexpr int32_t kArchiveBlockSize = 4096;

using KeyHash = std::vector<uint8_t>;

// Produces the full 32-byte digest, which is the form required and pinned key hashes are compared
// in. Keeping it in a vector lets it serve as a std::set key.
KeyHash Sha256Of(std::span<const uint8_t> bytes) {
  KeyHash hash(crypto::kSha256Length);
  crypto::Sha256HashToBuffer(bytes.data(), bytes.size(), hash.data(), hash.size());
  return hash;
}

// The span points into `text` and is only valid while that string is alive and unchanged.
std::span<const uint8_t> BytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A digest of any length other than 32 never equals a pinned hash.
bool Equals(std::span<const uint8_t> hash, std::span<const uint8_t, 32> pinned) {
  return hash.size() == pinned.size() && std::equal(hash.begin(), hash.end(), pinned.begin());
}

// The exempt ids are copied into a set on the first call only, and later calls just look up that
// set. A function-local static is initialised once, even with concurrent callers.
bool IsExemptId(const std::string& id) {
  static const std::set<std::string> exempt_ids = [] {
    std::set<std::string> ids;
    for (const char* exempt : PublisherProofExemptIds()) ids.insert(exempt);
    return ids;
  }();
  return exempt_ids.contains(id);
}

// Maps one hex digit to its value as a letter: '0' gives 'a', '9' gives 'j', 'A' or 'a' gives 'k',
// 'F' or 'f' gives 'p', and anything else gives 'a'.
char IdLetter(char c) {
  if (c >= '0' && c <= '9') return static_cast<char>('a' + (c - '0'));
  if (c >= 'A' && c <= 'F') return static_cast<char>('a' + 10 + (c - 'A'));
  if (c >= 'a' && c <= 'f') return static_cast<char>('a' + 10 + (c - 'a'));
  return 'a';
}

// Pairs one of the header's proof lists with the algorithm its signatures are checked under. The
// reference ties it to the header it came from, which must outlive it.
struct ProofList {
  const google::protobuf::RepeatedPtrField<AsymmetricKeyProof>& proofs;
  crypto::SignatureVerifier::SignatureAlgorithm algorithm;
};

}  // namespace

void MapHexToIdAlphabet(std::string& text) {
  for (char& c : text) c = IdLetter(c);
}

std::string ToIdAlphabet(std::string_view text) {
  std::string mapped(text);
  MapHexToIdAlphabet(mapped);
  return mapped;
}

// Only the first 16 of SHA-256's 32 bytes are produced, giving 32 hex digits and so 32 letters.
// For example, a first byte 0x3F yields the letters 'd' and 'p'.
std::string VnxIdFromPublicKey(std::span<const uint8_t> public_key) {
  uint8_t hash[16];
  crypto::Sha256HashToBuffer(public_key.data(), public_key.size(), hash, sizeof(hash));
  return ToIdAlphabet(base::HexEncode(hash, sizeof(hash)));
}

// Bytes from a short read are still hashed, so the file hash covers exactly what was read.
// 0xFFFFFFFF is neither version 3 nor an accepted header size, since it exceeds kMaxHeaderSize, so
// a short read always ends in kHeaderInvalid at both reads in VerifyVnx3OpenFile.
uint32_t ReadHashedUint32(base::File& file, crypto::StreamingHash& hash) {
  uint8_t bytes[4];
  const int32_t read = file.ReadAtCurrentPos(reinterpret_cast<char*>(bytes), sizeof(bytes));
  if (read <= 0) return 0xFFFFFFFF;
  hash.Update(bytes, static_cast<size_t>(read));
  if (read != sizeof(bytes)) return 0xFFFFFFFF;
  // The value is little-endian: bytes 78 56 34 12 give 0x12345678.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool HashAndVerifyArchive(base::File& file, crypto::StreamingHash& hash,
                          std::span<const std::unique_ptr<crypto::SignatureVerifier>> verifiers) {
  std::vector<uint8_t> block(kArchiveBlockSize);
  for (;;) {
    const int32_t read =
        file.ReadAtCurrentPos(reinterpret_cast<char*>(block.data()), kArchiveBlockSize);
    // A read error returns at once, without finishing the verifiers.
    if (read < 0) return false;
    if (read == 0) break;
    const std::span<const uint8_t> data(block.data(), static_cast<size_t>(read));
    hash.Update(data.data(), data.size());
    for (const auto& verifier : verifiers) verifier->VerifyUpdate(data);
  }
  // Every verifier is finished even after an earlier one fails, and the result is false if any of
  // them failed.
  bool all_good = true;
  for (const auto& verifier : verifiers) {
    if (!verifier->VerifyFinal()) all_good = false;
  }
  return all_good;
}

// Opens the file read-only and delegates; the archive offset is not asked for here.
VnxVerifyResult VerifyVnx3File(const base::FsPath& path, VnxFormat format,
                               std::span<const std::vector<uint8_t>> required_key_hashes,
                               std::span<const uint8_t> expected_hash,
                               std::string* public_key_base64, std::string* vnx_id,
                               std::string* attached_contents) {
  base::File file(path, base::File::kFileOpenExisting | base::File::kFileRead);
  if (!file.IsValid()) return kFileNotReadable;
  return VerifyVnx3OpenFile(file, format, required_key_hashes, expected_hash, public_key_base64,
                            vnx_id, attached_contents);
}

VnxVerifyResult VerifyVnx3OpenFile(base::File& file, VnxFormat format,
                                   std::span<const std::vector<uint8_t>> required_key_hashes,
                                   std::span<const uint8_t> expected_hash,
                                   std::string* public_key_base64, std::string* vnx_id,
                                   std::string* attached_contents, uint64_t* archive_start) {
  // Seeking to offset 0 makes the hash and signatures cover the file from its first byte, wherever
  // the caller left the position.
  if (!file.IsValid() ||
      !::SetFilePointerEx(file.GetPlatformFile(), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    return kFileNotReadable;
  }
  std::unique_ptr<crypto::StreamingHash> file_hash =
      crypto::StreamingHash::Create(crypto::StreamingHash::kSha256);

  char magic[4];
  if (file.ReadAtCurrentPos(magic, sizeof(magic)) != sizeof(magic)) return kHeaderInvalid;
  // Any magic other than the two is refused, and only the delta flag is kept.
  const bool delta = std::memcmp(magic, kDeltaMagic, sizeof(magic)) == 0;
  if (!delta && std::memcmp(magic, kFullMagic, sizeof(magic)) != 0) return kHeaderInvalid;
  file_hash->Update(magic, sizeof(magic));

  if (ReadHashedUint32(file, *file_hash) != kVersion) return kHeaderInvalid;
  const uint32_t header_size = ReadHashedUint32(file, *file_hash);
  // Both limits are checked before the file length is fetched. kMaxReadHeaderSize is the smaller
  // of the two, so it is the one that decides.
  if (header_size > kMaxHeaderSize || header_size > kMaxReadHeaderSize) return kHeaderInvalid;
  // The size comes from the file: no buffer larger than the file itself is
  // made for it.
  const int64_t length = file.GetLength();
  // With a 100-byte file, 88 bytes follow the fixed part, so any H above 88 is refused before the
  // buffer below is allocated. The first test also keeps the subtraction from going negative.
  if (length < kFixedHeaderLength || header_size > length - kFixedHeaderLength) {
    return kHeaderInvalid;
  }

  std::string header_bytes(header_size, '\0');
  const int32_t read =
      file.ReadAtCurrentPos(header_bytes.data(), static_cast<int32_t>(header_size));
  // Fewer than H bytes means the file ended before the header did.
  if (read < 0 || static_cast<uint32_t>(read) < header_size) return kHeaderInvalid;
  file_hash->Update(header_bytes.data(), header_bytes.size());

  VnxFileHeader header;
  if (!header.ParseFromString(header_bytes)) return kHeaderInvalid;
  // This is written before any proof is checked, so callers also get it when a later check fails.
  if (attached_contents && header.has_attached_contents()) {
    *attached_contents = header.attached_contents();
  }
  SignedData signed_data;
  if (!signed_data.ParseFromString(header.signed_data())) return kHeaderInvalid;
  const std::string& id_bytes = signed_data.vnx_id();
  // The raw id bytes become hex mapped to letters, the same form VnxIdFromPublicKey returns, so
  // the two compare as plain strings.
  const std::string declared_id = ToIdAlphabet(base::HexEncode(id_bytes.data(), id_bytes.size()));

  // Each proof key's hash is erased as it is seen, so anything left at the end is a required key
  // without a proof. Duplicate required hashes collapse into one.
  std::set<KeyHash> required(required_key_hashes.begin(), required_key_hashes.end());
  const ProofList lists[] = {
      {header.rsa_proofs(), crypto::SignatureVerifier::kRsaPkcs1Sha256},
      {header.ecdsa_proofs(), crypto::SignatureVerifier::kEcdsaSha256},
  };
  const bool wants_publisher = format == kWithTestPublisherProof || format == kWithPublisherProof;
  // An exempt declared id satisfies the publisher requirement before any proof is looked at. Under
  // kPlain or an unknown format, wants_publisher is false and no publisher proof is demanded.
  bool publisher_proof_found = wants_publisher && IsExemptId(declared_id);

  // The length enters every signature as four little-endian bytes; for example, 300 (0x12C)
  // becomes 2C 01 00 00.
  const uint32_t signed_data_length = static_cast<uint32_t>(header.signed_data().size());
  const uint8_t length_bytes[4] = {static_cast<uint8_t>(signed_data_length),
                                   static_cast<uint8_t>(signed_data_length >> 8),
                                   static_cast<uint8_t>(signed_data_length >> 16),
                                   static_cast<uint8_t>(signed_data_length >> 24)};

  const std::string* developer_key = nullptr;
  std::vector<std::unique_ptr<crypto::SignatureVerifier>> verifiers;
  for (const ProofList& list : lists) {
    for (const AsymmetricKeyProof& proof : list.proofs) {
      const std::span<const uint8_t> key = BytesOf(proof.public_key());
      // If several proof keys match the declared id, the last one wins.
      if (VnxIdFromPublicKey(key) == declared_id) developer_key = &proof.public_key();
      const KeyHash key_hash = Sha256Of(key);
      required.erase(key_hash);
      // Once a publisher proof is found, later proofs are not compared with the pinned hashes. The
      // test publisher's key counts only under kWithTestPublisherProof.
      if (!publisher_proof_found) {
        publisher_proof_found =
            Equals(key_hash, PublisherKeyHash()) ||
            (format == kWithTestPublisherProof && Equals(key_hash, TestPublisherKeyHash()));
      }
      auto verifier = std::make_unique<crypto::SignatureVerifier>();
      // A verifier that cannot start, such as one whose key does not fit the list's algorithm,
      // ends verification before the archive is read.
      if (!verifier->VerifyInit(list.algorithm, BytesOf(proof.signature()), key)) {
        return kSignatureInitFailed;
      }
      // The order must match what the proofs signed: prefix, length, signed data, and then the
      // archive bytes added in HashAndVerifyArchive.
      verifier->VerifyUpdate(kSignedDataPrefix);
      verifier->VerifyUpdate(length_bytes);
      verifier->VerifyUpdate(BytesOf(header.signed_data()));
      verifiers.push_back(std::move(verifier));
    }
  }

  // This runs before the archive is read, so missing proofs take precedence over bad signatures. A
  // package with no proof for its declared id never passes, even when nothing else is required.
  if (!developer_key || !required.empty() || (wants_publisher && !publisher_proof_found)) {
    return kRequiredProofMissing;
  }
  // The file hash and every signature share this one pass over the archive.
  if (!HashAndVerifyArchive(file, *file_hash, verifiers)) return kSignatureVerificationFailed;

  uint8_t digest[crypto::kSha256Length];
  file_hash->Finish(digest, sizeof(digest));
  // The expected hash's length is checked only here, after every signature, so a wrong length
  // never hides an earlier failure.
  if (!expected_hash.empty()) {
    if (expected_hash.size() != sizeof(digest)) return kExpectedHashInvalid;
    if (!crypto::ConstantTimeEqual(expected_hash.data(), digest, sizeof(digest))) {
      return kFileHashFailed;
    }
  }

  // developer_key is non-null here, because the missing-proof check returned otherwise.
  if (public_key_base64) {
    *public_key_base64 = base::Base64Encode(developer_key->data(), developer_key->size());
  }
  if (vnx_id) *vnx_id = declared_id;
  // The archive starts after the 12 fixed bytes plus H; for example, a 500-byte header puts it at
  // offset 512.
  if (archive_start) *archive_start = static_cast<uint64_t>(kFixedHeaderLength) + header_size;
  return delta ? kOkDelta : kOkFull;
}

}  // namespace vnx_file
