// Shared buffers and wrapped handles sent to another process over a node
// channel: the child rebuilds them from the message and uses them.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/core.h"
#include "quib/core/core_test_support.h"
#include "quib/core/entrypoints.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_test_support.h"
#include "quib/core/ports/event.h"
#include "quib/core/system_thunks.h"
#include "quib/core/user_message_impl.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

// The exit code a child ends with when it writes through a read-only view.
constexpr uint32_t kAccessViolation = 0xC0000005;
// 1 MiB, the size of every pattern buffer.
constexpr uint64_t kBufferSize = 1 << 20;

class SharedBufferTransferTest : public testing::Test {
 protected:
  // A buffer whose byte i holds i * 7, and its mapping.
  QuibHandle NewPatternBuffer(uint8_t** view) {
    QuibHandle buffer = 0;
    EXPECT_EQ(thunks_.CreateSharedBuffer(kBufferSize, nullptr, &buffer), QUIB_RESULT_OK);
    void* address = nullptr;
    EXPECT_EQ(thunks_.MapBuffer(buffer, 0, kBufferSize, nullptr, &address), QUIB_RESULT_OK);
    *view = static_cast<uint8_t*>(address);
    // Byte i holds i * 7 mod 256: byte 0 is 0, byte 1 is 7, and byte 37 is 3, since 259 − 256 = 3.
    for (uint64_t i = 0; i < kBufferSize; ++i) (*view)[i] = static_cast<uint8_t>(i * 7);
    return buffer;
  }

  // Starts the child in `mode`, sends it one message carrying `handle` over
  // a node channel that knows the child's process, and returns how the
  // child ended.
  std::optional<uint32_t> SendToChild(const std::wstring& mode, QuibHandle handle) {
    PlatformChannel pipe;
    base::OwnedProcess child;
    {
      // The child inherits this end of the pipe. Leaving the block destroys this process's owner
      // of it.
      PlatformHandle remote = pipe.TakeRemoteEndpoint().TakePlatformHandle();
      const HANDLE inherited[] = {remote.GetHandle()};
      child = base::test::StartChildProcess(L"\"" + base::test::CurrentExecutableDirectory() +
                                                L"\\quib_shared_buffer_test_child.exe\" " + mode,
                                            inherited);
    }
    // nullopt when the child could not be started.
    if (!child.IsValid()) return std::nullopt;

    test::IOThread io_thread;
    test::RecordingNodeDelegate delegate;
    base::RefPtr<NodeChannel> channel =
        NodeChannel::Create(&delegate, ConnectionParams(pipe.TakeLocalEndpoint()),
                            ChannelHandlePolicy::kAcceptHandles, io_thread.task_runner(), nullptr);
    // The channel is given the child's process so it can pass the message's handles into it.
    EXPECT_TRUE(channel->SetRemoteProcessHandle(child.Duplicate()));
    channel->Start();

    QuibMessageHandle message = 0;
    EXPECT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
    const QuibOptionsHeader commit = {8, 1};
    EXPECT_EQ(thunks_.AppendMessageData(message, 0, &handle, 1, &commit, nullptr, nullptr),
              QUIB_RESULT_OK);
    // The user message is turned directly into channel bytes plus handles and sent on the node
    // channel, with no port routing.
    Channel::MessagePtr channel_message =
        UserMessageImpl::FinalizeEventMessage(std::unique_ptr<ports::UserMessageEvent>(
            reinterpret_cast<ports::UserMessageEvent*>(message)));
    EXPECT_NE(channel_message, nullptr);
    // Only a message that finalized is sent; otherwise the child waits for nothing and the
    // exit-code check fails.
    if (channel_message != nullptr) channel->SendChannelMessage(std::move(channel_message));

    // A child that does not exit while waited on is terminated, and the nullopt returned fails the
    // caller's comparison.
    const std::optional<uint32_t> exit_code = base::test::WaitForChildExitWhileRunning(child);
    if (!exit_code) base::test::TerminateChildProcess(child, 1);
    channel->ShutDown();
    channel = nullptr;
    io_thread.Flush();
    return exit_code;
  }

  test::ScopedTestCore test_core_;
  const QuibSystemThunks& thunks_ = test_core_.thunks();
};

TEST_F(SharedBufferTransferTest, ChildSeesTheParentsPattern) {
  uint8_t* view = nullptr;
  const QuibHandle buffer = NewPatternBuffer(&view);
  EXPECT_EQ(SendToChild(L"read", buffer), 0u);
}

TEST_F(SharedBufferTransferTest, ReadOnlyDuplicateWrittenInTheChildEndsIt) {
  uint8_t* view = nullptr;
  const QuibHandle buffer = NewPatternBuffer(&view);
  const QuibOptionsHeader read_only = {8, 1};
  QuibHandle duplicate = 0;
  ASSERT_EQ(thunks_.DuplicateBufferHandle(buffer, &read_only, &duplicate), QUIB_RESULT_OK);
  EXPECT_EQ(SendToChild(L"read", duplicate), 0u);
  // Sending took the first duplicate out of the table, so a fresh one is made for the write run.
  // The source has stayed read-only since the first duplication.
  ASSERT_EQ(thunks_.DuplicateBufferHandle(buffer, &read_only, &duplicate), QUIB_RESULT_OK);
  EXPECT_EQ(SendToChild(L"write", duplicate), kAccessViolation);
  // Byte 0 of the pattern is 0. A write that got through would have left 'c' there.
  EXPECT_EQ(view[0], 0);
}

TEST_F(SharedBufferTransferTest, WritableDuplicateWrittenInTheChildIsSeenHere) {
  uint8_t* view = nullptr;
  const QuibHandle buffer = NewPatternBuffer(&view);
  QuibHandle duplicate = 0;
  ASSERT_EQ(thunks_.DuplicateBufferHandle(buffer, nullptr, &duplicate), QUIB_RESULT_OK);
  EXPECT_EQ(SendToChild(L"write", duplicate), 0u);
  // The child's write lands in the same section, so it shows through the parent's view.
  EXPECT_EQ(std::memcmp(view, "child", 5), 0);
}

TEST_F(SharedBufferTransferTest, WrappedEventIsSignalledAcross) {
  const base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const QuibHandle wrapped = test_core_.WrapCopyOf(event.get());
  ASSERT_NE(wrapped, QUIB_HANDLE_INVALID);
  EXPECT_EQ(SendToChild(L"signal", wrapped), 0u);
  // The child's SetEvent is visible here, so the child's copy named the same event.
  EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace quib
