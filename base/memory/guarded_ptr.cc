/*
 * Holds the hook and the on/off byte behind the unretained-pointee check. The slow path reports
 * only an address that lies in the guarded pool and whose slot is no longer allocated. A null hook
 * is replaced by the no-op default, so the loaded hook can always be called.
 */
#include "base/memory/guarded_ptr.h"

#include <atomic>

namespace base {
namespace internal {
namespace {

void IgnoreDanglingPointer() {}

constinit std::atomic<DanglingPointerHook> g_dangling_pointer_hook{&IgnoreDanglingPointer};

}  // namespace

constinit uint8_t g_unretained_check_enabled = 0;

void CheckUnretainedPointeeSlow(uintptr_t address) {
  if (!corvel::IsInGuardedPool(address) || corvel::IsSlotAllocated(address)) return;
  g_dangling_pointer_hook.load(std::memory_order_acquire)();
}

}  // namespace internal

void SetUnretainedPointeeCheck(bool enabled, DanglingPointerHook hook) {
  internal::g_dangling_pointer_hook.store(hook ? hook : &internal::IgnoreDanglingPointer,
                                          std::memory_order_release);
  internal::g_unretained_check_enabled = enabled ? 1 : 0;
}

}  // namespace base
