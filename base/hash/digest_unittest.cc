/*
 * Checks the three digests against known-answer vectors printed as lowercase hex, and that bytes
 * after a NUL are hashed.
 */
#include "base/hash/digest.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : digest) {
    // High nibble first: byte 0xAB gives 10 then 11, so "ab".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

TEST(DigestTest, MatchesPublishedVectors) {
  struct Case {
    std::string input;
    const char* md5;
    const char* sha1;
    const char* sha256;
  };
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : kCases) {
    // Only the first 16 characters go into the trace, so the million-'a' case does not print a
    // megabyte.
    SCOPED_TRACE(c.input.substr(0, 16));
    EXPECT_EQ(Hex(ComputeMd5(c.input)), c.md5);
    EXPECT_EQ(Hex(ComputeSha1(c.input)), c.sha1);
    EXPECT_EQ(Hex(ComputeSha256(c.input)), c.sha256);
  }
}

TEST(DigestTest, EmbeddedNulsAreHashed) {
  // The explicit length 3 keeps the bytes after the NUL; built from the pointer alone it would
  // stop at the NUL and equal "a".
  EXPECT_NE(ComputeSha1(std::string_view("a\0b", 3)), ComputeSha1("a"));
}

}  // namespace
}  // namespace base
