// The Elevator COM object that lifthost serves: IElevator and its three
// per-channel interfaces on one object, with a saturating reference count.
// Every call is complete in itself; the object keeps no other state.

#ifndef SOLVANE_LIFTHOST_ELEVATOR_H_
#define SOLVANE_LIFTHOST_ELEVATOR_H_

#include <windows.h>

#include "base/win/com_server_module.h"
#include "solvane/lifthost/caller_context.h"
#include "solvane/lifthost/elevator_interface.h"

namespace lifthost {

// The Elevator's own failures of EncryptData and DecryptData.
inline constexpr HRESULT kErrorCallerProcessUnavailable = static_cast<HRESULT>(0x8004A001);
inline constexpr HRESULT kErrorValidationDataEmpty = static_cast<HRESULT>(0x8004A002);
inline constexpr HRESULT kErrorUserDecryptFailed = static_cast<HRESULT>(0x8004A003);
inline constexpr HRESULT kErrorSystemDecryptFailed = static_cast<HRESULT>(0x8004A004);
inline constexpr HRESULT kErrorUserEncryptFailed = static_cast<HRESULT>(0x8004A005);
inline constexpr HRESULT kErrorSystemEncryptFailed = static_cast<HRESULT>(0x8004A006);
inline constexpr HRESULT kErrorCallerValidationFailed = static_cast<HRESULT>(0x8004A007);

namespace internal {
// Gives the primary IElevator table a base of its own: the per-channel
// interfaces derive from IElevator too, and a direct IElevator base would
// be ambiguous.
class ElevatorPrimaryInterface : public IElevator {};
}  // namespace internal

class Elevator final : public internal::ElevatorPrimaryInterface,
                       public IElevatorOrvane,
                       public IElevatorOrvaneBeta,
                       public IElevatorOrvaneDev {
 public:
  // Starts with one reference and counts as a living object of the server.
  // `caller` names the client of each call; the service always uses the
  // COM caller.
  explicit Elevator(CallerContext* caller = &ComCallerContext());
  Elevator(const Elevator&) = delete;
  Elevator& operator=(const Elevator&) = delete;

  // IUnknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IElevator. A null string or `proc_handle` gives E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE RunRecoveryVNXElevated(LPWSTR vnx_path, LPWSTR browser_appid,
                                                   LPWSTR browser_version, LPWSTR session_id,
                                                   DWORD caller_proc_id,
                                                   ULONG_PTR* proc_handle) override;
  HRESULT STDMETHODCALLTYPE EncryptData(ProtectionLevel protection_level, const BSTR plaintext,
                                        BSTR* ciphertext, DWORD* last_error) override;
  HRESULT STDMETHODCALLTYPE DecryptData(const BSTR ciphertext, BSTR* plaintext,
                                        DWORD* last_error) override;

  // The primary interface, which also answers IUnknown.
  IElevator* primary() { return static_cast<internal::ElevatorPrimaryInterface*>(this); }

  void SetReferenceCountForTesting(LONG count) { references_.SetForTesting(count); }

 private:
  // Leaves the server's object count, which may end the server.
  virtual ~Elevator();

  CallerContext* const caller_;
  base::SaturatingRefCount references_{1};
};

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_ELEVATOR_H_
