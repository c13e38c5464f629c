#include "base/test/scoped_import_patch.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::test {
namespace {

DWORD WINAPI FakeGetProcessId(HANDLE) { return 12345; }

// A call of its own: within one function the compiler may load an
// import's address once for several calls.
[[gnu::noinline]] DWORD OwnProcessId() { return ::GetProcessId(::GetCurrentProcess()); }

TEST(ScopedImportPatchTest, TheProgramsCallsGoToTheReplacementForTheScope) {
  const DWORD real = OwnProcessId();
  ASSERT_NE(real, 12345u);
  {
    ScopedImportPatch patch("kernel32.dll", "GetProcessId",
                            reinterpret_cast<void*>(&FakeGetProcessId));
    ASSERT_TRUE(patch.is_patched());
    EXPECT_EQ(OwnProcessId(), 12345u);
    using Function = DWORD(WINAPI*)(HANDLE);
    EXPECT_EQ(reinterpret_cast<Function>(patch.original())(::GetCurrentProcess()), real);
  }
  EXPECT_EQ(OwnProcessId(), real);
}

TEST(ScopedImportPatchTest, AnImportTheProgramLacksIsLeftAlone) {
  const ScopedImportPatch patch("kernel32.dll", "NoSuchFunction",
                                reinterpret_cast<void*>(&FakeGetProcessId));
  EXPECT_FALSE(patch.is_patched());
  EXPECT_EQ(patch.original(), nullptr);
}

}  // namespace
}  // namespace base::test
