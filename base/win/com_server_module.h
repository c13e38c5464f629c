// The out-of-process COM server module of a program that serves COM classes
// (one per process): the count of living objects and server locks, the
// notifier that runs when that count falls to zero, and the registration of
// class objects. Also the saturating reference count of the objects and the
// common part of their class factories.

#ifndef BASE_WIN_COM_SERVER_MODULE_H_
#define BASE_WIN_COM_SERVER_MODULE_H_

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <span>

namespace base {

// A COM object's reference count. Interlocked; it stops at the largest
// signed 32-bit value, which then neither grows nor falls, so an object
// whose count was driven there by a misbehaving client is never freed
// under another client.
class SaturatingRefCount {
 public:
  static constexpr LONG kSaturated = 0x7FFFFFFF;

  explicit SaturatingRefCount(LONG initial) : count_(initial) {}

  // The new count; kSaturated stays.
  ULONG Increment();
  // The new count; kSaturated stays and reports kSaturated - 1. 0 means the
  // owner must destroy itself.
  ULONG Decrement();

  LONG value() const { return count_.load(std::memory_order_relaxed); }
  void SetForTesting(LONG count) { count_.store(count, std::memory_order_relaxed); }

 private:
  std::atomic<LONG> count_;
};

// One class object to register.
struct ComClassObject {
  const CLSID* clsid;
  IUnknown* factory;
};

class ComServerModule {
 public:
  // Runs on whichever thread drops the object count to zero.
  using ReleaseNotifier = void (*)();

  // The process's module, created on first use.
  static ComServerModule& Get();

  ComServerModule(const ComServerModule&) = delete;
  ComServerModule& operator=(const ComServerModule&) = delete;

  // Counts one more living object or server lock (CoAddRefServerProcess).
  ULONG IncrementObjectCount();
  // Counts one less (CoReleaseServerProcess, which suspends the class
  // objects at zero); at zero the release notifier runs, if any.
  ULONG DecrementObjectCount();

  // Installs `notifier` when no notifier is installed; true when it did.
  bool SetReleaseNotifierIfEmpty(ReleaseNotifier notifier);
  // Removes the notifier; for tests.
  void ClearReleaseNotifierForTesting();

  // Registers each class object as a multiple-use local server, suspended,
  // storing its cookie in `cookies` (one per entry), then resumes them all.
  // Stops at the first failure, revokes what it registered, zeroes those
  // cookies and returns that failure.
  HRESULT RegisterClassObjects(std::span<const ComClassObject> objects, std::span<DWORD> cookies);
  // Revokes every non-zero cookie, zeroing it; stops at the first failure
  // and returns it.
  HRESULT UnregisterClassObjects(std::span<DWORD> cookies);

 private:
  ComServerModule() = default;

  std::atomic<ReleaseNotifier> release_notifier_{nullptr};
};

// A class factory that COM holds for one class. It does not count as a
// living object of the server: while COM holds it after registration, the
// process may still end. Subclasses make the objects.
class ComClassFactory : public IClassFactory {
 public:
  ComClassFactory(const ComClassFactory&) = delete;
  ComClassFactory& operator=(const ComClassFactory&) = delete;

  // IUnknown: answers IUnknown and IClassFactory.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IClassFactory: takes or drops a lock that keeps the server running like
  // a living object.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

  void SetReferenceCountForTesting(LONG count) { references_.SetForTesting(count); }

 protected:
  // Starts with one reference.
  ComClassFactory() = default;
  virtual ~ComClassFactory() = default;

 private:
  SaturatingRefCount references_{1};
};

}  // namespace base

#endif  // BASE_WIN_COM_SERVER_MODULE_H_
