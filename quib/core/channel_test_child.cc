// The peer process of the cross-process channel tests. The first argument
// names what it does; the first inherited handle is its pipe end, later
// ones are further handles. It exits with 0 when its part went as planned.
//
//   exit                  ends at once.
//   wait EVENT            waits until EVENT is signalled.
//   signal-received PIPE  signals the event the parent sent it over a
//                         channel that knows no peer process, then answers
//                         "signalled".
//   send-own-event PIPE   sends a copy of an event of its own and waits for
//                         the parent to signal it.
//   bogus-entry PIPE      writes a frame whose handle entry names nothing
//                         here, then a plain frame, and waits for the end.
//   stream PIPE           writes frames until it is killed.
//   leak PIPE DONE EXIT   sends "ready", leaks its pipe end and shuts its
//                         channel down, signals DONE, then waits for EXIT.

#include <windows.h>

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "quib/core/channel.h"
#include "quib/core/channel_test_support.h"

namespace quib::test {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

ConnectionParams ParamsFor(HANDLE pipe) {
  return ConnectionParams(PlatformChannelEndpoint(PlatformHandle(base::OwnedHandle(pipe))));
}

bool Signalled(HANDLE event) {
  return base::test::WaitForObjectWhileTestRuns(event);
}

// Runs a channel over `pipe` for the length of one mode.
class ChildChannel {
 public:
  explicit ChildChannel(HANDLE pipe)
      : channel_(Channel::Create(&delegate_, ParamsFor(pipe), ChannelHandlePolicy::kAcceptHandles,
                                 io_thread_.task_runner())) {
    channel_->Start();
  }
  ~ChildChannel() {
    channel_->ShutDown();
    io_thread_.Flush();
  }

  Channel& channel() { return *channel_; }
  RecordingDelegate& delegate() { return delegate_; }
  IOThread& io_thread() { return io_thread_; }

 private:
  IOThread io_thread_;
  RecordingDelegate delegate_;
  base::RefPtr<Channel> channel_;
};

int SignalReceived(HANDLE pipe) {
  ChildChannel child(pipe);
  if (!child.delegate().WaitForMessages(1)) return kFailed;
  std::vector<ReceivedMessage> messages = child.delegate().TakeMessages();
  if (messages[0].handles.size() != 1 || !messages[0].handles[0].is_valid()) return kFailed;
  if (!::SetEvent(messages[0].handles[0].GetHandle())) return kFailed;
  child.channel().Write(MakeMessage("signalled"));
  // Stay until the parent hangs up, so the answer is not cut off.
  return child.delegate().WaitForError() ? kOk : kFailed;
}

int SendOwnEvent(HANDLE pipe) {
  base::OwnedHandle event = MakeEvent();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return kFailed;
  }
  ChildChannel child(pipe);
  Channel::MessagePtr message = MakeMessage("event", 1);
  std::vector<PlatformHandle> handles;
  handles.emplace_back(base::OwnedHandle(copy));
  message->SetHandles(std::move(handles));
  child.channel().Write(std::move(message));
  return Signalled(event.get()) ? kOk : kFailed;
}

int BogusEntry(HANDLE pipe) {
  // Not a pseudo handle and, being far above anything a fresh process
  // opens, no handle here either.
  constexpr uint32_t kBogus = 0x00FFFFF0;
  // One write for both: the parent hangs up once it read the first, and a
  // second write could find the pipe closed.
  if (!WriteToPipe(pipe, NormalFrame("bogus", {kBogus}, 1) + NormalFrame("after"))) return kFailed;
  // Wait for the parent to hang up.
  return ReadFromPipe(pipe, 1).has_value() ? kFailed : kOk;
}

int Stream(HANDLE pipe) {
  ChildChannel child(pipe);
  for (int i = 0;; ++i) {
    child.channel().Write(MakeMessage("frame " + std::to_string(i) + std::string(200, 'x')));
    ::Sleep(1);
  }
}

int Leak(HANDLE pipe, HANDLE done, HANDLE exit) {
  {
    ChildChannel child(pipe);
    child.channel().Write(MakeMessage("ready"));
    // Let the write leave before the channel goes away.
    child.io_thread().Flush();
    child.channel().LeakHandle();
  }
  ::SetEvent(done);
  return Signalled(exit) ? kOk : kFailed;
}

int Run(int argc, char** argv) {
  if (argc < 2) return kUsage;
  const std::string mode = argv[1];
  if (mode == "exit") return kOk;
  const std::vector<HANDLE> handles = base::test::InheritedHandlesFromCommandLine();
  if (handles.empty()) return kUsage;
  if (mode == "wait") return Signalled(handles[0]) ? kOk : kFailed;
  if (mode == "signal-received") return SignalReceived(handles[0]);
  if (mode == "send-own-event") return SendOwnEvent(handles[0]);
  if (mode == "bogus-entry") return BogusEntry(handles[0]);
  if (mode == "stream") return Stream(handles[0]);
  if (mode == "leak" && handles.size() == 3) return Leak(handles[0], handles[1], handles[2]);
  return kUsage;
}

}  // namespace
}  // namespace quib::test

int main(int argc, char** argv) { return quib::test::Run(argc, argv); }
