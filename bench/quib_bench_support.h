// What the benchmarks of the IPC function table share: the table of the
// static library, started once per process, the two ends of an invitation
// between the benchmark and a child started as in ipc_bench_support.h, and
// a blocking wait for a handle's signal.

#ifndef BENCH_QUIB_BENCH_SUPPORT_H_
#define BENCH_QUIB_BENCH_SUPPORT_H_

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "base/check.h"
#include "bench/ipc_bench_support.h"
#include "quib/core/entrypoints.h"
#include "quib/core/system_thunks.h"

namespace bench {

// The table, initialised with `flags` by the first call of the process.
inline const QuibSystemThunks& Thunks(uint32_t flags = QUIB_INITIALIZE_FLAG_AS_BROKER) {
  static const QuibSystemThunks thunks = [flags] {
    QuibSystemThunks table = {};
    table.size = sizeof(table);
    quib::GetSystemThunks(&table);
    const QuibInitializeOptions options = {sizeof(options), flags, {}, 0, nullptr};
    CHECK_EQ(table.Initialize(&options), QUIB_RESULT_OK);
    return table;
  }();
  return thunks;
}

// Starts this executable as the child in `mode` and invites it over the
// new pipe with a message pipe of `name`; returns the child's process and
// writes this side's pipe end.
inline HANDLE InviteChild(const char* mode, const char* name, QuibHandle* pipe) {
  const QuibSystemThunks& thunks = Thunks();
  HANDLE transport = nullptr;
  HANDLE child = StartChild(mode, &transport);
  QuibHandle invitation = 0;
  CHECK_EQ(thunks.CreateInvitation(nullptr, &invitation), QUIB_RESULT_OK);
  CHECK_EQ(thunks.AttachMessagePipeToInvitation(
               invitation, name, static_cast<uint32_t>(std::strlen(name)), nullptr, pipe),
           QUIB_RESULT_OK);
  const QuibPlatformHandle process = {sizeof(process), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                                      reinterpret_cast<uintptr_t>(child)};
  const QuibPlatformHandle transport_record = {sizeof(transport_record),
                                               QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                                               reinterpret_cast<uintptr_t>(transport)};
  const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), 0, 1, &transport_record};
  CHECK_EQ(thunks.SendInvitation(invitation, &process, &endpoint, nullptr, 0, nullptr),
           QUIB_RESULT_OK);
  return child;
}

// In the child: accepts the invitation over `transport` and extracts the
// message pipe of `name`.
inline QuibHandle AcceptInvitedPipe(HANDLE transport, const char* name) {
  const QuibSystemThunks& thunks = Thunks(QUIB_INITIALIZE_FLAG_NONE);
  QuibPlatformHandle handle = {sizeof(handle), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                               reinterpret_cast<uintptr_t>(transport)};
  const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), 0, 1, &handle};
  QuibHandle invitation = 0;
  CHECK_EQ(thunks.AcceptInvitation(&endpoint, nullptr, &invitation), QUIB_RESULT_OK);
  QuibHandle pipe = 0;
  CHECK_EQ(thunks.ExtractMessagePipeFromInvitation(
               invitation, name, static_cast<uint32_t>(std::strlen(name)), nullptr, &pipe),
           QUIB_RESULT_OK);
  return pipe;
}

// Sleeps until a handle has a signal, or can never get it, the way a user
// of the function table blocks: a trap on the signal whose handler sets an
// event.
class SignalWaiter {
 public:
  SignalWaiter(QuibHandle handle, QuibHandleSignals signal)
      : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    CHECK(event_ != nullptr);
    const QuibSystemThunks& thunks = Thunks();
    CHECK_EQ(thunks.CreateTrap(&SetEventHandler, nullptr, &trap_), QUIB_RESULT_OK);
    CHECK_EQ(thunks.AddTrigger(trap_, handle, signal, QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                               reinterpret_cast<uintptr_t>(event_), nullptr),
             QUIB_RESULT_OK);
  }
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;
  // The trap goes first: its cancellation still sets the event.
  ~SignalWaiter() {
    Thunks().Close(trap_);
    ::CloseHandle(event_);
  }

  // Returns at once when the signal is there already (arming fails), else
  // when the trap fires; a minute without it stops the benchmark.
  void Wait() {
    if (Thunks().ArmTrap(trap_, nullptr, nullptr, nullptr) != QUIB_RESULT_OK) return;
    CHECK(::WaitForSingleObject(event_, 60'000) == WAIT_OBJECT_0);
  }

 private:
  static void SetEventHandler(const QuibTrapEvent* event) {
    ::SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event->trigger_context)));
  }

  HANDLE event_;
  QuibHandle trap_ = 0;
};

}  // namespace bench

#endif  // BENCH_QUIB_BENCH_SUPPORT_H_
