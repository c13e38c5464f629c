// When a process was created, for code that ages things by the life of a
// process.
//
// Carried only by the host programs (the `base_lifthost` library).

#ifndef BASE_PROCESS_PROCESS_CREATION_TIME_H_
#define BASE_PROCESS_PROCESS_CREATION_TIME_H_

#include "base/time/time.h"
#include "base/win/owned_process.h"

namespace base {

// The creation time of `process` (the current one when it stands for this
// process); the null time when the system does not tell.
WallTime GetProcessCreationTime(const OwnedProcess& process);

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_CREATION_TIME_H_
