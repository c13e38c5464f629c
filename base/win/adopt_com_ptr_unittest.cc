#include "base/win/adopt_com_ptr.h"

#include <unknwn.h>

#include "gtest/gtest.h"

namespace base {
namespace {

// An IUnknown born with one reference, kept by the test so its count can be
// read after the last release.
class CountedObject final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!IsEqualIID(iid, IID_IUnknown)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }

  ULONG references() const { return references_; }

 private:
  ULONG references_ = 1;
};

TEST(AdoptComPtrTest, TheLastOwnerReleasesTheBirthReference) {
  CountedObject object;
  {
    Microsoft::WRL::ComPtr<IUnknown> owner = AdoptComPtr<IUnknown>(&object);
    EXPECT_EQ(object.references(), 1u);
    Microsoft::WRL::ComPtr<IUnknown> copy = owner;
    EXPECT_EQ(object.references(), 2u);
  }
  EXPECT_EQ(object.references(), 0u);
}

TEST(AdoptComPtrTest, NullGivesAnEmptyOwner) {
  EXPECT_EQ(AdoptComPtr<IUnknown>(nullptr).Get(), nullptr);
}

}  // namespace
}  // namespace base
