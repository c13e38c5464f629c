/*
 * Tests the saturating count arithmetic, the zero-count notifier, and registration against real
 * COM inside a multithreaded apartment. A stack-allocated factory with a plain counter shows
 * whether COM gave back every reference it took.
 */
#include "base/win/com_server_module.h"

#include <objbase.h>

#include "base/win/com_apartment_scope.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SaturatingRefCountTest, CountsAndStopsAtTheLargestValue) {
  SaturatingRefCount count(1);
  EXPECT_EQ(count.Increment(), 2u);
  EXPECT_EQ(count.Decrement(), 1u);
  EXPECT_EQ(count.Decrement(), 0u);

  // Starting one below saturation: the first increment reaches 0x7FFFFFFF, the second stays there,
  // and the decrement reports 0x7FFFFFFE while the stored count does not move.
  SaturatingRefCount high(SaturatingRefCount::kSaturated - 1);
  EXPECT_EQ(high.Increment(), 0x7FFFFFFFu);
  EXPECT_EQ(high.Increment(), 0x7FFFFFFFu);
  EXPECT_EQ(high.Decrement(), 0x7FFFFFFEu);
  // Saturated counts never fall again.
  EXPECT_EQ(high.value(), SaturatingRefCount::kSaturated);
}

// A global, because ReleaseNotifier is a bare function pointer with no context argument.
int g_notifications = 0;
void CountNotification() { ++g_notifications; }
void OtherNotifier() {}

TEST(ComServerModuleTest, NotifierRunsWhenTheLastObjectGoes) {
  ComApartmentScopeMta com;
  ComServerModule& module = ComServerModule::Get();
  EXPECT_EQ(&module, &ComServerModule::Get());
  // The module is a process singleton, so the slot must be empty here; the notifier is cleared
  // again at the end of the test.
  ASSERT_TRUE(module.SetReleaseNotifierIfEmpty(&CountNotification));
  // The slot is filled only when empty.
  EXPECT_FALSE(module.SetReleaseNotifierIfEmpty(&OtherNotifier));

  g_notifications = 0;
  // Counts of 1 and 2 assume nothing else in the process holds the server count at this point.
  EXPECT_EQ(module.IncrementObjectCount(), 1u);
  EXPECT_EQ(module.IncrementObjectCount(), 2u);
  EXPECT_EQ(module.DecrementObjectCount(), 1u);
  EXPECT_EQ(g_notifications, 0);
  EXPECT_EQ(module.DecrementObjectCount(), 0u);
  EXPECT_EQ(g_notifications, 1);
  // Reaching zero suspended the class objects, so resuming them lets the later registration tests
  // start with active class objects.
  module.ClearReleaseNotifierForTesting();
  ::CoResumeClassObjects();
}

// A class factory that makes nothing; enough to be registered and found.
class NullFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  // A plain counter that never deletes, since the object lives on the test's stack.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** object) override {
    *object = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  LONG references() const { return references_; }

 private:
  LONG references_ = 1;
};

// {5A0C1E0B-7D3F-4E34-9A77-1C6B0F2B1D01}
constexpr CLSID kTestClsid = {
    0x5A0C1E0B, 0x7D3F, 0x4E34, {0x9A, 0x77, 0x1C, 0x6B, 0x0F, 0x2B, 0x1D, 0x01}};

// Asks COM for the class as a local server and releases the reference it got back, so the
// factory's count is left as it was.
bool ClassIsReachable() {
  IClassFactory* factory = nullptr;
  const HRESULT hr = ::CoGetClassObject(kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                        reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return false;
  factory->Release();
  return true;
}

TEST(ComServerModuleTest, RegistersAndRevokesClassObjects) {
  ComApartmentScopeMta com;
  NullFactory factory;
  const ComClassObject objects[] = {{&kTestClsid, &factory}};
  DWORD cookies[1] = {};
  ASSERT_EQ(ComServerModule::Get().RegisterClassObjects(objects, cookies), S_OK);
  EXPECT_NE(cookies[0], 0u);
  EXPECT_TRUE(ClassIsReachable());
  EXPECT_EQ(ComServerModule::Get().UnregisterClassObjects(cookies), S_OK);
  EXPECT_EQ(cookies[0], 0u);
  EXPECT_FALSE(ClassIsReachable());
  // Zero cookies are skipped.
  EXPECT_EQ(ComServerModule::Get().UnregisterClassObjects(cookies), S_OK);
  // Back to its initial 1, so revoking released every reference COM took during registration and
  // lookup.
  EXPECT_EQ(factory.references(), 1);
}

TEST(ComServerModuleTest, FailedRegistrationRevokesWhatItRegistered) {
  ComApartmentScopeMta com;
  NullFactory factory;
  // {5A0C1E0B-7D3F-4E34-9A77-1C6B0F2B1D02}
  constexpr CLSID kSecondClsid = {
      0x5A0C1E0B, 0x7D3F, 0x4E34, {0x9A, 0x77, 0x1C, 0x6B, 0x0F, 0x2B, 0x1D, 0x02}};
  // The test expects registration with a null factory to fail, which forces the rollback of the
  // first entry. cookies[1] starts at zero.
  const ComClassObject objects[] = {{&kTestClsid, &factory}, {&kSecondClsid, nullptr}};
  DWORD cookies[2] = {};
  EXPECT_TRUE(FAILED(ComServerModule::Get().RegisterClassObjects(objects, cookies)));
  EXPECT_EQ(cookies[0], 0u);
  EXPECT_EQ(cookies[1], 0u);
  EXPECT_FALSE(ClassIsReachable());
  EXPECT_EQ(factory.references(), 1);
}

}  // namespace
}  // namespace base
