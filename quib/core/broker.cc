/*
 * Synchronous side of a broker link over an overlapped pipe. The constructor can block for an init
 * message carrying either the inviter's channel handle or a pipe name to connect to.
 * GetWritableSharedMemoryRegion holds lock_ while it sends a buffer request and blocks for a
 * response carrying one section handle. Both reads go through WaitForBrokerMessage, which reads
 * one frame of at most 256 bytes, deserialises it and checks the header type. All I/O goes through
 * TransferOnce, which waits each overlapped operation to completion.
 */
#include "quib/core/broker.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/logging/logging.h"
#include "base/memory/shared_memory/shared_memory_region.h"
#include "base/random/random_token.h"
#include "base/win/owned_handle.h"
#include "quib/public/cpp/platform/named_platform_channel.h"

namespace quib {

namespace {

using internal::BrokerInitData;
using internal::BrokerMessageHeader;
using internal::BufferRequestData;
using internal::BufferResponseData;

// No broker message is longer: a pipe name fills the rest.
constexpr DWORD kMaxBrokerMessageBytes = 256;

enum class Direction { kRead, kWrite };

// One blocking read or write on the overlapped `pipe`, which even blocking
// use must give an OVERLAPPED record. False when it failed.
bool TransferOnce(HANDLE pipe, Direction direction, void* buffer, DWORD size, DWORD* transferred) {
  // A fresh manual-reset event for each transfer; OwnedHandle closes it on every return.
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.IsValid()) return false;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  const BOOL started = direction == Direction::kRead
                           ? ::ReadFile(pipe, buffer, size, nullptr, &overlapped)
                           : ::WriteFile(pipe, buffer, size, nullptr, &overlapped);
  // ERROR_IO_PENDING means the transfer started and is still running; any other failure ends here.
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  // TRUE makes the call wait until the transfer completes and fills `transferred`.
  return ::GetOverlappedResult(pipe, &overlapped, transferred, TRUE) != 0;
}

}  // namespace

Broker::Broker(PlatformHandle handle, bool wait_for_channel_handle)
    : sync_channel_(std::move(handle)) {
  CHECK(sync_channel_.is_valid());
  if (!wait_for_channel_handle) return;

  Channel::MessagePtr message =
      WaitForBrokerMessage(sync_channel_.GetHandle(), BrokerMessageType::kInit);
  // The pipe broke: the inviter went away.
  if (!message) return;

  std::vector<PlatformHandleInTransit> handles = message->TakeHandles();
  // One handle means the inviter sent the channel endpoint directly.
  if (handles.size() == 1) {
    inviter_endpoint_ = PlatformChannelEndpoint(handles[0].TakeHandle());
    return;
  }
  // The inviter did not know this process and sent a pipe name instead.
  const size_t payload_size = message->payload_size();
  // The payload is the header, then BrokerInitData, then pipe_name_length wide characters with no
  // NUL. The size must match exactly; for example, a length of 10 adds 20 bytes.
  CHECK_GE(payload_size, sizeof(BrokerMessageHeader) + sizeof(BrokerInitData));
  const auto* payload = static_cast<const char*>(message->payload());
  BrokerInitData init;
  std::memcpy(&init, payload + sizeof(BrokerMessageHeader), sizeof(init));
  CHECK_EQ(payload_size, sizeof(BrokerMessageHeader) + sizeof(BrokerInitData) +
                             size_t{init.pipe_name_length} * sizeof(wchar_t));
  CHECK_NE(init.pipe_name_length, 0u);
  std::wstring name(init.pipe_name_length, L'\0');
  std::memcpy(name.data(), payload + sizeof(BrokerMessageHeader) + sizeof(BrokerInitData),
              name.size() * sizeof(wchar_t));
  inviter_endpoint_ = NamedPlatformChannel::ConnectToServer(name);
  // Records that the endpoint came from a pipe name rather than a handed-over handle.
  inviter_lacks_process_ = true;
}

Broker::~Broker() = default;

PlatformChannelEndpoint Broker::GetInviterEndpoint() { return std::move(inviter_endpoint_); }

base::WritableSharedRegion Broker::GetWritableSharedMemoryRegion(size_t size) {
  base::LockScope lock(lock_);
  // Callers keep requests below their shared-memory limit.
  CHECK_LE(size, size_t{UINT32_MAX});

  Channel::MessagePtr request =
      Channel::Message::Create(sizeof(BrokerMessageHeader) + sizeof(BufferRequestData), 0);
  const BrokerMessageHeader header = {BrokerMessageType::kBufferRequest, 0};
  const BufferRequestData data = {static_cast<uint32_t>(size)};
  auto* payload = static_cast<char*>(request->mutable_payload());
  std::memcpy(payload, &header, sizeof(header));
  std::memcpy(payload + sizeof(header), &data, sizeof(data));
  DWORD written = 0;
  // The whole serialised frame, channel header included, goes out in one write.
  const auto request_size = static_cast<DWORD>(request->data_num_bytes());
  if (!TransferOnce(sync_channel_.GetHandle(), Direction::kWrite, request->mutable_data(),
                    request_size, &written) ||
      written != request_size) {
    SYSTEM_LOG(ERROR) << "Error sending sync broker message";
    return {};
  }

  Channel::MessagePtr response =
      WaitForBrokerMessage(sync_channel_.GetHandle(), BrokerMessageType::kBufferResponse);
  if (!response) return {};
  std::vector<PlatformHandleInTransit> handles = response->TakeHandles();
  // A response must bring exactly one handle and a payload long enough for its fields; otherwise
  // an empty region is returned.
  if (handles.size() != 1 ||
      response->payload_size() < sizeof(BrokerMessageHeader) + sizeof(BufferResponseData)) {
    return {};
  }
  BufferResponseData fields;
  std::memcpy(&fields, static_cast<const char*>(response->payload()) + sizeof(BrokerMessageHeader),
              sizeof(fields));
  // A section that does not match the request is refused, never a reason
  // to stop this process.
  base::SharedMemoryRegion region = base::SharedMemoryRegion::TakeFromPeer(
      base::OwnedHandle(handles[0].TakeHandle().Release()), base::SharedMemoryMode::kWritable, size,
      base::RandomToken(fields.guid_high, fields.guid_low));
  return base::WritableSharedRegion::FromPlatformRegion(std::move(region));
}

Channel::MessagePtr Broker::WaitForBrokerMessage(HANDLE pipe, BrokerMessageType expected_type) {
  char buffer[kMaxBrokerMessageBytes];
  DWORD read = 0;
  // One read has to bring the whole message; the buffer holds 256 bytes.
  if (!TransferOnce(pipe, Direction::kRead, buffer, sizeof(buffer), &read)) {
    SYSTEM_LOG(ERROR) << "Error reading broker pipe";
    return nullptr;
  }
  // The inviter is trusted: a frame it got wrong is a bug, not an attack.
  Channel::MessagePtr message =
      Channel::Message::Deserialize(buffer, read, ChannelHandlePolicy::kAcceptHandles);
  if (!message || message->payload_size() < sizeof(BrokerMessageHeader)) {
    LOG(ERROR) << "Invalid broker message";
    // A frame that does not deserialise or lacks a header stops the process.
    CHECK(false);
  }
  BrokerMessageHeader header;
  std::memcpy(&header, message->payload(), sizeof(header));
  if (header.type != expected_type) {
    LOG(ERROR) << "Unexpected broker message type";
    // A message of another type than expected also stops the process.
    CHECK(false);
  }
  return message;
}

}  // namespace quib
