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
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "base/strings/string_span.h"

namespace base {

// The library's part of one key of the host's crash reporter; the
// implementation that made it keeps its own data after it.
struct CrashKeyString {
  // NUL-terminated; the caller of AllocateCrashKeyString keeps it alive.
  const char* name;
  // The value size class asked for.
  uint32_t size;
};

// The crash reporter's side, supplied by a host program. Slots in order:
// destructor, Allocate, Set, Clear, WriteAll.
class CrashKeyImplementation {
 public:
  virtual ~CrashKeyImplementation() = default;

  // A key named `name` whose value holds up to `value_size` bytes; null when
  // the reporter has no room for it.
  virtual CrashKeyString* Allocate(const char* name, size_t value_size) = 0;
  // Replaces the value of `key`, which is never null here.
  virtual void Set(CrashKeyString* key, StringSpan value) = 0;
  // Leaves `key`, which is never null here, out of reports until it is set
  // again. Reporters without the notion do nothing.
  virtual void Clear(CrashKeyString* /*key*/) {}
  // Writes every key that has a value to `out`, for logs and tests.
  virtual void WriteAll(std::ostream& /*out*/) {}
};

// Installs `implementation` without taking it, or removes the installed one
// with null; the caller keeps it alive while it is installed. For tests and
// hosts that own theirs. Hosts call it before other threads start.
void SetCrashKeyImplementation(CrashKeyImplementation* implementation);

// Installs `implementation` for the rest of the process, destroying the one
// installed through here before. Hosts call it once, before other threads
// start; nothing in this library does.
void InstallCrashKeyImplementation(std::unique_ptr<CrashKeyImplementation> implementation);

// The installed implementation, or null.
CrashKeyImplementation* GetCrashKeyImplementation();

// A new key, or null when no implementation is installed.
CrashKeyString* AllocateCrashKeyString(const char* name, size_t value_size);

// Sets the value of `key`; nothing for a null key or without implementation.
void SetCrashKeyString(CrashKeyString* key, StringSpan value);

// Clears the value of `key`; nothing for a null key or without
// implementation.
void ClearCrashKeyString(CrashKeyString* key);

// Writes the keys with values to `out`; nothing without implementation.
void WriteCrashKeys(std::ostream& out);

}  // namespace base

#endif  // BASE_DEBUG_CRASH_KEYS_H_
