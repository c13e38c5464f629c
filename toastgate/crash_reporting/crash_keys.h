// toastgate's crash keys: every key of the foundation becomes a string
// annotation of the crash-reporting client, so that the crash handler
// copies it into each dump; and the three process annotations "ptype",
// "pid" and "osarch".
//
//   RegisterCrashKeySupport();     // once, when crash reporting starts
//   SetProcessAnnotations("toastgate");

#ifndef TOASTGATE_CRASH_REPORTING_CRASH_KEYS_H_
#define TOASTGATE_CRASH_REPORTING_CRASH_KEYS_H_

#include <cstddef>
#include <ostream>
#include <string>

#include "base/debug/crash_keys.h"
#include "base/strings/string_span.h"
#include "toastgate/crash_client/annotation.h"

namespace toastgate {

// Keeps each crash key as a string annotation. Keys are never freed.
class AnnotationCrashKeyImplementation final : public base::CrashKeyImplementation {
 public:
  // A key for a size class of 32, 64, 256 or 1024 bytes; null for any other.
  base::CrashKeyString* Allocate(const char* name, size_t value_size) override;
  // Keeps the first bytes of `value` that fit the key's class.
  void Set(base::CrashKeyString* key, base::StringSpan value) override;
  // Leaves the key out of dumps until it is set again.
  void Clear(base::CrashKeyString* key) override;
  // "Crash keys:\n", then one line `  "name" = "value"` for each string
  // annotation of the process's list that has a value, in list order;
  // nothing when the list is missing or empty.
  void WriteAll(std::ostream& out) override;
};

// Registers the process's annotation list with the crash-reporting client
// and installs the annotation crash keys.
void RegisterCrashKeySupport();
// Installs a new AnnotationCrashKeyImplementation as the foundation's.
void InstallAnnotationCrashKeys();

// "x86", "x86_64", "ia64" or "arm64" for the machine's native processor
// architecture; empty for any other.
std::string GetOsArchitectureName();

// Fills "ptype" (`process_type`, "browser" when empty), "pid" (decimal) and
// "osarch", each cut at its capacity.
void SetProcessAnnotations(base::StringSpan process_type);

namespace internal {

// The name of the architecture `architecture`, a PROCESSOR_ARCHITECTURE_*
// value.
std::string OsArchitectureName(uint16_t architecture);

}  // namespace internal
}  // namespace toastgate

#endif  // TOASTGATE_CRASH_REPORTING_CRASH_KEYS_H_
