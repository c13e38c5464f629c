/*
 * Runs the process's COM server. Serve publishes the activator's class factory through the base
 * COM module, blocks on exit_event_ until the module's release notifier fires, and then revokes
 * the registration through cookie_. A process-wide atomic pointer connects that plain-function
 * notifier to the serving instance: PublishFactory sets it before installing the notifier, and the
 * destructor clears it only if it still names this instance. Each failure and each complete serve
 * is recorded in a status histogram.
 */
#include "toastgate/com_server_module.h"

#include <wrl/client.h>

#include <atomic>
#include <new>
#include <span>

#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/win/com_server_module.h"
#include "toastgate/install_util.h"
#include "toastgate/notification_activator_factory.h"

namespace toastgate {
namespace {

// The module whose wait the process's release notifier ends. The notifier
// is a plain function, installed once for the process.
std::atomic<ComServerModule*> g_serving_module{nullptr};

void NotifyServingModule() {
  // The acquire load pairs with the release store in PublishFactory; once the module is destroyed
  // the pointer is null, so a late notification does nothing.
  ComServerModule* module = g_serving_module.load(std::memory_order_acquire);
  if (module != nullptr) module->OnLastObjectReleased();
}

void RecordStatus(ComServerModuleStatus status) {
  // The histogram is looked up once, on the first call, and reused for every later status.
  static base::HistogramBase* const histogram =
      base::LinearHistogram::GetOrCreate("Notifications.Toastgate.ComServerModuleStatus", 1, 5, 6,
                                         base::HistogramBase::kUmaTargetedFlag);
  histogram->Add(status);
}

}  // namespace

void RecordServerRuntime(base::Duration runtime) {
  static base::HistogramBase* const histogram = base::Histogram::GetOrCreateForTime(
      "Notifications.Toastgate.ServerRuntime", base::Duration::FromMilliseconds(1),
      base::Duration::FromMilliseconds(180000), 50, base::HistogramBase::kUmaTargetedFlag);
  histogram->AddTimeMilliseconds(runtime);
}

ComServerModule::ComServerModule() = default;

ComServerModule::~ComServerModule() {
  // compare_exchange_strong needs an lvalue for the expected value; it clears the pointer only
  // while it still names this module, so a registration made by a newer module stays.
  ComServerModule* self = this;
  g_serving_module.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

HRESULT ComServerModule::Serve() {
  HRESULT hr = PublishFactory();
  if (FAILED(hr)) return hr;
  // Blocks until OnLastObjectReleased signals, which may happen on any thread.
  exit_event_.Wait();
  hr = WithdrawFactory();
  if (FAILED(hr)) return hr;
  RecordStatus(kServeSucceeded);
  return hr;
}

HRESULT ComServerModule::PublishFactory() {
  base::ComServerModule& module = base::ComServerModule::Get();
  // Stored before the notifier is installed, so a release notification that arrives right after
  // installation already finds this module.
  g_serving_module.store(this, std::memory_order_release);
  module.SetReleaseNotifierIfEmpty(&NotifyServingModule);

  NotificationActivatorFactory* created = new (std::nothrow) NotificationActivatorFactory();
  if (created == nullptr) {
    RecordStatus(kFactoryCreationFailed);
    return E_OUTOFMEMORY;
  }
  Microsoft::WRL::ComPtr<IClassFactory> factory;
  // On success, factory holds its own reference, so dropping the creation reference below leaves
  // factory as the owner.
  HRESULT hr = created->QueryInterface(IID_PPV_ARGS(&factory));
  // The creation reference goes either way.
  created->Release();
  if (FAILED(hr)) {
    RecordStatus(kFactoryCreationFailed);
    return hr;
  }
  Microsoft::WRL::ComPtr<IClassFactory> class_factory;
  hr = factory.As(&class_factory);
  if (FAILED(hr)) {
    RecordStatus(kFactoryQueryFailed);
    return hr;
  }
  const base::ComClassObject objects[] = {{ToastActivatorClsid(), class_factory.Get()}};
  // The cookie written here is the one WithdrawFactory passes back; the span has one slot to match
  // the single entry of objects.
  hr = module.RegisterClassObjects(objects, std::span<DWORD>(&cookie_, 1));
  if (FAILED(hr)) RecordStatus(kRegistrationFailed);
  return hr;
}

HRESULT ComServerModule::WithdrawFactory() {
  const HRESULT hr =
      base::ComServerModule::Get().UnregisterClassObjects(std::span<DWORD>(&cookie_, 1));
  if (FAILED(hr)) RecordStatus(kUnregistrationFailed);
  return hr;
}

// Only wakes Serve; the withdrawal happens on Serve's thread after the wait returns.
void ComServerModule::OnLastObjectReleased() { exit_event_.Signal(); }

}  // namespace toastgate
