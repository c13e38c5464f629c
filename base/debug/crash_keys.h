// Crash keys: named values that a host attaches to its crash reports.
//
// The library only forwards to an implementation that the host program
// installs; without one every call does nothing, which is the normal state
// of a process that embeds no crash reporter.
//
//   static CrashKeyString* const key = AllocateCrashKeyString("LOG_FATAL", 1024);
//   SetCrashKeyString(key, text);

#ifndef BASE_DEBUG_CRASH_KEYS_H_
#define BASE_DEBUG_CRASH_KEYS_H_

#include <cstddef>

#include "base/strings/string_span.h"

namespace base {

// One key of the host's crash reporter; opaque to the library.
struct CrashKeyString;

// The crash reporter's side, supplied by a host program.
class CrashKeyImplementation {
 public:
  virtual ~CrashKeyImplementation() = default;

  // A key named `name` whose value holds up to `value_size` bytes; null when
  // the reporter has no room for it.
  virtual CrashKeyString* Allocate(const char* name, size_t value_size) = 0;
  // Replaces the value of `key`, which is never null here.
  virtual void Set(CrashKeyString* key, StringSpan value) = 0;
};

// Installs the host's implementation, or removes it with null. Hosts call it
// once, before other threads start; nothing in this library does.
void SetCrashKeyImplementation(CrashKeyImplementation* implementation);

// The installed implementation, or null.
CrashKeyImplementation* GetCrashKeyImplementation();

// A new key, or null when no implementation is installed.
CrashKeyString* AllocateCrashKeyString(const char* name, size_t value_size);

// Sets the value of `key`; nothing for a null key or without implementation.
void SetCrashKeyString(CrashKeyString* key, StringSpan value);

}  // namespace base

#endif  // BASE_DEBUG_CRASH_KEYS_H_
