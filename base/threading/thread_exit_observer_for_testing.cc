/*
 * Records, from a TLS callback sorted after the slot-destruction callback, what one registered
 * thread shows at its detach: its teardown state, a slot's value and its priority.
 */
#include "base/threading/thread_exit_observer_for_testing.h"

#include <windows.h>

#include <atomic>

#include "base/threading/thread_local_slot.h"

namespace base::test {
namespace {

std::atomic<DWORD> g_observed_thread_id{0};
std::atomic<const ThreadLocalSlot*> g_observed_slot{nullptr};
ThreadExitObservation g_observation;

void NTAPI ObserveThreadExit(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason != DLL_THREAD_DETACH) return;
  if (g_observed_thread_id.load() != ::GetCurrentThreadId()) return;
  const ThreadLocalSlot* const slot = g_observed_slot.load();
  g_observation.seen = true;
  g_observation.slots_torn_down = ThreadLocalSlotsTornDown();
  g_observation.slot_value = slot != nullptr ? slot->Get() : nullptr;
  g_observation.priority = ::GetThreadPriority(::GetCurrentThread());
  // Clearing the id makes the observation one-shot, so later detaches are ignored.
  g_observed_thread_id.store(0);
}

}  // namespace

// Sorts after the slot destruction's .CRT$XLM.
extern "C" {
__attribute__((section(".CRT$XLN"), used)) PIMAGE_TLS_CALLBACK base_test_thread_exit_observer =
    ObserveThreadExit;
}

void ObserveCurrentThreadExit(const ThreadLocalSlot* slot) {
  // Reset before arming, so that an earlier thread's observation cannot be read as this one's.
  g_observation = ThreadExitObservation();
  g_observed_slot.store(slot);
  // Stored after the slot, so a callback that matches the id finds the slot already set.
  g_observed_thread_id.store(::GetCurrentThreadId());
}

ThreadExitObservation LastThreadExitObservation() { return g_observation; }

}  // namespace base::test
