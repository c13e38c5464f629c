#include "base/debug/crash_keys.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

class RecordingCrashKeys : public CrashKeyImplementation {
 public:
  CrashKeyString* Allocate(const char* name, size_t value_size) override {
    allocated = std::string(name) + ":" + std::to_string(value_size);
    return reinterpret_cast<CrashKeyString*>(&key);
  }
  void Set(CrashKeyString* crash_key, StringSpan value) override {
    set_key = crash_key;
    set_value = value.ToString();
  }

  int key = 0;
  std::string allocated;
  CrashKeyString* set_key = nullptr;
  std::string set_value;
};

TEST(CrashKeysTest, NothingWithoutImplementation) {
  ASSERT_EQ(GetCrashKeyImplementation(), nullptr);
  EXPECT_EQ(AllocateCrashKeyString("key", 16), nullptr);
  int fake_key = 0;
  SetCrashKeyString(reinterpret_cast<CrashKeyString*>(&fake_key), "value");
  SetCrashKeyString(nullptr, "value");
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

  // A null key is never passed on.
  SetCrashKeyString(nullptr, "other");
  EXPECT_EQ(implementation.set_value, "value");
  SetCrashKeyImplementation(nullptr);
}

}  // namespace
}  // namespace base
