/*
 * Table test of valid versions and of rejected forms: leading zeros first, signs, empty parts,
 * stray characters and overflow.
 */
#include "base/strings/dotted_version.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(DottedVersionTest, ParsesDecimalComponents) {
  struct VersionCase {
    const char* text;
    std::vector<uint32_t> components;  // Empty: invalid.
  };
  // 4294967295 is the largest 32-bit value; one more is expected to be invalid.
  const VersionCase kCases[] = {
      {"110.0.5481.77", {110, 0, 5481, 77}},
      {"1", {1}},
      {"0", {0}},
      {"1.02", {1, 2}},
      {"4294967295.1", {4294967295u, 1}},
      {"01.2", {}},
      {"+1.2", {}},
      {"1.+2", {}},
      {"1..2", {}},
      {"1.2.", {}},
      {".1", {}},
      {"", {}},
      {"1.-2", {}},
      {" 1.2", {}},
      {"1.2a", {}},
      {"4294967296", {}},
  };
  for (const VersionCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const DottedVersion version(c.text);
    EXPECT_EQ(version.IsValid(), !c.components.empty());
    EXPECT_EQ(version.components(), c.components);
  }
}

}  // namespace
}  // namespace base
