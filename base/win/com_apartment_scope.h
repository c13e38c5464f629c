// Initialises COM for the calling thread for the lifetime of a scope.

#ifndef BASE_WIN_COM_APARTMENT_SCOPE_H_
#define BASE_WIN_COM_APARTMENT_SCOPE_H_

#include <windows.h>

#include <memory>

namespace base {

class ComInitBalancer;

// Enters a single-threaded (default) or multithreaded COM apartment and
// leaves it at the end of the scope when entering succeeded. A thread that
// is already in the other kind of apartment keeps it: the scope records
// RPC_E_CHANGED_MODE and does not uninitialise.
class ComApartmentScope {
 public:
  enum class Kind { kSingleThreaded, kMultithreaded };

  // The single-threaded apartment.
  ComApartmentScope() : ComApartmentScope(Kind::kSingleThreaded) {}
  explicit ComApartmentScope(Kind kind);
  ComApartmentScope(const ComApartmentScope&) = delete;
  ComApartmentScope& operator=(const ComApartmentScope&) = delete;
  virtual ~ComApartmentScope();

  // Whether COM is initialised for the thread by this scope; S_FALSE (already
  // initialised in the same kind) counts, and is balanced too.
  virtual bool Succeeded() const { return SUCCEEDED(hr_); }
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_ = S_OK;
  // Keeps an apartment alive against a premature final CoUninitialize; no
  // caller asks for one, so it stays null.
  std::unique_ptr<ComInitBalancer> balancer_;
};

// The multithreaded form of `ComApartmentScope`.
class ComApartmentScopeMta : public ComApartmentScope {
 public:
  ComApartmentScopeMta() : ComApartmentScope(Kind::kMultithreaded) {}
};

}  // namespace base

#endif  // BASE_WIN_COM_APARTMENT_SCOPE_H_
