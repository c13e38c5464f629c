// Ends cores in both orders, over and over, for the teardown tests: each
// round makes a core with its own I/O thread, leaves isolated invitations
// waiting for answers that never come, then ends the core and the thread in
// the order its first argument names ("core-first" or "io-thread-first").
// Prints "rounds=N" and exits with 0 when every round ended; a use of freed
// memory stops the process through the allocator's checks instead.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quib/core/channel_test_support.h"
#include "quib/core/core.h"
#include "quib/core/entrypoints.h"
#include "quib/core/system_thunks.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib::test {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Isolated invitations left waiting in each round: each leaves entries in
// the controller's tables that only the I/O thread's end clears.
constexpr int kPendingSendsPerRound = 4;

enum class Order { kCoreFirst, kIOThreadFirst };

// Sends one isolated invitation with one pipe over a fresh channel whose
// other end `kept_ends` keeps open, so the connection waits for ever.
bool SendPendingIsolatedInvitation(const QuibSystemThunks& thunks,
                                   std::vector<PlatformHandle>* kept_ends) {
  QuibHandle invitation = QUIB_HANDLE_INVALID;
  if (thunks.CreateInvitation(nullptr, &invitation) != QUIB_RESULT_OK) return false;
  QuibHandle pipe = QUIB_HANDLE_INVALID;
  const char name[] = "pipe";
  if (thunks.AttachMessagePipeToInvitation(invitation, name, sizeof(name) - 1, nullptr, &pipe) !=
      QUIB_RESULT_OK) {
    return false;
  }
  PlatformChannel channel;
  PlatformHandle local = channel.TakeLocalEndpoint().TakePlatformHandle();
  kept_ends->push_back(channel.TakeRemoteEndpoint().TakePlatformHandle());
  QuibPlatformHandle handle = {sizeof(handle), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                               reinterpret_cast<uintptr_t>(local.GetHandle())};
  QuibInvitationTransportEndpoint endpoint = {
      sizeof(endpoint), QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL, 1, &handle};
  const QuibSendInvitationOptions isolated = {sizeof(isolated), QUIB_SEND_INVITATION_FLAG_ISOLATED,
                                              nullptr, 0};
  if (thunks.SendInvitation(invitation, nullptr, &endpoint, nullptr, 0, &isolated) !=
      QUIB_RESULT_OK) {
    return false;
  }
  // The invitation took the handle over.
  (void)local.Release();
  return thunks.Close(pipe) == QUIB_RESULT_OK;
}

bool RunRound(Order order) {
  auto core = std::make_unique<Core>();
  Core::Set(core.get());
  QuibSystemThunks thunks = {};
  thunks.size = sizeof(thunks);
  GetSystemThunks(&thunks);
  auto io_thread = std::make_unique<IOThread>();
  core->SetIOTaskRunner(io_thread->task_runner());
  std::vector<PlatformHandle> kept_ends;
  bool sent = true;
  for (int i = 0; i < kPendingSendsPerRound && sent; ++i) {
    sent = SendPendingIsolatedInvitation(thunks, &kept_ends);
  }
  // Let the connections start, so the controller's tables hold them.
  io_thread->Flush();
  Core::Set(nullptr);
  if (order == Order::kCoreFirst) {
    core.reset();
    io_thread.reset();
  } else {
    io_thread.reset();
    core.reset();
  }
  return sent;
}

int Main(int argc, char** argv) {
  if (argc != 3) return kUsage;
  const std::string order_name = argv[1];
  Order order;
  if (order_name == "core-first") {
    order = Order::kCoreFirst;
  } else if (order_name == "io-thread-first") {
    order = Order::kIOThreadFirst;
  } else {
    return kUsage;
  }
  const int rounds = std::atoi(argv[2]);
  for (int round = 0; round < rounds; ++round) {
    if (!RunRound(order)) {
      std::printf("failed_round=%d\n", round);
      return kFailed;
    }
  }
  std::printf("rounds=%d\n", rounds);
  std::fflush(stdout);
  return kOk;
}

}  // namespace
}  // namespace quib::test

int main(int argc, char** argv) { return quib::test::Main(argc, argv); }
