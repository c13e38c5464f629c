#include "quib/core/channel_win.h"

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "base/test/error_lines.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/public/cpp/platform/named_platform_channel.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

using test::GivenEvent;
using test::kNamesNothing;
using test::LegacyFrame;
using test::NormalFrame;
using test::WaitUntil;
using ErrorLines = base::test::ErrorLines;
using IO = ChannelWin::IOForTesting;

// A channel, not yet started, on one end of a pipe whose other end the
// test holds, on its own I/O thread; shut down with it unless let go.
struct ChannelAndRawPeer {
  explicit ChannelAndRawPeer(ChannelHandlePolicy policy = ChannelHandlePolicy::kAcceptHandles) {
    PlatformChannel pipe;
    peer = pipe.TakeRemoteEndpoint().TakePlatformHandle();
    channel = Channel::Create(&delegate, ConnectionParams(pipe.TakeLocalEndpoint()), policy,
                              io_thread.task_runner());
  }
  ~ChannelAndRawPeer() {
    if (channel) channel->ShutDown();
    io_thread.Flush();
  }

  test::IOThread io_thread;
  test::RecordingDelegate delegate;
  PlatformHandle peer;
  base::RefPtr<Channel> channel;
};

// A started channel on the server end of a pipe whose client end the test
// writes raw bytes into.
class RawPeerTest : public testing::Test {
 protected:
  void CreateChannel(ChannelHandlePolicy policy = ChannelHandlePolicy::kAcceptHandles) {
    PlatformChannel pipe;
    PlatformChannelEndpoint local = pipe.TakeLocalEndpoint();
    channel_pipe_ = local.platform_handle().GetHandle();
    peer_ = pipe.TakeRemoteEndpoint().TakePlatformHandle();
    channel_ = Channel::Create(&delegate_, ConnectionParams(std::move(local)), policy,
                               io_thread_.task_runner());
  }
  void StartChannel(ChannelHandlePolicy policy = ChannelHandlePolicy::kAcceptHandles) {
    CreateChannel(policy);
    channel_->Start();
    io_thread_.Flush();
  }
  void TearDown() override {
    if (channel_) {
      channel_->ShutDown();
      io_thread_.Flush();
    }
  }
  // Writes `bytes` and waits until the channel has read them.
  void Feed(const std::string& bytes) {
    ASSERT_TRUE(test::WriteToPipe(peer_.GetHandle(), bytes));
    ASSERT_TRUE(test::WaitUntilDrained(channel_pipe_));
    io_thread_.Flush();
  }
  size_t ReadBufferSize() {
    size_t size = 0;
    io_thread_.RunAndWait(base::BindOnce(
        [](Channel* channel, size_t* size) { *size = channel->read_buffer_size_for_testing(); },
        channel_.get(), &size));
    return size;
  }

  test::IOThread io_thread_;
  test::RecordingDelegate delegate_;
  base::RefPtr<Channel> channel_;
  HANDLE channel_pipe_ = nullptr;
  PlatformHandle peer_;
};

TEST_F(RawPeerTest, EverySplitPointOfAThreeFrameStream) {
  StartChannel();
  const std::string stream =
      NormalFrame("alpha") + LegacyFrame("beta!") + NormalFrame(std::string(21, 'g'));
  std::vector<std::string> expected;
  for (size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    Feed(stream.substr(0, split));
    Feed(stream.substr(split));
    expected.insert(expected.end(), {"alpha", "beta!", std::string(21, 'g')});
  }
  ASSERT_TRUE(delegate_.WaitForMessages(expected.size()));
  std::vector<test::ReceivedMessage> messages = delegate_.TakeMessages();
  ASSERT_EQ(messages.size(), expected.size());
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].payload, expected[i]) << i;
  EXPECT_TRUE(delegate_.errors().empty());
}

// A frame size just past the largest frame.
constexpr uint32_t kOverTheBound = static_cast<uint32_t>(Channel::Message::kMaxFrameBytes) + 8;

// One frame each, written whole into a fresh channel.
TEST(ChannelWinFrameTest, RawFrameCases) {
  const uint32_t own = GivenEvent();
  const uint32_t rejected = GivenEvent();
  const struct {
    const char* name;
    std::string frame;
    ChannelHandlePolicy policy;
    // Dispatched payload, or none when the channel must fail.
    bool dispatched;
    std::string payload;
    bool null_payload;
    size_t handles;
    std::string error_line;
  } kCases[] = {
      {"legacy, no payload", LegacyFrame(""), ChannelHandlePolicy::kAcceptHandles, true, "", true,
       0, ""},
      {"legacy", LegacyFrame("old"), ChannelHandlePolicy::kAcceptHandles, true, "old", false, 0,
       ""},
      {"size 7", std::string("\x07\0\0\0\x10\0\x01\0", 8), ChannelHandlePolicy::kAcceptHandles,
       false, "", false, 0, "Invalid message size: 7"},
      {"header 12", NormalFrame("abcd", {}, 0, 1, 20, 12), ChannelHandlePolicy::kAcceptHandles,
       false, "", false, 0, "Invalid message header size: 12"},
      {"header past the end", NormalFrame("", {}, 0, 1, 16, 24),
       ChannelHandlePolicy::kAcceptHandles, false, "", false, 0, "Invalid message header size: 24"},
      // Read, though the nested-frame reader would refuse it.
      {"header 20", NormalFrame(std::string(4, '\0') + "abcd", {}, 0, 1, 24, 20),
       ChannelHandlePolicy::kAcceptHandles, true, "abcd", false, 0, ""},
      {"type 2", NormalFrame("ctl", {}, 0, 2), ChannelHandlePolicy::kAcceptHandles, false, "",
       false, 0, ""},
      {"one handle, no entry", NormalFrame("h", {}, 1), ChannelHandlePolicy::kAcceptHandles, false,
       "", false, 0, ""},
      {"entry -1", NormalFrame("h", {0xFFFFFFFF}, 1), ChannelHandlePolicy::kAcceptHandles, false,
       "", false, 0, ""},
      {"handle rejected", NormalFrame("h", {rejected}, 1), ChannelHandlePolicy::kRejectHandles,
       false, "", false, 0, ""},
      {"own handle adopted", NormalFrame("h", {own}, 1), ChannelHandlePolicy::kAcceptHandles, true,
       "h", false, 1, ""},
      // Adopted as it is, its close would end the process.
      {"entry naming nothing", NormalFrame("h", {kNamesNothing}, 1),
       ChannelHandlePolicy::kAcceptHandles, false, "", false, 0, ""},
      {"zero entry", NormalFrame("h", {0}, 1), ChannelHandlePolicy::kAcceptHandles, false, "",
       false, 0, ""},
      {"over the largest frame", NormalFrame("", {}, 0, 1, kOverTheBound, 16),
       ChannelHandlePolicy::kAcceptHandles, false, "", false, 0,
       "Invalid message size: " + std::to_string(kOverTheBound)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ErrorLines errors;
    ChannelAndRawPeer link(c.policy);
    test::RecordingDelegate& delegate = link.delegate;
    PlatformHandle& peer = link.peer;
    link.channel->Start();
    ASSERT_TRUE(test::WriteToPipe(peer.GetHandle(), c.frame));
    if (c.dispatched) {
      ASSERT_TRUE(delegate.WaitForMessages(1));
      std::vector<test::ReceivedMessage> messages = delegate.TakeMessages();
      EXPECT_EQ(messages[0].payload, c.payload);
      EXPECT_EQ(messages[0].payload_was_null, c.null_payload);
      ASSERT_EQ(messages[0].handles.size(), c.handles);
      for (PlatformHandle& handle : messages[0].handles) EXPECT_TRUE(handle.is_valid());
      EXPECT_TRUE(delegate.errors().empty());
    } else {
      ASSERT_TRUE(delegate.WaitForError());
      EXPECT_EQ(delegate.errors(), std::vector<ChannelError>{ChannelError::kMalformedData});
      EXPECT_EQ(delegate.message_count(), 0u);
    }
    const std::vector<std::string> lines = errors.lines();
    if (c.error_line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.error_line});
    }
  }
  ::CloseHandle(PlatformHandle::HandleFromValue32(rejected));
}

TEST_F(RawPeerTest, HeaderAloneDoesNotReserveItsSize) {
  StartChannel();
  Feed(NormalFrame("", {}, 0, 1, static_cast<uint32_t>(Channel::Message::kMaxFrameBytes), 16));
  EXPECT_LE(ReadBufferSize(), (size_t{1} << 20) + 4096);
  EXPECT_EQ(delegate_.message_count(), 0u);
  EXPECT_TRUE(delegate_.errors().empty());
}

TEST_F(RawPeerTest, ReadBufferShrinksBackAfterALargeFrame) {
  StartChannel();
  const std::string large = NormalFrame(std::string(10000 - 16, 'L'));
  Feed(large.substr(0, 100));
  EXPECT_GE(ReadBufferSize(), 10000u);
  Feed(large.substr(100));
  ASSERT_TRUE(delegate_.WaitForMessages(1));
  EXPECT_EQ(delegate_.TakeMessages()[0].payload.size(), 10000u - 16);
  EXPECT_EQ(ReadBufferSize(), 4096u);
}

// A frame may announce as many handles as a message carries, and no more:
// one that announces more is refused before any of its handles is taken,
// so every value it names stays open where it was.
TEST(ChannelWinFrameTest, MoreHandlesThanAMessageCarriesAreRefusedBeforeAnyIsTaken) {
  for (const size_t count : {Channel::Message::kMaxHandles, Channel::Message::kMaxHandles + 1}) {
    SCOPED_TRACE(testing::Message() << count << " handles");
    ErrorLines errors;
    ChannelAndRawPeer link;
    test::RecordingDelegate& delegate = link.delegate;
    PlatformHandle& peer = link.peer;
    Channel* const channel = link.channel.get();
    channel->Start();
    std::vector<uint32_t> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back(GivenEvent());
    ASSERT_TRUE(test::WriteToPipe(peer.GetHandle(),
                                  NormalFrame("h", entries, static_cast<uint16_t>(count))));
    if (count <= Channel::Message::kMaxHandles) {
      ASSERT_TRUE(delegate.WaitForMessages(1));
      EXPECT_EQ(delegate.TakeMessages()[0].handles.size(), count);
      EXPECT_TRUE(errors.lines().empty());
    } else {
      ASSERT_TRUE(delegate.WaitForError());
      EXPECT_EQ(delegate.errors(), std::vector<ChannelError>{ChannelError::kMalformedData});
      EXPECT_EQ(delegate.message_count(), 0u);
      EXPECT_EQ(errors.lines(), std::vector<std::string>{"Too many handles: 65"});
      size_t still_open = 0;
      for (const uint32_t value : entries) {
        DWORD flags = 0;
        if (::GetHandleInformation(PlatformHandle::HandleFromValue32(value), &flags)) {
          ++still_open;
          ::CloseHandle(PlatformHandle::HandleFromValue32(value));
        }
      }
      EXPECT_EQ(still_open, count);
    }
  }
}

// A server channel on a new named pipe, written to before it starts, and
// a client that connects to it.
class NamedPairTest : public testing::Test {
 protected:
  NamedPairTest()
      : server_(Channel::Create(&server_delegate_, ConnectionParams(named_.TakeServerEndpoint()),
                                ChannelHandlePolicy::kRejectHandles, io_thread_.task_runner())) {}
  ~NamedPairTest() override {
    server_->ShutDown();
    if (client_) client_->ShutDown();
    io_thread_.Flush();
  }
  // Starts the server, then connects the client.
  void Connect() {
    server_->Start();
    client_ = Channel::Create(
        &client_delegate_,
        ConnectionParams(NamedPlatformChannel::ConnectToServer(named_.GetServerName())),
        ChannelHandlePolicy::kRejectHandles, io_thread_.task_runner());
    client_->Start();
  }

  test::IOThread io_thread_;
  test::RecordingDelegate server_delegate_;
  test::RecordingDelegate client_delegate_;
  NamedPlatformChannel named_{NamedPlatformChannelOptions()};
  base::RefPtr<Channel> server_;
  base::RefPtr<Channel> client_;
};

TEST_F(NamedPairTest, FramesWrittenBeforeTheConnectionArriveInOrder) {
  for (int i = 0; i < 100; ++i) server_->Write(test::MakeMessage("frame " + std::to_string(i)));
  Connect();
  ASSERT_TRUE(client_delegate_.WaitForMessages(100));
  std::vector<test::ReceivedMessage> messages = client_delegate_.TakeMessages();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(messages[i].payload, "frame " + std::to_string(i));
}

// Frames queued behind one another go out several to a write: small ones
// around large ones (one alone larger than a write gathers, one that just
// fits, one that does not fit behind the others) arrive whole, in order.
TEST_F(NamedPairTest, FramesQueuedBehindOneAnotherArriveWholeAndInOrder) {
  const std::vector<size_t> sizes = {10,     1, 200'000, 3,      60'000, 5'000,     64 * 1024,
                                     65'000, 7, 100,     70'000, 2,      1'000'000, 9};
  std::vector<std::string> payloads;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string payload = std::to_string(i) + ":";
    payload.resize(sizes[i] + payload.size(), static_cast<char>('a' + i));
    payloads.push_back(payload);
  }
  // Queued before the connection, then again behind a write in progress.
  for (const std::string& payload : payloads) server_->Write(test::MakeMessage(payload));
  Connect();
  for (const std::string& payload : payloads) server_->Write(test::MakeMessage(payload));

  ASSERT_TRUE(client_delegate_.WaitForMessages(2 * payloads.size()));
  std::vector<test::ReceivedMessage> messages = client_delegate_.TakeMessages();
  ASSERT_EQ(messages.size(), 2 * payloads.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].payload, payloads[i % payloads.size()]) << "message " << i;
  }
  EXPECT_TRUE(client_delegate_.errors().empty());
}

// Writes a message carrying a fresh event, then a plain one.
void WriteEventThenPlain(Channel* writer) {
  Channel::MessagePtr with_handle = test::MakeMessage("with handle", 1);
  std::vector<PlatformHandle> handles;
  handles.emplace_back(test::MakeEvent());
  with_handle->SetHandles(std::move(handles));
  writer->Write(std::move(with_handle));
  writer->Write(test::MakeMessage("after"));
}

// A message whose handle cannot be placed in the peer's process (one that
// is gone, or one whose handle grants no duplication, as a full handle
// table would refuse it) is dropped alone: the writer's delegate gets its
// bytes back without handles, nothing of it reaches the peer, and the
// message after it arrives on a link that stays up.
TEST(ChannelWinTest, MessageWhoseHandleCannotReachThePeerIsDroppedAlone) {
  struct Case {
    const char* name;
    base::OwnedProcess (*peer_process)();
  };
  const Case kCases[] = {
      {"a peer process that has exited",
       [] {
         base::OwnedProcess gone = test::LaunchChild(L"exit");
         EXPECT_EQ(base::test::WaitForChildExitWhileRunning(gone), 0u);
         return gone;
       }},
      {"a peer process handle without duplication rights",
       [] {
         return base::OwnedProcess(
             ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::OwnedProcess peer_process = c.peer_process();
    ASSERT_TRUE(peer_process.IsValid());
    test::IOThread io_thread;
    test::RecordingDelegate writer_delegate;
    test::RecordingDelegate reader_delegate;
    PlatformChannel pipe;
    base::RefPtr<Channel> writer =
        Channel::Create(&writer_delegate, ConnectionParams(pipe.TakeLocalEndpoint()),
                        ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner());
    base::RefPtr<Channel> reader =
        Channel::Create(&reader_delegate, ConnectionParams(pipe.TakeRemoteEndpoint()),
                        ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner());
    writer->set_remote_process(std::move(peer_process));
    writer->Start();
    reader->Start();
    WriteEventThenPlain(writer.get());

    ASSERT_TRUE(writer_delegate.WaitForDropped(1));
    std::vector<Channel::MessagePtr> dropped = writer_delegate.TakeDropped();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(
        std::string(static_cast<const char*>(dropped[0]->payload()), dropped[0]->payload_size()),
        "with handle");
    EXPECT_EQ(dropped[0]->NumHandlesForTransit(), 0u);
    ASSERT_TRUE(reader_delegate.WaitForMessages(1));
    // The link stays: a later message still goes, and neither side failed.
    writer->Write(test::MakeMessage("later"));
    ASSERT_TRUE(reader_delegate.WaitForMessages(2));
    std::vector<test::ReceivedMessage> received = reader_delegate.TakeMessages();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].payload, "after");
    EXPECT_TRUE(received[0].handles.empty());
    EXPECT_EQ(received[1].payload, "later");
    EXPECT_TRUE(writer_delegate.errors().empty());
    EXPECT_TRUE(reader_delegate.errors().empty());
    writer->ShutDown();
    reader->ShutDown();
    io_thread.Flush();
  }
}

// A handle value that the peer's frame names, in the peer's process, and
// that this side cannot take for a reason of its own (its handle table
// full; its handle of the peer's process without the duplication right)
// loses that frame alone: the delegate hears of it, with its bytes and how
// many handles it named, and the next frame arrives on a link that stays
// up. Only a value that names no handle there is the frame's fault, even
// beside such a failure: the frame is malformed.
TEST(ChannelWinTest, HandlesThatCannotBeTakenForNoFaultOfTheFrameLoseItAlone) {
  const auto full_rights = [] {
    return base::OwnedProcess(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION,
                                            FALSE, ::GetCurrentProcessId()));
  };
  const auto no_duplication = [] {
    return base::OwnedProcess(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()));
  };
  const struct {
    const char* name;
    // This side's handle of the peer's process (this one).
    base::OwnedProcess (*peer_process)();
    // Takes out of the peer fail as when this process's table is full.
    bool table_full;
    // The entries after the first, a fresh event of the peer's.
    std::vector<uint32_t> more_entries;
    bool malformed;
  } kCases[] = {
      {"this process's handle table full", full_rights, true, {}, false},
      {"the peer's process held without the duplication right", no_duplication, false, {}, false},
      {"a value naming nothing beside a full table", full_rights, true, {kNamesNothing}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ErrorLines errors;
    ChannelAndRawPeer link;
    test::RecordingDelegate& delegate = link.delegate;
    PlatformHandle& peer = link.peer;
    Channel* const channel = link.channel.get();
    base::OwnedProcess peer_process = c.peer_process();
    ASSERT_TRUE(peer_process.IsValid());
    channel->set_remote_process(std::move(peer_process));
    channel->Start();
    std::optional<test::ScopedFailedTakes> table_full;
    if (c.table_full) table_full.emplace();
    std::vector<uint32_t> entries = {GivenEvent()};
    entries.insert(entries.end(), c.more_entries.begin(), c.more_entries.end());
    ASSERT_TRUE(test::WriteToPipe(
        peer.GetHandle(),
        NormalFrame("with handles", entries, static_cast<uint16_t>(entries.size())) +
            NormalFrame("after")));
    if (c.malformed) {
      ASSERT_TRUE(delegate.WaitForError());
      EXPECT_EQ(delegate.errors(), std::vector<ChannelError>{ChannelError::kMalformedData});
      EXPECT_EQ(delegate.message_count(), 0u);
    } else {
      ASSERT_TRUE(delegate.WaitForMessages(2));
      std::vector<test::ReceivedMessage> messages = delegate.TakeMessages();
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[0].payload, "with handles");
      EXPECT_EQ(messages[0].handles_lost, entries.size());
      EXPECT_TRUE(messages[0].handles.empty());
      EXPECT_EQ(messages[1].payload, "after");
      EXPECT_EQ(messages[1].handles_lost, 0u);
      EXPECT_TRUE(delegate.errors().empty());
      // A failed take closes the value where it was, as a duplication that
      // closes its source does.
      if (c.table_full) {
        DWORD flags = 0;
        EXPECT_FALSE(::GetHandleInformation(PlatformHandle::HandleFromValue32(entries[0]), &flags));
      }
    }
  }
}

// A peer announcing more than the largest frame is dropped on the header:
// it may not make the channel hold what it streams after it.
TEST_F(RawPeerTest, FrameOverTheBoundFailsTheChannelBeforeItsBytesArrive) {
  ErrorLines errors;
  StartChannel();
  // Within the pipe's buffer: nobody reads what follows once the channel
  // has failed.
  ASSERT_TRUE(test::WriteToPipe(
      peer_.GetHandle(), NormalFrame("", {}, 0, 1, kOverTheBound, 16) + std::string(2048, 's')));
  ASSERT_TRUE(delegate_.WaitForError());
  EXPECT_EQ(delegate_.errors(), std::vector<ChannelError>{ChannelError::kMalformedData});
  EXPECT_EQ(delegate_.message_count(), 0u);
  EXPECT_LE(ReadBufferSize(), (size_t{1} << 20) + 4096);
  EXPECT_EQ(errors.lines(),
            std::vector<std::string>{"Invalid message size: " + std::to_string(kOverTheBound)});
}

// A handle that is no pipe (a peer may hand over any handle as one) fails
// the channel instead of the process.
TEST(ChannelWinTest, HandleThatIsNoPipeFailsTheChannel) {
  test::IOThread io_thread;
  test::RecordingDelegate delegate;
  base::RefPtr<Channel> channel = Channel::Create(
      &delegate, ConnectionParams(PlatformChannelEndpoint(PlatformHandle(test::MakeEvent()))),
      ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner());
  channel->Write(test::MakeMessage("queued"));
  channel->Start();
  ASSERT_TRUE(delegate.WaitForError());
  EXPECT_EQ(delegate.errors(), std::vector<ChannelError>{ChannelError::kConnectionFailed});
  channel->ShutDown();
  io_thread.Flush();
}

TEST_F(RawPeerTest, ShutdownCancelsAWriteIssuedOnTheWritersThread) {
  StartChannel();
  // Idle and connected: this write starts at once on this thread, and the
  // peer, which never reads, leaves it pending.
  channel_->Write(test::MakeMessage(std::string(64 * 1024, 'w')));
  channel_->LeakHandle();
  channel_->ShutDown();
  io_thread_.Flush();
  // Once the cancelled write completes, only the test's reference is left.
  EXPECT_TRUE(test::WaitUntil([&] {
    io_thread_.Flush();
    return channel_->HasOneRef();
  }));
  channel_ = nullptr;
  // The leaked end is still open: the peer can write into it.
  EXPECT_TRUE(test::WriteToPipe(peer_.GetHandle(), "still open"));
  ::CloseHandle(channel_pipe_);
}

// --- Reads and writes that fail ---

// Channels on the two ends of one pipe, not yet started, on their own I/O
// thread; shut down with it.
struct ChannelPair {
  ChannelPair() {
    PlatformChannel pipe;
    writer = Channel::Create(&writer_delegate, ConnectionParams(pipe.TakeLocalEndpoint()),
                             ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner());
    reader = Channel::Create(&reader_delegate, ConnectionParams(pipe.TakeRemoteEndpoint()),
                             ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner());
  }
  ~ChannelPair() {
    writer->ShutDown();
    reader->ShutDown();
    io_thread.Flush();
  }
  void Start() {
    writer->Start();
    reader->Start();
    io_thread.Flush();
  }

  test::IOThread io_thread;
  test::RecordingDelegate writer_delegate;
  test::RecordingDelegate reader_delegate;
  base::RefPtr<Channel> writer;
  base::RefPtr<Channel> reader;
};


// A read or write that fails for want of this process's or the system's
// resources is no end of the pipe: it is issued again until it passes, and
// nothing is lost or reordered, a handle included; neither side hears of
// an error.
TEST(ChannelWinTest, ReadsAndWritesThatFailForWantOfResourcesAreIssuedAgainAndLoseNothing) {
  const struct {
    const char* name;
    IO io;
    DWORD error;
    bool at_completion;
  } kCases[] = {
      {"reads, no system resources, when issued", IO::kRead, ERROR_NO_SYSTEM_RESOURCES, false},
      {"reads, quota, on completion", IO::kRead, ERROR_NOT_ENOUGH_QUOTA, true},
      {"reads, too many requests, on completion", IO::kRead, ERROR_INVALID_USER_BUFFER, true},
      {"writes, working set quota, when issued", IO::kWrite, ERROR_WORKING_SET_QUOTA, false},
      {"writes, no memory, on completion", IO::kWrite, ERROR_NOT_ENOUGH_MEMORY, true},
      {"writes, nonpaged pool, on completion", IO::kWrite, ERROR_NONPAGED_SYSTEM_RESOURCES, true},
  };
  constexpr size_t kFailures = 4;
  constexpr size_t kMessages = 20;
  constexpr size_t kWithHandle = 7;
  constexpr size_t kLarge = 12;
  const auto payload = [](size_t i) {
    std::string text = "frame " + std::to_string(i);
    if (i == kLarge) text.resize(200'000, 'L');
    return text;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair;
    ChannelWin* failing =
        test::AsPipeChannel(c.io == IO::kRead ? pair.reader.get() : pair.writer.get());
    failing->FailIOForTesting(c.io, c.error, kFailures, c.at_completion);
    pair.Start();
    base::OwnedHandle event = test::MakeEvent();
    for (size_t i = 0; i < kMessages; ++i) {
      Channel::MessagePtr message = test::MakeMessage(payload(i), i == kWithHandle ? 1 : 0);
      if (i == kWithHandle) {
        std::vector<PlatformHandle> handles;
        handles.emplace_back(
            base::OwnedHandle(PlatformHandle::HandleFromValue32(test::Give(event.get()))));
        message->SetHandles(std::move(handles));
      }
      pair.writer->Write(std::move(message));
    }

    ASSERT_TRUE(pair.reader_delegate.WaitForMessages(kMessages));
    std::vector<test::ReceivedMessage> messages = pair.reader_delegate.TakeMessages();
    ASSERT_EQ(messages.size(), kMessages);
    for (size_t i = 0; i < kMessages; ++i) {
      EXPECT_EQ(messages[i].payload, payload(i)) << "message " << i;
      EXPECT_EQ(messages[i].handles.size(), i == kWithHandle ? 1u : 0u) << "message " << i;
    }
    // The handle that came is the event that was sent.
    ASSERT_TRUE(messages[kWithHandle].handles[0].is_valid());
    ASSERT_TRUE(::SetEvent(messages[kWithHandle].handles[0].GetHandle()));
    EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(failing->io_failures_left_for_testing(c.io), 0u);
    EXPECT_TRUE(pair.writer_delegate.errors().empty());
    EXPECT_TRUE(pair.reader_delegate.errors().empty());
  }
}

// A read that fails because the pipe ended (or our own shutdown aborted
// it, or for a reason not known to pass) ends the link at once: it is not
// issued again.
TEST(ChannelWinTest, ReadOfAPipeThatEndedEndsTheLink) {
  const struct {
    DWORD error;
    bool at_completion;
  } kCases[] = {
      {ERROR_BROKEN_PIPE, false},       {ERROR_BROKEN_PIPE, true},       {ERROR_NO_DATA, false},
      {ERROR_PIPE_NOT_CONNECTED, true}, {ERROR_OPERATION_ABORTED, true}, {ERROR_HANDLE_EOF, false},
      {ERROR_INVALID_HANDLE, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "error " << c.error << (c.at_completion ? " on completion" : " when issued"));
    ChannelAndRawPeer link;
    ChannelWin* const channel = test::AsPipeChannel(link.channel.get());
    channel->FailIOForTesting(IO::kRead, c.error, 2, c.at_completion);
    channel->Start();
    ASSERT_TRUE(link.delegate.WaitForError());
    EXPECT_EQ(link.delegate.errors(), std::vector<ChannelError>{ChannelError::kDisconnected});
    // The first read failed, and the error came before any other.
    EXPECT_EQ(channel->io_failures_left_for_testing(IO::kRead), 1u);
  }
}

// A write that fails because the pipe ended is not issued again: neither
// it nor a later message goes out, though the pipe still works the other
// way; the link's end is reported once the read sees it.
TEST(ChannelWinTest, WriteToAPipeThatEndedIsNotIssuedAgain) {
  ChannelPair pair;
  ChannelWin* const writer = test::AsPipeChannel(pair.writer.get());
  writer->FailIOForTesting(IO::kWrite, ERROR_NO_DATA, 2, /*at_completion=*/true);
  pair.Start();
  writer->Write(test::MakeMessage("lost"));
  writer->Write(test::MakeMessage("rejected"));
  pair.reader->Write(test::MakeMessage("the other way"));
  ASSERT_TRUE(pair.writer_delegate.WaitForMessages(1));
  // A retry would come within a few of its pauses; nothing can be waited
  // for instead.
  ::Sleep(200);
  pair.io_thread.Flush();
  EXPECT_EQ(writer->io_failures_left_for_testing(IO::kWrite), 1u);
  EXPECT_EQ(pair.reader_delegate.message_count(), 0u);
  EXPECT_TRUE(pair.writer_delegate.errors().empty());
  pair.reader->ShutDown();
  ASSERT_TRUE(pair.writer_delegate.WaitForError());
  EXPECT_EQ(pair.writer_delegate.errors(), std::vector<ChannelError>{ChannelError::kDisconnected});
}

// The frames that waited in the pipe while its reads failed for want of
// resources arrive before the end of the pipe is reported.
TEST_F(RawPeerTest, FramesBehindAReadIssuedAgainArriveBeforeThePipesEnd) {
  CreateChannel();
  test::AsPipeChannel(channel_.get())
      ->FailIOForTesting(IO::kRead, ERROR_COMMITMENT_LIMIT, 3, /*at_completion=*/false);
  channel_->Start();
  ASSERT_TRUE(test::WriteToPipe(peer_.GetHandle(), NormalFrame("first") + NormalFrame("second")));
  peer_.reset();
  ASSERT_TRUE(delegate_.WaitForError());
  EXPECT_EQ(delegate_.errors(), std::vector<ChannelError>{ChannelError::kDisconnected});
  std::vector<test::ReceivedMessage> messages = delegate_.TakeMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].payload, "first");
  EXPECT_EQ(messages[1].payload, "second");
}

// Shut down while a read or write waits to be issued again, the channel
// issues nothing more on its closed pipe: the retry lets go of it, nothing
// reaches the delegate, and the write never reaches the peer.
TEST(ChannelWinTest, ShutdownWhileAReadOrWriteWaitsToBeIssuedAgainIsClean) {
  const struct {
    const char* name;
    IO io;
    bool at_completion;
  } kCases[] = {
      {"read, when issued", IO::kRead, false},
      {"read, on completion", IO::kRead, true},
      {"write, when issued", IO::kWrite, false},
      {"write, on completion", IO::kWrite, true},
  };
  // More than the test can use up: the retries go on until shutdown.
  constexpr size_t kFailures = 1'000'000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChannelAndRawPeer link;
    base::RefPtr<Channel>& channel = link.channel;
    ChannelWin* const failing = test::AsPipeChannel(channel.get());
    failing->FailIOForTesting(c.io, ERROR_NO_SYSTEM_RESOURCES, kFailures, c.at_completion);
    channel->Start();
    link.io_thread.Flush();
    if (c.io == IO::kWrite) {
      channel->Write(test::MakeMessage("never written"));
    } else {
      ASSERT_TRUE(test::WriteToPipe(link.peer.GetHandle(), NormalFrame("never read")));
    }
    // Once it has been issued again, a retry always waits.
    ASSERT_TRUE(WaitUntil([&] {
      return failing->io_failures_left_for_testing(c.io) <= kFailures - 2;
    })) << "the failed operation was never issued again";
    // (A shutdown from another thread than the channel's may still let the
    // end of the cancelled read through.)
    EXPECT_TRUE(link.delegate.errors().empty());
    channel->ShutDown();
    link.io_thread.Flush();
    const size_t left_at_shutdown = failing->io_failures_left_for_testing(c.io);
    EXPECT_TRUE(WaitUntil([&] {
      link.io_thread.Flush();
      return channel->HasOneRef();
    })) << "the retry holds the channel";
    EXPECT_EQ(failing->io_failures_left_for_testing(c.io), left_at_shutdown)
        << "issued again after shutdown";
    channel = nullptr;
    link.io_thread.Flush();
    EXPECT_EQ(link.delegate.message_count(), 0u);
    if (c.io == IO::kWrite) {
      // Only the pipe's end comes: the message never went out.
      EXPECT_EQ(test::ReadFromPipe(link.peer.GetHandle(), 1), std::nullopt);
    }
  }
}

// --- With a real child process ---

class ChildChannelTest : public testing::Test {
 protected:
  // Starts the child in `mode` on the remote end, with `extra` handles
  // after the pipe, and a channel on the local end that knows the child
  // when `know_child`.
  void Launch(const std::wstring& mode, bool know_child, std::vector<HANDLE> extra = {}) {
    PlatformChannel pipe;
    PlatformHandle remote = pipe.TakeRemoteEndpoint().TakePlatformHandle();
    std::vector<HANDLE> inherited = {remote.GetHandle()};
    inherited.insert(inherited.end(), extra.begin(), extra.end());
    child_ = test::LaunchChild(mode, inherited);
    ASSERT_TRUE(child_.IsValid());
    // Only the child may hold the remote end, or its death ends nothing.
    remote.reset();
    local_ = pipe.TakeLocalEndpoint();
    if (!start_channel_) return;
    channel_ = Channel::Create(&delegate_, ConnectionParams(std::move(local_)),
                               ChannelHandlePolicy::kAcceptHandles, io_thread_.task_runner());
    if (know_child) channel_->set_remote_process(child_.Duplicate());
    channel_->Start();
  }
  void ShutDownChannel() {
    if (!channel_) return;
    channel_->ShutDown();
    io_thread_.Flush();
    channel_ = nullptr;
  }
  void TearDown() override {
    ShutDownChannel();
    if (child_.IsValid() && !base::test::WaitForChildExit(child_, base::Duration()).has_value()) {
      base::test::TerminateChildProcess(child_, 99);
    }
  }

  bool start_channel_ = true;
  test::IOThread io_thread_;
  test::RecordingDelegate delegate_;
  base::RefPtr<Channel> channel_;
  base::OwnedProcess child_;
  PlatformChannelEndpoint local_;
};

TEST_F(ChildChannelTest, EventDuplicatedIntoTheChildIsSignalled) {
  Launch(L"signal-received", /*know_child=*/true);
  base::OwnedHandle event = test::MakeEvent();
  HANDLE copy = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.get(), ::GetCurrentProcess(), &copy, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
  Channel::MessagePtr message = test::MakeMessage("signal this", 1);
  std::vector<PlatformHandle> handles;
  handles.emplace_back(base::OwnedHandle(copy));
  message->SetHandles(std::move(handles));
  channel_->Write(std::move(message));
  EXPECT_TRUE(base::test::WaitForObjectWhileTestRuns(event.get()));
  ASSERT_TRUE(delegate_.WaitForMessages(1));
  EXPECT_EQ(delegate_.TakeMessages()[0].payload, "signalled");
  ShutDownChannel();
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child_), 0u);
}

TEST_F(ChildChannelTest, ChildsOwnValuesAreDuplicatedOut) {
  Launch(L"send-own-event", /*know_child=*/true);
  ASSERT_TRUE(delegate_.WaitForMessages(1));
  std::vector<test::ReceivedMessage> messages = delegate_.TakeMessages();
  EXPECT_EQ(messages[0].payload, "event");
  ASSERT_EQ(messages[0].handles.size(), 1u);
  ASSERT_TRUE(messages[0].handles[0].is_valid());
  ASSERT_TRUE(::SetEvent(messages[0].handles[0].GetHandle()));
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child_), 0u);
}

// A handle that did not come makes the frame malformed: nothing downstream
// gets an empty handle where one was announced.
TEST_F(ChildChannelTest, BogusEntryLogsOneErrorAndTheParentGoesOn) {
  ErrorLines errors;
  Launch(L"bogus-entry", /*know_child=*/true);
  ASSERT_TRUE(delegate_.WaitForError());
  EXPECT_EQ(delegate_.errors(), std::vector<ChannelError>{ChannelError::kMalformedData});
  EXPECT_EQ(delegate_.message_count(), 0u);
  const std::vector<std::string> lines = errors.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("DuplicateHandle failed from ", 0), 0u) << lines[0];
  ShutDownChannel();
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child_), 0u);
}

TEST_F(ChildChannelTest, KillMidStreamGivesExactlyOneDisconnected) {
  Launch(L"stream", /*know_child=*/true);
  ASSERT_TRUE(delegate_.WaitForMessages(20));
  ASSERT_TRUE(base::test::TerminateChildProcess(child_, 9));
  ASSERT_TRUE(delegate_.WaitForError());
  // Let anything that would follow arrive.
  ::Sleep(200);
  io_thread_.Flush();
  EXPECT_EQ(delegate_.errors(), std::vector<ChannelError>{ChannelError::kDisconnected});
  for (const test::ReceivedMessage& message : delegate_.TakeMessages()) {
    EXPECT_EQ(message.payload.rfind("frame ", 0), 0u);
  }
}

TEST_F(ChildChannelTest, LeakedHandleKeepsThePipeOpenAfterShutdown) {
  start_channel_ = false;
  base::OwnedHandle done = test::MakeEvent(true);
  base::OwnedHandle exit = test::MakeEvent(true);
  Launch(L"leak", /*know_child=*/false, {done.get(), exit.get()});
  HANDLE pipe = local_.platform_handle().GetHandle();
  const std::string ready = NormalFrame("ready");
  EXPECT_EQ(test::ReadFromPipe(pipe, ready.size()), ready);
  ASSERT_TRUE(base::test::WaitForObjectWhileTestRuns(done.get()));
  // The child's channel is shut down, but its end stays open.
  EXPECT_TRUE(test::WriteToPipe(pipe, "still there?"));
  ::SetEvent(exit.get());
  EXPECT_EQ(base::test::WaitForChildExitWhileRunning(child_), 0u);
  // Once the child is gone, so is its end.
  EXPECT_FALSE(test::WriteToPipe(pipe, "gone"));
}

}  // namespace
}  // namespace quib
