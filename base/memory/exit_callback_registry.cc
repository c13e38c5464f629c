#include "base/memory/exit_callback_registry.h"

#include <atomic>
#include <utility>

#include "base/check.h"

namespace base {
namespace {

// The registry that takes new callbacks; null when none exists.
std::atomic<ExitCallbackRegistry*> g_current_registry{nullptr};

}  // namespace

ExitCallbackRegistry::ExitCallbackRegistry()
    : previous_(g_current_registry.load(std::memory_order_acquire)) {
  g_current_registry.store(this, std::memory_order_release);
}

ExitCallbackRegistry::~ExitCallbackRegistry() {
  // Out of order, the newer registry would keep pointing at this dead one.
  CHECK(g_current_registry.load(std::memory_order_acquire) == this);
  RunCallbacksNow();
  g_current_registry.store(previous_.get(), std::memory_order_release);
  previous_.reset();
  // Callbacks registered while the pass ran are destroyed with the store,
  // unrun.
}

void ExitCallbackRegistry::RegisterCallback(PointerFunction function, void* parameter) {
  RegisterTask(MakeBoundPointerCall(function, parameter));
}

void ExitCallbackRegistry::RegisterTask(OnceClosure task) {
  ExitCallbackRegistry* const registry = g_current_registry.load(std::memory_order_acquire);
  if (registry == nullptr) return;  // `task` dies unrun here.
  LockScope lock(registry->lock_);
  registry->callbacks_.PushBack(std::move(task));
}

void ExitCallbackRegistry::RunCallbacksNow() {
  ExitCallbackRegistry* const registry = g_current_registry.load(std::memory_order_acquire);
  if (registry == nullptr) return;

  RingDeque<OnceClosure> pending;
  {
    LockScope lock(registry->lock_);
    pending.swap(registry->callbacks_);
  }
  // No lock while they run: a callback may register more, which land in the
  // emptied store and wait for the next pass.
  while (!pending.empty()) {
    OnceClosure callback = std::move(pending.back());
    std::move(callback).Run();
    pending.PopBack();
  }
}

}  // namespace base
