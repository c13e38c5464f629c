/*
 * Tests the native registry reader. The path and buffer helpers are checked against case tables.
 * The reads use keys that ScopedTestKey writes through the Win32 registry in the 32-bit view and
 * deletes afterwards. The read cases cover long, expand, default, embedded-NUL, unterminated,
 * odd-length, empty and non-string values. Other tests cover the subkey length limit, the current
 * user's prefix, separation of the views and the install-location root.
 */
#include "install_constants/native_registry.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "install_constants/scoped_test_key.h"

namespace install_constants {
namespace {

using internal::InsertWow64Node;
using internal::NormalizeSubkeyPath;
using internal::NormalizeWideValueBuffer;
using test::ScopedTestKey;

// The status NtOpenKeyEx gives for a key that does not exist, as seen when a 255-character subkey
// gets through.
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
// A key of our own under the updater's tree, so that cleanup touches nothing else.
constexpr wchar_t kTestKey[] = L"Software\\Orvane\\Update\\Clients\\{SolvaneNativeRegistryTest}";

TEST(NativeRegistryTest, NormalizeSubkeyPath) {
  const struct {
    const wchar_t* input;
    const wchar_t* expected;
  } kCases[] = {
      {L"", L""},
      {L"\\", L""},
      {L"\\\\\\", L""},
      {L"a", L"a"},
      {L"\\a\\b\\", L"a\\b"},
      {L"a\\\\\\b\\\\c", L"a\\b\\c"},
      {L"\\\\Software\\\\Orvane\\\\", L"Software\\Orvane"},
  };
  for (const auto& c : kCases) {
    std::wstring path = c.input;
    NormalizeSubkeyPath(&path);
    EXPECT_EQ(path, c.expected) << "input: " << testing::PrintToString(std::wstring(c.input));
  }
}

// The redirecting cases need a 64-bit Windows, because InsertWow64Node changes nothing when the
// native processor is x86. The no-flag case expects a process not running under WOW64.
TEST(NativeRegistryTest, InsertWow64Node) {
  constexpr ACCESS_MASK k32 = KEY_WOW64_32KEY;
  constexpr ACCESS_MASK k64 = KEY_WOW64_64KEY;
  constexpr NativeRoot kMachine = NativeRoot::kLocalMachine;
  constexpr NativeRoot kUser = NativeRoot::kCurrentUser;
  const struct {
    NativeRoot root;
    ACCESS_MASK access;
    const wchar_t* input;
    const wchar_t* expected;
  } kCases[] = {
      {kMachine, k32, L"SOFTWARE\\Classes\\CLSID\\{x}",
       L"SOFTWARE\\WOW6432Node\\Classes\\CLSID\\{x}"},
      {kMachine, k32, L"software\\classes\\clsid", L"software\\WOW6432Node\\classes\\clsid"},
      // The shared Classes node is the last match.
      {kMachine, k32, L"SOFTWARE\\Classes\\Foo", L"SOFTWARE\\Classes\\Foo"},
      // A name must be followed by "\" or the end.
      {kMachine, k32, L"SOFTWARE\\Classes\\CLSIDX", L"SOFTWARE\\Classes\\CLSIDX"},
      {kMachine, k32, L"SOFTWARE\\Orvane\\Update\\ClientState\\{g}",
       L"SOFTWARE\\WOW6432Node\\Orvane\\Update\\ClientState\\{g}"},
      {kMachine, k32, L"SOFTWARE", L"SOFTWARE\\WOW6432Node"},
      {kMachine, k32, L"SOFTWAREX\\a", L"SOFTWAREX\\a"},
      {kMachine, k32, L"SYSTEM\\CurrentControlSet", L"SYSTEM\\CurrentControlSet"},
      {kMachine, k32, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts\\x",
       L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts\\x"},
      {kMachine, k32, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\FontsX",
       L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion\\FontsX"},
      {kMachine, k32, L"SOFTWARE\\RegisteredApplications", L"SOFTWARE\\RegisteredApplications"},
      {kUser, k32, L"SOFTWARE\\Classes\\CLSID\\x", L"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\x"},
      {kUser, k32, L"Software\\Classes\\Media Type", L"Software\\Classes\\WOW6432Node\\Media Type"},
      {kUser, k32, L"SOFTWARE\\Classes\\Foo", L"SOFTWARE\\Classes\\Foo"},
      {kUser, k32, L"Software\\Orvane\\Update\\Clients\\{g}",
       L"Software\\Orvane\\Update\\Clients\\{g}"},
      // The 64-bit view, both view flags and no flag in a 64-bit process.
      {kMachine, k64, L"SOFTWARE\\Classes\\CLSID\\{x}", L"SOFTWARE\\Classes\\CLSID\\{x}"},
      {kMachine, k32 | k64, L"SOFTWARE\\Orvane", L"SOFTWARE\\Orvane"},
      {kMachine, 0, L"SOFTWARE\\Orvane", L"SOFTWARE\\Orvane"},
      {kUser, k64, L"SOFTWARE\\Classes\\CLSID\\x", L"SOFTWARE\\Classes\\CLSID\\x"},
      {kMachine, k32, L"", L""},
  };
  for (const auto& c : kCases) {
    std::wstring path = c.input;
    InsertWow64Node(c.root, c.access, &path);
    EXPECT_EQ(path, c.expected) << "input: " << testing::PrintToString(std::wstring(c.input))
                                << " root " << static_cast<int>(c.root) << " access " << c.access;
  }
}

// Traced case: {'a',0,'b'} is odd and gains a zero byte, giving {'a',0,'b',0}. Its last unit is
// 'b', so two more zero bytes follow, giving six bytes.
TEST(NativeRegistryTest, NormalizeWideValueBuffer) {
  using Bytes = std::vector<uint8_t>;
  const struct {
    Bytes input;
    Bytes expected;
  } kCases[] = {
      {{}, {0, 0}},
      {{'a'}, {'a', 0, 0, 0}},
      {{'a', 0}, {'a', 0, 0, 0}},
      {{'a', 0, 0, 0}, {'a', 0, 0, 0}},
      {{'a', 0, 'b'}, {'a', 0, 'b', 0, 0, 0}},
      {{0, 0}, {0, 0}},
  };
  for (const auto& c : kCases) {
    Bytes buffer = c.input;
    NormalizeWideValueBuffer(&buffer);
    EXPECT_EQ(buffer, c.expected) << testing::PrintToString(c.input);
  }
}

// 256 characters exceed kMaxSubkeyLength, so OpenNativeKey returns before NtOpenKeyEx and leaves
// the sentinel in `status`.
TEST(NativeRegistryTest, LongSubkeyFailsBeforeAnySystemCall) {
  ASSERT_TRUE(internal::LoadNativeRegistryApi());
  HANDLE key = nullptr;
  // A sentinel that no real call writes here, so an unchanged value proves no status was stored.
  NTSTATUS status = 12345;
  EXPECT_FALSE(internal::OpenNativeKey(NativeRoot::kCurrentUser, std::wstring(256, L'a').c_str(),
                                       KEY_QUERY_VALUE, &key, &status));
  EXPECT_EQ(status, 12345);
  // One character less reaches NtOpenKeyEx, which finds no such key.
  EXPECT_FALSE(internal::OpenNativeKey(NativeRoot::kCurrentUser, std::wstring(255, L'a').c_str(),
                                       KEY_QUERY_VALUE, &key, &status));
  // 255 characters pass the length check, and the open then fails because no such key exists under
  // the user's key.
  EXPECT_EQ(status, kStatusObjectNameNotFound);
}

TEST(NativeRegistryTest, CurrentUserPrefixNamesTheUsersKey) {
  ASSERT_TRUE(internal::LoadNativeRegistryApi());
  const std::wstring prefix = internal::RootKeyPrefix(NativeRoot::kCurrentUser);
  const std::wstring sid = internal::CurrentUserSidForTesting();
  ASSERT_FALSE(sid.empty());
  // The prefix and the SID both come from the loader's split of one path, so the prefix must be
  // the SID framed by "\Registry\User\" and "\".
  EXPECT_EQ(prefix, L"\\Registry\\User\\" + sid + L"\\");
  EXPECT_EQ(sid.rfind(L"S-1-5-", 0), 0u);
  EXPECT_EQ(internal::RootKeyPrefix(NativeRoot::kLocalMachine), L"\\Registry\\Machine\\");
}

// Values written through the Win32 registry in the 32-bit view, read back
// through the native reader.
TEST(NativeRegistryTest, ReadsStringValues) {
  // Created in the default 32-bit view; deleted with its values when the test ends.
  ScopedTestKey key(HKEY_CURRENT_USER, kTestKey);
  ASSERT_TRUE(key.valid());
  const std::wstring long_text(2000, L'x');
  ASSERT_TRUE(key.SetString(L"long", long_text));
  ASSERT_TRUE(key.SetString(L"expand", L"%TEMP%\\x", REG_EXPAND_SZ));
  ASSERT_TRUE(key.SetString(L"", L"default"));
  // The explicit length keeps the inner NUL; SetString then adds the final NUL, and the reader
  // stops at the first one.
  ASSERT_TRUE(key.SetString(L"embedded", std::wstring(L"ab\0cd", 5)));
  // No terminating NUL.
  ASSERT_TRUE(key.SetBytes(L"unterminated", REG_SZ, {'a', 0, 'b', 0}));
  // An odd byte count: the last unit is half there.
  ASSERT_TRUE(key.SetBytes(L"odd", REG_SZ, {'a', 0, 'b', 0, 'c'}));
  ASSERT_TRUE(key.SetBytes(L"empty", REG_SZ, {}));
  ASSERT_TRUE(key.SetDword(L"number", 7));
  // Refused because of its type, although its bytes would read as "a".
  ASSERT_TRUE(key.SetBytes(L"binary", REG_BINARY, {'a', 0, 0, 0}));

  const struct {
    const wchar_t* name;
    bool read;
    std::wstring expected;
  } kCases[] = {
      {L"long", true, long_text},
      {L"expand", true, L"%TEMP%\\x"},
      {L"", true, L"default"},
      {L"embedded", true, L"ab"},
      {L"unterminated", true, L"ab"},
      {L"odd", true, L"abc"},
      {L"empty", true, L""},
      {L"number", false, L"unchanged"},
      {L"binary", false, L"unchanged"},
      {L"missing", false, L"unchanged"},
  };
  for (const auto& c : kCases) {
    // The sentinel shows that a failed read leaves the output alone.
    std::wstring value = L"unchanged";
    EXPECT_EQ(
        QueryNativeStringValue(NativeRoot::kCurrentUser, KEY_WOW64_32KEY, kTestKey, c.name, &value),
        c.read)
        << testing::PrintToString(std::wstring(c.name));
    EXPECT_EQ(value, c.expected) << testing::PrintToString(std::wstring(c.name));
  }
}

TEST(NativeRegistryTest, NormalisesTheSubkeyPath) {
  ScopedTestKey key(HKEY_CURRENT_USER, kTestKey);
  ASSERT_TRUE(key.valid());
  ASSERT_TRUE(key.SetString(L"v", L"found"));
  std::wstring value;
  // Doubled separators at both ends are stripped by NormalizeSubkeyPath before the open.
  EXPECT_TRUE(QueryNativeStringValue(NativeRoot::kCurrentUser, KEY_WOW64_32KEY,
                                     (L"\\\\" + std::wstring(kTestKey) + L"\\\\").c_str(), L"v",
                                     &value));
  EXPECT_EQ(value, L"found");
}

TEST(NativeRegistryTest, MachineValuesAreReadFromTheView) {
  ScopedTestKey key(HKEY_LOCAL_MACHINE, kTestKey);
  // Fails unless the process may create keys under HKEY_LOCAL_MACHINE.
  ASSERT_TRUE(key.valid());
  ASSERT_TRUE(key.SetString(L"channel", L"extended"));
  std::wstring value;
  // "Software" matches SOFTWARE ignoring case, and the rest matches no shared entry, so the reader
  // inserts "\WOW6432Node" after it, where the Win32 write placed the key.
  EXPECT_TRUE(QueryNativeStringValue(NativeRoot::kLocalMachine, KEY_WOW64_32KEY, kTestKey,
                                     L"channel", &value));
  EXPECT_EQ(value, L"extended");
  // The 64-bit view does not see the redirected key.
  value.clear();
  // No node is inserted for the 64-bit view, and the key does not exist there, so the open fails
  // and `value` stays empty.
  EXPECT_FALSE(QueryNativeStringValue(NativeRoot::kLocalMachine, KEY_WOW64_64KEY, kTestKey,
                                      L"channel", &value));
  EXPECT_TRUE(value.empty());
}

TEST(NativeRegistryTest, RootByInstallLocationFollowsTheCommandLine) {
  // Test programs run from the build tree, outside Program Files.
  ScopedTestKey key(HKEY_CURRENT_USER, kTestKey);
  ASSERT_TRUE(key.valid());
  ASSERT_TRUE(key.SetString(L"v", L"user"));
  ASSERT_TRUE(internal::LoadNativeRegistryApi());
  EXPECT_FALSE(internal::CommandLineInProgramFilesForTesting());
  std::wstring value;
  // The install-location root resolves to the current user here, where the key was written.
  EXPECT_TRUE(QueryNativeStringValue(NativeRoot::kByInstallLocation, KEY_WOW64_32KEY, kTestKey,
                                     L"v", &value));
  EXPECT_EQ(value, L"user");
}

}  // namespace
}  // namespace install_constants
