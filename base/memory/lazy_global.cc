#include "base/memory/lazy_global.h"

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/memory/exit_callback_registry.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {
namespace {

constexpr uintptr_t kNotCreated = 0;
constexpr uintptr_t kBeingCreated = 1;

// Spinning with yields suits the usual short creation; past this a creator
// of lower priority may have been preempted, and sleeping lets it finish.
constexpr Duration kYieldPeriod = Duration::FromMicroseconds(1000);

}  // namespace

bool LazyGlobalBeginCreate(LazyGlobalState* state) {
  uintptr_t expected = kNotCreated;
  if (state->compare_exchange_strong(expected, kBeingCreated, std::memory_order_acquire,
                                     std::memory_order_acquire)) {
    return true;
  }
  if (expected != kBeingCreated) return false;

  const MonotonicTime start = MonotonicTime::Now();
  while (state->load(std::memory_order_acquire) == kBeingCreated) {
    if (MonotonicTime::Now() - start < kYieldPeriod) {
      YieldThread();
    } else {
      PlatformThread::Sleep(Duration::FromMilliseconds(1));
    }
  }
  return false;
}

void LazyGlobalCompleteCreate(LazyGlobalState* state, void* object, PointerFunction destructor,
                              void* parameter) {
  // 0 or 1 would send the state back to a creation step and let a second
  // thread create the object.
  const auto address = reinterpret_cast<uintptr_t>(object);
  CHECK_GT(address, kBeingCreated);
  state->store(address, std::memory_order_release);
  if (destructor == nullptr) return;
  // Once the object is destroyed its address must go too: a use after the
  // exit registry ran (a shutdown followed by a new start) creates it afresh.
  ExitCallbackRegistry::RegisterTask(BindOnce(
      [](LazyGlobalState* state, PointerFunction destructor, void* parameter) {
        destructor(parameter);
        state->store(kNotCreated, std::memory_order_release);
      },
      state, destructor, parameter));
}

}  // namespace base
