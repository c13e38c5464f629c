// Shared buffers and wrapped handles between two clients of one broker, all
// in this process: the clients hold no process handle of each other, so the
// broker relays the messages that carry them.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "quib/core/core.h"
#include "quib/core/core_test_support.h"
#include "quib/core/entrypoints.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/core/ports/event.h"
#include "quib/core/system_thunks.h"
#include "quib/core/user_message_impl.h"

namespace quib {
namespace {

// Counts the messages a broker relayed to it.
class RelayCountingController : public NodeController {
 public:
  // This runs on the receiving client when the broker forwards an event. Counting before passing
  // the event on lets tests show that the message took the relay path.
  void OnEventMessageFromRelay(const ports::NodeName& from_node, const ports::NodeName& source_node,
                               Channel::MessagePtr message) override {
    relayed.fetch_add(1);
    NodeController::OnEventMessageFromRelay(from_node, source_node, std::move(message));
  }

  // Atomic so the test body can read the count while the controller handles messages.
  std::atomic<int> relayed{0};
};

class SharedBufferRelayTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each client connects only to the broker, so neither has a direct link to the other.
    NodeController* const broker = network_.AddBroker();
    c1_ = static_cast<RelayCountingController*>(
        network_.Add(std::make_unique<RelayCountingController>()));
    c2_ = static_cast<RelayCountingController*>(
        network_.Add(std::make_unique<RelayCountingController>()));
    network_.ConnectToBroker(broker, c1_);
    network_.ConnectToBroker(broker, c2_);
    // The port pair spans the two clients, so anything sent on on_c1_ arrives at on_c2_.
    ASSERT_TRUE(network_.CreatePortPairAcross(c1_, c2_, &on_c1_, &on_c2_));
  }

  // Sends `handle` from C1 and returns what C2 rebuilt from the message
  // (0 when nothing came).
  QuibHandle SendAcross(QuibHandle handle) {
    QuibMessageHandle message = 0;
    EXPECT_EQ(thunks_.CreateMessage(nullptr, &message), QUIB_RESULT_OK);
    // struct_size 8 with flag 1 commits the size in the same append, so the handle leaves the
    // table and travels with the message.
    const QuibOptionsHeader commit = {8, 1};
    EXPECT_EQ(thunks_.AppendMessageData(message, 0, &handle, 1, &commit, nullptr, nullptr),
              QUIB_RESULT_OK);
    // A message handle is the event pointer itself, cast back so the node can send it.
    EXPECT_EQ(
        c1_->SendUserMessage(on_c1_, std::unique_ptr<ports::UserMessageEvent>(
                                         reinterpret_cast<ports::UserMessageEvent*>(message))),
        ports::kPortsOk);
    std::unique_ptr<ports::UserMessageEvent> received;
    // Polls C2's port until a message arrives. If the wait gives up, the invalid handle stands for
    // nothing received.
    if (!test::WaitUntil([&] {
          return c2_->node()->GetMessage(on_c2_, &received) == ports::kPortsOk &&
                 received != nullptr;
        })) {
      return QUIB_HANDLE_INVALID;
    }
    const QuibMessageHandle arrived = UserMessageImpl::ToHandle(received.release());
    QuibHandle rebuilt = QUIB_HANDLE_INVALID;
    uint32_t num_handles = 1;
    void* payload = nullptr;
    uint32_t size = 0;
    // There is room for exactly one handle, the one that was sent.
    EXPECT_EQ(thunks_.GetMessageData(arrived, nullptr, &payload, &size, &rebuilt, &num_handles),
              QUIB_RESULT_OK);
    // The rebuilt handle now lives in C2's table, which is what is returned.
    thunks_.DestroyMessage(arrived);
    return rebuilt;
  }

  test::ScopedTestCore test_core_;
  const QuibSystemThunks& thunks_ = test_core_.thunks();
  test::TestNodeNetwork network_;
  RelayCountingController* c1_ = nullptr;
  RelayCountingController* c2_ = nullptr;
  ports::PortRef on_c1_;
  ports::PortRef on_c2_;
};

TEST_F(SharedBufferRelayTest, WrappedEventIsSignalledThroughTheRelay) {
  const base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const QuibHandle wrapped = test_core_.WrapCopyOf(event.get());
  ASSERT_NE(wrapped, QUIB_HANDLE_INVALID);

  const QuibHandle rebuilt = SendAcross(wrapped);
  ASSERT_NE(rebuilt, QUIB_HANDLE_INVALID);
  // At least one relayed event shows that the handle crossed through the broker rather than a
  // direct link.
  EXPECT_GE(c2_->relayed.load(), 1);
  QuibPlatformHandle out = {sizeof(out), 0, 0};
  ASSERT_EQ(thunks_.UnwrapPlatformHandle(rebuilt, nullptr, &out), QUIB_RESULT_OK);
  // Unwrapping hands over the raw handle, so it is owned and closed here.
  const base::OwnedHandle received(reinterpret_cast<HANDLE>(out.value));
  ASSERT_TRUE(::SetEvent(received.get()));
  // The event created on this side is set through the copy that arrived, so both name one object.
  EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST_F(SharedBufferRelayTest, BufferKeepsItsContentsAndModeThroughTheRelay) {
  QuibHandle buffer = 0;
  ASSERT_EQ(thunks_.CreateSharedBuffer(65536, nullptr, &buffer), QUIB_RESULT_OK);
  void* address = nullptr;
  ASSERT_EQ(thunks_.MapBuffer(buffer, 0, 65536, nullptr, &address), QUIB_RESULT_OK);
  auto* const bytes = static_cast<uint8_t*>(address);
  // Byte i holds i * 7 truncated to 8 bits, so a shifted or partial copy shows up as a mismatch.
  for (size_t i = 0; i < 65536; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const QuibOptionsHeader read_only = {8, 1};
  QuibHandle duplicate = 0;
  // {8, 1} asks for a read-only duplicate, which also turns the source buffer read-only.
  ASSERT_EQ(thunks_.DuplicateBufferHandle(buffer, &read_only, &duplicate), QUIB_RESULT_OK);

  const QuibHandle rebuilt = SendAcross(duplicate);
  ASSERT_NE(rebuilt, QUIB_HANDLE_INVALID);
  EXPECT_GE(c2_->relayed.load(), 1);
  void* seen = nullptr;
  ASSERT_EQ(thunks_.MapBuffer(rebuilt, 0, 65536, nullptr, &seen), QUIB_RESULT_OK);
  // The bytes written through the writable mapping before duplication are all seen on the far
  // side.
  EXPECT_EQ(std::memcmp(seen, bytes, 65536), 0);
  MEMORY_BASIC_INFORMATION info = {};
  ASSERT_NE(::VirtualQuery(seen, &info, sizeof(info)), 0u);
  // The rebuilt buffer maps with read-only pages, showing that the mode survived the relay.
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
}

}  // namespace
}  // namespace quib
