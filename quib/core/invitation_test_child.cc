// The processes of the cross-process invitation tests. Every role loads
// quibcore.dll beside it and uses the IPC system only through its function
// table, as an embedder would.
//
// The first argument names the role. A "scenario-*" role is the inviting
// parent: it starts further copies of this program in "child-*" roles,
// prints what it saw as "name=value" lines and exits with 0 when it could
// run to the end. A child reports through its messages and its exit code
// (0: its part went as planned). Children print nothing but, when their
// part fails, the step and what they last got (on standard error).
//
// Some children speak the node protocol or write raw frames themselves, to
// play a peer that misbehaves; they use the static libraries for that.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "base/win/owned_handle.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_test_support.h"
#include "quib/core/system_thunks.h"
#include "quib/public/cpp/platform/named_platform_channel.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib::test {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoLibrary = 3;
// A child whose last step, waiting for its peer to close a pipe, ran out.
constexpr int kPeerNotClosed = 8;
// A child whose own child did not end with kOk.
constexpr int kGrandchildFailed = 9;

// How often a wait gives up its time slice before it sleeps.
constexpr int kSpinsBeforeSleeping = 1000;
constexpr QuibOptionsHeader kCommit = {8, 1};
constexpr char kPipeName[] = "pipe";
constexpr char kIsolatedPipeName[4] = {0, 0, 0, 0};

// When this process started.
const ULONGLONG g_start_ms = ::GetTickCount64();

// Writes one value, then when it was known, on a line of its own that
// readers of the values skip: a scenario that fails on a loaded machine
// shows which step took the time.
void Print(const char* name, uint64_t value) {
  std::printf("%s=%llu\n# at %llu ms\n", name, static_cast<unsigned long long>(value),
              ::GetTickCount64() - g_start_ms);
  std::fflush(stdout);
}

// The function table of quibcore.dll, with the few steps the roles repeat.
class Quib {
 public:
  bool Load() {
    HMODULE library = ::LoadLibraryW(L"quibcore.dll");
    if (library == nullptr) return false;
    const auto get_thunks = reinterpret_cast<QuibGetSystemThunksFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(library, "QuibGetSystemThunks")));
    if (get_thunks == nullptr) return false;
    thunks_.size = sizeof(thunks_);
    get_thunks(&thunks_);
    return true;
  }
  bool Start(uint32_t flags) {
    const QuibInitializeOptions options = {sizeof(options), flags, {}, 0, nullptr};
    return thunks_.Initialize(&options) == QUIB_RESULT_OK;
  }
  const QuibSystemThunks& t() const { return thunks_; }

  QuibHandle NewInvitationWithPipe(QuibHandle* pipe, const char* name = kPipeName) {
    QuibHandle invitation = 0;
    if (thunks_.CreateInvitation(nullptr, &invitation) != QUIB_RESULT_OK) return 0;
    if (thunks_.AttachMessagePipeToInvitation(invitation, name,
                                              static_cast<uint32_t>(std::strlen(name)), nullptr,
                                              pipe) != QUIB_RESULT_OK) {
      return 0;
    }
    return invitation;
  }

  // Accepts over `pipe` (owned from here); the invitation, or 0.
  QuibHandle Accept(HANDLE pipe, QuibInvitationTransportType type, uint32_t flags = 0) {
    QuibPlatformHandle handle = {sizeof(handle), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                                 reinterpret_cast<uintptr_t>(pipe)};
    const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), type, 1, &handle};
    const QuibOptionsHeader options = {8, flags};
    QuibHandle invitation = 0;
    if (!Succeeded("AcceptInvitation",
                   thunks_.AcceptInvitation(&endpoint, &options, &invitation))) {
      return 0;
    }
    return invitation;
  }
  // The pipe of `name` from `invitation`, or 0.
  QuibHandle Extract(QuibHandle invitation, const char* name = kPipeName,
                     uint32_t name_length = 4) {
    QuibHandle message_pipe = 0;
    if (invitation == 0 || !Succeeded("ExtractMessagePipeFromInvitation",
                                      thunks_.ExtractMessagePipeFromInvitation(
                                          invitation, name, name_length, nullptr, &message_pipe))) {
      return 0;
    }
    return message_pipe;
  }
  // Accepts over `pipe` (owned from here) and extracts the pipe of `name`.
  QuibHandle AcceptAndExtract(HANDLE pipe, QuibInvitationTransportType type, uint32_t flags = 0,
                              const char* name = kPipeName, uint32_t name_length = 4) {
    return Extract(Accept(pipe, type, flags), name, name_length);
  }

  bool Write(QuibHandle pipe, const std::string& text, std::vector<QuibHandle> handles = {}) {
    QuibMessageHandle message = 0;
    if (thunks_.CreateMessage(nullptr, &message) != QUIB_RESULT_OK) return false;
    void* buffer = nullptr;
    uint32_t size = 0;
    if (thunks_.AppendMessageData(message, static_cast<uint32_t>(text.size()), handles.data(),
                                  static_cast<uint32_t>(handles.size()), &kCommit, &buffer,
                                  &size) != QUIB_RESULT_OK) {
      thunks_.DestroyMessage(message);
      return false;
    }
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    return Succeeded("WriteMessage", thunks_.WriteMessage(pipe, message, nullptr));
  }

  // True once any of `signals` is satisfied on `handle`; false when none
  // can be any more, or the test's processes stood still first: a step may
  // come behind process starts and handshakes, which load stretches.
  bool WaitFor(QuibHandle handle, QuibHandleSignals signals) {
    bool satisfied = false;
    // A reader that keeps up with a stream finds the next message soon: a
    // whole millisecond's sleep for each would be most of its time.
    const bool settled = base::test::SpinThenWaitWhileTestRuns(
        [&] { return Settled(handle, signals, &satisfied); }, kSpinsBeforeSleeping);
    if (!satisfied) {
      last_ = settled ? "signals " + std::to_string(signals) + " that can no longer come"
                      : "no signal " + std::to_string(signals) + " while the test stood still";
    }
    return satisfied;
  }

  // Whether any of `signals` is satisfied on `handle` within `within_ms`
  // (0: now): for what must not happen, or not yet.
  bool SatisfiedWithin(QuibHandle handle, QuibHandleSignals signals, DWORD within_ms) {
    const ULONGLONG end = ::GetTickCount64() + within_ms;
    bool satisfied = false;
    while (!Settled(handle, signals, &satisfied)) {
      if (::GetTickCount64() >= end) return false;
      ::Sleep(1);
    }
    return satisfied;
  }

  // Waits for the next message; false when none came.
  bool Read(QuibHandle pipe, std::string* text, std::vector<QuibHandle>* handles = nullptr) {
    if (!WaitFor(pipe, QUIB_HANDLE_SIGNAL_READABLE)) return false;
    QuibMessageHandle message = 0;
    if (!Succeeded("ReadMessage", thunks_.ReadMessage(pipe, nullptr, &message))) return false;
    void* buffer = nullptr;
    uint32_t size = 0;
    QuibHandle received[8] = {};
    uint32_t num_handles = 8;
    thunks_.GetMessageData(message, nullptr, &buffer, &size, received, &num_handles);
    text->assign(static_cast<const char*>(buffer), size);
    last_ = "a message of " + std::to_string(size) + " bytes, " + std::to_string(num_handles) +
            " handles: \"" + text->substr(0, 40) + "\"";
    if (handles != nullptr) handles->assign(received, received + num_handles);
    thunks_.DestroyMessage(message);
    return true;
  }
  // The text of the next message, or "" when none came.
  std::string ReadText(QuibHandle pipe) {
    std::string text;
    return Read(pipe, &text) ? text : std::string();
  }

  // Waits for `pipe` to read peer-closed, as WaitFor waits.
  bool IsPeerClosed(QuibHandle pipe) { return WaitFor(pipe, QUIB_HANDLE_SIGNAL_PEER_CLOSED); }
  // Whether `pipe` reads peer-closed within `within_ms` (0: now).
  bool IsPeerClosedWithin(QuibHandle pipe, DWORD within_ms) {
    return SatisfiedWithin(pipe, QUIB_HANDLE_SIGNAL_PEER_CLOSED, within_ms);
  }

  // Ends the child's part as failed, saying where and what it last got.
  int Failed(std::source_location where = std::source_location::current()) const {
    return base::test::ReportChildFailure(kFailed, "last got " + last_, where);
  }

 private:
  // Whether `result` is QUIB_RESULT_OK; remembers what `call` gave when not.
  bool Succeeded(const char* call, QuibResult result) {
    if (result == QUIB_RESULT_OK) return true;
    last_ = std::string(call) + " result " + std::to_string(result);
    return false;
  }

  // Whether `signals` on `handle` are settled: `satisfied` says whether
  // any is, or none can be any more (or the handle cannot be asked).
  bool Settled(QuibHandle handle, QuibHandleSignals signals, bool* satisfied) {
    QuibHandleSignalsState state = {};
    *satisfied = false;
    if (thunks_.QueryHandleSignalsState(handle, &state) != QUIB_RESULT_OK) return true;
    *satisfied = (state.satisfied_signals & signals) != 0;
    return *satisfied || (state.satisfiable_signals & signals) == 0;
  }

  QuibSystemThunks thunks_ = {};
  // What the last step that went wrong, or the last message read, was.
  std::string last_ = "nothing";
};

// Ends a child's part that has no function table as failed, saying where.
int Failed(std::string_view got, std::source_location where = std::source_location::current()) {
  return base::test::ReportChildFailure(kFailed, got, where);
}

std::wstring ProgramPath() {
  return L"\"" + base::test::CurrentExecutableDirectory() + L"\\quib_invitation_test_child.exe\"";
}

base::OwnedProcess StartChild(const std::wstring& role, std::vector<HANDLE> inherited = {}) {
  return base::test::StartChildProcess(ProgramPath() + L" " + role, inherited);
}

// A connected pipe whose remote end a child inherits.
struct TransportPipe {
  PlatformHandle local;
  PlatformHandle remote;
  TransportPipe() {
    PlatformChannel channel;
    local = channel.TakeLocalEndpoint().TakePlatformHandle();
    remote = channel.TakeRemoteEndpoint().TakePlatformHandle();
  }
};

QuibPlatformHandle HandleRecord(HANDLE handle) {
  return {sizeof(QuibPlatformHandle), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
          reinterpret_cast<uintptr_t>(handle)};
}

// Sends `invitation` over `transport` (which it takes) to `process` (null:
// unknown) with `type`; 0 on success.
QuibResult Send(Quib& quib, QuibHandle invitation, HANDLE process, HANDLE transport,
                QuibInvitationTransportType type,
                QuibInvitationProcessErrorHandler handler = nullptr, uint64_t context = 0,
                const QuibSendInvitationOptions* options = nullptr) {
  const QuibPlatformHandle process_record = HandleRecord(process);
  const QuibPlatformHandle transport_record = HandleRecord(transport);
  const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), type, 1, &transport_record};
  return quib.t().SendInvitation(invitation, process == nullptr ? nullptr : &process_record,
                                 &endpoint, handler, context, options);
}

// Invites a new child in `role` over a fresh pipe of `type` (0 or 2);
// returns the child and writes the attached pipe.
base::OwnedProcess InviteChild(Quib& quib, const std::wstring& role,
                               QuibInvitationTransportType type, QuibHandle* pipe,
                               QuibInvitationProcessErrorHandler handler = nullptr,
                               uint64_t context = 0, bool with_process = true) {
  TransportPipe transport;
  base::OwnedProcess child =
      StartChild(role + L" " + std::to_wstring(type), {transport.remote.GetHandle()});
  transport.remote.reset();
  const QuibHandle invitation = quib.NewInvitationWithPipe(pipe);
  if (!child.IsValid() || invitation == 0 ||
      Send(quib, invitation, with_process ? child.Handle() : nullptr, transport.local.Release(),
           type, handler, context) != QUIB_RESULT_OK) {
    *pipe = 0;
  }
  return child;
}

// Starts a child in `role` that connects by name to a new named server,
// and invites it there without its process; writes the attached pipe and
// the send's result.
base::OwnedProcess InviteNamedChild(Quib& quib, const std::wstring& role, QuibHandle* pipe,
                                    QuibResult* sent) {
  NamedPlatformChannel named(NamedPlatformChannelOptions{});
  base::OwnedProcess child = StartChild(role + L" " + named.GetServerName());
  const QuibHandle invitation = quib.NewInvitationWithPipe(pipe);
  *sent = Send(quib, invitation, nullptr, named.TakeServerEndpoint().TakePlatformHandle().Release(),
               QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_SERVER);
  return child;
}

// As above, printing the send's result under `label`.
base::OwnedProcess InviteNamedChild(Quib& quib, const std::wstring& role, const char* label,
                                    QuibHandle* pipe) {
  QuibResult sent = QUIB_RESULT_OK;
  base::OwnedProcess child = InviteNamedChild(quib, role, pipe, &sent);
  Print(label, sent);
  return child;
}

// What FinishChild gives for a child that was never started: a start can
// fail on a loaded machine, and that must not read as a stall.
constexpr uint64_t kNeverStarted = ~uint64_t{1};

// The child's exact exit code; ~0 when it had to be ended once the test's
// processes stood still before it ended.
uint64_t FinishChild(const base::OwnedProcess& child) {
  if (!child.IsValid()) return kNeverStarted;
  const std::optional<uint32_t> code = base::test::WaitForChildExitWhileRunning(child);
  if (code.has_value()) return *code;
  base::test::TerminateChildProcess(child, 99);
  return ~uint64_t{0};
}

// What the process-error handler of an invitation saw.
struct ErrorRecord {
  uint64_t calls = 0;
  uint64_t context = 0;
  QuibProcessErrorDetails details = {};
  std::string message;
  HANDLE event = nullptr;
};
ErrorRecord g_error;

void RecordError(uint64_t context, const QuibProcessErrorDetails* details) {
  ++g_error.calls;
  g_error.context = context;
  g_error.details = *details;
  g_error.message.assign(details->error_message == nullptr ? "" : details->error_message,
                         details->error_message_length);
  ::SetEvent(g_error.event);
}

bool WaitForError() { return base::test::WaitForObjectWhileTestRuns(g_error.event); }

// --- Children ---

// Accepts over its inherited pipe, answers each message with "pong:" and
// the text until the parent goes. With "hold", reports "ready" first and
// then only waits.
int ChildEcho(Quib& quib, HANDLE pipe, QuibInvitationTransportType type, bool hold = false) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  if (message_pipe == 0) return quib.Failed();
  if (hold) {
    quib.Write(message_pipe, "ready");
    ::Sleep(INFINITE);
  }
  std::string text;
  while (quib.Read(message_pipe, &text)) quib.Write(message_pipe, "pong:" + text);
  return quib.IsPeerClosedWithin(message_pipe, 0) ? kOk : kPeerNotClosed;
}

// Connects to the named pipe of `name` and accepts over it.
int ChildNamed(Quib& quib, const std::wstring& name) {
  PlatformChannelEndpoint endpoint = NamedPlatformChannel::ConnectToServer(name);
  if (!endpoint.is_valid()) return quib.Failed();
  return ChildEcho(quib, endpoint.TakePlatformHandle().Release(),
                   QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL);
}

// Child A of the introduction scenario: receives an end of the pipe to B
// and a pipe end from the parent; greets B, hears B back, then sends the
// parent's end on to B.
int ChildIntroducedA(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  std::string text;
  std::vector<QuibHandle> handles;
  if (message_pipe == 0 || !quib.Read(message_pipe, &text, &handles) || handles.size() != 2) {
    return quib.Failed();
  }
  const QuibHandle to_b = handles[0];
  const QuibHandle parents_end = handles[1];
  if (!quib.Write(to_b, "hello B") || quib.ReadText(to_b) != "hello A") return quib.Failed();
  if (!quib.Write(to_b, "take this", {parents_end})) return quib.Failed();
  return quib.IsPeerClosed(message_pipe) ? kOk : kPeerNotClosed;
}

// Child B: hears A on its end of the pipe to A, answers, then gets the
// parent's pipe end from A and talks to the parent over it.
int ChildIntroducedB(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  std::string text;
  std::vector<QuibHandle> handles;
  if (message_pipe == 0 || !quib.Read(message_pipe, &text, &handles) || handles.size() != 1) {
    return quib.Failed();
  }
  const QuibHandle to_a = handles[0];
  if (quib.ReadText(to_a) != "hello B" || !quib.Write(to_a, "hello A")) return quib.Failed();
  if (!quib.Read(to_a, &text, &handles) || text != "take this" || handles.size() != 1) {
    return quib.Failed();
  }
  const QuibHandle from_parent = handles[0];
  if (quib.ReadText(from_parent) != "from parent" || !quib.Write(from_parent, "from B")) {
    return quib.Failed();
  }
  return quib.IsPeerClosed(message_pipe) ? kOk : kPeerNotClosed;
}

// A child that invites a grandchild of its own and passes it the pipe end
// its parent sent.
int ChildInviter(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  std::string text;
  std::vector<QuibHandle> handles;
  if (message_pipe == 0 || !quib.Read(message_pipe, &text, &handles) || handles.size() != 1) {
    return quib.Failed();
  }
  QuibHandle to_grandchild = 0;
  base::OwnedProcess grandchild =
      InviteChild(quib, L"child-relay", QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL, &to_grandchild);
  if (to_grandchild == 0 || !quib.Write(to_grandchild, "for you", {handles[0]}))
    return quib.Failed();
  const bool parent_went = quib.IsPeerClosed(message_pipe);
  quib.t().Close(to_grandchild);
  if (!parent_went) return kPeerNotClosed;
  return FinishChild(grandchild) == kOk ? kOk : kGrandchildFailed;
}

// The grandchild: gets a pipe end that leads to the first process and
// answers over it.
int ChildRelay(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  std::string text;
  std::vector<QuibHandle> handles;
  if (message_pipe == 0 || !quib.Read(message_pipe, &text, &handles) || handles.size() != 1) {
    return quib.Failed();
  }
  if (quib.ReadText(handles[0]) != "from parent" || !quib.Write(handles[0], "from grandchild")) {
    return quib.Failed();
  }
  return quib.IsPeerClosed(handles[0]) ? kOk : kPeerNotClosed;
}

// Reads what the parent sends until it hangs up, or the test's processes
// stand still.
bool WaitForHangUp(HANDLE pipe) {
  while (ReadFromPipe(pipe, 1).has_value()) {
  }
  return true;
}

// Writes one frame the channel cannot read, then waits for the parent to
// hang up.
int ChildGarbage(HANDLE pipe) {
  base::OwnedHandle owned(pipe);
  if (!WriteToPipe(pipe, NormalFrame("x", {}, 0, 1, 0, /*num_header_bytes=*/4)))
    return Failed("a write failed");
  return WaitForHangUp(pipe) ? kOk : Failed("no hang-up");
}

// Writes one event-message frame whose handle entry holds `value`, a
// handle value of the parent's, then waits for the parent to hang up.
int ChildHandleFrame(HANDLE pipe, uint32_t value) {
  base::OwnedHandle owned(pipe);
  std::string payload(16, '\0');
  payload[0] = static_cast<char>(NodeMessageType::kEventMessage);
  if (!WriteToPipe(pipe, NormalFrame(payload, {value}, 1))) return Failed("a write failed");
  return WaitForHangUp(pipe) ? kOk : Failed("no hang-up");
}

// Speaks the node protocol itself: answers the inviter's AcceptInvitee
// with a token that is not the one it was given.
int ChildBadToken(HANDLE pipe) {
  IOThread io_thread;
  RecordingNodeDelegate delegate;
  base::RefPtr<NodeChannel> channel = NodeChannel::Create(
      &delegate, ConnectionParams(PlatformChannelEndpoint(PlatformHandle(base::OwnedHandle(pipe)))),
      ChannelHandlePolicy::kRejectHandles, io_thread.task_runner(), nullptr);
  channel->Start();
  int result = kFailed;
  if (delegate.WaitForCalls(1)) {
    std::vector<NodeCall> calls = delegate.TakeCalls();
    if (calls[0].kind == "AcceptInvitee") {
      ports::NodeName wrong_token = calls[0].names[1];
      wrong_token.v1 ^= 1;
      channel->AcceptInvitation(wrong_token, kNodeTestClientName);
      // The inviter hangs up on a wrong token.
      if (delegate.WaitForCalls(1) && delegate.TakeCalls()[0].kind == "ChannelError") result = kOk;
    }
  }
  channel->ShutDown();
  channel = nullptr;
  io_thread.Flush();
  return result == kOk ? kOk : Failed("no AcceptInvitee, or no hang-up on the wrong token");
}

// Accepts an isolated connection and echoes like ChildEcho.
int ChildIsolated(Quib& quib, HANDLE pipe) {
  const QuibHandle message_pipe =
      quib.AcceptAndExtract(pipe, QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL,
                            QUIB_ACCEPT_INVITATION_FLAG_ISOLATED, kIsolatedPipeName, 4);
  if (message_pipe == 0) return quib.Failed();
  std::string text;
  while (quib.Read(message_pipe, &text)) quib.Write(message_pipe, "pong:" + text);
  return quib.IsPeerClosedWithin(message_pipe, 0) ? kOk : kPeerNotClosed;
}

// Accepts two invitations in turn over its two pipes, the second one from
// another inviter, sees what the first brought end, and echoes on the
// second until that inviter goes.
int ChildTwice(Quib& quib, HANDLE first, HANDLE second) {
  const QuibHandle first_invitation = quib.Accept(first, QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL);
  const QuibHandle first_pipe = quib.Extract(first_invitation);
  if (first_pipe == 0 || quib.ReadText(first_pipe) != "one") return quib.Failed();
  // A name the first inviter never attached: its merge, asked of that
  // inviter, is never answered.
  const QuibHandle unanswered = quib.Extract(first_invitation, "none");
  // The answer must reach the parent before this node drops it.
  if (unanswered == 0 || !quib.Write(first_pipe, "got one") ||
      quib.ReadText(first_pipe) != "go on") {
    return quib.Failed();
  }
  const QuibHandle second_pipe =
      quib.AcceptAndExtract(second, QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_ASYNC);
  if (second_pipe == 0) return quib.Failed();
  // The first inviter is dropped here as a lost peer: its pipe and the
  // merge asked of it end, and a later message is refused.
  if (!quib.IsPeerClosed(first_pipe) || !quib.IsPeerClosed(unanswered) ||
      quib.Write(first_pipe, "late")) {
    return kPeerNotClosed;
  }
  std::string text;
  while (quib.Read(second_pipe, &text)) quib.Write(second_pipe, "pong:" + text);
  return kOk;
}

// The second inviter of ChildTwice, given its pipe end and that child's
// process: invites it and checks one round trip.
// Exit codes of ChildSecondInviter beyond kOk and kFailed (no invitation
// sent): the step that went wrong.
constexpr int kNotWritten = 5;
constexpr int kNoAnswer = 6;
constexpr int kWrongAnswer = 7;

int ChildSecondInviter(Quib& quib, HANDLE pipe, HANDLE invitee) {
  QuibHandle message_pipe = 0;
  const QuibHandle invitation = quib.NewInvitationWithPipe(&message_pipe);
  if (invitation == 0 || Send(quib, invitation, invitee, pipe,
                              QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_ASYNC) != QUIB_RESULT_OK) {
    return quib.Failed();
  }
  if (!quib.Write(message_pipe, "two")) return kNotWritten;
  std::string answer;
  if (!quib.Read(message_pipe, &answer)) return kNoAnswer;
  return answer == "pong:two" ? kOk : kWrongAnswer;
}

// Accepts, then reports whether its pipe reads peer-closed.
int ChildExpectClosed(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  if (message_pipe == 0) return quib.Failed();
  return quib.IsPeerClosed(message_pipe) ? kOk : kPeerNotClosed;
}

// Connects to the named pipe of `name`, accepts over it, and reports
// whether its pipe reads peer-closed.
int ChildNamedExpectClosed(Quib& quib, const std::wstring& name) {
  PlatformChannelEndpoint endpoint = NamedPlatformChannel::ConnectToServer(name);
  if (!endpoint.is_valid()) return quib.Failed();
  return ChildExpectClosed(quib, endpoint.TakePlatformHandle().Release(),
                           QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL);
}

// A broker client that invites a grandchild without its process, over a
// named pipe: the broker could never add it, so the invitation is refused
// at once and both ends of its pipe read peer-closed.
int ChildClientInviter(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  // Once the parent's message arrives, this node knows its broker.
  if (message_pipe == 0 || quib.ReadText(message_pipe) != "go") return quib.Failed();
  QuibHandle to_grandchild = 0;
  QuibResult sent = QUIB_RESULT_UNKNOWN;
  base::OwnedProcess grandchild =
      InviteNamedChild(quib, L"child-named-expect-closed", &to_grandchild, &sent);
  if (sent != QUIB_RESULT_OK) return quib.Failed();
  const bool refused = quib.IsPeerClosed(to_grandchild);
  const uint64_t grandchild_verdict = FinishChild(grandchild);
  if (!refused) return kPeerNotClosed;
  return grandchild_verdict == kOk ? kOk : kGrandchildFailed;
}

// Invited over the named pipe of `name`, its inviter holding no handle of
// its process, so that its broker can take no handle out of it: a broker
// client all the same. Invites a grandchild with the grandchild's process,
// which its broker could never add: the invitation is refused at once and
// both ends of its pipe read peer-closed. This node stays its broker's
// client: it tells its parent so, and hears back.
int ChildProcesslessInviter(Quib& quib, const std::wstring& name) {
  PlatformChannelEndpoint endpoint = NamedPlatformChannel::ConnectToServer(name);
  if (!endpoint.is_valid()) return quib.Failed();
  const QuibHandle message_pipe = quib.AcceptAndExtract(endpoint.TakePlatformHandle().Release(),
                                                        QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL);
  // Once the parent's message arrives, this node knows its broker.
  if (message_pipe == 0 || quib.ReadText(message_pipe) != "go") return quib.Failed();
  QuibHandle to_grandchild = 0;
  base::OwnedProcess grandchild = InviteChild(quib, L"child-expect-closed", 0, &to_grandchild);
  if (to_grandchild == 0) return quib.Failed();
  const bool refused = quib.IsPeerClosed(to_grandchild);
  const uint64_t grandchild_verdict = FinishChild(grandchild);
  if (!refused) return kPeerNotClosed;
  if (grandchild_verdict != kOk) return kGrandchildFailed;
  if (!quib.Write(message_pipe, "refused") || quib.ReadText(message_pipe) != "still here") {
    return quib.Failed();
  }
  return kOk;
}

// --- Shared buffers and wrapped handles ---

constexpr uint64_t kPatternBytes = 1 << 20;
constexpr int kPatternDiffers = 5;

void FillPattern(uint8_t* bytes, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
}

bool HasPattern(const uint8_t* bytes, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<uint8_t>(i * 7)) return false;
  }
  return true;
}

// A view of the whole of `buffer`, whose size goes to `size`; null on
// failure.
uint8_t* MapWhole(Quib& quib, QuibHandle buffer, uint64_t* size) {
  QuibSharedBufferInfo info = {sizeof(info), 0};
  void* address = nullptr;
  if (quib.t().GetBufferInfo(buffer, nullptr, &info) != QUIB_RESULT_OK ||
      quib.t().MapBuffer(buffer, 0, info.size, nullptr, &address) != QUIB_RESULT_OK) {
    return nullptr;
  }
  *size = info.size;
  return static_cast<uint8_t*>(address);
}

// The one handle of the next message on `pipe`; 0 when none came.
QuibHandle ReadOneHandle(Quib& quib, QuibHandle pipe) {
  std::string text;
  std::vector<QuibHandle> handles;
  if (!quib.Read(pipe, &text, &handles) || handles.size() != 1) return 0;
  return handles[0];
}

// Maps the buffer the parent sends: checks its pattern, or with `write`
// writes its first byte, which ends the child with an access violation
// when the buffer is read-only.
int ChildBuffer(Quib& quib, HANDLE pipe, QuibInvitationTransportType type, bool write) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  if (message_pipe == 0) return quib.Failed();
  const QuibHandle buffer = ReadOneHandle(quib, message_pipe);
  uint64_t size = 0;
  uint8_t* const bytes = buffer == 0 ? nullptr : MapWhole(quib, buffer, &size);
  if (bytes == nullptr) return quib.Failed();
  if (write) {
    bytes[0] = 0xFF;
    return kOk;
  }
  return HasPattern(bytes, size) ? kOk : kPatternDiffers;
}

// Makes a buffer (its broker makes the section), fills it with the pattern,
// sends it and stays until the parent goes.
int ChildMakesBuffer(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  QuibHandle buffer = 0;
  if (message_pipe == 0 ||
      quib.t().CreateSharedBuffer(kPatternBytes, nullptr, &buffer) != QUIB_RESULT_OK) {
    return quib.Failed();
  }
  uint64_t size = 0;
  uint8_t* const bytes = MapWhole(quib, buffer, &size);
  if (bytes == nullptr) return quib.Failed();
  FillPattern(bytes, size);
  if (!quib.Write(message_pipe, "made", {buffer})) return quib.Failed();
  return quib.IsPeerClosed(message_pipe) ? kOk : kPeerNotClosed;
}

// Gets a pipe end to B, sends B a wrapped copy of its own event and waits
// until B has set it.
int ChildWrappedEventA(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  const QuibHandle to_b = message_pipe == 0 ? 0 : ReadOneHandle(quib, message_pipe);
  if (to_b == 0) return quib.Failed();
  const base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return quib.Failed();
  }
  const QuibPlatformHandle record = HandleRecord(copy);
  QuibHandle wrapped = 0;
  if (quib.t().WrapPlatformHandle(&record, nullptr, &wrapped) != QUIB_RESULT_OK ||
      !quib.Write(to_b, "event", {wrapped})) {
    return quib.Failed();
  }
  return base::test::WaitForObjectWhileTestRuns(event.get()) ? kOk : quib.Failed();
}

// Gets a pipe end to A and sets the event that A sends over it.
int ChildWrappedEventB(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  const QuibHandle to_a = message_pipe == 0 ? 0 : ReadOneHandle(quib, message_pipe);
  const QuibHandle wrapped = to_a == 0 ? 0 : ReadOneHandle(quib, to_a);
  QuibPlatformHandle record = {sizeof(record), 0, 0};
  if (wrapped == 0 || quib.t().UnwrapPlatformHandle(wrapped, nullptr, &record) != QUIB_RESULT_OK) {
    return quib.Failed();
  }
  const base::OwnedHandle event(reinterpret_cast<HANDLE>(record.value));
  return ::SetEvent(event.get()) ? kOk : quib.Failed();
}

// --- Children invited without their process ---

// Writes to `pipe` until it reads peer-closed: a pipe end that travelled
// may reach its peer through proxies for a while, and only a direct message
// asks for an introduction. False when the end stayed open until the
// test's processes stood still.
bool WriteUntilPeerClosed(Quib& quib, QuibHandle pipe) {
  return base::test::WaitWhileTestRuns(
      [&] {
        if (quib.IsPeerClosedWithin(pipe, 0)) return true;
        quib.Write(pipe, "hello");
        return false;
      },
      base::test::kStandstill, nullptr, base::Duration::FromMilliseconds(50));
}

// Invited over the named pipe of `name`, its inviter holding no handle of
// its process. Gets an end of a pipe to another child, which the broker
// cannot introduce to it, and sees that end close; sends the broker a pipe
// end and, over it, a wrapped event, which cannot leave this process: that
// pipe ends here. Then reads one message and sees the pipe whose next
// message had a handle (a data pipe) end.
int ChildWithoutProcess(Quib& quib, const std::wstring& name) {
  PlatformChannelEndpoint endpoint = NamedPlatformChannel::ConnectToServer(name);
  if (!endpoint.is_valid()) return quib.Failed();
  const QuibHandle message_pipe = quib.AcceptAndExtract(endpoint.TakePlatformHandle().Release(),
                                                        QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL);
  const QuibHandle to_other = message_pipe == 0 ? 0 : ReadOneHandle(quib, message_pipe);
  if (to_other == 0) return quib.Failed();
  if (!WriteUntilPeerClosed(quib, to_other)) return kPeerNotClosed;

  QuibHandle mine = 0;
  QuibHandle theirs = 0;
  if (quib.t().CreateMessagePipe(nullptr, &mine, &theirs) != QUIB_RESULT_OK ||
      !quib.Write(message_pipe, "ready", {theirs}) || !quib.Write(mine, "hi") ||
      quib.ReadText(mine) != "ok") {
    return quib.Failed();
  }
  const QuibPlatformHandle record = HandleRecord(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  QuibHandle wrapped = 0;
  if (quib.t().WrapPlatformHandle(&record, nullptr, &wrapped) != QUIB_RESULT_OK ||
      !quib.Write(mine, "event", {wrapped})) {
    return quib.Failed();
  }
  if (!quib.IsPeerClosed(mine)) return kPeerNotClosed;

  if (quib.ReadText(message_pipe) != "plain") return quib.Failed();
  std::string text;
  if (quib.Read(message_pipe, &text)) return quib.Failed();
  return quib.IsPeerClosed(message_pipe) ? kOk : kPeerNotClosed;
}

// Gets an end of a pipe to the child above, sees it end, and tells its
// parent so.
int ChildStranger(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  const QuibHandle to_other = message_pipe == 0 ? 0 : ReadOneHandle(quib, message_pipe);
  if (to_other == 0) return quib.Failed();
  if (!WriteUntilPeerClosed(quib, to_other)) return kPeerNotClosed;
  if (!quib.Write(message_pipe, "closed")) return quib.Failed();
  return quib.IsPeerClosed(message_pipe) ? kOk : kPeerNotClosed;
}

// --- Pipes to a node this one cannot reach ---

// Makes two pipes, lends the parent one end of each and keeps the other
// until the parent goes.
int ChildLendEnds(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  QuibHandle kept[2] = {};
  QuibHandle lent[2] = {};
  for (int i = 0; i < 2; ++i) {
    if (quib.t().CreateMessagePipe(nullptr, &kept[i], &lent[i]) != QUIB_RESULT_OK)
      return quib.Failed();
  }
  if (message_pipe == 0 || !quib.Write(message_pipe, "ends", {lent[0], lent[1]}))
    return quib.Failed();
  return quib.IsPeerClosed(message_pipe) ? kOk : kPeerNotClosed;
}

// Joined to its parent by an isolated connection only, so it has no broker
// and none to come; gets two pipe ends whose peers live in a third process
// it has no channel to. Writing to that process loses it: both ends read
// peer-closed, and later writes are refused.
int ChildIsolatedUnknownNode(Quib& quib, HANDLE pipe) {
  const QuibHandle message_pipe =
      quib.AcceptAndExtract(pipe, QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL,
                            QUIB_ACCEPT_INVITATION_FLAG_ISOLATED, kIsolatedPipeName, 4);
  std::string text;
  std::vector<QuibHandle> ends;
  if (message_pipe == 0 || !quib.Read(message_pipe, &text, &ends) || ends.size() != 2) {
    return quib.Failed();
  }
  if (!WriteUntilPeerClosed(quib, ends[0])) return kPeerNotClosed;
  const QuibPlatformHandle record = HandleRecord(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  QuibHandle wrapped = 0;
  if (quib.t().WrapPlatformHandle(&record, nullptr, &wrapped) != QUIB_RESULT_OK)
    return quib.Failed();
  quib.Write(ends[1], "event", {wrapped});
  if (!quib.IsPeerClosed(ends[1])) return kPeerNotClosed;
  return quib.Write(ends[0], "later") ? quib.Failed() : kOk;
}

// --- Handles for a node joined without a broker ---

// The kinds of handle the isolated sender writes, one message each, each
// on a pipe of its own; the last goes on the connection's own pipe.
constexpr const char* kIsolatedHandleKinds[] = {"data_pipe", "shared_buffer", "wrapped"};
constexpr size_t kIsolatedHandleKindCount = std::size(kIsolatedHandleKinds);

// A new handle of `kind`, for a message; 0 when it cannot be made.
QuibHandle MakeHandleOfKind(Quib& quib, const std::string& kind) {
  QuibHandle handle = 0;
  if (kind == "data_pipe") {
    QuibHandle producer = 0;
    if (quib.t().CreateDataPipe(nullptr, &producer, &handle) != QUIB_RESULT_OK) return 0;
    quib.t().Close(producer);
  } else if (kind == "shared_buffer") {
    if (quib.t().CreateSharedBuffer(4096, nullptr, &handle) != QUIB_RESULT_OK) return 0;
  } else {
    const QuibPlatformHandle record = HandleRecord(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (quib.t().WrapPlatformHandle(&record, nullptr, &handle) != QUIB_RESULT_OK) return 0;
  }
  return handle;
}

// A broker client. Joins a child of its own, a node without a broker, by
// an isolated connection; sends it over the connection's pipe the ends of
// Q, a pipe that never carries a handle, and of one pipe for each kind of
// handle but the last. Writes on each such pipe, and then on the
// connection's, a message with a handle of its kind, which cannot reach
// the child: each such pipe must end at both ends and Q stay whole. Tells
// its parent what it and the child saw as "name=value" messages, then
// "done".
int ChildIsolatedSender(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle to_parent = quib.AcceptAndExtract(pipe, type);
  if (to_parent == 0) return quib.Failed();
  const auto report = [&](const std::string& name, uint64_t value) {
    quib.Write(to_parent, name + "=" + std::to_string(value));
  };
  const char kName[] = "isolated-handles";
  const QuibSendInvitationOptions options = {sizeof(options), QUIB_SEND_INVITATION_FLAG_ISOLATED,
                                             kName, sizeof(kName) - 1};
  TransportPipe transport;
  base::OwnedProcess receiver =
      StartChild(L"child-isolated-receiver", {transport.remote.GetHandle()});
  transport.remote.reset();
  QuibHandle carriers[kIsolatedHandleKindCount] = {};
  const QuibHandle invitation = quib.NewInvitationWithPipe(&carriers[kIsolatedHandleKindCount - 1]);
  report("send", Send(quib, invitation, receiver.Handle(), transport.local.Release(), 0, nullptr, 0,
                      &options));
  QuibHandle q = 0;
  std::vector<QuibHandle> receiver_ends(1);
  bool made = quib.t().CreateMessagePipe(nullptr, &q, &receiver_ends[0]) == QUIB_RESULT_OK;
  for (size_t i = 0; i + 1 < kIsolatedHandleKindCount; ++i) {
    receiver_ends.push_back(0);
    made = made && quib.t().CreateMessagePipe(nullptr, &carriers[i], &receiver_ends.back()) ==
                       QUIB_RESULT_OK;
  }
  report("ends_sent",
         made && quib.Write(carriers[kIsolatedHandleKindCount - 1], "ends", receiver_ends));
  report("q_before", quib.ReadText(q) == "from E" && quib.Write(q, "from C1"));
  for (size_t i = 0; i < kIsolatedHandleKindCount; ++i) {
    const std::string kind = kIsolatedHandleKinds[i];
    const QuibHandle handle = MakeHandleOfKind(quib, kind);
    // Refused at the write, or the pipe reads peer-closed.
    const bool written = handle != 0 && quib.Write(carriers[i], kind, {handle});
    report(kind + "_ended_at_c1", handle != 0 && (!written || quib.IsPeerClosed(carriers[i])));
  }
  const std::string ended_at_e = quib.ReadText(q);
  report("ended_at_e",
         ended_at_e.empty() ? ~uint64_t{0} : std::strtoull(ended_at_e.c_str(), nullptr, 10));
  report("q_after", quib.Write(q, "after") && quib.ReadText(q) == "after");
  quib.t().Close(q);
  report("receiver", FinishChild(receiver));
  quib.Write(to_parent, "done");
  return quib.IsPeerClosed(to_parent) ? kOk : kPeerNotClosed;
}

// The isolated sender's peer: takes the ends it is sent, talks on Q, then
// counts the pipes that carried a handle and read peer-closed with nothing
// to read (all within one wait), tells the sender on Q, and answers once
// more on Q.
int ChildIsolatedReceiver(Quib& quib, HANDLE pipe) {
  const QuibHandle connection =
      quib.AcceptAndExtract(pipe, QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL,
                            QUIB_ACCEPT_INVITATION_FLAG_ISOLATED, kIsolatedPipeName, 4);
  std::string text;
  std::vector<QuibHandle> ends;
  if (connection == 0 || !quib.Read(connection, &text, &ends) ||
      ends.size() != kIsolatedHandleKindCount) {
    return quib.Failed();
  }
  const QuibHandle q = ends[0];
  if (!quib.Write(q, "from E") || quib.ReadText(q) != "from C1") return quib.Failed();
  std::vector<QuibHandle> carriers(ends.begin() + 1, ends.end());
  carriers.push_back(connection);
  uint64_t ended = 0;
  for (const QuibHandle carrier : carriers) {
    if (quib.IsPeerClosed(carrier) &&
        !quib.SatisfiedWithin(carrier, QUIB_HANDLE_SIGNAL_READABLE, 0)) {
      ++ended;
    }
  }
  if (!quib.Write(q, std::to_string(ended))) return quib.Failed();
  if (quib.ReadText(q) != "after" || !quib.Write(q, "after")) return quib.Failed();
  return quib.IsPeerClosed(q) ? kOk : kPeerNotClosed;
}

// The heavy writer's messages behind the first, which carries a handle and
// so travels through the broker's relay: many small ones, then large ones.
constexpr uint64_t kHeavySmallMessages = 300'000;
constexpr uint64_t kHeavyLargeMessages = 30;
constexpr size_t kHeavyLargeBytes = size_t{1} << 20;
// How many messages pass between two of the heavy writer's progress lines.
constexpr uint64_t kHeavyProgressStep = 10'000;

// Prints, on a line that readers of the values skip, that `count`
// messages of the heavy writer's are `done`, and when.
void PrintHeavyProgress(const char* done, uint64_t count) {
  std::printf("# %llu messages %s at %llu ms\n", static_cast<unsigned long long>(count), done,
              ::GetTickCount64() - g_start_ms);
  std::fflush(stdout);
}

// The text of message `index` of the heavy writer after the first: its
// number first, a large one filled up to its size.
std::string HeavyMessage(uint64_t index) {
  std::string text = std::to_string(index);
  if (index > kHeavySmallMessages)
    text.resize(kHeavyLargeBytes, static_cast<char>('a' + index % 26));
  return text;
}

// Gets a pipe end to B and writes it, without waiting, one message with a
// wrapped event (relayed by the broker) and then the stream of messages;
// waits until B has read them all.
int ChildHeavyWriterA(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  const QuibHandle to_b = message_pipe == 0 ? 0 : ReadOneHandle(quib, message_pipe);
  if (to_b == 0) return quib.Failed();
  // B and A know each other before the stream starts, so that it goes
  // straight to B while the first message takes the broker's way.
  if (!quib.Write(to_b, "hello B") || quib.ReadText(to_b) != "hello A") return quib.Failed();
  const QuibPlatformHandle record = HandleRecord(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  QuibHandle wrapped = 0;
  if (quib.t().WrapPlatformHandle(&record, nullptr, &wrapped) != QUIB_RESULT_OK ||
      !quib.Write(to_b, "relayed", {wrapped})) {
    return quib.Failed();
  }
  for (uint64_t i = 1; i <= kHeavySmallMessages + kHeavyLargeMessages; ++i) {
    if (!quib.Write(to_b, HeavyMessage(i))) return quib.Failed();
    if (i % kHeavyProgressStep == 0) PrintHeavyProgress("written", i);
  }
  std::string text;
  if (!quib.WaitFor(to_b, QUIB_HANDLE_SIGNAL_READABLE) || !quib.Read(to_b, &text)) {
    return kNoAnswer;
  }
  return text == "read all" ? kOk : kWrongAnswer;
}

// Gets a pipe end to A and reads everything A writes, in order; tells A
// once it has.
int ChildHeavyWriterB(Quib& quib, HANDLE pipe, QuibInvitationTransportType type) {
  const QuibHandle message_pipe = quib.AcceptAndExtract(pipe, type);
  const QuibHandle to_a = message_pipe == 0 ? 0 : ReadOneHandle(quib, message_pipe);
  if (to_a == 0) return quib.Failed();
  if (quib.ReadText(to_a) != "hello B" || !quib.Write(to_a, "hello A")) return quib.Failed();
  std::string text;
  std::vector<QuibHandle> handles;
  if (!quib.WaitFor(to_a, QUIB_HANDLE_SIGNAL_READABLE) ||
      !quib.Read(to_a, &text, &handles) || text != "relayed" || handles.size() != 1) {
    return quib.Failed();
  }
  PrintHeavyProgress("read", 1);
  for (uint64_t i = 1; i <= kHeavySmallMessages + kHeavyLargeMessages; ++i) {
    if (!quib.WaitFor(to_a, QUIB_HANDLE_SIGNAL_READABLE) || !quib.Read(to_a, &text) ||
        text != HeavyMessage(i)) {
      return kWrongAnswer;
    }
    if (i % kHeavyProgressStep == 0) PrintHeavyProgress("read", i + 1);
  }
  if (!quib.Write(to_a, "read all")) return quib.Failed();
  // A hangs up once it has the answer.
  return quib.IsPeerClosed(to_a) ? kOk : kPeerNotClosed;
}

// --- Scenarios ---

// A round trip with a child invited over each transport type.
int ScenarioTransports(Quib& quib) {
  for (QuibInvitationTransportType type : {0u, 2u}) {
    QuibHandle pipe = 0;
    base::OwnedProcess child = InviteChild(quib, L"child-echo", type, &pipe);
    const bool echoed = pipe != 0 && quib.Write(pipe, "ping") && quib.ReadText(pipe) == "pong:ping";
    quib.t().Close(pipe);
    Print(type == 0 ? "type0_echo" : "type2_echo", echoed);
    Print(type == 0 ? "type0_child" : "type2_child", FinishChild(child));
  }
  // A named server and no process: the child connects by name.
  QuibHandle pipe = 0;
  base::OwnedProcess child = InviteNamedChild(quib, L"child-named", "type1_send", &pipe);
  Print("type1_echo", quib.Write(pipe, "ping") && quib.ReadText(pipe) == "pong:ping");
  quib.t().Close(pipe);
  Print("type1_child", FinishChild(child));
  return kOk;
}

// A child invited over a named pipe without its process (U) and one invited
// with it (S), given the two ends of one pipe: the broker cannot place a
// pipe end in U, so it refuses to introduce them and both ends close. U
// still talks to the broker, but no handle passes between them: a pipe
// whose message carries one ends, at both ends.
int ScenarioWithoutProcess(Quib& quib) {
  QuibHandle to_u = 0;
  base::OwnedProcess u = InviteNamedChild(quib, L"child-without-process", "send_u", &to_u);
  QuibHandle to_s = 0;
  base::OwnedProcess s = InviteChild(quib, L"child-stranger", 0, &to_s);
  QuibHandle u_end = 0;
  QuibHandle s_end = 0;
  quib.t().CreateMessagePipe(nullptr, &u_end, &s_end);
  Print("sent_u", quib.Write(to_u, "yours", {u_end}));
  Print("sent_s", quib.Write(to_s, "yours", {s_end}));
  Print("s_saw_closed", quib.ReadText(to_s) == "closed");

  // U's wrapped event never leaves U.
  std::string text;
  std::vector<QuibHandle> handles;
  const bool ready = quib.Read(to_u, &text, &handles) && text == "ready" && handles.size() == 1;
  Print("u_ready", ready);
  Print("u_said_hi", ready && quib.ReadText(handles[0]) == "hi" && quib.Write(handles[0], "ok"));
  Print("from_u_closed", ready && quib.IsPeerClosed(handles[0]) &&
                             !quib.SatisfiedWithin(handles[0], QUIB_HANDLE_SIGNAL_READABLE, 0));

  QuibHandle producer = 0;
  QuibHandle consumer = 0;
  Print("data_pipe", quib.t().CreateDataPipe(nullptr, &producer, &consumer));
  Print("sent_plain", quib.Write(to_u, "plain"));
  Print("sent_data_pipe", quib.Write(to_u, "data pipe", {consumer}));
  Print("to_u_closed", quib.IsPeerClosed(to_u));
  Print("later_refused", !quib.Write(to_u, "later"));
  quib.t().Close(to_u);
  quib.t().Close(to_s);
  quib.t().Close(producer);
  Print("child_u", FinishChild(u));
  Print("child_s", FinishChild(s));
  return kOk;
}

// Two children that the parent, as broker, introduces to each other.
int ScenarioIntroduce(Quib& quib) {
  QuibHandle to_a = 0;
  QuibHandle to_b = 0;
  base::OwnedProcess a = InviteChild(quib, L"child-introduced-a", 0, &to_a);
  base::OwnedProcess b = InviteChild(quib, L"child-introduced-b", 0, &to_b);
  QuibHandle a_to_b = 0;
  QuibHandle b_to_a = 0;
  QuibHandle parents_end = 0;
  QuibHandle travelling_end = 0;
  quib.t().CreateMessagePipe(nullptr, &a_to_b, &b_to_a);
  quib.t().CreateMessagePipe(nullptr, &parents_end, &travelling_end);
  Print("sent_a", quib.Write(to_a, "yours", {a_to_b, travelling_end}));
  Print("sent_b", quib.Write(to_b, "yours", {b_to_a}));
  Print("wrote_parent", quib.Write(parents_end, "from parent"));
  Print("heard_b", quib.ReadText(parents_end) == "from B");
  quib.t().Close(to_a);
  quib.t().Close(to_b);
  quib.t().Close(parents_end);
  Print("child_a", FinishChild(a));
  Print("child_b", FinishChild(b));
  return kOk;
}

// A child invites a grandchild; the grandchild talks to the parent over a
// pipe end the parent made.
int ScenarioGrandchild(Quib& quib) {
  QuibHandle to_child = 0;
  base::OwnedProcess child = InviteChild(quib, L"child-inviter", 0, &to_child);
  QuibHandle parents_end = 0;
  QuibHandle travelling_end = 0;
  quib.t().CreateMessagePipe(nullptr, &parents_end, &travelling_end);
  Print("sent", quib.Write(to_child, "pass it on", {travelling_end}));
  Print("wrote", quib.Write(parents_end, "from parent"));
  Print("heard_grandchild", quib.ReadText(parents_end) == "from grandchild");
  quib.t().Close(parents_end);
  quib.t().Close(to_child);
  Print("child", FinishChild(child));
  return kOk;
}

// A trap on a pipe end hears the child's message outside any call of ours.
HANDLE g_trap_event = nullptr;
QuibTrapEvent g_trap_seen = {};

void OnTrapEvent(const QuibTrapEvent* event) {
  if (event->result != QUIB_RESULT_OK) return;
  g_trap_seen = *event;
  ::SetEvent(g_trap_event);
}

int ScenarioTrap(Quib& quib) {
  QuibHandle pipe = 0;
  base::OwnedProcess child = InviteChild(quib, L"child-echo", 0, &pipe);
  g_trap_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  QuibHandle trap = 0;
  quib.t().CreateTrap(&OnTrapEvent, nullptr, &trap);
  Print("add_trigger", quib.t().AddTrigger(trap, pipe, QUIB_HANDLE_SIGNAL_READABLE,
                                           QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED, 7, nullptr));
  Print("arm", quib.t().ArmTrap(trap, nullptr, nullptr, nullptr));
  quib.Write(pipe, "ping");
  Print("notified", base::test::WaitForObjectWhileTestRuns(g_trap_event));
  Print("flags", g_trap_seen.flags);
  Print("context", g_trap_seen.trigger_context);
  Print("readable",
        (g_trap_seen.signals_state.satisfied_signals & QUIB_HANDLE_SIGNAL_READABLE) != 0);
  quib.t().Close(trap);
  quib.t().Close(pipe);
  Print("child", FinishChild(child));
  return kOk;
}

// A child ended from outside: its pipes read peer-closed.
int ScenarioKill(Quib& quib) {
  QuibHandle pipe = 0;
  base::OwnedProcess child = InviteChild(quib, L"child-hold", 0, &pipe);
  Print("ready", quib.ReadText(pipe) == "ready");
  Print("terminated", base::test::TerminateChildProcess(child, 9));
  Print("peer_closed", quib.IsPeerClosed(pipe));
  return kOk;
}

// A child that writes a frame the channel cannot read.
int ScenarioMalformed(Quib& quib) {
  g_error.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  QuibHandle pipe = 0;
  base::OwnedProcess child = InviteChild(quib, L"child-garbage", 2, &pipe, &RecordError, 42);
  Print("reported", WaitForError());
  Print("calls", g_error.calls);
  Print("context", g_error.context);
  Print("struct_size", g_error.details.struct_size);
  Print("length", g_error.details.error_message_length);
  Print("flags", g_error.details.flags);
  Print("message_is_malformed", g_error.message == "Channel received a malformed message");
  Print("peer_closed", quib.IsPeerClosed(pipe));
  quib.t().Close(pipe);
  Print("child", FinishChild(child));
  return kOk;
}

// A child whose process this node does not hold sends a frame naming one
// of this process's handles.
int ScenarioHandleValues(Quib& quib) {
  g_error.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE mine = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  QuibHandle pipe = 0;
  const std::wstring role =
      L"child-handle-frame " + std::to_wstring(reinterpret_cast<uintptr_t>(mine));
  base::OwnedProcess child =
      InviteChild(quib, role, 2, &pipe, &RecordError, 0, /*with_process=*/false);
  Print("reported", WaitForError());
  Print("message_is_malformed", g_error.message == "Channel received a malformed message");
  DWORD flags = 0;
  Print("own_handle_open", ::GetHandleInformation(mine, &flags) != 0);
  quib.t().Close(pipe);
  Print("child", FinishChild(child));
  return kOk;
}

// The inviter drops an invitee whose answer carries the wrong token.
int ScenarioBadToken(Quib& quib) {
  QuibHandle pipe = 0;
  base::OwnedProcess child = InviteChild(quib, L"child-bad-token", 2, &pipe);
  Print("peer_closed", quib.IsPeerClosed(pipe));
  Print("child", FinishChild(child));
  return kOk;
}

// An invitee that accepts a second invitation, from another inviter, drops
// what it knew through the first.
int ScenarioTwice(Quib& quib) {
  TransportPipe first;
  TransportPipe second;
  base::OwnedProcess child =
      StartChild(L"child-twice 0", {first.remote.GetHandle(), second.remote.GetHandle()});
  first.remote.reset();
  second.remote.reset();
  QuibHandle pipe1 = 0;
  const QuibHandle invitation1 = quib.NewInvitationWithPipe(&pipe1);
  Print("send1", Send(quib, invitation1, child.Handle(), first.local.Release(), 0));
  Print("first_works", quib.Write(pipe1, "one") && quib.ReadText(pipe1) == "got one" &&
                           quib.Write(pipe1, "go on"));
  base::OwnedProcess second_inviter =
      StartChild(L"child-second-inviter", {second.local.GetHandle(), child.Handle()});
  second.local.reset();
  Print("first_closed", quib.IsPeerClosed(pipe1));
  Print("second_inviter", FinishChild(second_inviter));
  Print("child", FinishChild(child));
  return kOk;
}

// A child that is a broker client invites a grandchild without its
// process: the invitation is refused at once, on both sides.
int ScenarioClientInvitesWithoutProcess(Quib& quib) {
  QuibHandle pipe = 0;
  base::OwnedProcess child = InviteChild(quib, L"child-client-inviter", 0, &pipe);
  Print("wrote", quib.Write(pipe, "go"));
  Print("child", FinishChild(child));
  quib.t().Close(pipe);
  return kOk;
}

// A child invited without its process invites a grandchild with the
// grandchild's: the grandchild is refused, and the child stays.
int ScenarioProcesslessClientInvites(Quib& quib) {
  QuibHandle to_u = 0;
  base::OwnedProcess u = InviteNamedChild(quib, L"child-processless-inviter", "send", &to_u);
  Print("wrote", quib.Write(to_u, "go"));
  Print("stayed", quib.ReadText(to_u) == "refused" && quib.Write(to_u, "still here"));
  Print("child", FinishChild(u));
  quib.t().Close(to_u);
  return kOk;
}

// A child joined only by an isolated connection gets pipe ends whose peers
// are in another child, which it has no channel to.
int ScenarioIsolatedUnknownNode(Quib& quib) {
  QuibHandle to_lender = 0;
  base::OwnedProcess lender = InviteChild(quib, L"child-lend-ends", 0, &to_lender);
  std::string text;
  std::vector<QuibHandle> ends;
  Print("lent", quib.Read(to_lender, &text, &ends) && ends.size() == 2);

  const char kName[] = "unknown-node";
  const QuibSendInvitationOptions options = {sizeof(options), QUIB_SEND_INVITATION_FLAG_ISOLATED,
                                             kName, sizeof(kName) - 1};
  TransportPipe transport;
  base::OwnedProcess isolated =
      StartChild(L"child-isolated-unknown", {transport.remote.GetHandle()});
  transport.remote.reset();
  QuibHandle to_isolated = 0;
  const QuibHandle invitation = quib.NewInvitationWithPipe(&to_isolated);
  Print("send", Send(quib, invitation, isolated.Handle(), transport.local.Release(), 0, nullptr, 0,
                     &options));
  Print("passed", ends.size() == 2 && quib.Write(to_isolated, "ends", ends));
  Print("child_isolated", FinishChild(isolated));
  quib.t().Close(to_isolated);
  quib.t().Close(to_lender);
  Print("child_lender", FinishChild(lender));
  return kOk;
}

// A child, a broker client, writes a node it joined without a broker
// messages with handles; it prints what it and that node saw.
int ScenarioIsolatedHandles(Quib& quib) {
  QuibHandle to_sender = 0;
  base::OwnedProcess sender = InviteChild(quib, L"child-isolated-sender", 0, &to_sender);
  std::string report;
  while (to_sender != 0 && quib.WaitFor(to_sender, QUIB_HANDLE_SIGNAL_READABLE) &&
         quib.Read(to_sender, &report) && report != "done") {
    const size_t equals = report.find('=');
    if (equals == std::string::npos) break;
    Print(report.substr(0, equals).c_str(),
          std::strtoull(report.c_str() + equals + 1, nullptr, 10));
  }
  quib.t().Close(to_sender);
  Print("sender", FinishChild(sender));
  return kOk;
}

// Two isolated connections of one name: the second replaces the first.
int ScenarioIsolated(Quib& quib) {
  const char kName[] = "isolated";
  const QuibSendInvitationOptions options = {sizeof(options), QUIB_SEND_INVITATION_FLAG_ISOLATED,
                                             kName, sizeof(kName) - 1};
  QuibHandle pipes[2] = {};
  base::OwnedProcess children[2];
  for (int i = 0; i < 2; ++i) {
    TransportPipe transport;
    children[i] = StartChild(L"child-isolated", {transport.remote.GetHandle()});
    transport.remote.reset();
    const QuibHandle invitation = quib.NewInvitationWithPipe(&pipes[i]);
    Print(i == 0 ? "send1" : "send2", Send(quib, invitation, children[i].Handle(),
                                           transport.local.Release(), 0, nullptr, 0, &options));
    const std::string expected = "pong:" + std::to_string(i);
    Print(i == 0 ? "first_works" : "second_works",
          quib.Write(pipes[i], std::to_string(i)) && quib.ReadText(pipes[i]) == expected);
  }
  Print("first_closed", quib.IsPeerClosed(pipes[0]));
  Print("second_open", !quib.IsPeerClosedWithin(pipes[1], 200));
  quib.t().Close(pipes[1]);
  Print("child1", FinishChild(children[0]));
  Print("child2", FinishChild(children[1]));
  return kOk;
}

// The invitee's process is given without the right to duplicate handles
// into it, so its node-channel pipe cannot be sent.
int ScenarioNoDuplicateAccess(Quib& quib) {
  g_error.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TransportPipe transport;
  base::OwnedProcess child = StartChild(L"child-expect-closed 0", {transport.remote.GetHandle()});
  transport.remote.reset();
  HANDLE limited = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), child.Handle(), ::GetCurrentProcess(), &limited,
                    PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, 0);
  QuibHandle pipe = 0;
  const QuibHandle invitation = quib.NewInvitationWithPipe(&pipe);
  Print("send", Send(quib, invitation, limited, transport.local.Release(), 0, &RecordError, 5));
  ::CloseHandle(limited);
  Print("child", FinishChild(child));
  Print("reported", WaitForError());
  Print("peer_closed", quib.IsPeerClosed(pipe));
  return kOk;
}

// A patterned buffer goes to one child, which reads it, and a read-only
// duplicate to another, which writes it and dies of that.
int ScenarioBuffers(Quib& quib) {
  QuibHandle buffer = 0;
  quib.t().CreateSharedBuffer(kPatternBytes, nullptr, &buffer);
  uint64_t size = 0;
  uint8_t* const bytes = MapWhole(quib, buffer, &size);
  if (bytes == nullptr) return quib.Failed();
  FillPattern(bytes, size);
  const QuibOptionsHeader read_only = {8, 1};
  QuibHandle reader_copy = 0;
  QuibHandle writer_copy = 0;
  quib.t().DuplicateBufferHandle(buffer, &read_only, &reader_copy);
  quib.t().DuplicateBufferHandle(buffer, &read_only, &writer_copy);
  QuibHandle to_reader = 0;
  QuibHandle to_writer = 0;
  base::OwnedProcess reader = InviteChild(quib, L"child-buffer-read", 0, &to_reader);
  base::OwnedProcess writer = InviteChild(quib, L"child-buffer-write", 0, &to_writer);
  Print("sent_read", quib.Write(to_reader, "buffer", {reader_copy}));
  Print("sent_write", quib.Write(to_writer, "buffer", {writer_copy}));
  Print("child_read", FinishChild(reader));
  Print("child_write", FinishChild(writer));
  Print("unchanged", bytes[0] == 0);
  quib.t().Close(to_reader);
  quib.t().Close(to_writer);
  return kOk;
}

// A child's buffer, made by this process as its broker, comes back filled.
int ScenarioChildBuffer(Quib& quib) {
  QuibHandle pipe = 0;
  base::OwnedProcess child = InviteChild(quib, L"child-make-buffer", 0, &pipe);
  const QuibHandle buffer = ReadOneHandle(quib, pipe);
  uint64_t size = 0;
  const uint8_t* const bytes = buffer == 0 ? nullptr : MapWhole(quib, buffer, &size);
  Print("size", size);
  Print("pattern", bytes != nullptr && HasPattern(bytes, size));
  quib.t().Close(pipe);
  Print("child", FinishChild(child));
  return kOk;
}

// Invites children in roles `a_role` and `b_role`, gives each one end of a
// new pipe between them, which this process must introduce, and waits for
// each to end.
int RunIntroducedPair(Quib& quib, const std::wstring& a_role, const std::wstring& b_role) {
  QuibHandle to_a = 0;
  QuibHandle to_b = 0;
  base::OwnedProcess a = InviteChild(quib, a_role, 0, &to_a);
  base::OwnedProcess b = InviteChild(quib, b_role, 0, &to_b);
  QuibHandle a_end = 0;
  QuibHandle b_end = 0;
  quib.t().CreateMessagePipe(nullptr, &a_end, &b_end);
  Print("sent_a", quib.Write(to_a, "yours", {a_end}));
  Print("sent_b", quib.Write(to_b, "yours", {b_end}));
  Print("child_a", FinishChild(a));
  Print("child_b", FinishChild(b));
  quib.t().Close(to_a);
  quib.t().Close(to_b);
  return kOk;
}

// Two children that this process introduced pass a wrapped event, which
// travels through this process's relay.
int ScenarioWrappedEvent(Quib& quib) {
  return RunIntroducedPair(quib, L"child-wrapped-event-a", L"child-wrapped-event-b");
}

// Two children that this process introduced: A writes B one message that
// travels through this process's relay and, straight behind it, a stream
// of small and large messages. B, which cannot read any of them before the
// relayed one arrives, takes them all in order and keeps A.
int ScenarioHeavyWriter(Quib& quib) {
  return RunIntroducedPair(quib, L"child-heavy-writer-a", L"child-heavy-writer-b");
}

int RunScenario(const std::string& scenario) {
  Quib quib;
  if (!quib.Load()) return kNoLibrary;
  if (!quib.Start(QUIB_INITIALIZE_FLAG_AS_BROKER)) return quib.Failed();
  int result = kUsage;
  if (scenario == "scenario-transports") result = ScenarioTransports(quib);
  if (scenario == "scenario-introduce") result = ScenarioIntroduce(quib);
  if (scenario == "scenario-without-process") result = ScenarioWithoutProcess(quib);
  if (scenario == "scenario-grandchild") result = ScenarioGrandchild(quib);
  if (scenario == "scenario-trap") result = ScenarioTrap(quib);
  if (scenario == "scenario-kill") result = ScenarioKill(quib);
  if (scenario == "scenario-malformed") result = ScenarioMalformed(quib);
  if (scenario == "scenario-handle-values") result = ScenarioHandleValues(quib);
  if (scenario == "scenario-bad-token") result = ScenarioBadToken(quib);
  if (scenario == "scenario-twice") result = ScenarioTwice(quib);
  if (scenario == "scenario-isolated") result = ScenarioIsolated(quib);
  if (scenario == "scenario-client-invites-without-process") {
    result = ScenarioClientInvitesWithoutProcess(quib);
  }
  if (scenario == "scenario-processless-client-invites") {
    result = ScenarioProcesslessClientInvites(quib);
  }
  if (scenario == "scenario-isolated-unknown-node") result = ScenarioIsolatedUnknownNode(quib);
  if (scenario == "scenario-isolated-handles") result = ScenarioIsolatedHandles(quib);
  if (scenario == "scenario-no-duplicate-access") result = ScenarioNoDuplicateAccess(quib);
  if (scenario == "scenario-buffers") result = ScenarioBuffers(quib);
  if (scenario == "scenario-child-buffer") result = ScenarioChildBuffer(quib);
  if (scenario == "scenario-wrapped-event") result = ScenarioWrappedEvent(quib);
  if (scenario == "scenario-heavy-writer") result = ScenarioHeavyWriter(quib);
  // Ends the process without waiting for the IPC system to wind down:
  // children that were killed may leave ports that never settle.
  base::test::EndThisProcessNow(static_cast<uint32_t>(result));
}

int RunChild(const std::string& role, int argc, char** argv) {
  const std::vector<HANDLE> inherited = base::test::InheritedHandlesFromCommandLine();
  const auto type = static_cast<QuibInvitationTransportType>(argc > 2 ? std::atoi(argv[2]) : 0);
  // Roles that never load the library.
  if (role == "child-garbage" && inherited.size() == 1) return ChildGarbage(inherited[0]);
  if (role == "child-handle-frame" && inherited.size() == 1 && argc > 3) {
    return ChildHandleFrame(inherited[0],
                            static_cast<uint32_t>(std::strtoull(argv[2], nullptr, 10)));
  }
  if (role == "child-bad-token" && inherited.size() == 1) return ChildBadToken(inherited[0]);

  Quib quib;
  if (!quib.Load()) return kNoLibrary;
  if (!quib.Start(0)) return quib.Failed();
  if (role == "child-named" && argc > 2) {
    const std::string name = argv[2];
    return ChildNamed(quib, std::wstring(name.begin(), name.end()));
  }
  if (role == "child-without-process" && argc > 2) {
    const std::string name = argv[2];
    return ChildWithoutProcess(quib, std::wstring(name.begin(), name.end()));
  }
  if (role == "child-processless-inviter" && argc > 2) {
    const std::string name = argv[2];
    return ChildProcesslessInviter(quib, std::wstring(name.begin(), name.end()));
  }
  if (role == "child-named-expect-closed" && argc > 2) {
    const std::string name = argv[2];
    return ChildNamedExpectClosed(quib, std::wstring(name.begin(), name.end()));
  }
  if (role == "child-twice" && inherited.size() == 2) {
    return ChildTwice(quib, inherited[0], inherited[1]);
  }
  if (role == "child-second-inviter" && inherited.size() == 2) {
    return ChildSecondInviter(quib, inherited[0], inherited[1]);
  }
  if (inherited.size() != 1) return kUsage;
  const HANDLE pipe = inherited[0];
  if (role == "child-echo") return ChildEcho(quib, pipe, type);
  if (role == "child-hold") return ChildEcho(quib, pipe, type, /*hold=*/true);
  if (role == "child-introduced-a") return ChildIntroducedA(quib, pipe, type);
  if (role == "child-introduced-b") return ChildIntroducedB(quib, pipe, type);
  if (role == "child-inviter") return ChildInviter(quib, pipe, type);
  if (role == "child-relay") return ChildRelay(quib, pipe, type);
  if (role == "child-isolated") return ChildIsolated(quib, pipe);
  if (role == "child-isolated-unknown") return ChildIsolatedUnknownNode(quib, pipe);
  if (role == "child-isolated-sender") return ChildIsolatedSender(quib, pipe, type);
  if (role == "child-isolated-receiver") return ChildIsolatedReceiver(quib, pipe);
  if (role == "child-client-inviter") return ChildClientInviter(quib, pipe, type);
  if (role == "child-lend-ends") return ChildLendEnds(quib, pipe, type);
  if (role == "child-expect-closed") return ChildExpectClosed(quib, pipe, type);
  if (role == "child-stranger") return ChildStranger(quib, pipe, type);
  if (role == "child-buffer-read") return ChildBuffer(quib, pipe, type, /*write=*/false);
  if (role == "child-buffer-write") return ChildBuffer(quib, pipe, type, /*write=*/true);
  if (role == "child-make-buffer") return ChildMakesBuffer(quib, pipe, type);
  if (role == "child-wrapped-event-a") return ChildWrappedEventA(quib, pipe, type);
  if (role == "child-wrapped-event-b") return ChildWrappedEventB(quib, pipe, type);
  if (role == "child-heavy-writer-a") return ChildHeavyWriterA(quib, pipe, type);
  if (role == "child-heavy-writer-b") return ChildHeavyWriterB(quib, pipe, type);
  return kUsage;
}

int Run(int argc, char** argv) {
  if (argc < 2) return kUsage;
  const std::string role = argv[1];
  if (role.rfind("scenario-", 0) == 0) return RunScenario(role);
  // A child's exit code is its report; ending at once keeps a stuck IPC
  // thread from changing it.
  base::test::EndThisProcessNow(static_cast<uint32_t>(RunChild(role, argc, argv)));
}

}  // namespace
}  // namespace quib::test

int main(int argc, char** argv) { return quib::test::Run(argc, argv); }
