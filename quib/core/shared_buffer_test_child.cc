// The peer process of the cross-process shared-buffer tests. It runs a node
// channel over its one inherited handle, takes the first event message that
// arrives as a user message, rebuilds the handles it carries and, by its
// first argument:
//
//   read    maps the buffer and checks that byte i holds i * 7 (mod 256)
//   write   maps the buffer and writes "child" at its start: a read-only
//           buffer ends the process with an access violation
//   signal  unwraps the wrapped handle and sets it as an event
//
// It exits with 0 when its part went as planned.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/core.h"
#include "quib/core/entrypoints.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_test_support.h"
#include "quib/core/ports/event.h"
#include "quib/core/system_thunks.h"
#include "quib/core/user_message_impl.h"

namespace quib::test {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoMessage = 3;
constexpr int kBadMessage = 4;
constexpr int kPatternDiffers = 5;

// The user message inside an event message; 0 when it is none.
QuibMessageHandle ToUserMessage(Channel::MessagePtr channel_message) {
  void* data = nullptr;
  size_t size = 0;
  if (!NodeChannel::GetEventMessageData(*channel_message, &data, &size)) return 0;
  ports::ScopedEvent event = ports::Event::Deserialize(data, size);
  if (event == nullptr || event->type() != ports::EventType::kUserMessage) return 0;
  auto message_event = ports::Downcast<ports::UserMessageEvent>(std::move(event));
  const size_t event_size = message_event->GetSerializedSize();
  std::unique_ptr<UserMessageImpl> impl = UserMessageImpl::CreateFromChannelMessage(
      message_event.get(), std::move(channel_message), static_cast<char*>(data) + event_size,
      size - event_size);
  if (impl == nullptr) return 0;
  message_event->AttachMessage(std::move(impl));
  return UserMessageImpl::ToHandle(message_event.release());
}

int Act(const std::string& mode, const QuibSystemThunks& thunks, QuibHandle handle) {
  if (mode == "signal") {
    QuibPlatformHandle record = {sizeof(record), 0, 0};
    if (thunks.UnwrapPlatformHandle(handle, nullptr, &record) != QUIB_RESULT_OK) return kFailed;
    return ::SetEvent(reinterpret_cast<HANDLE>(record.value)) ? kOk : kFailed;
  }
  QuibSharedBufferInfo info = {sizeof(info), 0};
  void* address = nullptr;
  if (thunks.GetBufferInfo(handle, nullptr, &info) != QUIB_RESULT_OK ||
      thunks.MapBuffer(handle, 0, info.size, nullptr, &address) != QUIB_RESULT_OK) {
    return kFailed;
  }
  auto* const bytes = static_cast<uint8_t*>(address);
  if (mode == "write") {
    std::memcpy(bytes, "child", 5);
    return kOk;
  }
  if (mode != "read") return kUsage;
  for (uint64_t i = 0; i < info.size; ++i) {
    if (bytes[i] != static_cast<uint8_t>(i * 7)) return kPatternDiffers;
  }
  return kOk;
}

int Run(int argc, char** argv) {
  if (argc < 2) return kUsage;
  const std::vector<HANDLE> inherited = base::test::InheritedHandlesFromCommandLine();
  if (inherited.size() != 1) return kUsage;
  // Lives until the process ends: rebuilt handles point into it.
  Core::Set(new Core());
  QuibSystemThunks thunks = {};
  thunks.size = sizeof(thunks);
  GetSystemThunks(&thunks);

  IOThread io_thread;
  RecordingNodeDelegate delegate;
  base::RefPtr<NodeChannel> channel = NodeChannel::Create(
      &delegate,
      ConnectionParams(PlatformChannelEndpoint(PlatformHandle(base::OwnedHandle(inherited[0])))),
      ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner(), nullptr);
  channel->Start();

  int result = kNoMessage;
  if (delegate.WaitForCalls(1)) {
    std::vector<NodeCall> calls = delegate.TakeCalls();
    const QuibMessageHandle message =
        calls[0].kind == "EventMessage" ? ToUserMessage(std::move(calls[0].message)) : 0;
    QuibHandle handle = QUIB_HANDLE_INVALID;
    uint32_t num_handles = 1;
    void* payload = nullptr;
    uint32_t payload_size = 0;
    if (message == 0 ||
        thunks.GetMessageData(message, nullptr, &payload, &payload_size, &handle, &num_handles) !=
            QUIB_RESULT_OK ||
        num_handles != 1) {
      result = kBadMessage;
    } else {
      result = Act(argv[1], thunks, handle);
    }
    if (message != 0) thunks.DestroyMessage(message);
  }
  channel->ShutDown();
  channel = nullptr;
  io_thread.Flush();
  return result;
}

}  // namespace
}  // namespace quib::test

int main(int argc, char** argv) { return quib::test::Run(argc, argv); }
