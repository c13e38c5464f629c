/*
 * Tests the broker pipe of a synchronous invitation from both ends. BrokerHost runs on a test I/O
 * thread while the test writes raw frames as its client, and Broker runs while the test writes raw
 * replies as its host. The helpers at the top build payloads in the layout of the broker messages
 * header and read frames back by their 16-byte fixed header, so tests can check the exact bytes
 * and handle counts that cross the pipe. BrokerHostTest creates the host and runs calls on it
 * through the I/O thread, so StartHost or MakeHost must come before OnHost. BrokerChildTest
 * repeats the main paths with a launched child process as the invitee, whose exit code reports the
 * outcome.
 */
#include "quib/core/broker.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"
#include "quib/core/broker_host.h"
#include "quib/core/broker_messages.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/node_test_support.h"
#include "quib/public/cpp/platform/named_platform_channel.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

constexpr char kMalformedNotice[] = "Broker host received malformed message";

// Copies the raw in-memory bytes of `value`. On a little-endian platform a uint32_t 4096 becomes
// the four bytes the message layout expects. Fit only for trivially copyable values.
template <typename T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// A broker message's payload: the header, then `data`.
std::string BrokerMessage(BrokerMessageType type, const std::string& data) {
  // Two u32s, the type and then zero padding, make the 8-byte header; kBufferRequest with
  // Bytes(4096u) as data yields 12 bytes in all.
  const uint32_t header[2] = {static_cast<uint32_t>(type), 0};
  return Bytes(header) + data;
}

// A complete normal frame holding a 12-byte buffer request for `size` bytes.
std::string RequestFrame(uint32_t size) {
  return test::NormalFrame(BrokerMessage(BrokerMessageType::kBufferRequest, Bytes(size)));
}

// One frame as read off a pipe.
struct Frame {
  // Header bytes past the first 16, read as u32 values; ReadResponse treats the first num_handles
  // of them as handle values.
  std::vector<uint32_t> entries;
  uint16_t num_handles = 0;
  std::string payload;
};

// Reads the 16-byte fixed header, then the rest of the frame as its num_bytes total gives it;
// returns nullopt when either read fails, as on a closed pipe.
std::optional<Frame> ReadFrame(HANDLE pipe) {
  const std::optional<std::string> header = test::ReadFromPipe(pipe, 16);
  if (!header) return std::nullopt;
  internal::FrameHeader fields;
  std::memcpy(&fields, header->data(), sizeof(fields));
  const std::optional<std::string> rest = test::ReadFromPipe(pipe, fields.num_bytes - 16);
  if (!rest) return std::nullopt;
  Frame frame;
  frame.num_handles = fields.num_handles;
  // Example: num_header_bytes 24 gives extra 8 and so two entries; the i + 4 bound drops a
  // trailing partial word, and the payload starts right after the extra header bytes.
  const size_t extra = fields.num_header_bytes - 16;
  for (size_t i = 0; i + 4 <= extra; i += 4) {
    uint32_t entry;
    std::memcpy(&entry, rest->data() + i, 4);
    frame.entries.push_back(entry);
  }
  frame.payload = rest->substr(extra);
  return frame;
}

// A buffer response as read off a pipe; the handles it carried into this
// process are closed.
struct Response {
  uint32_t type = 0;
  uint16_t num_handles = 0;
  uint64_t guid_high = 0;
  uint64_t guid_low = 0;
};

// Accepts only a 24-byte payload: the type at offset 0, then the guid halves at offsets 8 and 16;
// the padding at offset 4 is not checked.
std::optional<Response> ReadResponse(HANDLE pipe) {
  std::optional<Frame> frame = ReadFrame(pipe);
  if (!frame || frame->payload.size() != 24) return std::nullopt;
  Response response;
  response.num_handles = frame->num_handles;
  std::memcpy(&response.type, frame->payload.data(), 4);
  std::memcpy(&response.guid_high, frame->payload.data() + 8, 8);
  std::memcpy(&response.guid_low, frame->payload.data() + 16, 8);
  for (size_t i = 0; i < frame->num_handles; ++i) {
    // A temporary owner takes each received handle and closes it at the end of the statement, so
    // handles sent into this process do not pile up across cases.
    base::OwnedHandle(reinterpret_cast<HANDLE>(uintptr_t{frame->entries[i]}));
  }
  return response;
}

// Nothing more is waiting to be read from `pipe`.
bool NothingMoreIn(HANDLE pipe) {
  DWORD available = 0;
  // PeekNamedPipe fails on a broken pipe, so this is false then as well, not only when bytes are
  // waiting.
  return ::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available == 0;
}

// A broker host serving one end of a pipe on the I/O thread; the test is
// its client at the other end.
class BrokerHostTest : public testing::Test {
 protected:
  // The test keeps the remote end as client_ and the host serves the local end; an empty
  // `client_process` leaves the host without a process to put handles into.
  void StartHost(base::OwnedProcess client_process) {
    PlatformChannel pipe;
    client_ = pipe.TakeRemoteEndpoint().TakePlatformHandle();
    MakeHost(std::move(client_process), ConnectionParams(pipe.TakeLocalEndpoint()));
  }

  // A host for `client_process` on the I/O thread.
  void MakeHost(base::OwnedProcess client_process, ConnectionParams params) {
    // RunAndWait blocks until the lambda has run, so host_ is set when this returns; the host is
    // not deleted here because it owns itself.
    io_thread_.RunAndWait(base::BindOnce(
        [](BrokerHost** host, base::OwnedProcess process, ConnectionParams params,
           NodeChannel::ProcessErrorCallback callback) {
          *host = new BrokerHost(std::move(process), std::move(params), std::move(callback));
        },
        &host_, std::move(client_process), std::move(params), notices_.ErrorCallback()));
  }

  // Runs `task` with the host on the I/O thread.
  template <typename Task>
  void OnHost(Task task) {
    // Blocks until `task` has run, so captures by reference stay valid and results such as `sent`
    // are ready on return.
    io_thread_.RunAndWait(
        base::BindOnce([](BrokerHost* host, Task task) { task(host); }, host_, std::move(task)));
  }

  test::IOThread io_thread_;
  // Records the host's process-error notices.
  test::RecordingNodeDelegate notices_;
  // Owns itself; valid until its pipe fails or the I/O thread ends.
  BrokerHost* host_ = nullptr;
  // The client end of the broker pipe; a test either moves it into a Broker or reads and writes
  // raw frames on it.
  PlatformHandle client_;
};

TEST_F(BrokerHostTest, SendChannelHandsThePipeEndToTheClient) {
  // The current process is the client, so the host can put the pipe end into it.
  StartHost(base::OwnedProcess::Current());
  PlatformChannel node_pipe;
  bool sent = false;
  OnHost([&](BrokerHost* host) {
    sent = host->SendChannel(node_pipe.TakeRemoteEndpoint().TakePlatformHandle());
  });
  ASSERT_TRUE(sent);
  // The host has already written, so the Broker's wait for the channel handle finds the init
  // message queued.
  Broker broker(std::move(client_), /*wait_for_channel_handle=*/true);
  PlatformChannelEndpoint endpoint = broker.GetInviterEndpoint();
  ASSERT_TRUE(endpoint.is_valid());
  // The endpoint is handed out once; a second call gives an invalid one.
  EXPECT_FALSE(broker.GetInviterEndpoint().is_valid());
  // A byte round trip shows that the endpoint and node_pipe's local end are the two ends of one
  // pipe.
  ASSERT_TRUE(test::WriteToPipe(endpoint.platform_handle().GetHandle(), "ping"));
  PlatformHandle local = node_pipe.TakeLocalEndpoint().TakePlatformHandle();
  EXPECT_EQ(test::ReadFromPipe(local.GetHandle(), 4), "ping");
}

TEST_F(BrokerHostTest, SendChannelNeedsTheClientProcess) {
  StartHost(base::OwnedProcess());
  PlatformChannel node_pipe;
  bool sent = true;
  OnHost([&](BrokerHost* host) {
    sent = host->SendChannel(node_pipe.TakeRemoteEndpoint().TakePlatformHandle());
  });
  EXPECT_FALSE(sent);
  // Flush lets any write the host queued reach the pipe before the check that it is empty.
  io_thread_.Flush();
  EXPECT_TRUE(NothingMoreIn(client_.GetHandle()));
  // The end handed in was discarded: the pipe is broken.
  PlatformHandle local = node_pipe.TakeLocalEndpoint().TakePlatformHandle();
  EXPECT_FALSE(test::WriteToPipe(local.GetHandle(), "x"));
}

TEST_F(BrokerHostTest, ClientConnectsToANamedChannel) {
  NamedPlatformChannelOptions options;
  options.enforce_uniqueness = true;
  NamedPlatformChannel server(options);
  PlatformChannelServerEndpoint server_end = server.TakeServerEndpoint();
  ASSERT_TRUE(server_end.is_valid());
  // Without the client process the host can only name the pipe.
  StartHost(base::OwnedProcess());
  const std::wstring name = server.GetServerName();
  OnHost([&](BrokerHost* host) { host->SendNamedChannel(name); });
  Broker broker(std::move(client_), /*wait_for_channel_handle=*/true);
  PlatformChannelEndpoint endpoint = broker.GetInviterEndpoint();
  ASSERT_TRUE(endpoint.is_valid());
  ASSERT_TRUE(test::WriteToPipe(endpoint.platform_handle().GetHandle(), "ping"));
  EXPECT_EQ(test::ReadFromPipe(server_end.platform_handle().GetHandle(), 4), "ping");
}

TEST_F(BrokerHostTest, UnreachableNameLeavesNoEndpoint) {
  StartHost(base::OwnedProcess());
  OnHost([](BrokerHost* host) { host->SendNamedChannel(L"quib-broker-test-nobody-listens"); });
  Broker broker(std::move(client_), /*wait_for_channel_handle=*/true);
  EXPECT_FALSE(broker.GetInviterEndpoint().is_valid());
}

TEST(BrokerTest, BrokenPipeDuringTheFirstWaitLeavesNoEndpoint) {
  PlatformChannel pipe;
  // The returned endpoint is a temporary dropped at once, which closes that end before the Broker
  // starts waiting.
  pipe.TakeLocalEndpoint();
  Broker broker(pipe.TakeRemoteEndpoint().TakePlatformHandle(), /*wait_for_channel_handle=*/true);
  EXPECT_FALSE(broker.GetInviterEndpoint().is_valid());
}

TEST_F(BrokerHostTest, BufferRequestGivesAWritableRegion) {
  StartHost(base::OwnedProcess::Current());
  Broker broker(std::move(client_), /*wait_for_channel_handle=*/false);
  // One byte, one page and one MiB; writing the last byte shows the mapping spans the whole
  // requested size.
  for (size_t size : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    base::WritableSharedRegion region = broker.GetWritableSharedMemoryRegion(size);
    ASSERT_TRUE(region.IsValid());
    EXPECT_EQ(region.GetSize(), size);
    EXPECT_FALSE(region.GetGuid().is_zero());
    base::WritableSharedMapping mapping = region.Map();
    ASSERT_TRUE(mapping.IsValid());
    mapping.bytes()[size - 1] = 0x5A;
  }
}

// Every case still gets a kBufferResponse, so refusing one request neither ends the host nor
// leaves the client waiting; the limit lies somewhere between the first two sizes.
TEST_F(BrokerHostTest, RequestsAboveTheClientLimitGetNoHandle) {
  StartHost(base::OwnedProcess::Current());
  const struct {
    uint32_t size;
    bool handle;
  } kCases[] = {
      {1u << 20, true},
      {(1u << 30) + 65536, false},
      {1u << 31, false},
      {UINT32_MAX, false},
      // Nothing to make.
      {0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(test::WriteToPipe(client_.GetHandle(), RequestFrame(c.size)));
    const std::optional<Response> response = ReadResponse(client_.GetHandle());
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->type, static_cast<uint32_t>(BrokerMessageType::kBufferResponse));
    EXPECT_EQ(response->num_handles, c.handle ? 1 : 0);
    EXPECT_EQ(response->guid_high == 0 && response->guid_low == 0, !c.handle);
  }
}

TEST_F(BrokerHostTest, TooLargeRequestThroughTheBrokerGivesAnEmptyRegion) {
  StartHost(base::OwnedProcess::Current());
  Broker broker(std::move(client_), /*wait_for_channel_handle=*/false);
  // 1 GiB plus 64 KiB is above the host's limit and comes back as an invalid region rather than an
  // error.
  EXPECT_FALSE(broker.GetWritableSharedMemoryRegion((size_t{1} << 30) + 65536).IsValid());
}

TEST_F(BrokerHostTest, WithoutTheClientProcessNoSectionIsSent) {
  // With no client process the host has nowhere to put a section, yet it still answers, with no
  // handle and a zero guid.
  StartHost(base::OwnedProcess());
  ASSERT_TRUE(test::WriteToPipe(client_.GetHandle(), RequestFrame(4096)));
  const std::optional<Response> response = ReadResponse(client_.GetHandle());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->num_handles, 0);
  EXPECT_EQ(response->guid_high, 0u);
  EXPECT_EQ(response->guid_low, 0u);
}

TEST_F(BrokerHostTest, OnlyExactBufferRequestsAreAnswered) {
  StartHost(base::OwnedProcess::Current());
  // In order: one trailing byte, a 3-byte size, the init type, the response type, an empty
  // payload, and a request in the legacy frame format; each is dropped with neither an answer nor
  // an error notice.
  const std::string kIgnored[] = {
      test::NormalFrame(BrokerMessage(BrokerMessageType::kBufferRequest, Bytes(4096u) + "x")),
      test::NormalFrame(BrokerMessage(BrokerMessageType::kBufferRequest, "abc")),
      test::NormalFrame(BrokerMessage(BrokerMessageType::kInit, Bytes(4096u))),
      test::NormalFrame(BrokerMessage(BrokerMessageType::kBufferResponse, Bytes(4096u))),
      test::NormalFrame(""),
      test::LegacyFrame(BrokerMessage(BrokerMessageType::kBufferRequest, "")),
  };
  for (const std::string& frame : kIgnored) {
    ASSERT_TRUE(test::WriteToPipe(client_.GetHandle(), frame));
  }
  // Only this request should be answered, so the single response read below must belong to it, and
  // the pipe must then be empty.
  ASSERT_TRUE(test::WriteToPipe(client_.GetHandle(), RequestFrame(4096)));
  const std::optional<Response> response = ReadResponse(client_.GetHandle());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->num_handles, 1);
  io_thread_.Flush();
  EXPECT_TRUE(NothingMoreIn(client_.GetHandle()));
  EXPECT_TRUE(notices_.process_errors().empty());
}

// A frame naming a handle value: the host must not take it for one of its
// own, which the client could thereby make it close.
TEST_F(BrokerHostTest, HandleEntryToTheHostIsMalformed) {
  StartHost(base::OwnedProcess::Current());
  // The event stays owned here; `raw` is a second handle to it in this same process, which is also
  // the host's process.
  base::OwnedHandle watched = test::MakeEvent();
  HANDLE raw = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), watched.get(), ::GetCurrentProcess(), &raw,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(raw));
  // The frame claims one handle whose value is `raw`; since the host runs in this process, that
  // value is a live handle there.
  ASSERT_TRUE(test::WriteToPipe(
      client_.GetHandle(),
      test::NormalFrame(BrokerMessage(BrokerMessageType::kBufferRequest, Bytes(4096u)), {value},
                        1)));
  // The host is gone: its end of the pipe closes.
  EXPECT_FALSE(test::ReadFromPipe(client_.GetHandle(), 1).has_value());
  EXPECT_EQ(notices_.process_errors(), std::vector<std::string>{kMalformedNotice});
  // `raw` still names the same event.
  EXPECT_TRUE(::SetEvent(raw));
  // Setting through `raw` signals `watched`, showing the host neither closed nor reused the value.
  EXPECT_EQ(::WaitForSingleObject(watched.get(), 0), WAIT_OBJECT_0);
  ::CloseHandle(raw);
}

TEST_F(BrokerHostTest, MalformedFramesAreReportedAndEndTheHost) {
  // Two byte sequences the host must reject as malformed, each with the same notice.
  const std::string kFrames[] = {
      test::NormalFrame("control", {}, 0, 2),
      std::string("\x07\0\0\0\x10\0\x01\0", 8),
  };
  for (const std::string& frame : kFrames) {
    // A fresh host for each case, since the previous one ended on the error.
    StartHost(base::OwnedProcess::Current());
    ASSERT_TRUE(test::WriteToPipe(client_.GetHandle(), frame));
    EXPECT_FALSE(test::ReadFromPipe(client_.GetHandle(), 1).has_value());
    EXPECT_EQ(notices_.process_errors(), std::vector<std::string>{kMalformedNotice});
    // Cleared so each case's notice is counted on its own.
    notices_.Clear();
  }
  // A client that just leaves is no malformed frame.
  StartHost(base::OwnedProcess::Current());
  // Closing the client end is a plain disconnect; Flush lets the host see it before the check that
  // no notice came.
  client_.reset();
  io_thread_.Flush();
  EXPECT_TRUE(notices_.process_errors().empty());
}

// Random payloads handed straight to the host: exactly the 12-byte
// requests are answered.
TEST_F(BrokerHostTest, MutatedRequests) {
  StartHost(base::OwnedProcess::Current());
  // The fixed seed makes the 2000 payloads the same on every run.
  std::mt19937 random(113);
  size_t expected = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string payload = BrokerMessage(BrokerMessageType::kBufferRequest,
                                        Bytes(static_cast<uint32_t>(random() % 65536)));
    // Case 0 truncates to 0..12 bytes, case 1 sets one header byte to 0..3, and the default
    // appends 0..4 copies of one byte; a truncation to 12 or an append of 0 keeps a valid request.
    switch (random() % 3) {
      case 0:
        payload.resize(random() % (payload.size() + 1));
        break;
      case 1:
        // Only the header may change: the size stays small.
        payload[random() % 8] = static_cast<char>(random() % 4);
        break;
      default:
        payload += std::string(random() % 5, static_cast<char>(random()));
        break;
    }
    // UINT32_MAX marks a payload too short to hold a type. The count ignores the padding, so a
    // case-1 change at offsets 4..7 still counts; at offset 0, setting 2 gives type 2, which is
    // not counted.
    uint32_t type = UINT32_MAX;
    if (payload.size() >= 4) std::memcpy(&type, payload.data(), 4);
    if (payload.size() == 12 && type == 1) ++expected;
    OnHost([payload](BrokerHost* host) {
      // Calling OnChannelMessage directly skips framing; an empty payload goes in as nullptr with
      // size 0, and no handles are passed.
      host->OnChannelMessage(payload.empty() ? nullptr : payload.data(), payload.size(), {});
    });
  }
  // Each counted request must produce one response and, after Flush, nothing more may be left, so
  // no uncounted payload was answered.
  for (size_t i = 0; i < expected; ++i) {
    ASSERT_TRUE(ReadResponse(client_.GetHandle()).has_value()) << i;
  }
  io_thread_.Flush();
  EXPECT_TRUE(NothingMoreIn(client_.GetHandle()));
}

// The test plays the host: replies written ahead into the pipe.
TEST(BrokerTest, OddResponsesGiveAnEmptyRegion) {
  // A well-formed 24-byte response with guid halves 5 and 6; each case spoils it through its
  // handles or its length.
  const std::string response =
      BrokerMessage(BrokerMessageType::kBufferResponse, Bytes(uint64_t{5}) + Bytes(uint64_t{6}));
  // Take releases ownership, so the event stays open in this process and its value can be named as
  // a handle entry.
  const auto give_event = [] {
    base::OwnedHandle event = test::MakeEvent();
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event.Take()));
  };
  // A section that can only be read, where a writable one is expected:
  // refused, not a reason to stop.
  const auto give_read_only_section = [] {
    const HANDLE section =
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    // DUPLICATE_CLOSE_SOURCE closes the writable handle, leaving only the read-only one to send.
    HANDLE read_only = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), section, ::GetCurrentProcess(), &read_only,
                      FILE_MAP_READ | SECTION_QUERY, FALSE, DUPLICATE_CLOSE_SOURCE);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(read_only));
  };
  const struct {
    const char* name;
    std::string payload;
    size_t handles;
    bool read_only_section;
  } kCases[] = {
      {"two handles", response, 2, false},
      {"no handle", response, 0, false},
      {"short payload", response.substr(0, 20), 1, false},
      {"an event for a section", response, 1, false},
      {"a read-only section", response, 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PlatformChannel pipe;
    PlatformHandle host_end = pipe.TakeLocalEndpoint().TakePlatformHandle();
    std::vector<uint32_t> entries;
    for (size_t i = 0; i < c.handles; ++i) {
      entries.push_back(c.read_only_section ? give_read_only_section() : give_event());
    }
    // The reply is written before the Broker exists, so it is already queued when the Broker sends
    // its request and reads.
    ASSERT_TRUE(test::WriteToPipe(
        host_end.GetHandle(),
        test::NormalFrame(c.payload, entries, static_cast<uint16_t>(entries.size()))));
    // With wait_for_channel_handle false the Broker reads no init message first, so the first
    // frame it reads is this reply.
    Broker broker(pipe.TakeRemoteEndpoint().TakePlatformHandle(), false);
    EXPECT_FALSE(broker.GetWritableSharedMemoryRegion(4096).IsValid());
    // The request went out as 12 bytes of payload.
    const std::optional<Frame> request = ReadFrame(host_end.GetHandle());
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->payload, BrokerMessage(BrokerMessageType::kBufferRequest, Bytes(4096u)));
  }
}

TEST(BrokerTest, BadFirstMessagesStopTheInvitee) {
  // Each first message is bad in its own way, and the Broker stops the process with the breakpoint
  // exit code; an empty log pattern matches any output.
  const struct {
    const char* name;
    std::string bytes;
    const char* log;
  } kCases[] = {
      {"no frame", std::string(16, '\x7F'), "Invalid broker message"},
      {"short payload", test::NormalFrame("abc"), "Invalid broker message"},
      {"wrong type", test::NormalFrame(BrokerMessage(BrokerMessageType::kBufferRequest, "xxxx")),
       "Unexpected broker message type"},
      {"empty name", test::NormalFrame(BrokerMessage(BrokerMessageType::kInit, Bytes(0u))), ""},
      {"name longer than the frame",
       test::NormalFrame(BrokerMessage(BrokerMessageType::kInit, Bytes(3u) + "ab")), ""},
  };
  // "empty name": a length of 0 calls for a pipe handle, and none is attached. "name longer than
  // the frame": 3 UTF-16 units need 6 bytes, but only 2 follow.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The body runs in a death-test child, so the pipe and the Broker are built inside it.
    EXPECT_EXIT(
        {
          PlatformChannel pipe;
          PlatformHandle host_end = pipe.TakeLocalEndpoint().TakePlatformHandle();
          test::WriteToPipe(host_end.GetHandle(), c.bytes);
          Broker broker(pipe.TakeRemoteEndpoint().TakePlatformHandle(), true);
        },
        base::test::ExitedWithExactCode(base::test::kBreakpointExitCode), c.log);
  }
}

// --- With a child process as the invitee ---

constexpr uint32_t kChildNoEndpoint = 3;

class BrokerChildTest : public BrokerHostTest {
 protected:
  // With a zero wait, a child that has not yet exited is terminated so it does not outlive the
  // test.
  void TearDown() override {
    if (child_.IsValid() && !base::test::WaitForChildExit(child_, base::Duration()).has_value()) {
      base::test::TerminateChildProcess(child_, 1);
    }
  }

  // Starts the child in `mode` on a new broker pipe served by a host that
  // knows the child.
  void StartChild(const std::wstring& mode) {
    PlatformChannel pipe;
    PlatformHandle child_end = pipe.TakeRemoteEndpoint().TakePlatformHandle();
    // The child gets its end's handle value; the host gets a duplicate of the child's process
    // handle so it can place handles in the child.
    child_ = test::LaunchNodeTestChild(mode, child_end.GetHandle());
    ASSERT_TRUE(child_.IsValid());
    MakeHost(child_.Duplicate(), ConnectionParams(pipe.TakeLocalEndpoint()));
  }

  // Waits for the child to exit and returns its exit code, or nullopt.
  std::optional<uint32_t> ChildExit() { return base::test::WaitForChildExitWhileRunning(child_); }

  base::OwnedProcess child_;
};

TEST_F(BrokerChildTest, ChildGetsItsChannelAsAHandle) {
  StartChild(L"connect");
  PlatformChannel node_pipe;
  bool sent = false;
  OnHost([&](BrokerHost* host) {
    sent = host->SendChannel(node_pipe.TakeRemoteEndpoint().TakePlatformHandle());
  });
  ASSERT_TRUE(sent);
  PlatformHandle local = node_pipe.TakeLocalEndpoint().TakePlatformHandle();
  // In connect mode the child writes hello on the channel it received.
  EXPECT_EQ(test::ReadFromPipe(local.GetHandle(), 5), "hello");
  local.reset();
  EXPECT_EQ(ChildExit(), 0u);
}

TEST_F(BrokerChildTest, ChildConnectsToANamedChannel) {
  NamedPlatformChannelOptions options;
  options.enforce_uniqueness = true;
  NamedPlatformChannel server(options);
  PlatformHandle server_end = server.TakeServerEndpoint().TakePlatformHandle();
  StartChild(L"connect");
  const std::wstring name = server.GetServerName();
  OnHost([&](BrokerHost* host) { host->SendNamedChannel(name); });
  // Wait for the child to connect.
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  // Overlapped ConnectNamedPipe: ERROR_PIPE_CONNECTED means the child connected before the call,
  // and ERROR_IO_PENDING means waiting on the event for the connection.
  if (!::ConnectNamedPipe(server_end.GetHandle(), &overlapped)) {
    const DWORD error = ::GetLastError();
    ASSERT_TRUE(error == ERROR_PIPE_CONNECTED || error == ERROR_IO_PENDING) << error;
    if (error == ERROR_IO_PENDING) {
      ASSERT_TRUE(base::test::WaitForObjectWhileTestRuns(event.get()));
    }
  }
  EXPECT_EQ(test::ReadFromPipe(server_end.GetHandle(), 5), "hello");
  server_end.reset();
  EXPECT_EQ(ChildExit(), 0u);
}

TEST_F(BrokerChildTest, ChildGetsNoEndpointForAnUnreachableName) {
  StartChild(L"connect");
  OnHost([](BrokerHost* host) { host->SendNamedChannel(L"quib-broker-test-nobody-listens"); });
  // The child reports the missing endpoint through its exit code.
  EXPECT_EQ(ChildExit(), kChildNoEndpoint);
}

TEST_F(BrokerChildTest, ChildWritesARegionTheParentReads) {
  StartChild(L"buffer");
  PlatformChannel node_pipe;
  OnHost([&](BrokerHost* host) {
    EXPECT_TRUE(host->SendChannel(node_pipe.TakeRemoteEndpoint().TakePlatformHandle()));
  });
  PlatformHandle local = node_pipe.TakeLocalEndpoint().TakePlatformHandle();
  // The child sends 8 bytes: the section's handle value as it stands in the child.
  const std::optional<std::string> report = test::ReadFromPipe(local.GetHandle(), 8);
  ASSERT_TRUE(report.has_value());
  uint64_t value;
  std::memcpy(&value, report->data(), sizeof(value));
  HANDLE section = nullptr;
  // The value names a handle in the child's handle table, so it must be duplicated from child_
  // before use here; read access is enough for the check.
  ASSERT_TRUE(::DuplicateHandle(child_.Handle(), reinterpret_cast<HANDLE>(value),
                                ::GetCurrentProcess(), &section, FILE_MAP_READ, FALSE, 0));
  base::OwnedHandle owned_section(section);
  constexpr size_t kSize = 1 << 20;
  const auto* view =
      static_cast<const uint8_t*>(::MapViewOfFile(section, FILE_MAP_READ, 0, 0, kSize));
  ASSERT_NE(view, nullptr);
  size_t mismatches = 0;
  // The child filled byte i with i * 7 truncated to a byte; for example, i = 40 gives 280, stored
  // as 24.
  for (size_t i = 0; i < kSize; ++i) mismatches += view[i] != static_cast<uint8_t>(i * 7);
  ::UnmapViewOfFile(view);
  EXPECT_EQ(mismatches, 0u);
  local.reset();
  EXPECT_EQ(ChildExit(), 0u);
}

}  // namespace
}  // namespace quib
