/*
 * Forwards crash key calls to whichever implementation the host published through an atomic
 * pointer, and does nothing when none is installed. SetCrashKeyImplementation only publishes a
 * borrowed pointer. InstallCrashKeyImplementation also keeps the pointer it owns and deletes the
 * one it replaces.
 */
#include "base/debug/crash_keys.h"

#include <atomic>
#include <utility>

namespace base {
namespace {

std::atomic<CrashKeyImplementation*> g_crash_key_implementation{nullptr};

// The implementation installed by InstallCrashKeyImplementation, which the
// process owns.
CrashKeyImplementation* g_owned_implementation = nullptr;

}  // namespace

void SetCrashKeyImplementation(CrashKeyImplementation* implementation) {
  g_crash_key_implementation.store(implementation, std::memory_order_release);
}

void InstallCrashKeyImplementation(std::unique_ptr<CrashKeyImplementation> implementation) {
  CrashKeyImplementation* const previous = g_owned_implementation;
  // The new pointer is published before the old one is deleted, so the global never points at the
  // deleted one; passing null deletes the owned one and leaves none installed.
  g_owned_implementation = implementation.release();
  SetCrashKeyImplementation(g_owned_implementation);
  delete previous;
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
  // A null key is what Allocate gives without room or implementation; it is dropped here.
  if (key == nullptr) return;
  CrashKeyImplementation* const implementation = GetCrashKeyImplementation();
  if (implementation == nullptr) return;
  implementation->Set(key, value);
}

void ClearCrashKeyString(CrashKeyString* key) {
  if (key == nullptr) return;
  CrashKeyImplementation* const implementation = GetCrashKeyImplementation();
  if (implementation == nullptr) return;
  implementation->Clear(key);
}

void WriteCrashKeys(std::ostream& out) {
  CrashKeyImplementation* const implementation = GetCrashKeyImplementation();
  if (implementation == nullptr) return;
  implementation->WriteAll(out);
}

}  // namespace base
