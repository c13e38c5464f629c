/*
 * Checks the registry helpers against the stable app's client-state keys, per user and per
 * machine. Values are written raw through the ClientStateKey test helper, so the type, byte size
 * and terminators are exactly what each case lists. They are read back through RegistryKeyHandle
 * with the key opened as the stub opens it. An eight-unit buffer prefilled with '#' exposes any
 * text left unterminated.
 */
#include "bootpack/registry.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "bootpack/client_state.h"
#include "bootpack/installer_config.h"
#include "bootpack/test/bootpack_test_util.h"
#include "gtest/gtest.h"

namespace bootpack {
namespace {

using test::ClientStateKey;

class RegistryTest : public ::testing::Test {
 protected:
  // Opens the stable app's per-user client-state key as the stub does.
  void OpenStubKey(RegistryKeyHandle* key) {
    ASSERT_EQ(ERROR_SUCCESS, OpenAppClientStateKey(HKEY_CURRENT_USER, kStableAppGuid,
                                                   KEY_QUERY_VALUE | KEY_SET_VALUE, key));
  }

  test::ScopedUpdaterState updater_state_;
  ClientStateKey values_{HKEY_CURRENT_USER, kStableAppGuid};
};

// With 8 units (16 bytes) of room, 18 bytes are refused by the query itself, 16 bytes ending in a
// terminator are used as stored, 16 unterminated bytes leave no unit for a terminator, and 14
// unterminated bytes get one added.
TEST_F(RegistryTest, ReadStringFollowsTypeSizeAndTerminatorRules) {
  struct Case {
    const char* label;
    DWORD type;
    std::wstring data;  // Written as is: terminators only where listed.
    DWORD size_adjust;  // Bytes left off the end of the data.
    LONG result;
    std::wstring text;
  } cases[] = {
      {"terminated", REG_SZ, std::wstring(L"abc\0", 4), 0, ERROR_SUCCESS, L"abc"},
      {"fills the buffer", REG_SZ, std::wstring(L"abcdefg\0", 8), 0, ERROR_SUCCESS, L"abcdefg"},
      {"one unit too long", REG_SZ, std::wstring(L"abcdefgh\0", 9), 0, ERROR_MORE_DATA, L""},
      {"unterminated, no room to add one", REG_SZ, L"abcdefgh", 0, ERROR_MORE_DATA, L""},
      {"unterminated, terminator added", REG_SZ, L"abcdefg", 0, ERROR_SUCCESS, L"abcdefg"},
      {"empty data", REG_SZ, L"", 0, ERROR_SUCCESS, L""},
      {"a single byte", REG_SZ, L"a", 1, ERROR_SUCCESS, L""},
      {"embedded terminator kept", REG_SZ, std::wstring(L"ab\0cd\0", 6), 0, ERROR_SUCCESS, L"ab"},
      {"expandable text refused", REG_EXPAND_SZ, std::wstring(L"abc\0", 4), 0, ERROR_NOT_SUPPORTED,
       L""},
      {"binary refused", REG_BINARY, L"ab", 0, ERROR_NOT_SUPPORTED, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The size counts every listed unit, terminators included, less size_adjust bytes; the
    // single-byte case stores 1 of the 2 bytes that hold L"a".
    values_.SetRaw(L"value", c.type, c.data.data(),
                   static_cast<DWORD>(c.data.size() * sizeof(wchar_t)) - c.size_adjust);
    RegistryKeyHandle key;
    OpenStubKey(&key);
    wchar_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    EXPECT_EQ(c.result, key.ReadString(L"value", buffer, 8));
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(c.text, std::wstring(buffer));
    }
    // ReadRegistryStringAt must succeed exactly when ReadString does for the same value.
    EXPECT_EQ(
        c.result == ERROR_SUCCESS,
        ReadRegistryStringAt(HKEY_CURRENT_USER, values_.subkey().c_str(), L"value", buffer, 8));
  }
  RegistryKeyHandle key;
  OpenStubKey(&key);
  wchar_t buffer[8];
  // A value that does not exist reports the query's own error.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.ReadString(L"missing", buffer, 8));
}

TEST_F(RegistryTest, ReadDwordFollowsTypeAndSizeRules) {
  struct Case {
    const char* label;
    DWORD type;
    DWORD size;
    LONG result;
  } cases[] = {
      {"four bytes", REG_DWORD, 4, ERROR_SUCCESS},
      {"two bytes", REG_DWORD, 2, ERROR_NO_DATA},
      {"eight bytes", REG_DWORD, 8, ERROR_MORE_DATA},
      {"binary of four bytes", REG_BINARY, 4, ERROR_NOT_SUPPORTED},
  };
  // Read as a little-endian DWORD, the first four bytes give 0x12345678; the other four matter
  // only to the eight-byte case, which the query refuses with ERROR_MORE_DATA.
  const uint8_t data[8] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    values_.SetRaw(L"value", c.type, data, c.size);
    RegistryKeyHandle key;
    OpenStubKey(&key);
    uint32_t value = 0;
    EXPECT_EQ(c.result, key.ReadDword(L"value", &value));
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(0x12345678u, value);
    }
  }
  RegistryKeyHandle key;
  OpenStubKey(&key);
  uint32_t value = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.ReadDword(L"missing", &value));
}

TEST_F(RegistryTest, WritesRoundTrip) {
  // The seed value is written first so that the key exists for OpenStubKey, which only opens it.
  values_.SetString(L"seed", L"");
  RegistryKeyHandle key;
  OpenStubKey(&key);
  EXPECT_EQ(ERROR_SUCCESS, key.WriteDword(L"number", 0x30003));
  key.WriteString(L"text", L"x64-stable-full");
  key.Close();
  EXPECT_FALSE(key.IsOpen());
  EXPECT_EQ(0x30003u, values_.GetDword(L"number"));
  EXPECT_EQ(L"x64-stable-full", values_.GetString(L"text"));
}

TEST_F(RegistryTest, ReadRegistryStringAtNeedsTheWholeTextToFit) {
  values_.SetString(L"short", L"0");
  values_.SetString(L"long", L"00");
  // Two units hold "0" and its terminator but not "00"; the whole-text rule turns the second read
  // into false, as does a missing value or key.
  wchar_t buffer[2] = {L'#', L'#'};
  EXPECT_TRUE(
      ReadRegistryStringAt(HKEY_CURRENT_USER, values_.subkey().c_str(), L"short", buffer, 2));
  EXPECT_EQ(L"0", std::wstring(buffer));
  EXPECT_FALSE(
      ReadRegistryStringAt(HKEY_CURRENT_USER, values_.subkey().c_str(), L"long", buffer, 2));
  EXPECT_FALSE(
      ReadRegistryStringAt(HKEY_CURRENT_USER, values_.subkey().c_str(), L"missing", buffer, 2));
  EXPECT_FALSE(ReadRegistryStringAt(HKEY_CURRENT_USER, L"Software\\NoSuchVendor\\NoSuchKey",
                                    L"short", buffer, 2));
}

TEST_F(RegistryTest, ClientStateKeyLivesInThe32BitView) {
  ClientStateKey machine_values(HKEY_LOCAL_MACHINE, kStableAppGuid);
  machine_values.SetString(L"seed", L"");
  RegistryKeyHandle key;
  ASSERT_EQ(ERROR_SUCCESS,
            OpenAppClientStateKey(HKEY_LOCAL_MACHINE, kStableAppGuid, KEY_SET_VALUE, &key));
  ASSERT_EQ(ERROR_SUCCESS, key.WriteDword(L"InstallerResult", 1));
  EXPECT_EQ(1u, machine_values.GetDword(L"InstallerResult"));
  // The value written through OpenAppClientStateKey is found through the helper's key but not when
  // read through the 64-bit view with RRF_SUBKEY_WOW6464KEY.
  DWORD value = 0;
  DWORD size = sizeof(value);
  EXPECT_NE(ERROR_SUCCESS,
            ::RegGetValueW(HKEY_LOCAL_MACHINE, machine_values.subkey().c_str(), L"InstallerResult",
                           RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &value, &size));
}

TEST_F(RegistryTest, OpenAppClientStateKeyRefusesAnOverlongNameAndKeepsTheKeyHeld) {
  values_.SetString(L"seed", L"");
  RegistryKeyHandle key;
  OpenStubKey(&key);
  // The handle value is kept to show that a refused 260-unit app id leaves the very same key open
  // rather than closing or reopening it.
  const HKEY held = key.get();
  const std::wstring long_guid(260, L'x');
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW,
            OpenAppClientStateKey(HKEY_CURRENT_USER, long_guid.c_str(), KEY_QUERY_VALUE, &key));
  EXPECT_EQ(held, key.get());
  // A key that does not exist closes what was held and reports why.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            OpenAppClientStateKey(HKEY_CURRENT_USER, L"{no-such-app}", KEY_QUERY_VALUE, &key));
  EXPECT_FALSE(key.IsOpen());
}

}  // namespace
}  // namespace bootpack
