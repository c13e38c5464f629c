#include "base/win/scoped_winrt_initializer.h"

#include <objbase.h>
#include <windows.h>

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ScopedWinrtInitializerTest, EntersTheMultithreadedApartmentForTheScope) {
  std::thread thread([] {
    {
      ScopedWinrtInitializer scope;
      EXPECT_EQ(scope.hr(), S_OK);
      EXPECT_TRUE(scope.Succeeded());
      // The Windows Runtime put the thread in the multithreaded apartment.
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    }
    // Left again: a single-threaded apartment can be entered now.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      // Refused on a single-threaded thread, and so not balanced.
      ScopedWinrtInitializer refused;
      EXPECT_EQ(refused.hr(), RPC_E_CHANGED_MODE);
      EXPECT_FALSE(refused.Succeeded());
    }
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    ::CoUninitialize();
    ::CoUninitialize();
  });
  thread.join();
}

TEST(ScopedWinrtInitializerTest, CombaseFunctionsAreLookedUpByName) {
  EXPECT_NE(internal::GetCombaseFunction("RoInitialize"), nullptr);
  EXPECT_NE(internal::GetCombaseFunction("RoUninitialize"), nullptr);
  EXPECT_EQ(internal::GetCombaseFunction("SolvaneNoSuchExport"), nullptr);
}

}  // namespace
}  // namespace base
