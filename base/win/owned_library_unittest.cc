/*
 * Tests that OwnedLibrary ties a module's load count to its own lifetime. Each test loads the
 * module with LoadLibraryW, hands the handle to an OwnedLibrary, and uses GetModuleHandleW to
 * check whether the module is still mapped. The fixture asserts the module is absent before each
 * test and expects it absent afterwards, so a test that leaks a reference fails in TearDown.
 */
#include "base/win/owned_library.h"

#include <windows.h>

#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

// A small system module that nothing in the test executable loads.
constexpr wchar_t kModuleName[] = L"msimg32.dll";

bool IsModuleLoaded() { return ::GetModuleHandleW(kModuleName) != nullptr; }

class OwnedLibraryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(IsModuleLoaded()); }
  void TearDown() override { EXPECT_FALSE(IsModuleLoaded()); }
};

TEST_F(OwnedLibraryTest, DestructorReleasesTheModule) {
  {
    OwnedLibrary library(::LoadLibraryW(kModuleName));
    ASSERT_TRUE(library.is_valid());
    EXPECT_TRUE(IsModuleLoaded());
    // An export present in the module resolves, and an unknown name gives null rather than
    // failing.
    EXPECT_NE(library.GetFunctionPointer("AlphaBlend"), nullptr);
    EXPECT_EQ(library.GetFunctionPointer("NoSuchExport"), nullptr);
    using AlphaBlendFunction =
        BOOL(WINAPI*)(HDC, int, int, int, int, HDC, int, int, int, int, BLENDFUNCTION);
    // The typed lookup must give the same address as the untyped one. Both sides are cast to void*
    // so that a function pointer and a FARPROC compare as plain addresses.
    EXPECT_EQ(reinterpret_cast<void*>(library.GetFunction<AlphaBlendFunction>("AlphaBlend")),
              reinterpret_cast<void*>(library.GetFunctionPointer("AlphaBlend")));
    EXPECT_EQ(library.GetFunction<AlphaBlendFunction>("NoSuchExport"), nullptr);
  }
  // Leaving the scope runs the destructor, which drops the only reference, so the module unloads.
  EXPECT_FALSE(IsModuleLoaded());
}

TEST_F(OwnedLibraryTest, ResetToSameHandleKeepsTheReference) {
  OwnedLibrary library(::LoadLibraryW(kModuleName));
  ASSERT_TRUE(library.is_valid());
  // Were the held reference released here, the module would unload.
  library.Reset(library.get());
  EXPECT_TRUE(IsModuleLoaded());
  EXPECT_TRUE(library.is_valid());
  library.Reset();
  EXPECT_FALSE(library.is_valid());
}

TEST_F(OwnedLibraryTest, ResetReleasesOldAndKeepsLastError) {
  OwnedLibrary library(::LoadLibraryW(kModuleName));
  ASSERT_TRUE(library.is_valid());
  // A second reference, so the handle stays usable after the first goes.
  HMODULE second = ::LoadLibraryW(kModuleName);
  // LoadLibraryW on a module already loaded returns the same handle and raises its count to two.
  ASSERT_EQ(second, library.get());

  ::SetLastError(ERROR_FILE_NOT_FOUND);
  library.Reset(nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The count is now one, held by `second`, so the module stays mapped.
  EXPECT_TRUE(IsModuleLoaded());

  ::SetLastError(ERROR_ACCESS_DENIED);
  library.Reset(second);
  // The reference taken over from `second` is freed here, bringing the count to zero as TearDown
  // expects.
  library.Reset(nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(OwnedLibraryTest, MoveTransfersOwnership) {
  OwnedLibrary first(::LoadLibraryW(kModuleName));
  ASSERT_TRUE(first.is_valid());
  OwnedLibrary second(std::move(first));
  // The moved-from owner is left empty, so only one owner frees the reference.
  EXPECT_FALSE(first.is_valid());
  EXPECT_TRUE(second.is_valid());
  OwnedLibrary third;
  third = std::move(second);
  EXPECT_FALSE(second.is_valid());
  EXPECT_TRUE(IsModuleLoaded());
  // Release hands back the handle without freeing it. The module stays loaded until the
  // FreeLibrary below, and without that call TearDown would fail.
  HMODULE raw = third.Release();
  EXPECT_FALSE(third.is_valid());
  EXPECT_TRUE(IsModuleLoaded());
  ::FreeLibrary(raw);
}

}  // namespace
}  // namespace base
