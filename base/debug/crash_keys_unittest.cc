/*
 * Checks that the crash key functions do nothing without an implementation and pass each call to a
 * borrowed one. It also checks that installing owned implementations destroys the one replaced.
 * The fakes record their arguments or count their own destruction.
 */
#include "base/debug/crash_keys.h"

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

class RecordingCrashKeys : public CrashKeyImplementation {
 public:
  CrashKeyString* Allocate(const char* name, size_t value_size) override {
    allocated = std::string(name) + ":" + std::to_string(value_size);
    // The returned key is the address of the int field; the tests only compare it and never read
    // it as a key.
    return reinterpret_cast<CrashKeyString*>(&key);
  }
  void Set(CrashKeyString* crash_key, StringSpan value) override {
    set_key = crash_key;
    set_value = value.ToString();
  }
  void Clear(CrashKeyString* crash_key) override { cleared_key = crash_key; }
  void WriteAll(std::ostream& out) override { out << "all keys"; }

  int key = 0;
  CrashKeyString* cleared_key = nullptr;
  std::string allocated;
  CrashKeyString* set_key = nullptr;
  std::string set_value;
};

TEST(CrashKeysTest, NothingWithoutImplementation) {
  // Relies on every other test here removing its implementation at the end.
  ASSERT_EQ(GetCrashKeyImplementation(), nullptr);
  EXPECT_EQ(AllocateCrashKeyString("key", 16), nullptr);
  // A key made by hand shows that Set and Clear ignore even a non-null key when nothing is
  // installed.
  CrashKeyString fake_key = {"fake", 32};
  SetCrashKeyString(&fake_key, "value");
  SetCrashKeyString(nullptr, "value");
  ClearCrashKeyString(&fake_key);
  std::ostringstream out;
  WriteCrashKeys(out);
  EXPECT_EQ(out.str(), "");
}

TEST(CrashKeysTest, ForwardsToInstalledImplementation) {
  RecordingCrashKeys implementation;
  SetCrashKeyImplementation(&implementation);
  CrashKeyString* const key = AllocateCrashKeyString("name", 64);
  EXPECT_EQ(implementation.allocated, "name:64");
  EXPECT_EQ(key, reinterpret_cast<CrashKeyString*>(&implementation.key));
  SetCrashKeyString(key, "value");
  EXPECT_EQ(implementation.set_key, key);
  EXPECT_EQ(implementation.set_value, "value");

  ClearCrashKeyString(key);
  EXPECT_EQ(implementation.cleared_key, key);
  std::ostringstream out;
  WriteCrashKeys(out);
  EXPECT_EQ(out.str(), "all keys");

  // A null key is never passed on.
  SetCrashKeyString(nullptr, "other");
  // set_value still holds the earlier value, so the null key never reached Set.
  EXPECT_EQ(implementation.set_value, "value");
  ClearCrashKeyString(nullptr);
  EXPECT_EQ(implementation.cleared_key, key);
  SetCrashKeyImplementation(nullptr);
}

// Counts its own destruction.
class OwnedCrashKeys : public CrashKeyImplementation {
 public:
  explicit OwnedCrashKeys(int* destroyed) : destroyed_(destroyed) {}
  ~OwnedCrashKeys() override { ++*destroyed_; }
  // Returns null like a reporter with no room; the test never allocates.
  CrashKeyString* Allocate(const char* /*name*/, size_t /*value_size*/) override { return nullptr; }
  void Set(CrashKeyString* /*key*/, StringSpan /*value*/) override {}

 private:
  int* const destroyed_;
};

TEST(CrashKeysTest, InstallingTakesOwnershipAndReplacesTheEarlierOne) {
  int first_destroyed = 0;
  int second_destroyed = 0;
  auto first = std::make_unique<OwnedCrashKeys>(&first_destroyed);
  CrashKeyImplementation* const first_raw = first.get();
  InstallCrashKeyImplementation(std::move(first));
  EXPECT_EQ(GetCrashKeyImplementation(), first_raw);
  // Installing takes the pointer without destroying it.
  EXPECT_EQ(first_destroyed, 0);

  auto second = std::make_unique<OwnedCrashKeys>(&second_destroyed);
  CrashKeyImplementation* const second_raw = second.get();
  InstallCrashKeyImplementation(std::move(second));
  EXPECT_EQ(GetCrashKeyImplementation(), second_raw);
  // The second install deletes the first owned one, exactly once.
  EXPECT_EQ(first_destroyed, 1);

  // Installing null destroys the owned one and leaves nothing installed, which the first test
  // relies on.
  InstallCrashKeyImplementation(nullptr);
  EXPECT_EQ(GetCrashKeyImplementation(), nullptr);
  EXPECT_EQ(second_destroyed, 1);
}

}  // namespace
}  // namespace base
