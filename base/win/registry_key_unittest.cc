/*
 * Tests RegistryKey against values written through a separate raw handle, `writer_`, under HKCU.
 * They cover the rule that a failed Open keeps the held key. They also cover the type and size
 * checks of the DWORD read and the terminator, expansion and 1024-character limits of the string
 * read. Each value is written with an explicit type and byte size, so the tests can store wrong
 * types, odd sizes and unterminated strings.
 */
#include "base/win/registry_key.h"

#include <windows.h>

#include <string>

#include "base/random/random_token.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Each test works in a fresh key of its own under HKCU, deleted afterwards.
class RegistryKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    // A random token in the key name keeps concurrent or leftover runs from sharing a key.
    const std::string token = RandomToken::Create().ToString();
    subkey_ = L"Software\\SolvaneTest\\" + std::wstring(token.begin(), token.end());
    // RegCreateKeyExW also creates the missing parent keys on the path.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &writer_, nullptr),
              ERROR_SUCCESS);
  }

  void TearDown() override {
    // The writer handle is closed before its key is deleted.
    if (writer_ != nullptr) ::RegCloseKey(writer_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\SolvaneTest");
  }

  void SetValue(const wchar_t* name, DWORD type, const void* data, size_t size) {
    ASSERT_EQ(::RegSetValueExW(writer_, name, 0, type, static_cast<const BYTE*>(data),
                               static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }
  void SetText(const wchar_t* name, DWORD type, const std::wstring& text) {
    // The byte size counts the terminator. For example, L"a" is stored as (1 + 1) * 2 = 4 bytes.
    SetValue(name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }

  std::wstring subkey_;
  HKEY writer_ = nullptr;
};

TEST_F(RegistryKeyTest, OpenKeepsTheHeldKeyOnFailure) {
  RegistryKey key;
  EXPECT_FALSE(key.IsValid());
  // The WOW64 view bit passes through Open to RegOpenKeyExW along with KEY_READ.
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, subkey_.c_str(), KEY_READ | KEY_WOW64_64KEY),
            ERROR_SUCCESS);
  const HKEY held = key.Handle();
  ASSERT_NE(held, nullptr);

  const std::wstring missing = subkey_ + L"\\missing";
  // The missing subkey fails with the system's code.
  EXPECT_EQ(key.Open(HKEY_CURRENT_USER, missing.c_str(), KEY_READ), ERROR_FILE_NOT_FOUND);
  // The earlier key is still held after the failed Open.
  EXPECT_EQ(key.Handle(), held);

  key.Close();
  EXPECT_FALSE(key.IsValid());
}

TEST_F(RegistryKeyTest, ReadValueDwordTakesFourByteDwordsAndBinaries) {
  const DWORD dword = 0x12345678;
  const BYTE binary4[] = {1, 2, 3, 4};
  const BYTE binary3[] = {1, 2, 3};
  const uint64_t qword = 7;
  SetValue(L"dword", REG_DWORD, &dword, sizeof(dword));
  SetValue(L"binary4", REG_BINARY, binary4, sizeof(binary4));
  SetValue(L"binary3", REG_BINARY, binary3, sizeof(binary3));
  SetValue(L"qword", REG_QWORD, &qword, sizeof(qword));
  // Four bytes with its terminator, so only its type is wrong.
  SetText(L"text", REG_SZ, L"a");

  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, subkey_.c_str(), KEY_READ), ERROR_SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(key.ReadValueDword(L"dword", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 0x12345678u);
  EXPECT_EQ(key.ReadValueDword(L"binary4", &value), ERROR_SUCCESS);
  // The four bytes 01 02 03 04 are read as a little-endian DWORD, which gives 0x04030201.
  EXPECT_EQ(value, 0x04030201u);

  value = 99;
  // Three bytes fit the buffer, so the query succeeds. The size check then refuses them.
  EXPECT_EQ(key.ReadValueDword(L"binary3", &value), ERROR_CANTREAD);
  // Eight bytes do not fit the four-byte buffer: the system's error comes
  // back unchanged.
  EXPECT_EQ(key.ReadValueDword(L"qword", &value), ERROR_MORE_DATA);
  // The value is exactly four bytes, but REG_SZ is neither REG_DWORD nor REG_BINARY.
  EXPECT_EQ(key.ReadValueDword(L"text", &value), ERROR_CANTREAD);
  EXPECT_EQ(key.ReadValueDword(L"missing", &value), ERROR_FILE_NOT_FOUND);
  // None of the failing reads wrote to the output.
  EXPECT_EQ(value, 99u);
}

// A REG_QWORD whose size is 4 passes the system's size check and is refused
// by its type.
TEST_F(RegistryKeyTest, ReadValueDwordRefusesAFourByteQword) {
  const DWORD four_bytes = 5;
  SetValue(L"qword", REG_QWORD, &four_bytes, sizeof(four_bytes));
  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, subkey_.c_str(), KEY_READ), ERROR_SUCCESS);
  uint32_t value = 0;
  // The query accepts the four bytes, but the type check rejects REG_QWORD.
  EXPECT_EQ(key.ReadValueDword(L"qword", &value), ERROR_CANTREAD);
}

TEST_F(RegistryKeyTest, ReadValueStringReadsAndExpands) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SOLVANE_REGISTRY_TEST", L"expanded"));
  const DWORD dword = 1;
  SetText(L"plain", REG_SZ, L"plain text");
  // Only the terminator is stored, so the text stops at the first character.
  SetText(L"empty", REG_SZ, L"");
  SetText(L"expand", REG_EXPAND_SZ, L"[%SOLVANE_REGISTRY_TEST%]");
  // The same text as a plain REG_SZ is returned unexpanded.
  SetText(L"no_expand", REG_SZ, L"[%SOLVANE_REGISTRY_TEST%]");
  SetValue(L"dword", REG_DWORD, &dword, sizeof(dword));
  // Stored without a terminator.
  SetValue(L"unterminated", REG_SZ, L"xyz", 3 * sizeof(wchar_t));

  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, subkey_.c_str(), KEY_READ), ERROR_SUCCESS);
  std::wstring text;
  EXPECT_EQ(key.ReadValueString(L"plain", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"plain text");
  EXPECT_EQ(key.ReadValueString(L"empty", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"");
  EXPECT_EQ(key.ReadValueString(L"expand", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"[expanded]");
  EXPECT_EQ(key.ReadValueString(L"no_expand", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"[%SOLVANE_REGISTRY_TEST%]");
  // The six bytes hold no zero, so the search stops at the end of what was read and keeps all
  // three characters.
  EXPECT_EQ(key.ReadValueString(L"unterminated", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"xyz");

  text = L"unchanged";
  // A DWORD value is refused by type, and the output string is not touched.
  EXPECT_EQ(key.ReadValueString(L"dword", &text), ERROR_CANTREAD);
  EXPECT_EQ(key.ReadValueString(L"missing", &text), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(text, L"unchanged");
  ::SetEnvironmentVariableW(L"SOLVANE_REGISTRY_TEST", nullptr);
}

TEST_F(RegistryKeyTest, ReadValueStringLimitsLengths) {
  // 1023 characters and the terminator fill the buffer exactly.
  const std::wstring longest(1023, L'a');
  // Short in the registry, too long once expanded.
  ASSERT_TRUE(
      ::SetEnvironmentVariableW(L"SOLVANE_REGISTRY_LONG", std::wstring(1100, L'b').c_str()));
  // 1023 characters plus the terminator make 2048 bytes, the whole buffer.
  SetText(L"longest", REG_SZ, longest);
  // 1025 characters with the terminator need 2050 bytes, over the 2048-byte buffer, so the
  // registry query itself reports ERROR_MORE_DATA.
  SetText(L"too_long", REG_SZ, std::wstring(1024, L'a'));
  // Too large before expansion: 2001 characters with the terminator do not fit the read buffer.
  SetText(L"too_long_expand", REG_EXPAND_SZ, std::wstring(2000, L'c'));
  // The stored text fits, but ExpandEnvironmentStringsW needs 1101 characters and returns a count
  // over 1024. That count maps to ERROR_MORE_DATA.
  SetText(L"expands_too_long", REG_EXPAND_SZ, L"%SOLVANE_REGISTRY_LONG%");
  // 1024 characters without a terminator fill the whole buffer.
  const std::wstring full(1024, L'f');
  SetValue(L"full_unterminated", REG_SZ, full.data(), full.size() * sizeof(wchar_t));
  SetValue(L"full_unterminated_expand", REG_EXPAND_SZ, full.data(), full.size() * sizeof(wchar_t));

  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, subkey_.c_str(), KEY_READ), ERROR_SUCCESS);
  std::wstring text;
  EXPECT_EQ(key.ReadValueString(L"longest", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, longest);
  EXPECT_EQ(key.ReadValueString(L"too_long", &text), ERROR_MORE_DATA);
  EXPECT_EQ(key.ReadValueString(L"too_long_expand", &text), ERROR_MORE_DATA);
  EXPECT_EQ(key.ReadValueString(L"expands_too_long", &text), ERROR_MORE_DATA);
  // Windows may refuse to return an unterminated string that leaves no room
  // for the terminator; when it does return one, all of it is kept.
  const LSTATUS full_result = key.ReadValueString(L"full_unterminated", &text);
  if (full_result == ERROR_SUCCESS) {
    EXPECT_EQ(text, full);
  } else {
    EXPECT_EQ(full_result, ERROR_MORE_DATA);
  }
  // Whether or not the query succeeds, the code gives ERROR_MORE_DATA. If it succeeds, no zero is
  // found and text_end is the buffer's end, leaving no room for the terminator that expansion
  // needs.
  EXPECT_EQ(key.ReadValueString(L"full_unterminated_expand", &text), ERROR_MORE_DATA);
  ::SetEnvironmentVariableW(L"SOLVANE_REGISTRY_LONG", nullptr);
}

}  // namespace
}  // namespace base
