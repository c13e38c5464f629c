// The processes of the cross-process data-pipe tests. Every role loads
// quibcore.dll beside it and uses the IPC system only through its function
// table, as an embedder would.
//
// A "scenario-*" role is the inviting parent: it starts a copy of this
// program as "child", sends it one data-pipe end over the invitation's
// message pipe, prints what it saw as "name=value" lines and exits with 0
// when it ran to the end. The child reads what the consumer it received
// gives and sends back a report message; its exit code is 0 when its part
// went as planned.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "base/win/owned_handle.h"
#include "crypto/streaming_hash.h"
#include "quib/core/system_thunks.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib::test {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoLibrary = 3;

constexpr QuibOptionsHeader kCommit = {8, 1};
constexpr char kPipeName[] = "pipe";

void Print(const char* name, uint64_t value) {
  std::printf("%s=%llu\n", name, static_cast<unsigned long long>(value));
  std::fflush(stdout);
}

// The bytes of the stream: a xorshift sequence, so that a lost, doubled or
// reordered piece changes the digest.
class PatternSource {
 public:
  void Fill(uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      bytes[i] = static_cast<uint8_t>(state_);
    }
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15;
};

// The function table of quibcore.dll, with the steps the roles repeat.
class Quib {
 public:
  bool Load(uint32_t flags) {
    HMODULE library = ::LoadLibraryW(L"quibcore.dll");
    if (library == nullptr) return false;
    const auto get_thunks = reinterpret_cast<QuibGetSystemThunksFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(library, "QuibGetSystemThunks")));
    if (get_thunks == nullptr) return false;
    thunks_.size = sizeof(thunks_);
    get_thunks(&thunks_);
    const QuibInitializeOptions options = {sizeof(options), flags, {}, 0, nullptr};
    return thunks_.Initialize(&options) == QUIB_RESULT_OK;
  }
  const QuibSystemThunks& t() const { return thunks_; }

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
    return thunks_.WriteMessage(pipe, message, nullptr) == QUIB_RESULT_OK;
  }

  // True once any of `signals` is satisfied on `handle`; false when none
  // can be any more, or the test's processes stood still first.
  bool WaitFor(QuibHandle handle, QuibHandleSignals signals) {
    bool satisfied = false;
    // Spin a little before sleeping: data arrives in quick succession.
    base::test::SpinThenWaitWhileTestRuns(
        [&] {
          QuibHandleSignalsState state = {};
          if (thunks_.QueryHandleSignalsState(handle, &state) != QUIB_RESULT_OK) return true;
          satisfied = (state.satisfied_signals & signals) != 0;
          return satisfied || (state.satisfiable_signals & signals) == 0;
        },
        1000);
    return satisfied;
  }

  // Waits for the next message; false when none came.
  bool Read(QuibHandle pipe, std::string* text, std::vector<QuibHandle>* handles = nullptr) {
    if (!WaitFor(pipe, QUIB_HANDLE_SIGNAL_READABLE)) return false;
    QuibMessageHandle message = 0;
    if (thunks_.ReadMessage(pipe, nullptr, &message) != QUIB_RESULT_OK) return false;
    void* buffer = nullptr;
    uint32_t size = 0;
    QuibHandle received[4] = {};
    uint32_t num_handles = 4;
    const QuibResult result =
        thunks_.GetMessageData(message, nullptr, &buffer, &size, received, &num_handles);
    if (result == QUIB_RESULT_OK) {
      text->assign(static_cast<const char*>(buffer), size);
      if (handles != nullptr) handles->assign(received, received + num_handles);
    }
    thunks_.DestroyMessage(message);
    return result == QUIB_RESULT_OK;
  }

 private:
  QuibSystemThunks thunks_ = {};
};

// Invites a new child over a fresh pipe and writes the attached pipe; the
// returned process is invalid on failure.
base::OwnedProcess InviteChild(Quib& quib, const std::wstring& arguments, QuibHandle* pipe) {
  PlatformChannel channel;
  PlatformHandle local = channel.TakeLocalEndpoint().TakePlatformHandle();
  PlatformHandle remote = channel.TakeRemoteEndpoint().TakePlatformHandle();
  const HANDLE inherited[] = {remote.GetHandle()};
  base::OwnedProcess child = base::test::StartChildProcess(
      L"\"" + base::test::CurrentExecutablePath() + L"\" child " + arguments, inherited);
  remote.reset();
  QuibHandle invitation = 0;
  if (!child.IsValid() || quib.t().CreateInvitation(nullptr, &invitation) != QUIB_RESULT_OK ||
      quib.t().AttachMessagePipeToInvitation(invitation, kPipeName, sizeof(kPipeName) - 1, nullptr,
                                             pipe) != QUIB_RESULT_OK) {
    return {};
  }
  const QuibPlatformHandle process = {sizeof(QuibPlatformHandle),
                                      QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                                      reinterpret_cast<uintptr_t>(child.Handle())};
  const QuibPlatformHandle transport = {sizeof(QuibPlatformHandle),
                                        QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                                        reinterpret_cast<uintptr_t>(local.Release())};
  const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), 0, 1, &transport};
  if (quib.t().SendInvitation(invitation, &process, &endpoint, nullptr, 0, nullptr) !=
      QUIB_RESULT_OK) {
    return {};
  }
  return child;
}

// What FinishChild gives for a child that was never started (or whose
// invitation could not be sent): that must not read as a stall.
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

std::string Digest(crypto::StreamingHash& hash) {
  std::string digest(32, '\0');
  hash.Finish(digest.data(), digest.size());
  return digest;
}

// --- The child ---

// Reads the consumer until its producer is gone, with plain or two-phase
// reads, and sends back "<bytes> <digest>" or, with `text`, the bytes.
int ChildRead(Quib& quib, HANDLE transport, bool two_phase, bool text) {
  QuibPlatformHandle handle = {sizeof(handle), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE,
                               reinterpret_cast<uintptr_t>(transport)};
  const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), 0, 1, &handle};
  QuibHandle invitation = 0;
  QuibHandle pipe = 0;
  if (quib.t().AcceptInvitation(&endpoint, nullptr, &invitation) != QUIB_RESULT_OK ||
      quib.t().ExtractMessagePipeFromInvitation(invitation, kPipeName, sizeof(kPipeName) - 1,
                                                nullptr, &pipe) != QUIB_RESULT_OK) {
    return kFailed;
  }
  std::string unused;
  std::vector<QuibHandle> handles;
  if (!quib.Read(pipe, &unused, &handles) || handles.size() != 1) return kFailed;
  const QuibHandle consumer = handles[0];

  std::unique_ptr<crypto::StreamingHash> hash =
      crypto::StreamingHash::Create(crypto::StreamingHash::kSha256);
  std::string received;
  uint64_t total = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    QuibResult result;
    if (two_phase) {
      const void* data = nullptr;
      uint32_t size = 0;
      result = quib.t().BeginReadData(consumer, nullptr, &data, &size);
      if (result == QUIB_RESULT_OK) {
        hash->Update(data, size);
        if (text) received.append(static_cast<const char*>(data), size);
        total += size;
        if (quib.t().EndReadData(consumer, size, nullptr) != QUIB_RESULT_OK) return kFailed;
      }
    } else {
      uint32_t size = static_cast<uint32_t>(buffer.size());
      result = quib.t().ReadData(consumer, nullptr, buffer.data(), &size);
      if (result == QUIB_RESULT_OK) {
        hash->Update(buffer.data(), size);
        if (text) received.append(buffer.data(), size);
        total += size;
      }
    }
    if (result == QUIB_RESULT_FAILED_PRECONDITION) break;
    if (result == QUIB_RESULT_SHOULD_WAIT &&
        !quib.WaitFor(consumer, QUIB_HANDLE_SIGNAL_READABLE | QUIB_HANDLE_SIGNAL_PEER_CLOSED)) {
      return kFailed;
    }
    if (result != QUIB_RESULT_OK && result != QUIB_RESULT_SHOULD_WAIT) return kFailed;
  }
  QuibHandleSignalsState state = {};
  quib.t().QueryHandleSignalsState(consumer, &state);
  if (state.satisfied_signals != QUIB_HANDLE_SIGNAL_PEER_CLOSED) return kFailed;
  const std::string report = text ? received : std::to_string(total) + " " + Digest(*hash);
  if (!quib.Write(pipe, report)) return kFailed;
  // The parent hangs up once it has the report.
  quib.WaitFor(pipe, QUIB_HANDLE_SIGNAL_PEER_CLOSED);
  return kOk;
}

// --- Scenarios ---

QuibHandle CreateDataPipe(Quib& quib, uint32_t capacity, QuibHandle* consumer) {
  const QuibCreateDataPipeOptions options = {sizeof(options), 0, 1, capacity};
  QuibHandle producer = 0;
  if (quib.t().CreateDataPipe(&options, &producer, consumer) != QUIB_RESULT_OK) return 0;
  return producer;
}

// Writes all of `bytes`, waiting while the ring is full; false when the
// consumer went away.
bool WriteAll(Quib& quib, QuibHandle producer, const char* bytes, size_t size) {
  while (size > 0) {
    uint32_t num_bytes = static_cast<uint32_t>(size);
    const QuibResult result = quib.t().WriteData(producer, bytes, &num_bytes, nullptr);
    if (result == QUIB_RESULT_OK) {
      bytes += num_bytes;
      size -= num_bytes;
    } else if (result != QUIB_RESULT_SHOULD_WAIT ||
               !quib.WaitFor(producer, QUIB_HANDLE_SIGNAL_WRITABLE)) {
      return false;
    }
  }
  return true;
}

// A consumer with unread bytes moves to the child; the producer goes on
// writing behind them, then closes.
int ScenarioMovedConsumer(Quib& quib) {
  QuibHandle pipe = 0;
  base::OwnedProcess child = InviteChild(quib, L"plain text", &pipe);
  if (!child.IsValid()) return kFailed;
  QuibHandle consumer = 0;
  const QuibHandle producer = CreateDataPipe(quib, 16, &consumer);
  if (producer == 0 || !WriteAll(quib, producer, "0123456789", 10)) return kFailed;
  char first[4];
  uint32_t size = sizeof(first);
  Print("read_here", quib.t().ReadData(consumer, nullptr, first, &size) == QUIB_RESULT_OK &&
                         std::string(first, size) == "0123");
  Print("sent", quib.Write(pipe, "consumer", {consumer}));
  const std::string more = "abcdefghijklmnopqrstuvwxyz";
  Print("wrote_after", WriteAll(quib, producer, more.data(), more.size()));
  Print("closed", quib.t().Close(producer) == QUIB_RESULT_OK);
  std::string report;
  Print("report", quib.Read(pipe, &report));
  Print("child_read_all", report == "456789" + more);
  quib.t().Close(pipe);
  Print("child", FinishChild(child));
  return kOk;
}

// `megabytes` MiB through a ring of `capacity` bytes, written two-phase
// or plain, read the other way round by the child; both sides hash.
int ScenarioStream(Quib& quib, uint32_t capacity, bool two_phase, uint64_t megabytes) {
  QuibHandle pipe = 0;
  base::OwnedProcess child = InviteChild(quib, two_phase ? L"plain" : L"two-phase", &pipe);
  if (!child.IsValid()) return kFailed;
  QuibHandle consumer = 0;
  const QuibHandle producer = CreateDataPipe(quib, capacity, &consumer);
  if (producer == 0 || !quib.Write(pipe, "consumer", {consumer})) return kFailed;

  std::unique_ptr<crypto::StreamingHash> hash =
      crypto::StreamingHash::Create(crypto::StreamingHash::kSha256);
  PatternSource source;
  const uint64_t total = megabytes << 20;
  std::vector<uint8_t> chunk(256 * 1024);
  uint64_t written = 0;
  bool ok = true;
  while (ok && written < total) {
    if (two_phase) {
      void* buffer = nullptr;
      uint32_t size = 0;
      const QuibResult result = quib.t().BeginWriteData(producer, nullptr, &buffer, &size);
      if (result == QUIB_RESULT_OK) {
        size = static_cast<uint32_t>(std::min<uint64_t>(size, total - written));
        source.Fill(static_cast<uint8_t*>(buffer), size);
        hash->Update(buffer, size);
        ok = quib.t().EndWriteData(producer, size, nullptr) == QUIB_RESULT_OK;
        written += size;
      } else {
        ok = result == QUIB_RESULT_SHOULD_WAIT &&
             quib.WaitFor(producer, QUIB_HANDLE_SIGNAL_WRITABLE);
      }
    } else {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - written));
      source.Fill(chunk.data(), size);
      hash->Update(chunk.data(), size);
      ok = WriteAll(quib, producer, reinterpret_cast<const char*>(chunk.data()), size);
      written += size;
    }
  }
  Print("wrote_all", ok);
  quib.t().Close(producer);
  const std::string expected = std::to_string(total) + " " + Digest(*hash);
  std::string report;
  Print("report", quib.Read(pipe, &report));
  Print("digest_match", report == expected);
  quib.t().Close(pipe);
  Print("child", FinishChild(child));
  return kOk;
}

int RunScenario(const std::string& role, int argc, char** argv) {
  Quib quib;
  if (!quib.Load(QUIB_INITIALIZE_FLAG_AS_BROKER)) return kNoLibrary;
  if (role == "scenario-moved-consumer") return ScenarioMovedConsumer(quib);
  if (role == "scenario-stream" && argc == 5) {
    return ScenarioStream(quib, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                          std::strcmp(argv[3], "two-phase") == 0,
                          std::strtoull(argv[4], nullptr, 10));
  }
  return kUsage;
}

int RunChild(int argc, char** argv) {
  const std::vector<HANDLE> inherited = base::test::InheritedHandlesFromCommandLine();
  if (inherited.size() != 1 || argc < 3) return kUsage;
  Quib quib;
  if (!quib.Load(0)) return kNoLibrary;
  const bool two_phase = std::strcmp(argv[2], "two-phase") == 0;
  const bool text = argc > 3 && std::strcmp(argv[3], "text") == 0;
  return ChildRead(quib, inherited[0], two_phase, text);
}

int Run(int argc, char** argv) {
  if (argc < 2) return kUsage;
  const std::string role = argv[1];
  if (role.rfind("scenario-", 0) == 0) {
    base::test::EndThisProcessNow(static_cast<uint32_t>(RunScenario(role, argc, argv)));
  }
  // A child's exit code is its report; ending at once keeps a stuck IPC
  // thread from changing it.
  if (role == "child") base::test::EndThisProcessNow(static_cast<uint32_t>(RunChild(argc, argv)));
  return kUsage;
}

}  // namespace
}  // namespace quib::test

int main(int argc, char** argv) { return quib::test::Run(argc, argv); }
