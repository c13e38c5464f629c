#include "quib/core/node_channel.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "gtest/gtest.h"
#include "quib/core/broker_messages.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/node_test_support.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

uint32_t TypeOf(const Channel::Message& message) {
  uint32_t type;
  std::memcpy(&type, message.payload(), sizeof(type));
  return type;
}

TEST(NodeChannelEventMessageTest, CreateWritesTheHeaderBeforeTheRoom) {
  const struct {
    size_t capacity;
    size_t payload;
    size_t handles;
    size_t expected_capacity;
  } kCases[] = {
      {0, 0, 0, 8}, {0, 20, 0, 28}, {100, 20, 2, 100}, {28, 20, 1, 28}, {27, 20, 0, 28},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.payload << "/" << c.handles);
    void* room = nullptr;
    Channel::MessagePtr message =
        NodeChannel::CreateEventMessage(c.capacity, c.payload, c.handles, &room);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload_size(), c.payload + 8);
    EXPECT_EQ(message->capacity(), c.expected_capacity);
    EXPECT_EQ(message->max_handles(), c.handles);
    EXPECT_EQ(TypeOf(*message), 5u);
    uint32_t padding;
    std::memcpy(&padding, static_cast<const char*>(message->payload()) + 4, sizeof(padding));
    EXPECT_EQ(padding, 0u);
    EXPECT_EQ(room, static_cast<char*>(message->mutable_payload()) + 8);

    void* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(NodeChannel::GetEventMessageData(*message, &data, &size));
    EXPECT_EQ(data, room);
    EXPECT_EQ(size, c.payload);
  }
}

TEST(NodeChannelEventMessageTest, DataSurvivesPayloadGrowth) {
  void* room = nullptr;
  Channel::MessagePtr message = NodeChannel::CreateEventMessage(0, 4, 0, &room);
  ASSERT_TRUE(message);
  std::memcpy(room, "abcd", 4);
  ASSERT_TRUE(message->ExtendPayload(8 + 4000));
  void* data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(NodeChannel::GetEventMessageData(*message, &data, &size));
  EXPECT_EQ(size, 4000u);
  EXPECT_EQ(std::string(static_cast<char*>(data), 4), "abcd");
  EXPECT_EQ(TypeOf(*message), 5u);
}

TEST(NodeChannelEventMessageTest, ShortPayloadHasNoData) {
  for (size_t payload : {0, 1, 7}) {
    SCOPED_TRACE(payload);
    Channel::MessagePtr message = Channel::Message::Create(payload, 0);
    void* data = nullptr;
    size_t size = 99;
    EXPECT_FALSE(NodeChannel::GetEventMessageData(*message, &data, &size));
    EXPECT_EQ(size, 99u);
  }
  Channel::MessagePtr header_only = Channel::Message::Create(8, 0);
  void* data = nullptr;
  size_t size = 99;
  EXPECT_TRUE(NodeChannel::GetEventMessageData(*header_only, &data, &size));
  EXPECT_EQ(size, 0u);
}

TEST(NodeChannelEventMessageTest, FrameTooLargeForItsSizeFieldIsRefused) {
  // Past the largest frame, yet small enough that a build without the
  // bound allocates it and fails here instead of running out of memory;
  // only a build that keeps it reaches the sizes that would wrap.
  constexpr size_t kOverTheBound = size_t{300} << 20;
  static_assert(Channel::Message::kMaxFrameBytes < kOverTheBound);
  void* room = nullptr;
  ASSERT_FALSE(NodeChannel::CreateEventMessage(0, kOverTheBound, 0, &room));
  // The node header counts: a payload that fits only without it is refused.
  ASSERT_FALSE(
      NodeChannel::CreateEventMessage(0, Channel::Message::kMaxFrameBytes - 16 - 7, 0, &room));
  EXPECT_FALSE(NodeChannel::CreateEventMessage(0, size_t{UINT32_MAX}, 0, &room));
  EXPECT_FALSE(NodeChannel::CreateEventMessage(0, SIZE_MAX - 4, 0, &room));
}

// --- Node messages through a real channel pair ---

using test::Give;
using test::kNamesNothing;
using test::NodeCall;

constexpr ports::NodeName kPeerName{0x11, 0x22};
// The node a relayed message came from.
constexpr ports::NodeName kSourceName{0x33, 0x44};
constexpr char kMalformedNodeMessage[] = "NodeChannel received a malformed message";

std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

template <typename T>
std::string Bytes(const T& value) {
  return Bytes(&value, sizeof(value));
}

// A node message's payload: the header, then `data`.
std::string NodeMessage(uint32_t type, const std::string& data) {
  const uint32_t header[2] = {type, 0};
  return Bytes(header) + data;
}

// An event message holding `data` and a fresh event.
Channel::MessagePtr EventMessageWithHandle(const std::string& data) {
  void* room = nullptr;
  Channel::MessagePtr message = NodeChannel::CreateEventMessage(0, data.size(), 1, &room);
  std::memcpy(room, data.data(), data.size());
  std::vector<PlatformHandle> handles;
  handles.emplace_back(test::MakeEvent());
  message->SetHandles(std::move(handles));
  return message;
}

// Entries for `count` fresh events, given away.
std::vector<uint32_t> GiveEvents(size_t count) {
  std::vector<uint32_t> entries;
  for (size_t i = 0; i < count; ++i) entries.push_back(Give(test::MakeEvent().get()));
  return entries;
}

// A node channel on one end of a pipe. The test is the peer: it writes raw
// frames into the other end, or runs a node channel of its own there.
class NodeChannelTest : public testing::Test {
 protected:
  void TearDown() override {
    for (base::RefPtr<NodeChannel>* channel : {&receiver_, &sender_}) {
      if (*channel) (*channel)->ShutDown();
      *channel = nullptr;
    }
    io_thread_.Flush();
  }

  // `knows_peer_process`: the receiver holds the peer's process handle
  // (this process), as an inviter or broker would.
  void StartReceiver(bool knows_peer_process = true) {
    PlatformChannel pipe;
    peer_ = pipe.TakeRemoteEndpoint().TakePlatformHandle();
    receiver_ = NodeChannel::Create(&delegate_, ConnectionParams(pipe.TakeLocalEndpoint()),
                                    ChannelHandlePolicy::kAcceptHandles, io_thread_.task_runner(),
                                    delegate_.ErrorCallback());
    receiver_->SetRemoteNodeName(kPeerName);
    if (knows_peer_process) {
      ASSERT_TRUE(receiver_->SetRemoteProcessHandle(base::OwnedProcess::Current()));
    }
    receiver_->Start();
  }

  // Replaces the raw peer with a started node channel.
  void StartSender() {
    sender_ = NodeChannel::Create(
        &sender_delegate_, ConnectionParams(PlatformChannelEndpoint(std::move(peer_))),
        ChannelHandlePolicy::kAcceptHandles, io_thread_.task_runner(), nullptr);
    sender_->Start();
  }

  void WriteFrame(const std::string& payload, const std::vector<uint32_t>& entries = {}) {
    ASSERT_TRUE(test::WriteToPipe(
        peer_.GetHandle(),
        test::NormalFrame(payload, entries, static_cast<uint16_t>(entries.size()))));
  }

  // The one call the receiver made.
  NodeCall OneCall() {
    EXPECT_TRUE(delegate_.WaitForCalls(1));
    io_thread_.Flush();
    std::vector<NodeCall> calls = delegate_.TakeCalls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return {};
    return std::move(calls[0]);
  }

  // Expects the receiver to have found the last frame malformed.
  void ExpectMalformed(bool with_callback = true) {
    const NodeCall call = OneCall();
    EXPECT_EQ(call.kind, "ChannelError");
    EXPECT_EQ(call.context_source, RequestContext::Source::kSystem);
    EXPECT_EQ(call.from, kPeerName);
    EXPECT_EQ(call.channel, receiver_.get());
    EXPECT_EQ(delegate_.process_errors(), with_callback
                                              ? std::vector<std::string>{kMalformedNodeMessage}
                                              : std::vector<std::string>{});
  }

  // The receiver takes one broker-host pipe, as an asynchronous
  // invitation's channel does.
  void ExpectBrokerHost() {
    io_thread_.RunAndWait(
        base::BindOnce([](NodeChannel* channel) { channel->ExpectBrokerHost(); }, receiver_.get()));
  }

  test::IOThread io_thread_;
  test::RecordingNodeDelegate delegate_;
  test::RecordingNodeDelegate sender_delegate_;
  base::RefPtr<NodeChannel> receiver_;
  base::RefPtr<NodeChannel> sender_;
  PlatformHandle peer_;
};

TEST_F(NodeChannelTest, EveryTypeAtItsMinimumSizeAndOneByteLess) {
  const std::string name(16, '\x5A');
  const struct {
    uint32_t type;
    // The data of a message of the smallest accepted size.
    std::string data;
    size_t handles;
    const char* kind;
    // One byte less is malformed (else it is too short to be a message).
    bool shorter_is_malformed;
  } kCases[] = {
      {0, name + name, 0, "AcceptInvitee", true},
      {1, name + name, 0, "AcceptInvitation", true},
      {2, name, 1, "AddBrokerClient", true},
      {3, name, 1, "BrokerClientAdded", true},
      {4, name, 0, "AcceptBrokerClient", true},
      {5, "e", 0, "EventMessage", false},
      {6, name + "m", 0, "RequestPortMerge", true},
      {7, name, 0, "RequestIntroduction", true},
      {8, name, 0, "Introduce", true},
      {9, name + test::LegacyFrame(""), 0, "RelayEventMessage", true},
      {10, test::LegacyFrame(""), 0, "Broadcast", true},
      {11, name, 0, "EventMessageFromRelay", true},
      {12, name + name + name, 0, "AcceptPeer", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    for (bool shorter : {false, true}) {
      SCOPED_TRACE(shorter ? "one byte less" : "minimum");
      StartReceiver();
      const std::string data = shorter ? c.data.substr(0, c.data.size() - 1) : c.data;
      WriteFrame(NodeMessage(c.type, data), GiveEvents(c.handles));
      if (shorter) {
        ExpectMalformed(c.shorter_is_malformed);
      } else {
        const NodeCall call = OneCall();
        EXPECT_EQ(call.kind, c.kind);
        EXPECT_EQ(call.from, kPeerName);
        EXPECT_TRUE(delegate_.process_errors().empty());
      }
      TearDown();
      delegate_.Clear();
    }
  }
}

TEST_F(NodeChannelTest, SendersDeliverWhatTheyWereGiven) {
  StartReceiver();
  StartSender();
  constexpr ports::NodeName kA{1, 2}, kB{3, 4}, kC{5, 6}, kD{7, 8};
  constexpr ports::PortName kPort{9, 10};

  base::OwnedProcess own_process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()));
  ASSERT_TRUE(own_process.IsValid());
  base::OwnedHandle added_event = test::MakeEvent();
  base::OwnedHandle relayed_event = test::MakeEvent();
  base::OwnedHandle from_relay_event = test::MakeEvent();
  PlatformChannel introduced;
  const auto handles_of = [](HANDLE event) {
    std::vector<PlatformHandle> handles;
    handles.emplace_back(base::OwnedHandle(reinterpret_cast<HANDLE>(uintptr_t{Give(event)})));
    return handles;
  };
  const auto event_message = [](const std::string& body, size_t max_handles) {
    void* room = nullptr;
    Channel::MessagePtr message =
        NodeChannel::CreateEventMessage(0, body.size(), max_handles, &room);
    std::memcpy(room, body.data(), body.size());
    return message;
  };

  sender_->AcceptInvitee(kA, kB);
  sender_->AcceptInvitation(kB, kC);
  sender_->AddBrokerClient(kC, std::move(own_process));
  sender_->BrokerClientAdded(kC, std::move(handles_of(added_event.get())[0]));
  sender_->AcceptBrokerClient(kA, PlatformHandle(), 7);
  sender_->SendChannelMessage(event_message("hello", 0));
  sender_->RequestPortMerge(kPort, "merge");
  sender_->RequestIntroduction(kD);
  sender_->Introduce(kD, introduced.TakeRemoteEndpoint().TakePlatformHandle(), 3);
  Channel::MessagePtr to_relay = event_message("relay me", 1);
  to_relay->SetHandles(handles_of(relayed_event.get()));
  sender_->RelayEventMessage(kD, std::move(to_relay));
  sender_->Broadcast(test::MakeMessage("to all"));
  Channel::MessagePtr relayed = event_message("relayed", 1);
  relayed->SetHandles(handles_of(from_relay_event.get()));
  sender_->EventMessageFromRelay(kB, std::move(relayed));
  sender_->AcceptPeer(kB, kA, kPort);

  ASSERT_TRUE(delegate_.WaitForCalls(13));
  std::vector<NodeCall> calls = delegate_.TakeCalls();
  ASSERT_EQ(calls.size(), 13u);
  for (const NodeCall& call : calls) {
    EXPECT_EQ(call.from, kPeerName) << call.kind;
    EXPECT_EQ(call.context_source, RequestContext::Source::kSystem) << call.kind;
  }
  using Names = std::vector<ports::NodeName>;
  const auto payload_of = [](const Channel::MessagePtr& message) {
    return Bytes(message->payload(), message->payload_size());
  };
  // Signals the one handle `message` carries and says whether `event` saw it.
  const auto signals = [](Channel::MessagePtr& message, HANDLE event) {
    std::vector<PlatformHandleInTransit> handles = message->TakeHandles();
    if (handles.size() != 1) return false;
    return ::SetEvent(handles[0].handle().GetHandle()) &&
           ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  };

  EXPECT_EQ(calls[0].kind, "AcceptInvitee");
  EXPECT_EQ(calls[0].names, (Names{kA, kB}));
  EXPECT_EQ(calls[1].kind, "AcceptInvitation");
  EXPECT_EQ(calls[1].names, (Names{kB, kC}));
  EXPECT_EQ(receiver_->RemoteCapabilities(), 0u);

  EXPECT_EQ(calls[2].kind, "AddBrokerClient");
  EXPECT_EQ(calls[2].names, Names{kC});
  EXPECT_TRUE(calls[2].had_process);
  EXPECT_EQ(::GetProcessId(calls[2].handle.GetHandle()), ::GetCurrentProcessId());

  EXPECT_EQ(calls[3].kind, "BrokerClientAdded");
  EXPECT_EQ(calls[3].names, Names{kC});
  EXPECT_TRUE(::SetEvent(calls[3].handle.GetHandle()));
  EXPECT_EQ(::WaitForSingleObject(added_event.get(), 0), WAIT_OBJECT_0);

  EXPECT_EQ(calls[4].kind, "AcceptBrokerClient");
  EXPECT_EQ(calls[4].names, Names{kA});
  EXPECT_FALSE(calls[4].handle.is_valid());
  EXPECT_EQ(calls[4].capabilities, 7u);

  EXPECT_EQ(calls[5].kind, "EventMessage");
  EXPECT_EQ(payload_of(calls[5].message), NodeMessage(5, "hello"));

  EXPECT_EQ(calls[6].kind, "RequestPortMerge");
  EXPECT_EQ(calls[6].port, kPort);
  EXPECT_EQ(calls[6].text, "merge");

  EXPECT_EQ(calls[7].kind, "RequestIntroduction");
  EXPECT_EQ(calls[7].names, Names{kD});

  EXPECT_EQ(calls[8].kind, "Introduce");
  EXPECT_EQ(calls[8].names, Names{kD});
  EXPECT_EQ(calls[8].capabilities, 3u);
  // The introduced handle is the far end of `introduced`.
  PlatformHandle introduced_local = introduced.TakeLocalEndpoint().TakePlatformHandle();
  ASSERT_TRUE(test::WriteToPipe(calls[8].handle.GetHandle(), "hi"));
  EXPECT_EQ(test::ReadFromPipe(introduced_local.GetHandle(), 2), "hi");

  EXPECT_EQ(calls[9].kind, "RelayEventMessage");
  EXPECT_EQ(calls[9].names, Names{kD});
  EXPECT_TRUE(calls[9].had_process);
  EXPECT_EQ(payload_of(calls[9].message), NodeMessage(5, "relay me"));
  EXPECT_TRUE(signals(calls[9].message, relayed_event.get()));

  EXPECT_EQ(calls[10].kind, "Broadcast");
  EXPECT_EQ(payload_of(calls[10].message), "to all");

  EXPECT_EQ(calls[11].kind, "EventMessageFromRelay");
  EXPECT_EQ(calls[11].names, Names{kB});
  EXPECT_EQ(payload_of(calls[11].message), NodeMessage(5, "relayed"));
  EXPECT_TRUE(signals(calls[11].message, from_relay_event.get()));

  EXPECT_EQ(calls[12].kind, "AcceptPeer");
  EXPECT_EQ(calls[12].names, (Names{kA, kB}));
  EXPECT_EQ(calls[12].port, kPort);
  EXPECT_TRUE(delegate_.process_errors().empty());
}

TEST_F(NodeChannelTest, CapabilitiesCountMissingBytesAsZeroAndAccumulate) {
  const std::string names(32, '\x01');
  const struct {
    uint32_t type;
    std::string data;
    uint64_t after;
  } kSteps[] = {
      {0, names, 0},
      {0, names + std::string("\x04\0\0\0", 4), 4},
      {1, names + Bytes(uint64_t{0x10}), 0x14},
      // Sender's capabilities, then the broker's, which are not the sender's.
      {4, names.substr(0, 16) + Bytes(uint64_t{0x100}) + Bytes(uint64_t{0x8000}), 0x114},
      // Cut into the capability field: the bytes present count.
      {4, names.substr(0, 16) + std::string("\x01\x02", 2), 0x315},
  };
  StartReceiver();
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.after);
    WriteFrame(NodeMessage(step.type, step.data));
    const NodeCall call = OneCall();
    EXPECT_NE(call.kind, "ChannelError");
    EXPECT_EQ(receiver_->RemoteCapabilities(), step.after);
  }
  receiver_->SetRemoteCapabilities(0x10000);
  EXPECT_EQ(receiver_->RemoteCapabilities(), 0x10315u);
  EXPECT_EQ(receiver_->LocalCapabilities(), 0u);
}

TEST_F(NodeChannelTest, HandleCountsAreChecked) {
  const std::string name(16, '\x33');
  const struct {
    uint32_t type;
    std::string data;
    size_t handles;
    // Else delivered with an empty handle.
    bool malformed;
  } kCases[] = {
      {2, name, 0, true},
      {2, name, 2, true},
      {3, name, 0, false},
      {3, name, 2, true},
      {4, name, 0, false},
      {4, name, 2, true},
      {8, name, 0, false},
      {8, name, 2, true},
      {13, std::string(8, '\0'), 0, true},
      {13, std::string(8, '\0'), 2, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.handles << " handles");
    StartReceiver();
    WriteFrame(NodeMessage(c.type, c.data), GiveEvents(c.handles));
    if (c.malformed) {
      ExpectMalformed();
    } else {
      const NodeCall call = OneCall();
      EXPECT_NE(call.kind, "ChannelError");
      EXPECT_FALSE(call.handle.is_valid());
    }
    TearDown();
    delegate_.Clear();
  }
}

// The handles of a relayed frame are values of the sender's process, which
// the receiver cannot take without it; a frame without handles needs none.
TEST_F(NodeChannelTest, RelayFromAPeerWhoseProcessIsUnknownCarriesNoHandles) {
  const struct {
    const char* what;
    std::string nested;
    bool malformed;
  } kCases[] = {
      {"without handles", test::NormalFrame("event"), false},
      {"with a handle", test::NormalFrame("event", {0x1234}, 1), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    StartReceiver(/*knows_peer_process=*/false);
    EXPECT_FALSE(receiver_->HasRemoteProcessHandle());
    WriteFrame(NodeMessage(9, std::string(16, '\x01') + c.nested));
    if (c.malformed) {
      ExpectMalformed();
    } else {
      const NodeCall call = OneCall();
      ASSERT_EQ(call.kind, "RelayEventMessage");
      ASSERT_EQ(call.names.size(), 1u);
      EXPECT_EQ(call.names[0], (ports::NodeName{0x0101010101010101, 0x0101010101010101}));
      EXPECT_FALSE(call.had_process);
      EXPECT_TRUE(delegate_.process_errors().empty());
    }
    TearDown();
    delegate_.Clear();
  }
}

// `payload` at the very end of a page that a no-access page follows: a
// read past its end faults.
class GuardedPayload {
 public:
  explicit GuardedPayload(const std::string& payload) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
    base_ = static_cast<char*>(
        ::VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    CHECK(base_ != nullptr);
    DWORD old_protection;
    CHECK(::VirtualProtect(base_ + page, page, PAGE_NOACCESS, &old_protection));
    CHECK_LE(payload.size(), page);
    data_ = base_ + page - payload.size();
    std::memcpy(data_, payload.data(), payload.size());
    size_ = payload.size();
  }
  ~GuardedPayload() { ::VirtualFree(base_, 0, MEM_RELEASE); }

  GuardedPayload(const GuardedPayload&) = delete;
  GuardedPayload& operator=(const GuardedPayload&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* base_ = nullptr;
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Each is refused as malformed and reaches no handler, whether it comes
// through the pipe or sits at the end of a guarded page: nothing past the
// frame is read.
TEST_F(NodeChannelTest, NestedFramesAreChecked) {
  const std::string destination(16, '\x01');
  const struct {
    const char* name;
    uint32_t type;
    std::string data;
  } kCases[] = {
      // A broadcast frame may not carry handles.
      {"broadcast with a handle", 10, test::NormalFrame("x", {0x1234}, 1)},
      {"broadcast, wrong size", 10, test::NormalFrame("x", {}, 0, 1, 100)},
      {"broadcast, header 20", 10, test::NormalFrame("abcd", {}, 0, 1, 24, 20)},
      {"relay of a pseudo handle", 9, destination + test::NormalFrame("x", {0xFFFFFFFE}, 1)},
      {"relay, more handles than entries", 9, destination + test::NormalFrame("x", {}, 1)},
      {"relay of a truncated frame", 9, destination + test::NormalFrame("event").substr(0, 20)},
      {"relay one byte short of its destination", 9, destination.substr(0, 15)},
      {"relay of an empty frame", 9, destination},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool guarded : {false, true}) {
      SCOPED_TRACE(guarded ? "at the end of a guarded page" : "through the pipe");
      StartReceiver();
      if (guarded) {
        const GuardedPayload payload(NodeMessage(c.type, c.data));
        io_thread_.RunAndWait(base::BindOnce(
            [](Channel::Delegate* channel, const GuardedPayload* payload) {
              channel->OnChannelMessage(payload->data(), payload->size(), {});
            },
            static_cast<Channel::Delegate*>(receiver_.get()), &payload));
      } else {
        WriteFrame(NodeMessage(c.type, c.data));
      }
      ExpectMalformed();
      TearDown();
      delegate_.Clear();
    }
  }
}

TEST_F(NodeChannelTest, UnknownTypeIsIgnoredAndTheLinkStays) {
  StartReceiver();
  WriteFrame(NodeMessage(14, std::string(64, '\x07')));
  WriteFrame(NodeMessage(0xFFFFFFFF, std::string(4, '\x07')));
  WriteFrame(NodeMessage(7, std::string(16, '\x07')));
  const NodeCall call = OneCall();
  EXPECT_EQ(call.kind, "RequestIntroduction");
  EXPECT_TRUE(delegate_.process_errors().empty());
}

TEST_F(NodeChannelTest, HandlesNoHandlerTookAreClosed) {
  StartReceiver();
  // Each message carries the far end of a pipe; a closed end breaks it.
  const struct {
    uint32_t type;
    std::string data;
    const char* kind;
  } kCases[] = {
      {7, std::string(16, '\x07'), "RequestIntroduction"},
      {0, std::string(40, '\x07'), "AcceptInvitee"},
      {14, std::string(16, '\x07'), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    PlatformChannel pipe;
    PlatformHandle kept = pipe.TakeLocalEndpoint().TakePlatformHandle();
    WriteFrame(NodeMessage(c.type, c.data),
               {Give(pipe.TakeRemoteEndpoint().TakePlatformHandle().GetHandle())});
    // The end handed over is now the receiver's only one.
    if (c.kind != nullptr) {
      EXPECT_EQ(OneCall().kind, c.kind);
    } else {
      WriteFrame(NodeMessage(7, std::string(16, '\x07')));
      EXPECT_EQ(OneCall().kind, "RequestIntroduction");
    }
    EXPECT_FALSE(test::WriteToPipe(kept.GetHandle(), "x"));
  }
}

TEST_F(NodeChannelTest, ChannelErrorsShutTheChannelDown) {
  // A frame the channel itself refuses.
  StartReceiver();
  ASSERT_TRUE(test::WriteToPipe(peer_.GetHandle(), test::NormalFrame("control", {}, 0, 2)));
  NodeCall call = OneCall();
  EXPECT_EQ(call.kind, "ChannelError");
  EXPECT_EQ(call.channel, receiver_.get());
  EXPECT_EQ(call.context_source, RequestContext::Source::kSystem);
  EXPECT_EQ(delegate_.process_errors(),
            std::vector<std::string>{"Channel received a malformed message"});
  // Sending on the dead channel is silently dropped.
  receiver_->RequestIntroduction(kPeerName);
  TearDown();
  delegate_.Clear();

  // The peer hangs up: no callback.
  StartReceiver();
  peer_.reset();
  call = OneCall();
  EXPECT_EQ(call.kind, "ChannelError");
  EXPECT_TRUE(delegate_.process_errors().empty());
}

// The last reference may go on another thread while the I/O thread is
// already delivering a frame or an error (its channel read the delegate just
// before the shutdown). That late call must not reach the delegate, nor bring
// the count back from zero: the channel was then deleted there and again by
// its pending deletion task.
TEST_F(NodeChannelTest, CallArrivingAfterTheLastReferenceWentIsDropped) {
  for (const bool error : {true, false}) {
    SCOPED_TRACE(error ? "error" : "empty frame");
    PlatformChannel pipe;
    base::RefPtr<NodeChannel> channel = NodeChannel::Create(
        &delegate_, ConnectionParams(pipe.TakeLocalEndpoint()), ChannelHandlePolicy::kAcceptHandles,
        io_thread_.task_runner(), delegate_.ErrorCallback());
    base::WaitableEvent go;
    base::WaitableEvent delivered;
    io_thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::WaitableEvent* go, base::WaitableEvent* delivered,
                          Channel::Delegate* late, bool error) {
                         if (base::test::WaitForObjectWhileTestRuns(go->handle())) {
                           if (error) {
                             late->OnChannelError(ChannelError::kDisconnected);
                           } else {
                             late->OnChannelMessage(nullptr, 0, {});
                           }
                         }
                         delivered->Signal();
                       },
                       &go, &delivered, static_cast<Channel::Delegate*>(channel.get()), error));
    // Its deletion is posted behind the task above.
    channel = nullptr;
    go.Signal();
    ASSERT_TRUE(base::test::WaitForObjectWhileTestRuns(delivered.handle()));
    EXPECT_EQ(delegate_.call_count(), 0u);
    io_thread_.Flush();
    delegate_.Clear();
  }
}

TEST_F(NodeChannelTest, EmptyFrameEndsTheLinkWithoutCallback) {
  StartReceiver();
  WriteFrame("");
  ExpectMalformed(/*with_callback=*/false);
}

TEST_F(NodeChannelTest, BadUserMessageNotice) {
  StartReceiver();
  receiver_->NotifyBadMessage("too short");
  EXPECT_EQ(delegate_.process_errors(),
            std::vector<std::string>{"Received bad user message: too short"});
}

TEST_F(NodeChannelTest, RemoteProcessHandleIsKeptAndCloned) {
  StartReceiver(/*knows_peer_process=*/false);
  base::OwnedProcess own_process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()));
  ASSERT_TRUE(receiver_->SetRemoteProcessHandle(std::move(own_process)));
  EXPECT_TRUE(receiver_->HasRemoteProcessHandle());
  const PeerProcessCopy clone = receiver_->CloneRemoteProcessHandle();
  ASSERT_TRUE(clone.copied());
  EXPECT_EQ(::GetProcessId(clone.process().Handle()), ::GetCurrentProcessId());
}

// The pipe a BindBrokerHost message hands over is then served by a broker
// host: it answers a buffer request.
TEST_F(NodeChannelTest, BindBrokerHostStartsAHostOnTheHandle) {
  StartReceiver();
  ExpectBrokerHost();
  StartSender();
  PlatformChannel broker_pipe;
  sender_->BindBrokerHost(broker_pipe.TakeRemoteEndpoint().TakePlatformHandle());
  PlatformHandle client = broker_pipe.TakeLocalEndpoint().TakePlatformHandle();
  const uint32_t request[3] = {static_cast<uint32_t>(BrokerMessageType::kBufferRequest), 0, 4096};
  ASSERT_TRUE(test::WriteToPipe(client.GetHandle(), test::NormalFrame(Bytes(request))));
  // Header, one entry padded to 8, then type, padding and the guid.
  const std::optional<std::string> response = test::ReadFromPipe(client.GetHandle(), 24 + 24);
  ASSERT_TRUE(response.has_value());
  uint32_t entry, type;
  std::memcpy(&entry, response->data() + 16, 4);
  std::memcpy(&type, response->data() + 24, 4);
  EXPECT_EQ(type, static_cast<uint32_t>(BrokerMessageType::kBufferResponse));
  // The section was duplicated into this process, the host's client.
  base::OwnedHandle section(reinterpret_cast<HANDLE>(uintptr_t{entry}));
  EXPECT_TRUE(section.IsValid());
  EXPECT_EQ(delegate_.call_count(), 0u);

  // Its malformed-frame notice goes to the node channel's callback.
  ASSERT_TRUE(test::WriteToPipe(client.GetHandle(), test::NormalFrame("x", {}, 0, 2)));
  EXPECT_FALSE(test::ReadFromPipe(client.GetHandle(), 1).has_value());
  EXPECT_EQ(delegate_.process_errors(),
            std::vector<std::string>{"Broker host received malformed message"});
}

// A broker host is served only on the one pipe an asynchronous invitee
// hands over, and only on a handle that arrived: any other BindBrokerHost
// is malformed, and a handle that is no pipe fails only that host.
TEST_F(NodeChannelTest, BindBrokerHostIsTakenOnceWhereExpectedAndOnlyWithAHandle) {
  const std::string data(8, '\0');
  const auto pipe_end = [] {
    PlatformChannel pipe;
    return Give(pipe.TakeRemoteEndpoint().platform_handle().GetHandle());
  };
  const struct {
    const char* name;
    bool expected;
    // The entries of the first and (when any) a second BindBrokerHost.
    std::vector<std::vector<uint32_t>> frames;
    // Else the link stays and a later message arrives.
    bool malformed;
    // The notice of a malformed one.
    const char* notice;
  } kCases[] = {
      {"not expected", false, {{pipe_end()}}, true, kMalformedNodeMessage},
      {"a second one", true, {{pipe_end()}, {pipe_end()}}, true, kMalformedNodeMessage},
      // The frame itself is malformed: its handle did not come.
      {"a handle naming nothing",
       true,
       {{0x3FFFFFF0}},
       true,
       "Channel received a malformed message"},
      {"an event, not a pipe", true, {GiveEvents(1)}, false, ""},
      {"one pipe", true, {{pipe_end()}}, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StartReceiver();
    if (c.expected) ExpectBrokerHost();
    for (const std::vector<uint32_t>& entries : c.frames)
      WriteFrame(NodeMessage(13, data), entries);
    if (c.malformed) {
      const NodeCall call = OneCall();
      EXPECT_EQ(call.kind, "ChannelError");
      EXPECT_EQ(delegate_.process_errors(), std::vector<std::string>{c.notice});
    } else {
      WriteFrame(NodeMessage(7, std::string(24, '\x44')));
      const NodeCall call = OneCall();
      EXPECT_EQ(call.kind, "RequestIntroduction");
      EXPECT_TRUE(delegate_.process_errors().empty());
    }
    TearDown();
    delegate_.Clear();
  }
}

// The broker host that a BindBrokerHost starts keeps its own copy of the
// invitee's process. When this process cannot make one (its handle table
// full, say), the invitee is refused as for a broker-host pipe that cannot
// be taken: its channel ends, without a malformed-message notice, and no
// host serves the pipe it handed over.
TEST_F(NodeChannelTest, BindBrokerHostWhoseHostCannotCopyTheProcessRefusesTheInvitee) {
  StartReceiver(/*knows_peer_process=*/false);
  base::OwnedProcess process(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION,
                                           FALSE, ::GetCurrentProcessId()));
  const HANDLE held = process.Handle();
  ASSERT_TRUE(receiver_->SetRemoteProcessHandle(std::move(process)));
  ExpectBrokerHost();
  PlatformChannel broker_pipe;
  const PlatformHandle client = broker_pipe.TakeLocalEndpoint().TakePlatformHandle();
  {
    // The channel's own copy, with which it takes the pipe end, is made.
    test::ScopedUncopyableProcess uncopyable(held);
    WriteFrame(NodeMessage(13, std::string(8, '\0')),
               {Give(broker_pipe.TakeRemoteEndpoint().platform_handle().GetHandle())});
    EXPECT_EQ(OneCall().kind, "ChannelError");
    EXPECT_GT(uncopyable.failed(), 0u);
  }
  EXPECT_TRUE(delegate_.process_errors().empty());
  EXPECT_FALSE(test::ReadFromPipe(peer_.GetHandle(), 1).has_value());
  const uint32_t request[3] = {static_cast<uint32_t>(BrokerMessageType::kBufferRequest), 0, 4096};
  (void)test::WriteToPipe(client.GetHandle(), test::NormalFrame(Bytes(request)));
  EXPECT_FALSE(test::ReadFromPipe(client.GetHandle(), 1).has_value()) << "a host serves the pipe";
}

// A frame whose handle the peer's process handle may not receive is
// dropped alone. An event message, relayed or not, goes back to the
// delegate without its handles, and so do an introduction, by the name it
// introduces, and the answer to an announcement, by the client's name; the
// link goes on: the next message reaches the peer. Any other node message
// fails the link where both sides notice: what it brings (here, an
// inviter's answer with the broker's channel) cannot come otherwise.
TEST_F(NodeChannelTest, MessageWhoseHandleCannotBePlacedInThePeer) {
  const struct {
    const char* name;
    void (*send)(NodeChannel& channel);
    // The delegate's call, and the names after its first.
    const char* kind;
    std::vector<ports::NodeName> names;
  } kCases[] = {
      {"an event message",
       [](NodeChannel& channel) { channel.SendChannelMessage(EventMessageWithHandle("ev")); },
       "EventMessageUndeliverable",
       {}},
      {"a relayed event message",
       [](NodeChannel& channel) {
         channel.EventMessageFromRelay(kSourceName, EventMessageWithHandle("ev"));
       },
       "RelayedMessageUndeliverable",
       {kSourceName}},
      {"an introduction",
       [](NodeChannel& channel) {
         channel.Introduce(kSourceName, PlatformHandle(test::MakeEvent()), 0);
       },
       "IntroductionUndeliverable",
       {kSourceName}},
      {"a broker client's channel",
       [](NodeChannel& channel) {
         channel.BrokerClientAdded(kSourceName, PlatformHandle(test::MakeEvent()));
       },
       "BrokerClientAddedUndeliverable",
       {kSourceName}},
      {"an inviter's answer with the broker's channel",
       [](NodeChannel& channel) {
         channel.AcceptBrokerClient(kSourceName, PlatformHandle(test::MakeEvent()), 0);
       },
       "ChannelError",
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PlatformChannel pipe;
    peer_ = pipe.TakeRemoteEndpoint().TakePlatformHandle();
    receiver_ =
        NodeChannel::Create(&delegate_, ConnectionParams(pipe.TakeLocalEndpoint()),
                            ChannelHandlePolicy::kAcceptHandles, io_thread_.task_runner(), nullptr);
    receiver_->SetRemoteNodeName(kPeerName);
    ASSERT_TRUE(receiver_->SetRemoteProcessHandle(base::OwnedProcess(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()))));
    receiver_->Start();
    io_thread_.Flush();
    c.send(*receiver_);
    receiver_->RequestIntroduction(kPeerName);
    const NodeCall call = OneCall();
    EXPECT_EQ(call.kind, c.kind);
    EXPECT_EQ(call.from, kPeerName);
    EXPECT_EQ(call.names, c.names);
    const std::string next =
        test::NormalFrame(NodeMessage(7, Bytes(kPeerName) + std::string(8, '\0')));
    if (call.kind == "ChannelError") {
      EXPECT_EQ(call.channel, receiver_.get());
      // Nothing of the dropped frame reached the peer, whose end then sees
      // the link close (what was written after it may have gone out first).
      const std::optional<std::string> after = test::ReadFromPipe(peer_.GetHandle(), next.size());
      if (after.has_value()) {
        EXPECT_EQ(*after, next);
      }
      EXPECT_FALSE(test::ReadFromPipe(peer_.GetHandle(), 1).has_value());
    } else {
      if (call.kind == "EventMessageUndeliverable" || call.kind == "RelayedMessageUndeliverable") {
        ASSERT_TRUE(call.message);
        EXPECT_EQ(Bytes(call.message->payload(), call.message->payload_size()),
                  NodeMessage(5, "ev"));
        EXPECT_EQ(call.message->NumHandlesForTransit(), 0u);
      }
      // Nothing of the dropped frame reached the peer; the next one did.
      EXPECT_EQ(test::ReadFromPipe(peer_.GetHandle(), next.size()), next);
    }
    TearDown();
    delegate_.Clear();
  }
}

// A frame whose handles this node cannot take, out of the peer's process or
// as placed here by the peer, for a reason of its own (its handle table
// full, for the handles or even for a copy of the peer's process that it
// holds) costs the peer no link, and no malformed-message notice; a peer
// whose process is held but not copied gets no value of its taken as this
// process's own. An event message, relayed or
// not, and one to relay go to the delegate as lost, without handles; a
// handshake message goes without its handle, which its handler takes for
// a refusal (an announcement without the client's process); a
// BindBrokerHost refuses the invitee, whose channel ends; a message that
// carries no handles is taken as it is. Counts still count the handles
// named, and a value that names nothing is still the frame's fault.
TEST_F(NodeChannelTest, HandlesThatCannotBeTakenRefuseOrLoseOnlyTheirFrame) {
  const std::string name = Bytes(kSourceName);
  const struct {
    const char* what;
    uint32_t type;
    std::string data;
    // The entries of the frame's handles (fresh events when 0), or of the
    // nested frame's (type 9).
    std::vector<uint32_t> entries;
    // The delegate's call and the names after its first.
    const char* kind;
    std::vector<ports::NodeName> names;
    // For a frame at fault, the notice of it; the call is "ChannelError".
    const char* malformed = nullptr;
    // Also sent by a peer whose process the receiver does not hold, which
    // places its handles in the receiver itself, as the broker does.
    bool placed_too = false;
  } kCases[] = {
      {"an event message", 5, "ev", {0}, "EventMessageNotTaken", {kPeerName}, nullptr, true},
      {"a relayed event message",
       11,
       name + NodeMessage(5, "ev"),
       {0},
       "EventMessageNotTaken",
       {kSourceName},
       nullptr,
       true},
      {"a message to relay", 9, name, {0}, "RelayEventMessageNotTaken", {kSourceName}},
      {"an announcement", 2, name, {0}, "AddBrokerClient", {kSourceName}},
      {"the broker's answer", 3, name, {0}, "BrokerClientAdded", {kSourceName}, nullptr, true},
      {"the inviter's answer", 4, name, {0}, "AcceptBrokerClient", {kSourceName}, nullptr, true},
      {"an introduction", 8, name, {0}, "Introduce", {kSourceName}, nullptr, true},
      {"a broker-host pipe", 13, std::string(8, '\0'), {0}, "ChannelError", {}},
      {"an introduction request", 7, name, {0}, "RequestIntroduction", {kSourceName}},
      {"an announcement naming two", 2, name, {0, 0}, "ChannelError", {}, kMalformedNodeMessage},
      {"an announcement naming nothing beside it",
       2,
       name,
       {0, kNamesNothing},
       "ChannelError",
       {},
       "Channel received a malformed message"},
  };
  // Why the handles cannot be taken.
  enum class Cause { kTableFull, kProcessNotCopied };
  for (const auto& c : kCases) {
    for (const auto& [knows_peer_process, cause] :
         {std::pair{true, Cause::kTableFull}, std::pair{true, Cause::kProcessNotCopied},
          std::pair{false, Cause::kTableFull}}) {
      if (!knows_peer_process && !c.placed_too) continue;
      // Without taking it out, nothing tells a value that names nothing.
      const bool names_nothing =
          std::find(c.entries.begin(), c.entries.end(), kNamesNothing) != c.entries.end();
      if (cause == Cause::kProcessNotCopied && names_nothing) continue;
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(knows_peer_process ? "taken out of the peer" : "placed here by the peer");
      SCOPED_TRACE(cause == Cause::kTableFull ? "table full" : "the peer's process not copied");
      std::optional<test::ScopedFailedTakes> table_full;
      std::optional<test::ScopedUncopyableProcess> uncopyable;
      if (cause == Cause::kTableFull) {
        StartReceiver(knows_peer_process);
        table_full.emplace();
      } else {
        // A process whose handle can fail to be copied: this one, by a
        // real handle.
        StartReceiver(/*knows_peer_process=*/false);
        ASSERT_TRUE(receiver_->SetRemoteProcessHandle(
            base::OwnedProcess(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION,
                                             FALSE, ::GetCurrentProcessId()))));
        uncopyable.emplace(::GetCurrentProcessId());
      }
      if (c.type == 13) ExpectBrokerHost();
      std::vector<uint32_t> entries = c.entries;
      for (uint32_t& entry : entries) {
        if (entry == 0) entry = test::GivenEvent();
      }
      if (c.type == 9) {
        WriteFrame(
            NodeMessage(9, c.data + test::NormalFrame(NodeMessage(5, "ev"), entries,
                                                      static_cast<uint16_t>(entries.size()))));
      } else {
        WriteFrame(NodeMessage(c.type, c.type == 5 ? "ev" : c.data), entries);
      }
      if (c.malformed != nullptr) {
        EXPECT_EQ(OneCall().kind, "ChannelError");
        EXPECT_EQ(delegate_.process_errors(), std::vector<std::string>{c.malformed});
        TearDown();
        delegate_.Clear();
        continue;
      }
      NodeCall call = OneCall();
      EXPECT_EQ(call.kind, c.kind);
      EXPECT_EQ(call.from, kPeerName);
      EXPECT_EQ(call.names, c.names);
      EXPECT_FALSE(call.handle.is_valid());
      EXPECT_FALSE(call.had_process);
      if (call.message) {
        EXPECT_EQ(call.message->NumHandlesForTransit(), 0u);
        EXPECT_EQ(call.message->num_handles(), 0u);
        EXPECT_EQ(Bytes(call.message->payload(), call.message->payload_size()),
                  NodeMessage(5, "ev"));
      }
      EXPECT_TRUE(delegate_.process_errors().empty());
      if (call.kind == std::string("ChannelError")) {
        // The refused invitee's channel ends.
        EXPECT_FALSE(test::ReadFromPipe(peer_.GetHandle(), 1).has_value());
      } else {
        // The link stays.
        WriteFrame(NodeMessage(7, std::string(24, '\x44')));
        EXPECT_EQ(OneCall().kind, "RequestIntroduction");
      }
      TearDown();
      delegate_.Clear();
    }
  }
}

// Across processes: the parent knows the child's process, so handles go
// into the child when sent and are taken out of it when received; the
// child knows no process and uses the values as they come.
TEST(NodeChannelChildTest, HandlesCrossBothWays) {
  test::IOThread io_thread;
  test::RecordingNodeDelegate delegate;
  PlatformChannel pipe;
  PlatformHandle child_end = pipe.TakeRemoteEndpoint().TakePlatformHandle();
  base::OwnedProcess child = test::LaunchNodeTestChild(L"node", child_end.GetHandle());
  ASSERT_TRUE(child.IsValid());
  child_end.reset();
  base::RefPtr<NodeChannel> channel =
      NodeChannel::Create(&delegate, ConnectionParams(pipe.TakeLocalEndpoint()),
                          ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner(), nullptr);
  ASSERT_TRUE(channel->SetRemoteProcessHandle(child.Duplicate()));
  channel->Start();

  ASSERT_TRUE(delegate.WaitForCalls(2));
  std::vector<NodeCall> calls = delegate.TakeCalls();
  ASSERT_EQ(calls[0].kind, "AddBrokerClient");
  EXPECT_EQ(calls[0].names, std::vector<ports::NodeName>{test::kNodeTestClientName});
  EXPECT_EQ(::GetProcessId(calls[0].handle.GetHandle()), ::GetProcessId(child.Handle()));
  ASSERT_EQ(calls[1].kind, "RelayEventMessage");
  EXPECT_TRUE(calls[1].had_process);
  EXPECT_EQ(Bytes(calls[1].message->payload(), calls[1].message->payload_size()),
            NodeMessage(5, std::string(test::kNodeTestEventBody)));
  std::vector<PlatformHandleInTransit> relayed = calls[1].message->TakeHandles();
  ASSERT_EQ(relayed.size(), 1u);
  // Taken out of the child: signalling it here signals the child's event.
  EXPECT_TRUE(::SetEvent(relayed[0].handle().GetHandle()));

  base::OwnedHandle event = test::MakeEvent();
  channel->BrokerClientAdded(
      test::kNodeTestClientName,
      PlatformHandle(base::OwnedHandle(reinterpret_cast<HANDLE>(uintptr_t{Give(event.get())}))));
  EXPECT_TRUE(base::test::WaitForObjectWhileTestRuns(event.get()));
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child), 0u);
  channel->ShutDown();
  channel = nullptr;
  io_thread.Flush();
}

}  // namespace
}  // namespace quib
