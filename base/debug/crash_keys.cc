#include "base/debug/crash_keys.h"

#include <atomic>

namespace base {
namespace {

std::atomic<CrashKeyImplementation*> g_crash_key_implementation{nullptr};

}  // namespace

void SetCrashKeyImplementation(CrashKeyImplementation* implementation) {
  g_crash_key_implementation.store(implementation, std::memory_order_release);
}

CrashKeyImplementation* GetCrashKeyImplementation() {
  return g_crash_key_implementation.load(std::memory_order_acquire);
}

CrashKeyString* AllocateCrashKeyString(const char* name, size_t value_size) {
  CrashKeyImplementation* const implementation = GetCrashKeyImplementation();
  if (implementation == nullptr) return nullptr;
  return implementation->Allocate(name, value_size);
}

void SetCrashKeyString(CrashKeyString* key, StringSpan value) {
  if (key == nullptr) return;
  CrashKeyImplementation* const implementation = GetCrashKeyImplementation();
  if (implementation == nullptr) return;
  implementation->Set(key, value);
}

}  // namespace base
