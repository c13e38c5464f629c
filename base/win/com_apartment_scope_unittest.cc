#include "base/win/com_apartment_scope.h"

#include <objbase.h>
#include <windows.h>

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

// Runs `body` on a thread of its own, so that no apartment is left on the
// test's thread.
template <typename Body>
void OnNewThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// Whether the calling thread has no COM apartment; leaves it as it was.
bool ThreadIsUninitialized() {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(hr)) ::CoUninitialize();
  return hr == S_OK;
}

TEST(ComApartmentScopeTest, SingleThreadedScopeEntersAndLeaves) {
  OnNewThread([] {
    {
      ComApartmentScope scope;
      EXPECT_EQ(scope.hr(), S_OK);
      EXPECT_TRUE(scope.Succeeded());
      // The thread is single-threaded now.
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
      {
        // A nested scope of the same kind gets S_FALSE and balances it.
        ComApartmentScope nested;
        EXPECT_EQ(nested.hr(), S_FALSE);
        EXPECT_TRUE(nested.Succeeded());
      }
      EXPECT_FALSE(ThreadIsUninitialized());
    }
    EXPECT_TRUE(ThreadIsUninitialized());
  });
}

TEST(ComApartmentScopeTest, MultithreadedScopeEntersAndLeaves) {
  OnNewThread([] {
    {
      ComApartmentScopeMta scope;
      EXPECT_EQ(scope.hr(), S_OK);
      EXPECT_TRUE(scope.Succeeded());
      EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    }
    EXPECT_TRUE(ThreadIsUninitialized());
  });
}

// A scope of the other kind fails and must not uninitialise the apartment
// it did not make.
TEST(ComApartmentScopeTest, OtherApartmentKindIsRecordedAndLeftAlone) {
  OnNewThread([] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      ComApartmentScope scope;
      EXPECT_EQ(scope.hr(), RPC_E_CHANGED_MODE);
      EXPECT_FALSE(scope.Succeeded());
    }
    // Still initialised once: a stray CoUninitialize would have ended it.
    EXPECT_FALSE(ThreadIsUninitialized());
    ::CoUninitialize();
    EXPECT_TRUE(ThreadIsUninitialized());
  });
  OnNewThread([] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      ComApartmentScopeMta scope;
      EXPECT_EQ(scope.hr(), RPC_E_CHANGED_MODE);
      EXPECT_FALSE(scope.Succeeded());
    }
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    ::CoUninitialize();
    ::CoUninitialize();
  });
}

}  // namespace
}  // namespace base
