/*
 * Builds a process-wide COM security descriptor whose DACL grants local execute rights to SYSTEM,
 * Administrators and interactive users, and passes it to a function shaped like
 * CoInitializeSecurity. InitializeComSecurity passes the real function, while the internal variant
 * takes any such pointer so a test can record the arguments. The SIDs, the ACL buffer and the
 * descriptor all live on the stack and stay alive until that call returns.
 */
#include "solvane/lifthost/com_security.h"

#include <cstdint>
#include <vector>

#include "solvane/lifthost/last_error.h"

namespace lifthost {
namespace {

// COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL.
constexpr DWORD kComRightsExecuteLocal = 0x3;
// EOAC_DYNAMIC_CLOAKING | EOAC_NO_CUSTOM_MARSHAL.
constexpr DWORD kCapabilities = 0x40 | 0x2000;

// A well-known SID in a buffer of its own.
class WellKnownSid {
 public:
  explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof(buffer_);
    // No domain is passed because these three SIDs need none. get() returns the buffer even when
    // creation failed, so check valid() first.
    valid_ = ::CreateWellKnownSid(type, nullptr, buffer_, &size) != 0;
  }
  bool valid() const { return valid_; }
  PSID get() { return buffer_; }

 private:
  alignas(DWORD) uint8_t buffer_[SECURITY_MAX_SID_SIZE];
  bool valid_ = false;
};

}  // namespace

HRESULT InitializeComSecurity() {
  return internal::InitializeComSecurityWith(&::CoInitializeSecurity);
}

namespace internal {

HRESULT InitializeComSecurityWith(CoInitializeSecurityFunction initialize) {
  WellKnownSid system(WinLocalSystemSid);
  WellKnownSid administrators(WinBuiltinAdministratorsSid);
  WellKnownSid interactive(WinInteractiveSid);
  if (!system.valid() || !administrators.valid() || !interactive.valid()) {
    return LastErrorHresult();
  }
  PSID const allowed[] = {system.get(), administrators.get(), interactive.get()};

  DWORD acl_size = sizeof(ACL);
  for (PSID sid : allowed)
    acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  // The size is rounded up to whole uint64_t units so the ACL is aligned, and 72 bytes gives 9
  // units.
  std::vector<uint64_t> acl_buffer((acl_size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  ACL* acl = reinterpret_cast<ACL*>(acl_buffer.data());
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) return LastErrorHresult();
  for (PSID sid : allowed) {
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, 0, kComRightsExecuteLocal, sid)) {
      return LastErrorHresult();
    }
  }

  SECURITY_DESCRIPTOR descriptor;
  // Administrators is both owner and group. The absolute descriptor points into the stack buffers
  // above.
  if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorOwner(&descriptor, administrators.get(), FALSE) ||
      !::SetSecurityDescriptorGroup(&descriptor, administrators.get(), FALSE)) {
    return LastErrorHresult();
  }
  // A count of -1 leaves the choice of authentication services to COM.
  return initialize(&descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                    RPC_C_IMP_LEVEL_IDENTIFY, nullptr, kCapabilities, nullptr);
}

}  // namespace internal
}  // namespace lifthost
