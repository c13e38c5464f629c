/*
 * Checks the annotation crash keys through the foundation's crash-key functions, reading what
 * WriteAll produces via AllKeys. Installing the implementation and registering the annotation list
 * last for the whole process. Every test that does either therefore runs its body in a fresh child
 * process with EXPECT_EXIT, and passes when the child exits with 0. The size-class and
 * architecture tests need no installation and run directly.
 */
#include "toastgate/crash_reporting/crash_keys.h"

#include <windows.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/debug/crash_keys.h"
#include "gtest/gtest.h"

namespace toastgate {
namespace {

// Runs `body` in a fresh copy of this process: the crash-key installation
// and the annotation list are process-wide and permanent. `body` returns
// whether its checks held.
#define EXPECT_IN_FRESH_PROCESS(body) \
  EXPECT_EXIT(std::exit((body) ? 0 : 1), testing::ExitedWithCode(0), "")

// The text that the foundation's WriteCrashKeys produces. It is empty when no implementation is
// installed or the annotation list is empty.
std::string AllKeys() {
  std::ostringstream out;
  base::WriteCrashKeys(out);
  return out.str();
}

TEST(AnnotationCrashKeysTest, OnlyTheFourSizeClassesMakeKeys) {
  AnnotationCrashKeyImplementation keys;
  // The object is used here without being installed, and the keys it allocates are never freed.
  for (const size_t size : {32, 64, 256, 1024}) {
    base::CrashKeyString* const key = keys.Allocate("sized", size);
    ASSERT_NE(key, nullptr) << size;
    EXPECT_STREQ(key->name, "sized");
    EXPECT_EQ(key->size, size);
  }
  // Zero and sizes near or between the classes are all refused.
  for (const size_t size : {0, 1, 16, 31, 33, 128, 512, 2048}) {
    EXPECT_EQ(keys.Allocate("sized", size), nullptr) << size;
  }
}

TEST(AnnotationCrashKeysTest, WithoutSupportKeysAreIgnored) {
  EXPECT_IN_FRESH_PROCESS(
      [] { return base::AllocateCrashKeyString("early", 32) == nullptr && AllKeys().empty(); }());
}

TEST(AnnotationCrashKeysTest, ValuesAreCutClearedAndWrittenInOrder) {
  EXPECT_IN_FRESH_PROCESS([] {
    RegisterCrashKeySupport();
    // An empty list writes nothing at all.
    if (!AllKeys().empty()) return false;
    base::CrashKeyString* const small = base::AllocateCrashKeyString("small", 32);
    base::CrashKeyString* const other = base::AllocateCrashKeyString("other", 64);
    if (small == nullptr || other == nullptr) return false;
    // 40 bytes keep their first 32.
    base::SetCrashKeyString(small, "0123456789abcdefghijklmnopqrstuvwxyzABCD");
    base::SetCrashKeyString(other, "two");
    // The expected text lists small before other, the order in which they were allocated.
    if (AllKeys() !=
        "Crash keys:\n"
        "  \"small\" = \"0123456789abcdefghijklmnopqrstuv\"\n"
        "  \"other\" = \"two\"\n") {
      return false;
    }
    // Cleared keys leave the list empty of values: the heading stays.
    base::ClearCrashKeyString(small);
    base::ClearCrashKeyString(other);
    // The heading is written as soon as the list holds entries, even when none of them has a
    // value.
    if (AllKeys() != "Crash keys:\n") return false;
    // Set again, a key reappears in its old place.
    base::SetCrashKeyString(small, "back");
    return AllKeys() == "Crash keys:\n  \"small\" = \"back\"\n";
  }());
}

TEST(AnnotationCrashKeysTest, TheFatalLogKeyIsAnAnnotation) {
  EXPECT_IN_FRESH_PROCESS([] {
    RegisterCrashKeySupport();
    base::CrashKeyString* const key = base::AllocateCrashKeyString("LOG_FATAL", 1024);
    // 2000 bytes set into the 1024 class keep their first 1024.
    base::SetCrashKeyString(key, std::string(2000, 'x'));
    return AllKeys() == "Crash keys:\n  \"LOG_FATAL\" = \"" + std::string(1024, 'x') + "\"\n";
  }());
}

TEST(AnnotationCrashKeysTest, ProcessAnnotations) {
  EXPECT_IN_FRESH_PROCESS([] {
    RegisterCrashKeySupport();
    SetProcessAnnotations("toastgate");
    // The three process annotations come out in the order ptype, pid, osarch, each with the value
    // SetProcessAnnotations gave it.
    const std::string expected = "Crash keys:\n  \"ptype\" = \"toastgate\"\n  \"pid\" = \"" +
                                 std::to_string(::GetCurrentProcessId()) +
                                 "\"\n  \"osarch\" = \"x86_64\"\n";
    if (AllKeys() != expected) return false;
    // An empty type is "browser"; a long one is cut at 24 bytes.
    SetProcessAnnotations("");
    if (AllKeys().find("\"ptype\" = \"browser\"") == std::string::npos) return false;
    // This is 28 characters; the ptype annotation holds 24.
    SetProcessAnnotations("0123456789012345678901234567");
    return AllKeys().find("\"ptype\" = \"012345678901234567890123\"") != std::string::npos;
  }());
}

TEST(AnnotationCrashKeysTest, ArchitectureNames) {
  EXPECT_EQ(internal::OsArchitectureName(PROCESSOR_ARCHITECTURE_INTEL), "x86");
  EXPECT_EQ(internal::OsArchitectureName(PROCESSOR_ARCHITECTURE_AMD64), "x86_64");
  EXPECT_EQ(internal::OsArchitectureName(PROCESSOR_ARCHITECTURE_IA64), "ia64");
  EXPECT_EQ(internal::OsArchitectureName(PROCESSOR_ARCHITECTURE_ARM64), "arm64");
  EXPECT_EQ(internal::OsArchitectureName(PROCESSOR_ARCHITECTURE_ARM), "");
  // An unknown value also gives the empty name.
  EXPECT_EQ(internal::OsArchitectureName(0xFFFF), "");
  // This machine (and Wine) is x64.
  EXPECT_EQ(GetOsArchitectureName(), "x86_64");
}

TEST(AnnotationCrashKeysTest, InstallingReplacesTheImplementation) {
  EXPECT_IN_FRESH_PROCESS([] {
    InstallAnnotationCrashKeys();
    base::CrashKeyImplementation* const first = base::GetCrashKeyImplementation();
    InstallAnnotationCrashKeys();
    base::CrashKeyImplementation* const second = base::GetCrashKeyImplementation();
    // Only the type of the second installation is checked; the first need only exist.
    return first != nullptr && second != nullptr &&
           dynamic_cast<AnnotationCrashKeyImplementation*>(second) != nullptr;
  }());
}

}  // namespace
}  // namespace toastgate
