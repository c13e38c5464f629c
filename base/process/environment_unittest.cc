/*
 * Tests the case fallback of GetVar against a fake case-sensitive lookup that records every name
 * it is asked for. It then tests the real process environment through Environment::Create: UTF-8
 * conversion, missing names, empty values, and setting and removing variables. g_asked points at
 * the current case's vector only while that case runs.
 */
#include "base/process/environment.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/test/scoped_environment_variable.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A case-sensitive environment (Windows' own ignores case, which hides the
// fallback): the names asked for, and one variable per spelling below.
std::vector<std::wstring>* g_asked = nullptr;

bool FakeLookup(const std::wstring& name, std::string* value) {
  g_asked->push_back(name);
  // There is one spelling per case below. EMPTY holds an empty value, so that found-but-empty can
  // be told apart from missing.
  const wchar_t* const kExisting[] = {L"UPPER", L"lower", L"_under", L"EMPTY"};
  for (const wchar_t* existing : kExisting) {
    if (name != existing) continue;
    if (value != nullptr) *value = name == L"EMPTY" ? "" : "found";
    return true;
  }
  return false;
}

TEST(EnvironmentTest, GetVarTriesTheOtherCaseByTheFirstCharacter) {
  struct Case {
    const char* name;
    bool found;
    std::vector<std::wstring> asked;
  };
  // Each row gives the name, whether it is found, and the exact lookups in order. A second lookup
  // appears only when the first character is an ASCII letter; "missing" fails both times.
  const Case kCases[] = {
      {"UPPER", true, {L"UPPER"}},
      // Lower-case first letter: retried in upper case.
      {"upper", true, {L"upper", L"UPPER"}},
      {"uPPER", true, {L"uPPER", L"UPPER"}},
      // Upper-case first letter: retried in lower case.
      {"LOWER", true, {L"LOWER", L"lower"}},
      {"Lower", true, {L"Lower", L"lower"}},
      // Anything else: no second try.
      {"_UNDER", false, {L"_UNDER"}},
      {"9lower", false, {L"9lower"}},
      {"missing", false, {L"missing", L"MISSING"}},
      {"empty", true, {L"empty", L"EMPTY"}},
  };
  for (const Case& c : kCases) {
    std::vector<std::wstring> asked;
    g_asked = &asked;
    // A found variable overwrites this, and the expected value is empty only for the EMPTY
    // spelling.
    std::string value = "unchanged";
    EXPECT_EQ(internal::GetVarWithCaseFallback(c.name, &value, &FakeLookup), c.found) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.found) {
      EXPECT_EQ(value, std::string(c.name) == "empty" ? "" : "found") << c.name;
    }
    // Cleared so the pointer never outlives the vector declared in the loop.
    g_asked = nullptr;
  }
}

TEST(EnvironmentTest, GetVarReadsTheProcessEnvironmentAsUtf8) {
  // é (U+00E9) is stored as UTF-16 and must come back as the two UTF-8 bytes C3 A9. The Windows
  // lookup ignores case, so every spelling succeeds on the first try.
  test::ScopedEnvironmentVariable upper(L"SOLVANE_ENV_TEST", L"caf\u00e9");
  std::unique_ptr<Environment> environment = Environment::Create();
  const char* const kNames[] = {"SOLVANE_ENV_TEST", "solvane_env_test", "Solvane_Env_Test"};
  for (const char* name : kNames) {
    std::string value;
    EXPECT_TRUE(environment->GetVar(name, &value)) << name;
    EXPECT_EQ(value, "caf\xc3\xa9") << name;
    EXPECT_TRUE(environment->HasVar(name)) << name;
  }
}

TEST(EnvironmentTest, MissingVariablesAndOtherFirstCharacters) {
  std::unique_ptr<Environment> environment = Environment::Create();
  std::string value = "unchanged";
  EXPECT_FALSE(environment->GetVar("SOLVANE_ENV_MISSING", &value));
  EXPECT_FALSE(environment->GetVar("solvane_env_missing", &value));
  EXPECT_FALSE(environment->GetVar("_solvane_env_missing", &value));
  EXPECT_FALSE(environment->GetVar("1SOLVANE", &value));
  // Every failed lookup leaves value as it was. Names starting with _ or a digit get no second
  // lookup.
  EXPECT_EQ(value, "unchanged");
}

TEST(EnvironmentTest, AnExistingEmptyValueCounts) {
  // An empty variable still exists: GetVarExact sees a size of 1, its NUL, rather than 0.
  test::ScopedEnvironmentVariable empty(L"SOLVANE_ENV_EMPTY", L"");
  std::unique_ptr<Environment> environment = Environment::Create();
  std::string value = "unchanged";
  EXPECT_TRUE(environment->GetVar("SOLVANE_ENV_EMPTY", &value));
  EXPECT_EQ(value, "");
  EXPECT_TRUE(environment->HasVar("solvane_env_empty"));
}

TEST(EnvironmentTest, SetAndUnSetChangeTheProcessEnvironment) {
  std::unique_ptr<Environment> environment = Environment::Create();
  ASSERT_TRUE(environment->SetVar("SOLVANE_ENV_SET", "\xe2\x82\xac 1"));
  wchar_t buffer[16] = {};
  // The euro sign is three UTF-8 bytes but one UTF-16 unit, so with " 1" the length is 3, not
  // counting the NUL.
  ASSERT_EQ(::GetEnvironmentVariableW(L"SOLVANE_ENV_SET", buffer, 16), 3u);
  EXPECT_STREQ(buffer, L"\u20ac 1");
  EXPECT_TRUE(environment->UnSetVar("SOLVANE_ENV_SET"));
  EXPECT_FALSE(environment->HasVar("SOLVANE_ENV_SET"));
  EXPECT_EQ(::GetEnvironmentVariableW(L"SOLVANE_ENV_SET", buffer, 16), 0u);
}

}  // namespace
}  // namespace base
