// The Elevator COM object that lifthost serves: IElevator and its three
// per-channel interfaces on one object, with a saturating reference count.
// Every call is complete in itself; the object keeps no other state.

#ifndef SOLVANE_LIFTHOST_ELEVATOR_H_
#define SOLVANE_LIFTHOST_ELEVATOR_H_

#include <windows.h>

#include "base/win/com_server_module.h"
#include "solvane/lifthost/elevator_interface.h"

namespace lifthost {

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
  Elevator();
  Elevator(const Elevator&) = delete;
  Elevator& operator=(const Elevator&) = delete;

  // IUnknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IElevator.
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

  base::SaturatingRefCount references_{1};
};

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_ELEVATOR_H_
