/*
 * Implements a saturating reference count with compare-exchange loops and a process-wide server
 * module. The module wraps CoAddRefServerProcess and CoReleaseServerProcess, and runs the single
 * installed notifier when that count reaches zero. Class objects are registered all or nothing.
 * Class factories count their references with SaturatingRefCount and delete themselves at zero,
 * while LockServer goes through the module's object count.
 */
#include "base/win/com_server_module.h"

#include "base/check.h"

namespace base {

ULONG SaturatingRefCount::Increment() {
  LONG current = count_.load(std::memory_order_relaxed);
  // A failed compare_exchange_weak reloads current, so the saturation check runs again on the
  // fresh value.
  do {
    if (current == kSaturated) return kSaturated;
  } while (!count_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return static_cast<ULONG>(current + 1);
}

ULONG SaturatingRefCount::Decrement() {
  LONG current = count_.load(std::memory_order_relaxed);
  do {
    // A saturated count reports kSaturated - 1, so its owner never sees 0 and never deletes
    // itself.
    if (current == kSaturated) return kSaturated - 1;
  } while (!count_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
  return static_cast<ULONG>(current - 1);
}

ComServerModule& ComServerModule::Get() {
  static ComServerModule module;
  return module;
}

ULONG ComServerModule::IncrementObjectCount() { return ::CoAddRefServerProcess(); }

ULONG ComServerModule::DecrementObjectCount() {
  const ULONG count = ::CoReleaseServerProcess();
  if (count == 0) {
    // The acquire load pairs with the acq_rel install, so a notifier set on another thread is seen
    // whole.
    const ReleaseNotifier notifier = release_notifier_.load(std::memory_order_acquire);
    if (notifier != nullptr) notifier();
  }
  return count;
}

bool ComServerModule::SetReleaseNotifierIfEmpty(ReleaseNotifier notifier) {
  ReleaseNotifier expected = nullptr;
  return release_notifier_.compare_exchange_strong(expected, notifier, std::memory_order_acq_rel);
}

void ComServerModule::ClearReleaseNotifierForTesting() {
  release_notifier_.store(nullptr, std::memory_order_release);
}

HRESULT ComServerModule::RegisterClassObjects(std::span<const ComClassObject> objects,
                                              std::span<DWORD> cookies) {
  CHECK_EQ(objects.size(), cookies.size());
  HRESULT hr = S_OK;
  size_t registered = 0;
  for (; registered < objects.size(); ++registered) {
    // REGCLS_SUSPENDED keeps clients out until CoResumeClassObjects opens every class at once.
    hr = ::CoRegisterClassObject(*objects[registered].clsid, objects[registered].factory,
                                 CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED,
                                 &cookies[registered]);
    if (FAILED(hr)) break;
  }
  if (SUCCEEDED(hr)) hr = ::CoResumeClassObjects();
  if (SUCCEEDED(hr)) return hr;
  // If the second of two registrations fails, registered is 1, so only cookies[0] is revoked. If
  // resuming fails, every registered entry is revoked.
  for (size_t i = 0; i < registered; ++i) {
    ::CoRevokeClassObject(cookies[i]);
    cookies[i] = 0;
  }
  return hr;
}

HRESULT ComServerModule::UnregisterClassObjects(std::span<DWORD> cookies) {
  for (DWORD& cookie : cookies) {
    if (cookie == 0) continue;
    const HRESULT hr = ::CoRevokeClassObject(cookie);
    if (FAILED(hr)) return hr;
    cookie = 0;
  }
  return S_OK;
}

HRESULT ComClassFactory::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) {
    return E_NOINTERFACE;
  }
  *object = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG ComClassFactory::AddRef() { return references_.Increment(); }

ULONG ComClassFactory::Release() {
  const ULONG count = references_.Decrement();
  if (count == 0) delete this;
  return count;
}

HRESULT ComClassFactory::LockServer(BOOL lock) {
  ComServerModule& module = ComServerModule::Get();
  if (lock) {
    module.IncrementObjectCount();
  } else {
    module.DecrementObjectCount();
  }
  return S_OK;
}

}  // namespace base
