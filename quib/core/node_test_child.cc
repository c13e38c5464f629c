// The peer process of the cross-process node-channel and broker tests. The
// first argument names what it does; its one inherited handle is its end of
// the pipe (the broker pipe in the broker modes). It exits with 0 when its
// part went as planned.
//
//   connect  waits for its node-channel pipe, writes "hello" into it and
//            waits for the parent to hang up; 3 when no pipe came.
//   buffer   waits for its node-channel pipe, asks for 1 MiB of shared
//            memory, fills it with the pattern byte i = i * 7, writes the
//            section's handle value (8 bytes) into the node-channel pipe
//            and waits for the parent to hang up; 4 when no region came.
//   node     runs a node channel that knows no peer process: sends
//            AddBrokerClient with its own process handle and a relayed
//            event message carrying an event of its own, then signals the
//            handle of the BrokerClientAdded it receives and waits for the
//            parent to signal its event.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "quib/core/broker.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_test_support.h"

namespace quib::test {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoEndpoint = 3;
constexpr int kNoRegion = 4;

constexpr size_t kRegionSize = 1 << 20;

// Stays until the parent closes its end, so what was written is read.
int WaitForHangUp(const PlatformChannelEndpoint& endpoint) {
  return ReadFromPipe(endpoint.platform_handle().GetHandle(), 1).has_value() ? kFailed : kOk;
}

int Connect(Broker& broker) {
  PlatformChannelEndpoint endpoint = broker.GetInviterEndpoint();
  if (!endpoint.is_valid()) return kNoEndpoint;
  if (!WriteToPipe(endpoint.platform_handle().GetHandle(), "hello")) return kFailed;
  return WaitForHangUp(endpoint);
}

int Buffer(Broker& broker) {
  PlatformChannelEndpoint endpoint = broker.GetInviterEndpoint();
  if (!endpoint.is_valid()) return kNoEndpoint;
  base::WritableSharedRegion region = broker.GetWritableSharedMemoryRegion(kRegionSize);
  if (!region.IsValid() || region.GetSize() != kRegionSize) return kNoRegion;
  base::WritableSharedMapping mapping = region.Map();
  if (!mapping.IsValid()) return kFailed;
  for (size_t i = 0; i < kRegionSize; ++i) mapping.bytes()[i] = static_cast<uint8_t>(i * 7);
  const auto value =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(region.GetPlatformRegion().Handle()));
  std::string report(sizeof(value), '\0');
  std::memcpy(report.data(), &value, sizeof(value));
  if (!WriteToPipe(endpoint.platform_handle().GetHandle(), report)) return kFailed;
  return WaitForHangUp(endpoint);
}

bool Signalled(HANDLE event) {
  return base::test::WaitForObjectWhileTestRuns(event);
}

int Node(HANDLE pipe) {
  IOThread io_thread;
  RecordingNodeDelegate delegate;
  base::RefPtr<NodeChannel> channel = NodeChannel::Create(
      &delegate, ConnectionParams(PlatformChannelEndpoint(PlatformHandle(base::OwnedHandle(pipe)))),
      ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner(), nullptr);
  channel->Start();

  channel->AddBrokerClient(kNodeTestClientName,
                           base::OwnedProcess(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION,
                                                            FALSE, ::GetCurrentProcessId())));
  base::OwnedHandle event = MakeEvent();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return kFailed;
  }
  void* room = nullptr;
  Channel::MessagePtr message =
      NodeChannel::CreateEventMessage(0, kNodeTestEventBody.size(), 1, &room);
  std::memcpy(room, kNodeTestEventBody.data(), kNodeTestEventBody.size());
  std::vector<PlatformHandle> handles;
  handles.emplace_back(base::OwnedHandle(copy));
  message->SetHandles(std::move(handles));
  channel->RelayEventMessage(kNodeTestClientName, std::move(message));

  int result = kFailed;
  if (delegate.WaitForCalls(1)) {
    std::vector<NodeCall> calls = delegate.TakeCalls();
    if (calls[0].kind == "BrokerClientAdded" && ::SetEvent(calls[0].handle.GetHandle()) &&
        Signalled(event.get())) {
      result = kOk;
    }
  }
  channel->ShutDown();
  channel = nullptr;
  io_thread.Flush();
  return result;
}

int Run(int argc, char** argv) {
  if (argc < 2) return kUsage;
  const std::string mode = argv[1];
  const std::vector<HANDLE> handles = base::test::InheritedHandlesFromCommandLine();
  if (handles.size() != 1) return kUsage;
  if (mode == "node") return Node(handles[0]);
  Broker broker(PlatformHandle(base::OwnedHandle(handles[0])), /*wait_for_channel_handle=*/true);
  if (mode == "connect") return Connect(broker);
  if (mode == "buffer") return Buffer(broker);
  return kUsage;
}

}  // namespace
}  // namespace quib::test

int main(int argc, char** argv) { return quib::test::Run(argc, argv); }
