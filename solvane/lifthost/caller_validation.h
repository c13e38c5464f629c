// What a caller of EncryptData must be to open the blob again: the
// validation data stored inside the blob, and the check against a caller.
//
// PATH_VALIDATION data is "PATH" followed by the caller's native image path
// (\Device\HarddiskVolumeN\...) in UTF-8. A narrowing to the ANSI code page
// would let two different paths (one with a letter the code page lacks)
// share one validation string.

#ifndef SOLVANE_LIFTHOST_CALLER_VALIDATION_H_
#define SOLVANE_LIFTHOST_CALLER_VALIDATION_H_

#include <windows.h>

#include <string>

#include "solvane/lifthost/elevator_interface.h"

namespace lifthost {

// The native image path of `process` in UTF-8; empty on failure.
std::string GetProcessImagePath(HANDLE process);

// "NONE" for NONE; "PATH" and the image path for PATH_VALIDATION (empty
// when the path cannot be read); empty for any other level.
std::string MakeValidationData(ProtectionLevel level, HANDLE process);

// Whether `process` is what `data` names; letter case counts. A process
// whose image path cannot be read matches no PATH record.
bool CheckValidationData(HANDLE process, const std::string& data);

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_CALLER_VALIDATION_H_
