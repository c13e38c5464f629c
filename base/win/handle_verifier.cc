#include "base/win/handle_verifier.h"

#include <utility>

#include "base/check.h"
#include "base/immediate_crash.h"
#include "base/synchronization/lock.h"

// The image base of the module this code is linked into.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base {
namespace {

// Guards installation and every verifier's map in this module. Constant
// initialised, so it exists before any code of the module runs.
Lock g_verifier_lock;

std::atomic<HandleVerifier*> g_active_verifier{nullptr};

HMODULE ThisModule() { return reinterpret_cast<HMODULE>(&__ImageBase); }

// Keeps a local in memory up to this point, so that a crash dump shows it.
void KeepAlive(const void* pointer) { __asm__ volatile("" : : "r"(pointer) : "memory"); }

void InstallHandleVerifier(HandleVerifier* verifier, bool enabled) {
  LockScope lock(g_verifier_lock);
  if (g_active_verifier.load(std::memory_order_relaxed) != nullptr) return;
  if (verifier == nullptr) verifier = new HandleVerifier(enabled);
  g_active_verifier.store(verifier, std::memory_order_release);
}

void AdoptOrCreateHandleVerifier() {
  using GetHandleVerifierFunction = HandleVerifier* (*)();
  const HMODULE main_module = ::GetModuleHandleW(nullptr);
  const auto get_verifier = reinterpret_cast<GetHandleVerifierFunction>(
      reinterpret_cast<void*>(::GetProcAddress(main_module, "GetHandleVerifier")));
  if (get_verifier == nullptr) {
    InstallHandleVerifier(nullptr, false);
  } else if (main_module == ThisModule()) {
    // The export found is this module's own: it is the main executable and
    // the process's verifier is ours to make.
    InstallHandleVerifier(nullptr, true);
  } else {
    InstallHandleVerifier(get_verifier(), false);
  }
}

}  // namespace

HandleVerifier::HandleVerifier(bool enabled)
    : creation_stack_(StackTrace()), enabled_(enabled ? 1 : 0), lock_(&g_verifier_lock) {
  handles_.max_load_factor(1.0f);
}

HandleVerifier::~HandleVerifier() { closing_.Free(); }

HandleVerifier* HandleVerifier::Get() {
  HandleVerifier* verifier = g_active_verifier.load(std::memory_order_acquire);
  if (verifier != nullptr) return verifier;
  AdoptOrCreateHandleVerifier();
  return g_active_verifier.load(std::memory_order_acquire);
}

bool HandleVerifier::CloseHandle(HANDLE handle) {
  if (!enabled()) {
    CHECK(::CloseHandle(handle));
    return true;
  }
  // A thread whose slots are gone cannot be marked; its close then looks
  // like any other to a closing hook.
  const bool mark = !ThreadLocalSlotsTornDown();
  if (mark) closing_.Set(this);
  CHECK(::CloseHandle(handle));
  if (mark) closing_.Set(nullptr);
  return true;
}

void HandleVerifier::StartTracking(HANDLE handle, const void* owner, const void* pc1,
                                   const void* pc2) {
  if (!enabled()) return;
  // Captured before the lock: the walk is slow and needs no protection.
  auto stack = std::make_unique<StackTrace>();
  const uint32_t thread_id = ::GetCurrentThreadId();

  LockScope lock(*lock_);
  auto [entry, inserted] = handles_.try_emplace(handle);
  if (!inserted) ReportHandleVerifierFault(entry->second, HandleVerifierFault::kAlreadyTracked);
  entry->second = HandleRecord{owner, pc1, pc2, std::move(stack), thread_id};
}

void HandleVerifier::StopTracking(HANDLE handle, const void* owner, const void* /*pc1*/,
                                  const void* /*pc2*/) {
  if (!enabled()) return;
  LockScope lock(*lock_);
  const auto entry = handles_.find(handle);
  if (entry == handles_.end()) ReportUntrackedHandle();
  if (entry->second.owner != owner) {
    ReportHandleVerifierFault(entry->second, HandleVerifierFault::kWrongOwner);
  }
  handles_.erase(entry);
}

void HandleVerifier::Disable() { enabled_.store(0, std::memory_order_relaxed); }

void HandleVerifier::OnHandleBeingClosed(HANDLE handle, HandleVerifierFault code) {
  if (!enabled()) return;
  // A close from our own CloseHandle() on this thread is expected.
  if (closing_.Get() != nullptr) return;
  LockScope lock(*lock_);
  const auto entry = handles_.find(handle);
  if (entry != handles_.end()) ReportHandleVerifierFault(entry->second, code);
}

HMODULE HandleVerifier::GetModule() { return ThisModule(); }

// Copies both stacks and the code into this frame before trapping; no
// message is logged, the crash dump carries the evidence.
__attribute__((noinline)) void HandleVerifier::ReportHandleVerifierFault(
    const HandleRecord& record, HandleVerifierFault code) const {
  StackTrace record_stack = *record.creation_stack;
  StackTrace verifier_stack = creation_stack_;
  HandleVerifierFault fault = code;
  KeepAlive(&record_stack);
  KeepAlive(&verifier_stack);
  KeepAlive(&fault);
  ImmediateCrash();
}

__attribute__((noinline)) void HandleVerifier::ReportUntrackedHandle() const {
  StackTrace verifier_stack = creation_stack_;
  HandleVerifierFault fault = HandleVerifierFault::kNotTracked;
  KeepAlive(&verifier_stack);
  KeepAlive(&fault);
  ImmediateCrash();
}

}  // namespace base
