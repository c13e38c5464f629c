// The key that must have signed every recovery package, set when the
// program is built: lifthost.exe links the value of its build setting, test
// programs the fixture key that their build made.

#ifndef SOLVANE_LIFTHOST_RECOVERY_KEY_H_
#define SOLVANE_LIFTHOST_RECOVERY_KEY_H_

#include <cstdint>
#include <span>

namespace lifthost {

// The SHA-256 of the recovery key's SubjectPublicKeyInfo.
std::span<const uint8_t, 32> RecoveryKeyHash();

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_RECOVERY_KEY_H_
