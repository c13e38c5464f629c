// Reporting a problem without stopping the process.
//
// A host with a crash reporter would take a dump here; this library has none,
// so the call only leaves a trace event and counts the attempt.

#ifndef BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
#define BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_

#include "base/location/code_location.h"
#include "base/time/time.h"

namespace base {

// Emits the trace scope "DumpWithoutCrashing" (category "base") and records
// sample 0 ("no dump taken") in "Stability.DumpWithoutCrashingStatus".
// Returns whether a dump was taken: always false. `location` and
// `minimum_interval` would throttle a real dump and are not used.
bool DumpWithoutCrashing(const CodeLocation& location, Duration minimum_interval);

}  // namespace base

#endif  // BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
