/*
 * Tests the Elevator COM object and its class factory in-process, then checks the type library
 * built into lifthost.exe. The in-process tests share the server module's object count, read
 * through ObjectCount. Each test takes its baseline after its own set-up and compares it after
 * every creation, release or lock. The release-notifier test installs a process-wide callback and
 * clears it again before it ends.
 */
#include "solvane/lifthost/elevator.h"

#include <oleauto.h>
#include <wrl/client.h>

#include <string>

#include "base/test/child_process.h"
#include "base/win/adopt_com_ptr.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/com_server_module.h"
#include "gtest/gtest.h"
#include "install_constants/install_modes.h"
#include "solvane/lifthost/elevator_class_factory.h"
#include "solvane/lifthost/elevator_test_support.h"

namespace lifthost {
namespace {

using Microsoft::WRL::ComPtr;

// The server's object count, read by moving it up and down again.
ULONG ObjectCount() {
  // IncrementObjectCount returns the raised count, so one less is the count before; the decrement
  // puts it back. Example: with 2 live objects the increment returns 3, and 2 is reported.
  base::ComServerModule& module = base::ComServerModule::Get();
  const ULONG count = module.IncrementObjectCount() - 1;
  module.DecrementObjectCount();
  return count;
}

using test::kElevatorInterfaces;

TEST(ElevatorTest, EveryInterfaceAnswersForAllFour) {
  base::ComApartmentScopeMta com;
  ComPtr<IElevator> elevator;
  // A new Elevator starts with one reference (its first AddRef in ReferenceCountSaturates returns
  // 2), which the ComPtr adopts instead of adding another.
  elevator = base::AdoptComPtr<IElevator>((new Elevator())->primary());

  void* primary = nullptr;
  ASSERT_EQ(elevator->QueryInterface(IID_IUnknown, &primary), S_OK);
  // Released at once: the ComPtr still holds the object, so the raw pointer stays comparable, and
  // COM identity requires IUnknown to be the primary pointer.
  static_cast<IUnknown*>(primary)->Release();
  EXPECT_EQ(primary, elevator.Get());

  void* pointers[4] = {};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(elevator->QueryInterface(*kElevatorInterfaces[i], &pointers[i]), S_OK);
  }
  // IElevator is answered with the primary pointer itself.
  EXPECT_EQ(pointers[0], elevator.Get());
  // Each per-channel interface has its own pointer.
  EXPECT_NE(pointers[1], pointers[0]);
  EXPECT_NE(pointers[2], pointers[1]);
  EXPECT_NE(pointers[3], pointers[2]);
  // From each of the four pointers, every interface must give back the same pointer as from the
  // primary. Each result is released at once because pointers[] still holds a reference.
  for (void* from : pointers) {
    for (int i = 0; i < 4; ++i) {
      void* result = nullptr;
      ASSERT_EQ(static_cast<IElevator*>(from)->QueryInterface(*kElevatorInterfaces[i], &result),
                S_OK);
      EXPECT_EQ(result, pointers[i]);
      static_cast<IUnknown*>(result)->Release();
    }
    // Seeded non-null so that the check below shows a refused query writes nullptr to the out
    // pointer.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(static_cast<IElevator*>(from)->QueryInterface(IID_IClassFactory, &none),
              E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
  }
  // Drops the four references taken in the first loop; the ComPtr keeps the last one.
  for (void* pointer : pointers) static_cast<IUnknown*>(pointer)->Release();
}

TEST(ElevatorTest, PerChannelInterfacesAreTheModesInterfaces) {
  // The install modes' order matches kElevatorInterfaces[1..3]: index 0, 1 and 2 map to the
  // Orvane, Beta and Dev interfaces.
  EXPECT_TRUE(IsEqualIID(install_constants::kInstallModes[0].elevator_iid, IID_IElevatorOrvane));
  EXPECT_TRUE(
      IsEqualIID(install_constants::kInstallModes[1].elevator_iid, IID_IElevatorOrvaneBeta));
  EXPECT_TRUE(IsEqualIID(install_constants::kInstallModes[2].elevator_iid, IID_IElevatorOrvaneDev));
}

TEST(ElevatorTest, ReferenceCountSaturates) {
  base::ComApartmentScopeMta com;
  const ULONG objects = ObjectCount();
  Elevator* elevator = new Elevator();
  EXPECT_EQ(ObjectCount(), objects + 1);
  EXPECT_EQ(elevator->AddRef(), 2u);
  EXPECT_EQ(elevator->Release(), 1u);

  // From 2147483646 one AddRef reaches 2147483647 (0x7FFFFFFF), and there the count sticks. A
  // further AddRef leaves it unchanged, and each Release reports one less without lowering it.
  elevator->SetReferenceCountForTesting(0x7FFFFFFE);
  EXPECT_EQ(elevator->AddRef(), 2147483647u);
  EXPECT_EQ(elevator->AddRef(), 2147483647u);
  EXPECT_EQ(elevator->Release(), 2147483646u);
  EXPECT_EQ(elevator->Release(), 2147483646u);
  // Still alive: no release frees a saturated object.
  EXPECT_EQ(ObjectCount(), objects + 1);

  // Setting the count back to 1 lets the last Release free the object, returning the object count
  // to the baseline so later tests start even.
  elevator->SetReferenceCountForTesting(1);
  EXPECT_EQ(elevator->Release(), 0u);
  EXPECT_EQ(ObjectCount(), objects);
}

TEST(ElevatorClassFactoryTest, CreatesElevators) {
  base::ComApartmentScopeMta com;
  ComPtr<IClassFactory> factory;
  factory = base::AdoptComPtr<IClassFactory>(new ElevatorClassFactory());
  const ULONG objects = ObjectCount();

  // Any outer unknown, here the factory itself, asks for aggregation. It is refused before an
  // object exists, and the out pointer is cleared.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IElevator, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ObjectCount(), objects);

  // A failed query destroys the new object again.
  object = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ObjectCount(), objects);

  ComPtr<IElevatorOrvaneDev> dev;
  // The object lives, counted once, until its last reference goes.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IElevatorOrvaneDev, &dev), S_OK);
  EXPECT_EQ(ObjectCount(), objects + 1);
  dev.Reset();
  EXPECT_EQ(ObjectCount(), objects);

  // The factory itself is no living object of the server.
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(factory.As(&unknown), S_OK);
  EXPECT_EQ(ObjectCount(), objects);
  // The factory answers no Elevator interface: factory and elevators are separate objects.
  EXPECT_EQ(factory.As(&dev), E_NOINTERFACE);
}

TEST(ElevatorClassFactoryTest, LockServerCountsAsAnObject) {
  base::ComApartmentScopeMta com;
  ComPtr<IClassFactory> factory;
  factory = base::AdoptComPtr<IClassFactory>(new ElevatorClassFactory());
  const ULONG objects = ObjectCount();
  // A lock raises the same count that live objects raise, and unlocking lowers it.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(ObjectCount(), objects + 1);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(ObjectCount(), objects);
}

// Counts calls of the module's release notifier, which the next test expects when the object count
// drops to zero.
int g_release_notifications = 0;
void CountReleaseNotification() { ++g_release_notifications; }

// The server ends when its last object goes, but not while a lock is held.
// (Wine's class-factory proxy answers LockServer with E_NOTIMPL, so this is
// shown in-process.)
TEST(ElevatorClassFactoryTest, LockHoldsOffTheReleaseNotifier) {
  base::ComApartmentScopeMta com;
  base::ComServerModule& module = base::ComServerModule::Get();
  // The notifier is process-wide; the count is reset after installing it, and the notifier is
  // cleared before the test ends.
  ASSERT_TRUE(module.SetReleaseNotifierIfEmpty(&CountReleaseNotification));
  g_release_notifications = 0;
  ComPtr<IClassFactory> factory;
  factory = base::AdoptComPtr<IClassFactory>(new ElevatorClassFactory());
  ComPtr<IElevator> elevator;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&elevator)), S_OK);
  // The lock keeps the count above zero after the elevator goes, so no notification arrives until
  // LockServer(FALSE).
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  elevator.Reset();
  EXPECT_EQ(g_release_notifications, 0);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(g_release_notifications, 1);

  // Without a lock the last release notifies at once.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&elevator)), S_OK);
  elevator.Reset();
  EXPECT_EQ(g_release_notifications, 2);
  module.ClearReleaseNotifierForTesting();
  ::CoResumeClassObjects();
}

TEST(ElevatorClassFactoryTest, ReferenceCountSaturates) {
  ElevatorClassFactory* factory = new ElevatorClassFactory();
  // The factory saturates at 0x7FFFFFFF like the Elevator: AddRef stays at 2147483647, and Release
  // reports one less.
  factory->SetReferenceCountForTesting(0x7FFFFFFF);
  EXPECT_EQ(factory->AddRef(), 2147483647u);
  EXPECT_EQ(factory->Release(), 2147483646u);
  // Back to 1 so that the last Release deletes the factory, which no ComPtr adopted.
  factory->SetReferenceCountForTesting(1);
  EXPECT_EQ(factory->Release(), 0u);
}

// Index -1 asks for the library's own name and help string. The result is "name|help", with an
// empty part for a null BSTR, or "(failed)" so that a failing call shows in the expectation.
std::wstring Documentation(ITypeLib* library, int index) {
  BSTR name = nullptr;
  BSTR help = nullptr;
  if (FAILED(library->GetDocumentation(index, &name, &help, nullptr, nullptr))) return L"(failed)";
  std::wstring text = std::wstring(name ? name : L"") + L"|" + (help ? help : L"");
  ::SysFreeString(name);
  ::SysFreeString(help);
  return text;
}

TEST(ElevatorTypeLibraryTest, ProgramCarriesElevatorLib) {
  // REGKIND_NONE loads the library from the built server beside the test without registering it.
  const std::wstring path = base::test::CurrentExecutableDirectory() + L"\\lifthost.exe";
  ComPtr<ITypeLib> library;
  ASSERT_EQ(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library), S_OK);
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
  // {4E72C7B7-D08A-4989-8E8A-EB0EC09E1FA7}
  constexpr GUID kLibraryId = {
      0x4E72C7B7, 0xD08A, 0x4989, {0x8E, 0x8A, 0xEB, 0x0E, 0xC0, 0x9E, 0x1F, 0xA7}};
  EXPECT_TRUE(IsEqualGUID(attributes->guid, kLibraryId));
  EXPECT_EQ(attributes->wMajorVerNum, 1);
  EXPECT_EQ(attributes->wMinorVerNum, 0);
  EXPECT_EQ(attributes->lcid, 0x409u);
  EXPECT_EQ(attributes->syskind, SYS_WIN64);
  library->ReleaseTLibAttr(attributes);
  EXPECT_EQ(Documentation(library.Get(), -1), L"ElevatorLib|Elevator 1.0 Type Library");

  // Only IElevator declares its own methods, three of them; the per-channel interfaces add none.
  const struct {
    const IID* iid;
    const wchar_t* documentation;
    WORD functions;
  } kInterfaces[] = {
      {&IID_IElevator, L"IElevator|IElevator Interface", 3},
      {&IID_IElevatorOrvane, L"IElevatorOrvane|IElevatorOrvane Interface", 0},
      {&IID_IElevatorOrvaneBeta, L"IElevatorOrvaneBeta|IElevatorOrvaneBeta Interface", 0},
      {&IID_IElevatorOrvaneDev, L"IElevatorOrvaneDev|IElevatorOrvaneDev Interface", 0},
  };
  for (const auto& expected : kInterfaces) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(expected.documentation)));
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfoOfGuid(*expected.iid, &info), S_OK);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
    EXPECT_EQ(type->typekind, TKIND_INTERFACE);
    EXPECT_EQ(type->cFuncs, expected.functions);
    info->ReleaseTypeAttr(type);
    BSTR name = nullptr;
    BSTR help = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr), S_OK);
    // Unlike Documentation, this takes both strings to be non-null.
    EXPECT_EQ(std::wstring(name) + L"|" + help, expected.documentation);
    ::SysFreeString(name);
    ::SysFreeString(help);
  }

  // ULONG_PTR: an alias of a 64-bit unsigned integer, found by name.
  ComPtr<ITypeInfo> alias;
  MEMBERID member = MEMBERID_NIL;
  USHORT found = 1;
  wchar_t alias_name[] = L"ULONG_PTR";
  // `found` goes in as the most matches wanted (1) and comes out as the number found. The name is
  // a writable array because FindName takes a non-const string.
  ASSERT_EQ(library->FindName(alias_name, 0, &alias, &member, &found), S_OK);
  ASSERT_EQ(found, 1u);
  TYPEATTR* alias_attributes = nullptr;
  ASSERT_EQ(alias->GetTypeAttr(&alias_attributes), S_OK);
  EXPECT_EQ(alias_attributes->typekind, TKIND_ALIAS);
  EXPECT_EQ(alias_attributes->tdescAlias.vt, VT_UI8);
  alias->ReleaseTypeAttr(alias_attributes);

  ComPtr<ITypeInfo> elevator;
  ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IElevator, &elevator), S_OK);
  const wchar_t* const kMethods[] = {L"RunRecoveryVNXElevated", L"EncryptData", L"DecryptData"};
  for (UINT i = 0; i < 3; ++i) {
    FUNCDESC* function = nullptr;
    ASSERT_EQ(elevator->GetFuncDesc(i, &function), S_OK);
    // Methods are checked in vtable order with consecutive ids, so 0x60010000, 0x60010001 and
    // 0x60010002 go to the three names in kMethods.
    EXPECT_EQ(function->memid, static_cast<MEMBERID>(0x60010000 + i));
    BSTR name = nullptr;
    ASSERT_EQ(elevator->GetDocumentation(function->memid, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, kMethods[i]);
    ::SysFreeString(name);
    elevator->ReleaseFuncDesc(function);
  }
}

}  // namespace
}  // namespace lifthost
