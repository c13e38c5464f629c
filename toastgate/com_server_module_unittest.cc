#include "toastgate/com_server_module.h"

#include <windows.h>
#include <wrl/client.h>

#include <memory>

#include "base/win/com_apartment_scope.h"
#include "gtest/gtest.h"
#include "install_constants/install_details.h"
#include "toastgate/notification_activation_callback.h"
#include "toastgate/notification_activator_factory.h"

namespace toastgate {
namespace {

using Microsoft::WRL::ComPtr;

// The dev mode's class id: no server of the other tests registers it.
void SetDevDetails() {
  auto details = std::make_unique<install_constants::PrimaryInstallDetails>();
  details->set_mode(&install_constants::kInstallModes[install_constants::kDevIndex]);
  install_constants::InstallDetails::SetForProcess(std::move(details));
}

// Server locks over a proxy are not passed on under Wine (E_NOTIMPL), so
// the lock's effect on the wait is shown in this process.
TEST(ToastgateComServerModuleTest, LocksAndActivatorsHoldOffTheExit) {
  base::ComApartmentScopeMta com;
  SetDevDetails();
  ComServerModule module;
  ASSERT_EQ(module.PublishFactory(), S_OK);
  ComPtr<IClassFactory> factory;
  // mingw's ComPtr::Attach adds a reference; this takes the creation one over.
  *factory.ReleaseAndGetAddressOf() = new NotificationActivatorFactory();

  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  ComPtr<INotificationActivationCallback> activator;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&activator)), S_OK);
  activator.Reset();
  EXPECT_FALSE(module.IsExitSignaledForTesting());
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&activator)), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_FALSE(module.IsExitSignaledForTesting());
  activator.Reset();
  EXPECT_TRUE(module.IsExitSignaledForTesting());

  EXPECT_EQ(module.WithdrawFactory(), S_OK);
  // Nothing left to withdraw.
  EXPECT_EQ(module.WithdrawFactory(), S_OK);
}

TEST(ToastgateComServerModuleTest, RuntimeStopwatchMeasuresFromConstruction) {
  const RuntimeStopwatch stopwatch;
  ::Sleep(30);
  const base::Duration elapsed = stopwatch.Elapsed();
  EXPECT_GE(elapsed.InMilliseconds(), 25);
  EXPECT_LT(elapsed.InMilliseconds(), 30000);
}

}  // namespace
}  // namespace toastgate
