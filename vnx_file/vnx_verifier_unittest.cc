/*
 * Tests the VNX3 verifier against prebuilt fixture packages and against scratch files that each
 * test builds or alters. Package-level checks go through Verify, which installs a counting
 * allocator dispatch that refuses requests above kRefusedAbove. An oversized buffer then becomes
 * kAskedForTooMuch and a failed expectation rather than the end of the process, and the largest
 * request is returned for the tests that bound it. Outputs start as "untouched", so a test can
 * tell which ones the verifier wrote. Further tests call the id mapping, ReadHashedUint32 and
 * HashAndVerifyArchive directly.
 */
#include "vnx_file/vnx_verifier.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/allocator/shim/counting_dispatch_for_testing.h"
#include "base/files/fs_path.h"
#include "base/strings/base64.h"
#include "base/test/child_process.h"
#include "crypto/sha2.h"
#include "crypto/streaming_hash.h"
#include "gtest/gtest.h"
#include "vnx_test_fixtures.h"

namespace vnx_file {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixtures sit under the test executable's directory. A name with no file still yields a path,
// which the does_not_exist case relies on.
std::wstring FixturePath(const wchar_t* name) {
  return base::test::CurrentExecutableDirectory() + L"\\fixtures\\packages\\" + name + L".vnx";
}

// A read returning zero or a negative value ends the loop, so an error looks like end of file.
std::string ReadAll(const std::wstring& path) {
  base::File file(base::FsPath(path), base::File::kFileOpenExisting | base::File::kFileRead);
  std::string contents;
  char block[4096];
  int32_t read;
  while ((read = file.ReadAtCurrentPos(block, sizeof(block))) > 0) contents.append(block, read);
  return contents;
}

// A scratch file beside the fixtures, deleted when the test ends.
class ScratchFile {
 public:
  // The process id and a shared atomic counter keep names distinct between test processes and
  // between files within one process.
  explicit ScratchFile(const std::string& contents) {
    static std::atomic<int> counter{0};
    path_ = base::test::CurrentExecutableDirectory() + L"\\scratch_" +
            std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(counter++) + L".vnx";
    base::File file(base::FsPath(path_), base::File::kFileCreateAlways | base::File::kFileWrite);
    EXPECT_EQ(file.WriteAtCurrentPos(contents.data(), static_cast<int32_t>(contents.size())),
              static_cast<int32_t>(contents.size()));
  }
  // The file is deleted when the object goes out of scope. Copying is deleted, so no two objects
  // remove the same path.
  ~ScratchFile() { DeleteFileW(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// Not a result of the verifier: it asked for more memory than kRefusedAbove.
constexpr VnxVerifyResult kAskedForTooMuch = static_cast<VnxVerifyResult>(-1);
// Above any buffer a test package calls for, below what a package may
// declare: the verifier's requests beyond it are refused, so that an
// oversized one fails the test's assertions instead of ending the process.
constexpr size_t kRefusedAbove = size_t{64} << 20;

struct Outcome {
  VnxVerifyResult result;
  std::string key;
  std::string id;
  std::string attached;
  // The largest allocation asked for while verifying.
  size_t largest_request;
};

// The defaults check a package under kPlain, with no required keys and no expected hash. A
// bad_alloc from a refused request becomes kAskedForTooMuch, which no case expects.
Outcome Verify(const std::wstring& path, VnxFormat format = kPlain,
               std::vector<Bytes> required = {}, Bytes expected_hash = {}) {
  Outcome outcome{};
  outcome.key = "untouched";
  outcome.id = "untouched";
  outcome.attached = "untouched";
  // Requests above kRefusedAbove are refused only while this object lives, and its scope covers
  // the verifier call alone.
  base::allocator_shim::test::ScopedCountingDispatch dispatch(kRefusedAbove);
  try {
    outcome.result = VerifyVnx3File(base::FsPath(path), format, required, expected_hash,
                                    &outcome.key, &outcome.id, &outcome.attached);
  } catch (const std::bad_alloc&) {
    outcome.result = kAskedForTooMuch;
  }
  outcome.largest_request = dispatch.largest_request();
  // This fails for any refused request, whatever result the call returned.
  EXPECT_LE(outcome.largest_request, kRefusedAbove);
  return outcome;
}

Bytes ToBytes(const uint8_t* data, size_t size) { return Bytes(data, data + size); }

// The array length is deduced, so fixture hash arrays convert without a separate size.
template <size_t N>
Bytes ToBytes(const uint8_t (&data)[N]) {
  return ToBytes(data, N);
}

TEST(VnxVerifierTest, GoodPackageGivesKeyIdAndAttachedContents) {
  const Outcome outcome = Verify(FixturePath(L"good"));
  EXPECT_EQ(outcome.result, kOkFull);
  EXPECT_EQ(outcome.key, test::kDeveloperKeyBase64);
  EXPECT_EQ(outcome.id, test::kDeveloperId);
  EXPECT_EQ(outcome.attached, test::kAttachedContents);
}

// With every output null, the call must still reach kOkFull.
TEST(VnxVerifierTest, OutputsAreOptional) {
  EXPECT_EQ(
      VerifyVnx3File(base::FsPath(FixturePath(L"good")), kPlain, {}, {}, nullptr, nullptr, nullptr),
      kOkFull);
}

// An open file is verified from its start, wherever its position was, and a
// file that is not open is not readable.
TEST(VnxVerifierTest, OpenFileIsReadFromItsStart) {
  base::File file(base::FsPath(FixturePath(L"good")),
                  base::File::kFileOpenExisting | base::File::kFileRead);
  ASSERT_TRUE(file.IsValid());
  // Reading 7 bytes moves the position off the start, so the verifier has to rewind on its own.
  char skipped[7];
  ASSERT_EQ(file.ReadAtCurrentPos(skipped, sizeof(skipped)), 7);
  std::string id;
  uint64_t archive_start = 0;
  EXPECT_EQ(VerifyVnx3OpenFile(file, kPlain, {}, {}, nullptr, &id, nullptr, &archive_start),
            kOkFull);
  EXPECT_EQ(id, test::kDeveloperId);
  // The archive follows the magic, the version, the header's size and the
  // header.
  char fixed[12];
  // The test seeks back itself before reading the 12 fixed bytes; H is the u32 at offset 8.
  ASSERT_TRUE(::SetFilePointerEx(file.GetPlatformFile(), LARGE_INTEGER{}, nullptr, FILE_BEGIN));
  ASSERT_EQ(file.ReadAtCurrentPos(fixed, sizeof(fixed)), 12);
  uint32_t header_size = 0;
  std::memcpy(&header_size, fixed + 8, sizeof(header_size));
  EXPECT_EQ(archive_start, 12u + header_size);
  // A second call on the same file, now positioned past the fixed part, passes again.
  EXPECT_EQ(VerifyVnx3OpenFile(file, kPlain, {}, {}, nullptr, nullptr, nullptr), kOkFull);
  // A default-constructed File is not valid and must give kFileNotReadable.
  base::File closed;
  EXPECT_EQ(VerifyVnx3OpenFile(closed, kPlain, {}, {}, nullptr, nullptr, nullptr),
            kFileNotReadable);
}

// The result for each fixture package, with the format it is checked under.
TEST(VnxVerifierTest, PackageTable) {
  // wrong_hash differs from the good digest in one bit of its last byte. short_hash and long_hash
  // differ only in length, 31 and 33 bytes.
  const Bytes good_hash = ToBytes(test::kGoodFileHash);
  Bytes wrong_hash = good_hash;
  wrong_hash[31] ^= 1;
  const Bytes short_hash(good_hash.begin(), good_hash.begin() + 31);
  const Bytes long_hash = [&] {
    Bytes hash = good_hash;
    hash.push_back(0);
    return hash;
  }();
  struct Case {
    const wchar_t* package;
    VnxFormat format;
    std::vector<Bytes> required;
    Bytes expected_hash;
    VnxVerifyResult result;
  };
  const Case kCases[] = {
      {L"good", kPlain, {}, {}, kOkFull},
      {L"good", kPlain, {}, good_hash, kOkFull},
      {L"good",
       kPlain,
       {ToBytes(test::kDeveloperRsaKeyHash), ToBytes(test::kDeveloperEcKeyHash)},
       {},
       kOkFull},
      {L"delta", kPlain, {}, {}, kOkDelta},
      {L"does_not_exist", kPlain, {}, {}, kFileNotReadable},
      {L"version_2", kPlain, {}, {}, kHeaderInvalid},
      {L"header_too_large", kPlain, {}, {}, kHeaderInvalid},
      {L"header_beyond_file", kPlain, {}, {}, kHeaderInvalid},
      {L"header_cut_short", kPlain, {}, {}, kHeaderInvalid},
      {L"header_not_a_message", kPlain, {}, {}, kHeaderInvalid},
      {L"good", kPlain, {}, short_hash, kExpectedHashInvalid},
      {L"good", kPlain, {}, long_hash, kExpectedHashInvalid},
      {L"good", kPlain, {}, wrong_hash, kFileHashFailed},
      {L"rsa_key_among_ecdsa", kPlain, {}, {}, kSignatureInitFailed},
      {L"bad_second_proof", kPlain, {}, {}, kSignatureVerificationFailed},
      {L"foreign_key_only", kPlain, {}, {}, kRequiredProofMissing},
      {L"no_proofs", kPlain, {}, {}, kRequiredProofMissing},
      {L"good", kPlain, {ToBytes(test::kOtherKeyHash)}, {}, kRequiredProofMissing},
      {L"good",
       kPlain,
       {ToBytes(test::kDeveloperRsaKeyHash), ToBytes(test::kOtherKeyHash)},
       {},
       kRequiredProofMissing},
      // Publisher proofs.
      {L"good", kWithPublisherProof, {}, {}, kRequiredProofMissing},
      {L"good", kWithTestPublisherProof, {}, {}, kRequiredProofMissing},
      {L"publisher", kWithPublisherProof, {}, {}, kOkFull},
      {L"publisher", kWithTestPublisherProof, {}, {}, kOkFull},
      {L"publisher", kPlain, {ToBytes(test::kPublisherKeyHash)}, {}, kOkFull},
      {L"test_publisher", kWithTestPublisherProof, {}, {}, kOkFull},
      {L"test_publisher", kWithPublisherProof, {}, {}, kRequiredProofMissing},
      {L"exempt", kWithPublisherProof, {}, {}, kOkFull},
      {L"exempt", kWithTestPublisherProof, {}, {}, kOkFull},
      // A format the verifier does not know asks for no publisher proof.
      {L"good", static_cast<VnxFormat>(3), {}, {}, kOkFull},
  };
  // Each success must write both key and id, and each failure must leave both untouched.
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << std::string(c.package, c.package + wcslen(c.package)) << " format " << c.format
                 << " hash " << c.expected_hash.size());
    const Outcome outcome = Verify(FixturePath(c.package), c.format, c.required, c.expected_hash);
    EXPECT_EQ(outcome.result, c.result);
    if (c.result == kOkFull || c.result == kOkDelta) {
      EXPECT_NE(outcome.key, "untouched");
      EXPECT_NE(outcome.id, "untouched");
    } else {
      EXPECT_EQ(outcome.key, "untouched");
      EXPECT_EQ(outcome.id, "untouched");
    }
  }
}

// Each package fails at an earlier stage than the hash check, here with a 30-byte hash that would
// give kExpectedHashInvalid if length were checked first.
TEST(VnxVerifierTest, ExpectedHashLengthIsCheckedOnlyAfterEverythingElse) {
  const Bytes short_hash(30, 0);
  EXPECT_EQ(Verify(FixturePath(L"foreign_key_only"), kPlain, {}, short_hash).result,
            kRequiredProofMissing);
  EXPECT_EQ(Verify(FixturePath(L"bad_second_proof"), kPlain, {}, short_hash).result,
            kSignatureVerificationFailed);
  EXPECT_EQ(Verify(FixturePath(L"version_2"), kPlain, {}, short_hash).result, kHeaderInvalid);
}

// These two packages parse and then fail, yet their attached contents are written.
TEST(VnxVerifierTest, AttachedContentsComeOutOnceTheHeaderParsed) {
  for (const wchar_t* package : {L"foreign_key_only", L"rsa_key_among_ecdsa"}) {
    const Outcome outcome = Verify(FixturePath(package));
    EXPECT_NE(outcome.result, kOkFull);
    EXPECT_EQ(outcome.attached, test::kAttachedContents);
  }
  // Not before, and not when the header has none.
  EXPECT_EQ(Verify(FixturePath(L"version_2")).attached, "untouched");
  EXPECT_EQ(Verify(FixturePath(L"publisher")).attached, "untouched");
}

// Flips 0x20 in the signed data, at the archive's first byte, 100 bytes into the archive, and in
// the last byte. Each must fail the signatures while the header still parses.
TEST(VnxVerifierTest, ChangedSignedBytesFailTheSignatures) {
  const std::string good = ReadAll(FixturePath(L"good"));
  ASSERT_EQ(good.size(), test::kGoodSize);
  for (const size_t offset : {test::kGoodSignedDataExtraOffset, test::kGoodArchiveOffset,
                              test::kGoodArchiveOffset + 100, test::kGoodSize - 1}) {
    SCOPED_TRACE(offset);
    std::string changed = good;
    changed[offset] ^= 0x20;
    ScratchFile file(changed);
    const Outcome outcome = Verify(file.path());
    EXPECT_EQ(outcome.result, kSignatureVerificationFailed);
    EXPECT_EQ(outcome.attached, test::kAttachedContents);
  }
  // Bytes appended to the archive are signed bytes too.
  ScratchFile longer(good + "x");
  // The trailing byte is read as archive and fed to every verifier.
  EXPECT_EQ(Verify(longer.path()).result, kSignatureVerificationFailed);
}

TEST(VnxVerifierTest, HeaderSizeBeyondTheFileIsRefusedBeforeAnyBuffer) {
  const std::wstring path = FixturePath(L"header_beyond_file");
  ASSERT_EQ(ReadAll(path).size(), 100u);
  // The header size comes from the file: a small file that claims a 2 GiB
  // header must not make the verifier ask for 2 GiB.
  const Outcome outcome = Verify(path);
  EXPECT_EQ(outcome.result, kHeaderInvalid);
  // A 1 MiB bound is far below the 2 GiB claimed, and still above anything a 100-byte file needs.
  EXPECT_LT(outcome.largest_request, size_t{1} << 20);
}

// A file as large as its header claims: a header beyond what the verifier
// reads is refused unread, even when the file holds it (a 2 GiB header
// would otherwise be a 2 GiB buffer). The files are sparse.
TEST(VnxVerifierTest, HeaderBeyondTheReadLimitIsRefusedUnread) {
  // `read` says whether the header buffer is allocated: exactly kMaxReadHeaderSize is read, while
  // one byte more is refused before allocation.
  const struct {
    uint32_t header_size;
    bool read;
  } kCases[] = {
      {kMaxReadHeaderSize, true},
      {kMaxReadHeaderSize + 1, false},
      {kMaxHeaderSize, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header_size);
    // The fixed header is the magic, version 3, and then H appended by the loop as four
    // little-endian bytes.
    std::string fixed("Vn24\x03\0\0\0", 8);
    for (int shift = 0; shift < 32; shift += 8) {
      fixed.push_back(static_cast<char>(c.header_size >> shift));
    }
    ScratchFile file(fixed);
    {
      // Growing the file to 12 + H + 22 bytes lets the length check pass, so only the read limit
      // can refuse the header.
      base::File grown(base::FsPath(file.path()),
                       base::File::kFileOpenExisting | base::File::kFileWrite);
      // Zeros: no valid message, whatever is read of them.
      ASSERT_TRUE(grown.SetLength(int64_t{12} + c.header_size + 22));
    }
    const Outcome outcome = Verify(file.path());
    EXPECT_EQ(outcome.result, kHeaderInvalid);
    if (c.read) {
      // A header that was read implies a request of at least H bytes.
      EXPECT_GE(outcome.largest_request, c.header_size);
    } else {
      EXPECT_LT(outcome.largest_request, size_t{1} << 20);
    }
  }
}

// H = 4 with 4 bytes left passes the length check, since 4 is not greater than 16 - 12.
TEST(VnxVerifierTest, HeaderThatFillsTheFileExactlyIsRead) {
  // H equal to the bytes left: read in full, then refused as no message.
  std::string package("Vn24\x03\0\0\0\x04\0\0\0", 12);
  package += std::string("\xff\xff\xff\xff", 4);
  ScratchFile file(package);
  EXPECT_EQ(Verify(file.path()).result, kHeaderInvalid);
  // An empty header is an empty message: no developer key.
  ScratchFile empty(std::string("Vn24\x03\0\0\0\0\0\0\0", 12));
  // An empty header parses, but with no proofs there is no developer key.
  EXPECT_EQ(Verify(empty.path()).result, kRequiredProofMissing);
}

// Lengths step by one up to 15, then by 37. A cut before the archive offset fails in the header,
// and a later cut fails the signatures because the missing archive bytes were signed.
TEST(VnxVerifierTest, TruncatedAndShortFiles) {
  const std::string good = ReadAll(FixturePath(L"good"));
  // Every cut inside the fixed header and the header, and some in the
  // archive, fails (the archive's end is signed).
  for (size_t length = 0; length < good.size(); length += (length < 16 ? 1 : 37)) {
    SCOPED_TRACE(length);
    ScratchFile file(good.substr(0, length));
    const VnxVerifyResult result = Verify(file.path()).result;
    if (length < test::kGoodArchiveOffset) {
      EXPECT_EQ(result, kHeaderInvalid);
    } else {
      EXPECT_EQ(result, kSignatureVerificationFailed);
    }
  }
}

TEST(VnxVerifierTest, MutatedHeadersNeverPassUnlessOnlyUnsignedBytesChanged) {
  const std::string good = ReadAll(FixturePath(L"good"));
  const size_t attached_at = good.find(test::kAttachedContents);
  ASSERT_NE(attached_at, std::string::npos);
  const size_t attached_end = attached_at + strlen(test::kAttachedContents);
  // The fixed seed makes a failing offset repeat on every run.
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    std::string changed = good;
    // Flips land only in the fixed header and the header, never in the archive.
    const size_t offset = random() % test::kGoodArchiveOffset;
    const uint8_t flip = static_cast<uint8_t>(1u << (random() % 8));
    changed[offset] = static_cast<char>(changed[offset] ^ flip);
    SCOPED_TRACE(testing::Message() << "offset " << offset << " flip " << int{flip});
    ScratchFile file(changed);
    const VnxVerifyResult result = Verify(file.path()).result;
    EXPECT_GE(result, kOkFull);
    EXPECT_LE(result, kRequiredProofMissing);
    // The attached contents are not signed: their bytes, or their field's
    // tag and length, may change.
    if (result == kOkFull) {
      // kOkFull is allowed only for flips in the attached contents or up to two bytes before them,
      // where the field's tag and length sit.
      EXPECT_TRUE(offset + 2 >= attached_at && offset < attached_end);
    }
  }
}

// '0' to '9' map to 'a' to 'j', 'A' to 'F' and 'a' to 'f' map to 'k' to 'p', anything else maps to
// 'a', and an empty string stays empty.
TEST(VnxIdTest, IdAlphabet) {
  EXPECT_EQ(ToIdAlphabet("0123456789ABCDEF"), "abcdefghijklmnop");
  EXPECT_EQ(ToIdAlphabet("abcdef"), "klmnop");
  EXPECT_EQ(ToIdAlphabet("G-z "), "aaaa");
  EXPECT_EQ(ToIdAlphabet(""), "");
  std::string text = "09fF";
  MapHexToIdAlphabet(text);
  EXPECT_EQ(text, "ajpp");
}

// The expected id is built independently: each of the first 16 hash bytes gives two letters, high
// nibble first.
TEST(VnxIdTest, IdOfAPublicKeyIsItsHashPrefix) {
  const std::string key = base::Base64Encode("any key bytes", 13);
  uint8_t hash[32];
  crypto::Sha256HashToBuffer(key.data(), key.size(), hash, sizeof(hash));
  std::string expected;
  for (int i = 0; i < 16; ++i) {
    expected += static_cast<char>('a' + (hash[i] >> 4));
    expected += static_cast<char>('a' + (hash[i] & 15));
  }
  const std::string id =
      VnxIdFromPublicKey(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  EXPECT_EQ(id, expected);
  EXPECT_EQ(id.size(), 32u);
}

// The second case reads only 4 of its 5 bytes. Since short reads hash only what was read, the
// digest is compared with SHA-256 of min(size, 4) bytes.
TEST(ReadHashedUint32Test, ShortReadsGiveAllOnesAndHashWhatWasRead) {
  struct Case {
    std::string contents;
    uint32_t value;
  };
  const Case kCases[] = {
      {std::string("\x03\x00\x00\x00", 4), 3},
      {std::string("\x78\x56\x34\x12\x99", 5), 0x12345678},
      {std::string("\x01\x02", 2), 0xFFFFFFFF},
      {std::string(), 0xFFFFFFFF},
  };
  for (const Case& c : kCases) {
    ScratchFile file(c.contents);
    base::File opened(base::FsPath(file.path()),
                      base::File::kFileOpenExisting | base::File::kFileRead);
    ASSERT_TRUE(opened.IsValid());
    auto hash = crypto::StreamingHash::Create(crypto::StreamingHash::kSha256);
    EXPECT_EQ(ReadHashedUint32(opened, *hash), c.value);
    uint8_t digest[32];
    hash->Finish(digest, sizeof(digest));
    uint8_t expected[32];
    const size_t hashed = std::min<size_t>(c.contents.size(), 4);
    crypto::Sha256HashToBuffer(c.contents.data(), hashed, expected, sizeof(expected));
    EXPECT_TRUE(std::equal(std::begin(digest), std::end(digest), std::begin(expected)));
  }
}

// 10000 bytes take three reads of 4096, 4096 and 1808 bytes, and an empty verifier list still
// returns true.
TEST(HashAndVerifyArchiveTest, NoVerifiersHashesTheRest) {
  const std::string contents(10000, 'z');
  ScratchFile file(contents);
  base::File opened(base::FsPath(file.path()),
                    base::File::kFileOpenExisting | base::File::kFileRead);
  auto hash = crypto::StreamingHash::Create(crypto::StreamingHash::kSha256);
  EXPECT_TRUE(HashAndVerifyArchive(opened, *hash, {}));
  uint8_t digest[32];
  hash->Finish(digest, sizeof(digest));
  uint8_t expected[32];
  crypto::Sha256HashToBuffer(contents.data(), contents.size(), expected, sizeof(expected));
  EXPECT_TRUE(std::equal(std::begin(digest), std::end(digest), std::begin(expected)));
}

}  // namespace
}  // namespace vnx_file
