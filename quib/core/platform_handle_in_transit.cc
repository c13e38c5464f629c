#include "quib/core/platform_handle_in_transit.h"

#include <atomic>
#include <utility>

#include "base/logging/logging.h"
#include "base/win/ntdll_functions.h"
#include "quib/core/peer_process_copy.h"

namespace quib {

namespace {

// STATUS_PROCESS_IS_TERMINATING.
constexpr NTSTATUS kProcessIsTerminating = static_cast<NTSTATUS>(0xC000010A);

// What FailTakesForTesting() set; 0 outside such tests.
std::atomic<DWORD> g_failed_take_error_for_testing{0};

// Whether `process` has ended. Wine reports a duplication into an exited
// process as an invalid handle (6, 0xC0000008), like a bogus value, so the
// failure alone cannot tell the two apart.
bool HasExited(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Closes `handle` inside `process` by moving it here and closing the copy.
// Wine refuses a close-only duplication without a target process, which
// Windows accepts. Nothing is left to do when this fails too: the receiver
// is gone with its handles.
void CloseRemoteHandleViaCopy(HANDLE process, HANDLE handle) {
  HANDLE copy = nullptr;
  if (::DuplicateHandle(process, handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
    ::CloseHandle(copy);
  }
}

}  // namespace

PlatformHandleInTransit::PlatformHandleInTransit(PlatformHandle handle)
    : handle_(std::move(handle)) {}

PlatformHandleInTransit::PlatformHandleInTransit(PlatformHandleInTransit&& other) noexcept
    : remote_handle_(std::exchange(other.remote_handle_, kNoRemoteHandle)),
      handle_(std::move(other.handle_)),
      owning_process_(std::move(other.owning_process_)) {}

PlatformHandleInTransit& PlatformHandleInTransit::operator=(
    PlatformHandleInTransit&& other) noexcept {
  if (this == &other) return *this;
  CloseRemoteHandle();
  remote_handle_ = std::exchange(other.remote_handle_, kNoRemoteHandle);
  handle_ = std::move(other.handle_);
  owning_process_ = std::move(other.owning_process_);
  return *this;
}

PlatformHandleInTransit::~PlatformHandleInTransit() { CloseRemoteHandle(); }

void PlatformHandleInTransit::CloseRemoteHandle() {
  if (owning_process_.IsValid() && remote_handle_ != kNoRemoteHandle) {
    HANDLE remote = reinterpret_cast<HANDLE>(remote_handle_);
    if (!::DuplicateHandle(owning_process_.Handle(), remote, nullptr, nullptr, 0, FALSE,
                           DUPLICATE_CLOSE_SOURCE)) {
      CloseRemoteHandleViaCopy(owning_process_.Handle(), remote);
    }
  }
  remote_handle_ = kNoRemoteHandle;
  owning_process_ = base::OwnedProcess();
}

bool PlatformHandleInTransit::TransferToProcess(base::OwnedProcess target_process) {
  HANDLE local = handle_.Release();
  HANDLE remote =
      DuplicateHandleBetweenProcesses(local, ::GetCurrentProcess(), target_process.Handle());
  if (remote == INVALID_HANDLE_VALUE) return false;
  remote_handle_ = reinterpret_cast<uintptr_t>(remote);
  owning_process_ = std::move(target_process);
  return true;
}

// static
bool PlatformHandleInTransit::TransferAllToProcess(std::vector<PlatformHandleInTransit>& handles,
                                                   const base::OwnedProcess& target_process) {
  bool all_moved = true;
  for (PlatformHandleInTransit& handle : handles) {
    if (!handle.handle().is_valid()) continue;
    PeerProcessCopy target = PeerProcessCopy::Of(target_process);
    if (!target.copied() || !handle.TransferToProcess(target.Take())) all_moved = false;
  }
  return all_moved;
}

void PlatformHandleInTransit::CompleteTransit() {
  remote_handle_ = kNoRemoteHandle;
  (void)handle_.Release();
  owning_process_ = base::OwnedProcess();
}

// static
PlatformHandleInTransit::TakeFault PlatformHandleInTransit::FaultOfFailedTake(DWORD error) {
  // Only what the frame itself names is the peer's: a value that is no
  // handle of its process. A resource or a right of this process's, which
  // a third party can use up, never is.
  return error == ERROR_INVALID_HANDLE ? TakeFault::kPeer : TakeFault::kNotPeer;
}

PlatformHandle PlatformHandleInTransit::TakeIncomingRemoteHandle(uint32_t value,
                                                                 HANDLE source_process,
                                                                 TakeFault* fault) {
  HANDLE handle = DuplicateHandleBetweenProcesses(PlatformHandle::HandleFromValue32(value),
                                                  source_process, ::GetCurrentProcess(), fault);
  if (handle == INVALID_HANDLE_VALUE) return PlatformHandle();
  return Taken(handle, fault);
}

// static
PlatformHandle PlatformHandleInTransit::AdoptIncomingHandle(uint32_t value, TakeFault* fault) {
  HANDLE adopted = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), PlatformHandle::HandleFromValue32(value),
                         ::GetCurrentProcess(), &adopted, 0, FALSE,
                         DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
    if (fault != nullptr) *fault = FaultOfFailedTake(::GetLastError());
    return PlatformHandle();
  }
  return Taken(adopted, fault);
}

// static
PlatformHandle PlatformHandleInTransit::Taken(HANDLE handle, TakeFault* fault) {
  const DWORD failed_for_testing = g_failed_take_error_for_testing.load(std::memory_order_relaxed);
  if (failed_for_testing != 0) {
    ::CloseHandle(handle);
    if (fault != nullptr) *fault = FaultOfFailedTake(failed_for_testing);
    return PlatformHandle();
  }
  return PlatformHandle(base::OwnedHandle(handle));
}

// static
void PlatformHandleInTransit::FailTakesForTesting(DWORD error) {
  g_failed_take_error_for_testing.store(error, std::memory_order_relaxed);
}

bool PlatformHandleInTransit::IsPseudoHandle(uint32_t value) { return value >= 0xFFFFFFF4u; }

HANDLE PlatformHandleInTransit::DuplicateHandleBetweenProcesses(HANDLE handle,
                                                                HANDLE source_process,
                                                                HANDLE target_process,
                                                                TakeFault* fault) {
  HANDLE result = nullptr;
  if (::DuplicateHandle(source_process, handle, target_process, &result, 0, FALSE,
                        DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
    return result;
  }
  const DWORD error = ::GetLastError();
  const NTSTATUS status = base::GetLastNtStatus();
  const bool terminating = error == ERROR_ACCESS_DENIED && status == kProcessIsTerminating;
  if (terminating || HasExited(source_process) || HasExited(target_process)) {
    // A process going away: under Wine an invalid handle too, which is no
    // fault of the frame's here.
    if (fault != nullptr) *fault = TakeFault::kNotPeer;
    return INVALID_HANDLE_VALUE;
  }
  if (fault != nullptr) *fault = FaultOfFailedTake(error);
  ::SetLastError(error);
  SYSTEM_LOG(ERROR) << "DuplicateHandle failed from " << source_process << " to " << target_process
                    << " for handle " << handle;
  return INVALID_HANDLE_VALUE;
}

}  // namespace quib
