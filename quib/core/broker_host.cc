/*
 * Serves the inviter's end of a broker pipe on the I/O thread. The constructor starts a channel
 * that refuses frames carrying handles. SendChannel or SendNamedChannel writes the kInit message,
 * and OnChannelMessage answers each well-formed buffer request with a kBufferResponse. Every
 * outgoing message is a BrokerMessageHeader followed by fixed data, built by CreateBrokerMessage,
 * and any handle reaches the client only through PrepareHandlesForClient, which needs the client's
 * process handle. The host deletes itself on channel error, on ShutDown or when the thread's
 * message loop is destroyed.
 */
#include "quib/core/broker_host.h"

#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/memory/shared_memory/shared_memory_region.h"
#include "base/task/current_task_runner.h"
#include "quib/core/broker_messages.h"

namespace quib {

namespace {

using internal::BrokerInitData;
using internal::BrokerMessageHeader;
using internal::BufferRequestData;
using internal::BufferResponseData;

// Passed to process_error_callback_ only for ChannelError::kMalformedData.
constexpr char kMalformedMessage[] = "Broker host received malformed message";

// A broker message of `type` with `data_size` bytes of data after the
// header; `*data` gets the data.
Channel::MessagePtr CreateBrokerMessage(BrokerMessageType type, size_t data_size,
                                        size_t max_handles, char** data) {
  // `max_handles` reserves room for that many handles; the header's second field is always written
  // as 0.
  Channel::MessagePtr message =
      Channel::Message::Create(sizeof(BrokerMessageHeader) + data_size, max_handles);
  // A message that cannot be made is fatal rather than a silent drop.
  CHECK(message);
  const BrokerMessageHeader header = {type, 0};
  auto* payload = static_cast<char*>(message->mutable_payload());
  std::memcpy(payload, &header, sizeof(header));
  *data = payload + sizeof(header);
  return message;
}

}  // namespace

BrokerHost::BrokerHost(base::OwnedProcess client_process, ConnectionParams connection_params,
                       base::RepeatingCallback<void(const std::string&)> process_error_callback)
    : process_error_callback_(std::move(process_error_callback)),
      client_process_(std::move(client_process)) {
  CHECK(connection_params.endpoint().is_valid() || connection_params.server_endpoint().is_valid());
  // Registered so that WillDestroyCurrentMessageLoop deletes the host; the destructor unregisters.
  base::CurrentThread::AddDestructionObserver(this);
  // No message to the host carries handles. Accepting them would take a
  // frame's entries for this process's own handles, which the client could
  // thereby close.
  channel_ =
      Channel::Create(this, std::move(connection_params), ChannelHandlePolicy::kRejectHandles,
                      base::GetCurrentThreadTaskRunner());
  channel_->Start();
}

BrokerHost::~BrokerHost() {
  base::CurrentThread::RemoveDestructionObserver(this);
  if (channel_) {
    channel_->ShutDown();
    channel_ = nullptr;
  }
}

bool BrokerHost::SendChannel(PlatformHandle handle) {
  CHECK(handle.is_valid());
  CHECK(channel_);
  char* data = nullptr;
  Channel::MessagePtr message =
      CreateBrokerMessage(BrokerMessageType::kInit, sizeof(BrokerInitData), 1, &data);
  // A name length of 0 tells the client that the pipe itself rides as the message's only handle.
  const BrokerInitData init = {0};
  std::memcpy(data, &init, sizeof(init));
  std::vector<PlatformHandleInTransit> handles;
  handles.emplace_back(std::move(handle));
  // On failure nothing is written, and the handle goes with `handles`.
  if (!PrepareHandlesForClient(handles)) return false;
  message->SetHandles(std::move(handles));
  channel_->Write(std::move(message));
  return true;
}

void BrokerHost::SendNamedChannel(const std::wstring& pipe_name) {
  // For example, a 10-character name gives 20 bytes, since wchar_t is 2 bytes on Windows;
  // BrokerInitData records the character count, not the byte count.
  const size_t name_bytes = pipe_name.size() * sizeof(wchar_t);
  char* data = nullptr;
  Channel::MessagePtr message =
      CreateBrokerMessage(BrokerMessageType::kInit, sizeof(BrokerInitData) + name_bytes, 0, &data);
  const BrokerInitData init = {static_cast<uint32_t>(pipe_name.size())};
  std::memcpy(data, &init, sizeof(init));
  if (name_bytes != 0) std::memcpy(data + sizeof(init), pipe_name.data(), name_bytes);
  channel_->Write(std::move(message));
}

void BrokerHost::ShutDown() { delete this; }

bool BrokerHost::PrepareHandlesForClient(std::vector<PlatformHandleInTransit>& handles) {
  // With no client process this returns false without touching the handles.
  return client_process_.IsValid() &&
         PlatformHandleInTransit::TransferAllToProcess(handles, client_process_);
}

void BrokerHost::OnBufferRequest(uint32_t size) {
  base::SharedMemoryRegion region;
  // The client's own limit keeps honest requests at or below this.
  if (size <= kMaxBufferRequestBytes) region = base::SharedMemoryRegion::CreateWritable(size);

  // A zero GUID with no handle is the failure answer the client receives.
  BufferResponseData response = {0, 0};
  std::vector<PlatformHandleInTransit> handles;
  if (region.IsValid()) {
    // The GUID is read before PassHandle, which takes the handle out of the region.
    const base::RandomToken guid = region.GetGuid();
    handles.emplace_back(PlatformHandle(region.PassHandle()));
    // A section that did not reach the client is no answer: a value of
    // this process would name something else there, or nothing.
    if (PrepareHandlesForClient(handles)) {
      response = {guid.high(), guid.low()};
    } else {
      handles.clear();
    }
  }
  char* data = nullptr;
  // `handles.size()` is 0 or 1 here, matching whether the section reached the client.
  Channel::MessagePtr message = CreateBrokerMessage(
      BrokerMessageType::kBufferResponse, sizeof(BufferResponseData), handles.size(), &data);
  std::memcpy(data, &response, sizeof(response));
  message->SetHandles(std::move(handles));
  channel_->Write(std::move(message));
}

void BrokerHost::OnChannelMessage(const void* payload, size_t payload_size,
                                  std::vector<PlatformHandle> /*handles*/) {
  // A frame of any other size or type gets no reply at all; the requester's blocking read simply
  // waits.
  if (payload_size != sizeof(BrokerMessageHeader) + sizeof(BufferRequestData)) return;
  BrokerMessageHeader header;
  // Copied out rather than cast, because the payload may not be aligned for the struct.
  std::memcpy(&header, payload, sizeof(header));
  if (header.type != BrokerMessageType::kBufferRequest) return;
  BufferRequestData request;
  std::memcpy(&request, static_cast<const char*>(payload) + sizeof(header), sizeof(request));
  OnBufferRequest(request.size);
}

void BrokerHost::OnChannelError(ChannelError error) {
  // Every channel error ends the host, but only malformed data is reported.
  if (error == ChannelError::kMalformedData && process_error_callback_) {
    process_error_callback_.Run(kMalformedMessage);
  }
  // Nothing may touch a member after this.
  delete this;
}

void BrokerHost::OnChannelMessageDropped(Channel::MessagePtr /*message*/) {}

void BrokerHost::OnChannelMessageHandlesLost(const void* /*payload*/, size_t /*payload_size*/,
                                             size_t /*num_handles*/) {}

void BrokerHost::WillDestroyCurrentMessageLoop() { delete this; }

}  // namespace quib
