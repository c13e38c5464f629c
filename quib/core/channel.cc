/*
 * Turns the byte stream read from a pipe into frames, and frames into deliveries. OnReadComplete()
 * walks the buffer that GetReadBuffer() hands out. TryDispatchMessage() checks each complete
 * frame, takes its handles through the subclass's GetReadPlatformHandles(), and passes the frame
 * to the delegate or to OnControlMessage(). Message builds an outgoing frame in one heap block
 * holding the header, then the handle entries, then the payload; Deserialize() rebuilds one from
 * received bytes and takes its handles with TakeIncomingHandles(). ShutDown() runs ShutDownImpl()
 * before it clears the delegate, and the helper methods that call the delegate check it first.
 */
#include "quib/core/channel.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/allocator/corvel/corvel_root.h"
#include "base/check.h"
#include "base/logging/logging.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace quib {

namespace {

using internal::FrameHeader;
using internal::LegacyFrameHeader;

// The default read size, and the size the read buffer starts at and shrinks back to once it is
// drained.
constexpr size_t kReadBufferSize = 4096;
// Fills each reserved handle entry that no handle occupies; a new normal message starts with every
// entry set to it.
constexpr uint32_t kUnusedHandleEntry = 0xFFFFFFFF;
// More than 64 handle entries make a frame malformed.
constexpr size_t kMaxExtraHeaderBytes = 259;
// 259 / 4 is 64 in integer division; because Deserialize() also needs a multiple of 8, the extra
// header is at most 256 bytes, which is 64 entries.
static_assert(kMaxExtraHeaderBytes / sizeof(uint32_t) == Channel::Message::kMaxHandles);

// Four bytes per handle, rounded up to a multiple of 8 so header sizes pass Deserialize()'s check;
// for example 3 handles give 12 bytes, rounded to 16, and 64 handles give 256.
size_t ExtraHeaderBytes(size_t max_handles) {
  return (max_handles * sizeof(uint32_t) + 7) & ~size_t{7};
}

// `size` × 1.5, computed in single precision and truncated.
size_t GrowByHalf(size_t size) { return static_cast<size_t>(static_cast<float>(size) * 1.5f); }

// Every buffer in this file comes from the malloc root and goes back through MallocRootFree().
char* AllocateBuffer(size_t size) { return static_cast<char*>(base::MallocRootAlloc(size)); }

// The "Quib dispatch message" slice around one dispatch attempt, while its
// category records.
class DispatchTraceScope {
 public:
  // The category is looked up once per process. When it is not recording, category_ stays null, so
  // neither the start event nor the duration update is emitted.
  DispatchTraceScope() {
    static const base::TraceCategory* const category =
        base::GetTraceCategory("disabled-by-default-toplevel.ipc");
    if (category->state() == 0) return;
    category_ = category;
    event_ = base::TraceLog::AddTraceEvent(base::TraceLog::kPhaseComplete, category_, kName,
                                           nullptr, 0, 0, base::PlatformThread::CurrentId(),
                                           base::MonotonicTime::Now(), nullptr, 0);
  }
  ~DispatchTraceScope() {
    if (category_ != nullptr) base::TraceLog::UpdateTraceEventDuration(category_, kName, event_);
  }
  DispatchTraceScope(const DispatchTraceScope&) = delete;
  DispatchTraceScope& operator=(const DispatchTraceScope&) = delete;

 private:
  static constexpr char kName[] = "Quib dispatch message";
  const base::TraceCategory* category_ = nullptr;
  uint64_t event_ = 0;
};

}  // namespace

// --- ChannelReadBuffer ---

ChannelReadBuffer::ChannelReadBuffer()
    : data(AllocateBuffer(kReadBufferSize)), size(kReadBufferSize) {}

ChannelReadBuffer::~ChannelReadBuffer() { base::MallocRootFree(data); }

// The copy comes before the free because `from` may point inside the old block, as when
// OnReadComplete() compacts; with `keep` 0 nothing is copied and `from` may be null.
void ChannelReadBuffer::Replace(size_t new_size, const char* from, size_t keep) {
  char* fresh = AllocateBuffer(new_size);
  if (keep != 0) std::memcpy(fresh, from, keep);
  base::MallocRootFree(data);
  data = fresh;
  size = new_size;
}

// --- Channel::Message ---

Channel::Message::Message(Type type, size_t capacity, size_t payload_size, size_t max_handles)
    : type_(type), max_handles_(max_handles) {
  // Legacy frames carry no handle entries, so only the normal type reserves extra header bytes.
  const size_t extra = type == Type::kNormal ? ExtraHeaderBytes(max_handles) : 0;
  const size_t header_bytes =
      type == Type::kNormal ? sizeof(FrameHeader) + extra : sizeof(LegacyFrameHeader);
  // The header's own field is 16 bits wide.
  CHECK_LE(header_bytes, size_t{UINT16_MAX});
  // For example, a 24-byte header, payload 100 and capacity 50 give both size_ and capacity_ 124.
  size_ = header_bytes + payload_size;
  capacity_ = header_bytes + std::max(capacity, payload_size);
  data_ = AllocateBuffer(capacity_);
  // Only the header is zeroed, so num_handles starts at 0 and the payload stays uninitialised.
  std::memset(data_, 0, header_bytes);
  if (type == Type::kLegacy) {
    legacy_header()->num_bytes = static_cast<uint32_t>(size_);
    legacy_header()->message_type = static_cast<uint16_t>(Type::kLegacy);
    return;
  }
  header()->num_bytes = static_cast<uint32_t>(size_);
  header()->num_header_bytes = static_cast<uint16_t>(header_bytes);
  header()->message_type = static_cast<uint16_t>(Type::kNormal);
  if (max_handles != 0) {
    // The entries sit right after the 16-byte fixed header. Padding up to the 8-byte boundary
    // stays zero, so 3 handles leave one zero entry after three filled ones.
    handles_ = reinterpret_cast<uint32_t*>(data_ + sizeof(FrameHeader));
    std::fill_n(handles_.get(), max_handles, kUnusedHandleEntry);
  }
}

Channel::Message::~Message() {
  // handles_ points into data_, so it is cleared before that block is freed.
  handles_ = nullptr;
  base::MallocRootFree(data_);
}

std::unique_ptr<Channel::Message> Channel::Message::Create(size_t payload_size,
                                                           size_t max_handles) {
  return CreateWithCapacity(payload_size, payload_size, max_handles);
}

std::unique_ptr<Channel::Message> Channel::Message::CreateWithCapacity(size_t capacity,
                                                                       size_t payload_size,
                                                                       size_t max_handles) {
  // Assumes the normal type; for example 2 handles give 16 + 8 = 24 bytes.
  const size_t header = sizeof(FrameHeader) + ExtraHeaderBytes(max_handles);
  // `num_bytes` would wrap: refuse rather than send a frame of another size.
  if (payload_size > kMaxFrameBytes - header) return nullptr;
  // Clamping capacity keeps capacity_ within kMaxFrameBytes too.
  return std::unique_ptr<Message>(new Message(
      Type::kNormal, std::min(capacity, kMaxFrameBytes - header), payload_size, max_handles));
}

size_t Channel::Message::header_length() const {
  return type_ == Type::kNormal ? header()->num_header_bytes : sizeof(LegacyFrameHeader);
}

size_t Channel::Message::num_handles() const {
  return type_ == Type::kNormal ? header()->num_handles : legacy_header()->num_handles;
}

bool Channel::Message::ExtendPayload(size_t new_payload_size) {
  const size_t header_bytes = header_length();
  if (new_payload_size > kMaxFrameBytes - header_bytes) return false;
  if (capacity() < new_payload_size) {
    // The new block is the header plus the larger of the request and 1.5 times the old payload
    // room. For example, header 24, room 100 and a request of 120 give 24 + 150 = 174. The min
    // only trims the spare growth, because the check above already bounds the request.
    const size_t new_capacity =
        std::min(header_bytes + std::max(new_payload_size, GrowByHalf(capacity())), kMaxFrameBytes);
    char* fresh = AllocateBuffer(new_capacity);
    // The whole old block is copied, header and entries included, and handles_ moves into the new
    // block before the old one is freed.
    std::memcpy(fresh, data_, capacity_);
    handles_ = max_handles_ != 0 && type_ == Type::kNormal
                   ? reinterpret_cast<uint32_t*>(fresh + sizeof(FrameHeader))
                   : nullptr;
    base::MallocRootFree(data_);
    data_ = fresh;
    capacity_ = new_capacity;
  }
  // A smaller size is accepted too; it only shortens size_ and keeps the buffer.
  size_ = header_bytes + new_payload_size;
  if (type_ == Type::kNormal) {
    header()->num_bytes = static_cast<uint32_t>(size_);
  } else {
    legacy_header()->num_bytes = static_cast<uint32_t>(size_);
  }
  return true;
}

void Channel::Message::SetHandles(std::vector<PlatformHandleInTransit> handles) {
  // A legacy frame keeps its handles only in handle_vector_, and their count must match what its
  // header already says, because it has no entries to write.
  if (type_ == Type::kLegacy) {
    if (legacy_header()->num_handles == 0) {
      CHECK(handles.empty());
    } else {
      CHECK_EQ(handles.size(), size_t{legacy_header()->num_handles});
    }
    handle_vector_ = std::move(handles);
    return;
  }
  if (max_handles_ == 0) {
    CHECK(handles.empty());
    return;
  }
  CHECK_LE(handles.size(), max_handles_);
  header()->num_handles = static_cast<uint16_t>(handles.size());
  // The whole extra header is zeroed first, so reserved entries past the count read 0, not
  // 0xFFFFFFFF.
  std::memset(handles_.get(), 0, ExtraHeaderBytes(max_handles_));
  for (size_t i = 0; i < handles.size(); ++i) {
    // A handle already duplicated into the receiver sends its remote value; otherwise its local
    // value is sent. Either is cut to 32 bits to fit an entry.
    const uint64_t value = handles[i].remote_handle() != PlatformHandleInTransit::kNoRemoteHandle
                               ? handles[i].remote_handle()
                               : reinterpret_cast<uintptr_t>(handles[i].handle().GetHandle());
    handles_.get()[i] = static_cast<uint32_t>(value);
  }
  handle_vector_ = std::move(handles);
}

void Channel::Message::SetHandles(std::vector<PlatformHandle> handles) {
  std::vector<PlatformHandleInTransit> in_transit;
  in_transit.reserve(handles.size());
  for (PlatformHandle& handle : handles) in_transit.emplace_back(std::move(handle));
  SetHandles(std::move(in_transit));
}

std::vector<PlatformHandleInTransit> Channel::Message::TakeHandles() {
  // The header's num_handles is left alone, so has_handles() still reports the count that was
  // written.
  return std::move(handle_vector_);
}

std::unique_ptr<Channel::Message> Channel::Message::Deserialize(const void* data, size_t size,
                                                                ChannelHandlePolicy policy,
                                                                const PeerProcessCopy& source,
                                                                bool* handles_not_taken) {
  if (size < sizeof(LegacyFrameHeader) || size > kMaxFrameBytes) return nullptr;
  const auto* bytes = static_cast<const char*>(data);
  LegacyFrameHeader legacy;
  // Copied into a local because `data` has no alignment guarantee; the 8-byte legacy prefix is
  // shared by both formats.
  std::memcpy(&legacy, bytes, sizeof(legacy));
  if (legacy.num_bytes != size) return nullptr;

  // Any type other than 0, control types included, is parsed with the 16-byte header.
  const bool normal = legacy.message_type != static_cast<uint16_t>(Type::kLegacy);
  size_t header = sizeof(LegacyFrameHeader);
  size_t extra = 0;
  size_t num_handles = legacy.num_handles;
  uint16_t message_type = legacy.message_type;
  if (normal) {
    if (size < sizeof(FrameHeader)) return nullptr;
    FrameHeader frame;
    std::memcpy(&frame, bytes, sizeof(frame));
    if (frame.num_header_bytes < sizeof(FrameHeader) || frame.num_header_bytes > size ||
        frame.num_header_bytes % 8 != 0) {
      return nullptr;
    }
    header = frame.num_header_bytes;
    extra = header - sizeof(FrameHeader);
    num_handles = frame.num_handles;
    message_type = frame.message_type;
  }
  // A legacy frame has no entries, so it can carry no handles either.
  if (extra > kMaxExtraHeaderBytes || num_handles > extra / sizeof(uint32_t)) return nullptr;
  if (policy == ChannelHandlePolicy::kRejectHandles && num_handles != 0) return nullptr;

  const size_t payload_size = size - header;
  // Because extra is a multiple of 8, ExtraHeaderBytes(extra / 4) gives back exactly extra, so the
  // message's header length matches the frame's; for example num_header_bytes 24 gives extra 8 and
  // two entries.
  std::unique_ptr<Message> message(new Message(normal ? Type::kNormal : Type::kLegacy, payload_size,
                                               payload_size, extra / sizeof(uint32_t)));
  // Only the normal type exists besides legacy; a control type is kept as
  // sent so that the caller sees what arrived.
  if (normal) {
    // The sender's entries overwrite the constructor's 0xFFFFFFFF fill.
    std::memcpy(message->data_ + sizeof(FrameHeader), bytes + sizeof(FrameHeader), extra);
    message->header()->message_type = message_type;
    message->header()->num_handles = static_cast<uint16_t>(num_handles);
  }
  std::memcpy(message->mutable_payload(), bytes + header, payload_size);

  std::vector<PlatformHandle> handles;
  // For a legacy frame the count is 0 here, so no entry is read and the result is kTaken.
  switch (TakeIncomingHandles(bytes + sizeof(FrameHeader), num_handles, source, &handles)) {
    case IncomingHandles::kMalformed:
      return nullptr;
    case IncomingHandles::kNotTaken:
      // Without the out-parameter the caller could not learn that the handles were lost, so the
      // frame is refused.
      if (handles_not_taken == nullptr) return nullptr;
      *handles_not_taken = true;
      // Only a normal frame can name handles.
      message->header()->num_handles = 0;
      return message;
    case IncomingHandles::kTaken:
      break;
  }
  // Taken handles are wrapped for transit with no remote value.
  message->handle_vector_.reserve(handles.size());
  for (PlatformHandle& handle : handles) message->handle_vector_.emplace_back(std::move(handle));
  return message;
}

// --- Channel ---

Channel::Channel(Delegate* delegate, ChannelHandlePolicy handle_policy)
    : delegate_(delegate), handle_policy_(handle_policy) {}

Channel::~Channel() = default;

void Channel::ShutDown() {
  ShutDownImpl();
  delegate_ = nullptr;
}

void Channel::set_remote_process(base::OwnedProcess process) {
  // Setting the process and copying it in DuplicateRemoteProcess() happen under one lock.
  base::LockScope lock(remote_process_lock_);
  remote_process_ = std::move(process);
}

PeerProcessCopy Channel::DuplicateRemoteProcess() const {
  base::LockScope lock(remote_process_lock_);
  return PeerProcessCopy::Of(remote_process_);
}

// static
IncomingHandles Channel::TakeIncomingHandles(const void* entries, size_t count,
                                             const PeerProcessCopy& source,
                                             std::vector<PlatformHandle>* handles) {
  // Copied into an aligned vector, because `entries` may be unaligned.
  std::vector<uint32_t> values(count);
  if (count != 0) std::memcpy(values.data(), entries, count * sizeof(uint32_t));
  // A pseudo value anywhere makes the whole frame invalid; check them all
  // before taking any handle out of the peer.
  for (const uint32_t value : values) {
    if (PlatformHandleInTransit::IsPseudoHandle(value)) return IncomingHandles::kMalformed;
  }
  // The values are the sender's, never this process's, and nothing can
  // take them out of it now.
  if (count != 0 && source.copy_failed()) return IncomingHandles::kNotTaken;
  std::vector<PlatformHandle> taken;
  taken.reserve(count);
  bool not_taken = false;
  for (const uint32_t value : values) {
    // Starts as not the peer's fault, so a failed take that leaves `fault` unset counts as
    // kNotTaken, not malformed.
    auto fault = PlatformHandleInTransit::TakeFault::kNotPeer;
    PlatformHandle handle = source.copied()
                                ? PlatformHandleInTransit::TakeIncomingRemoteHandle(
                                      value, source.process().Handle(), &fault)
                                : PlatformHandleInTransit::AdoptIncomingHandle(value, &fault);
    if (handle.is_valid()) {
      taken.push_back(std::move(handle));
      continue;
    }
    // The ones taken so far close with `taken`.
    if (fault == PlatformHandleInTransit::TakeFault::kPeer) return IncomingHandles::kMalformed;
    // The loop goes on so the remaining values are still taken out of the sender; all of them
    // close with `taken` when the function returns.
    not_taken = true;
  }
  // A count of 0 reaches here with an empty vector and reports kTaken.
  if (not_taken) return IncomingHandles::kNotTaken;
  *handles = std::move(taken);
  return IncomingHandles::kTaken;
}

bool Channel::FeedForTesting(const void* bytes, size_t size, size_t* next_read_size_hint) {
  // room equals size, so the buffer grows to hold all the bytes; a size of 0 becomes a 4096-byte
  // request and nothing is copied.
  size_t room = size;
  char* buffer = GetReadBuffer(&room);
  std::memcpy(buffer, bytes, size);
  size_t hint = 0;
  const bool ok = OnReadComplete(size, &hint);
  if (next_read_size_hint != nullptr) *next_read_size_hint = hint;
  return ok;
}

bool Channel::OnControlMessage(uint16_t /*message_type*/, const void* /*payload*/,
                               size_t /*payload_size*/, std::vector<PlatformHandle> /*handles*/) {
  // Unless a subclass overrides this, every control frame returns false, and TryDispatchMessage()
  // then fails the stream.
  return false;
}

void Channel::OnError(ChannelError error) {
  if (delegate_) delegate_->OnChannelError(error);
}

void Channel::OnMessageDropped(MessagePtr message) {
  if (delegate_) delegate_->OnChannelMessageDropped(std::move(message));
}

char* Channel::GetReadBuffer(size_t* size_hint) {
  if (*size_hint == 0) *size_hint = kReadBufferSize;
  // Room is counted after all occupied bytes, discarded ones included. Growth is at least 1.5
  // times: size 4096 with 4000 occupied and hint 4096 needs 8096, which beats 6144.
  const size_t needed = read_buffer_.num_occupied_bytes + *size_hint;
  if (read_buffer_.size < needed) {
    read_buffer_.Replace(std::max(needed, GrowByHalf(read_buffer_.size)), read_buffer_.data,
                         read_buffer_.num_occupied_bytes);
  }
  return read_buffer_.data + read_buffer_.num_occupied_bytes;
}

bool Channel::OnReadComplete(size_t bytes_read, size_t* next_read_size_hint) {
  *next_read_size_hint = kReadBufferSize;
  ChannelReadBuffer& buffer = read_buffer_;
  buffer.num_occupied_bytes += bytes_read;
  // Fewer than 8 unconsumed bytes cannot show a frame's size, so the loop waits for more.
  while (buffer.num_occupied_bytes - buffer.num_discarded_bytes >= sizeof(LegacyFrameHeader)) {
    const size_t unconsumed = buffer.num_occupied_bytes - buffer.num_discarded_bytes;
    // Headers are read in place, so frames must start 8-byte aligned.
    if (buffer.num_discarded_bytes % 8 != 0) {
      // memmove, because the source and destination overlap when fewer bytes were discarded than
      // remain.
      std::memmove(buffer.data, buffer.data + buffer.num_discarded_bytes, unconsumed);
      buffer.num_discarded_bytes = 0;
      buffer.num_occupied_bytes = unconsumed;
    }
    const char* frame = buffer.data + buffer.num_discarded_bytes;
    DispatchResult result;
    {
      DispatchTraceScope trace;
      result = TryDispatchMessage(frame, unconsumed, next_read_size_hint);
    }
    if (result == DispatchResult::kError) return false;
    // On kNotEnoughData the dispatch set the hint. On kMissingHandles the hint keeps its last
    // value: 4096 for the first frame, or 0 later, which GetReadBuffer() reads as 4096. The
    // frame's bytes stay in the buffer for the next read.
    if (result != DispatchResult::kOk) return true;

    // On kOk the hint holds the frame's num_bytes, which skips the frame; for example 100 occupied
    // bytes and a 40-byte frame leave 60.
    buffer.num_discarded_bytes += *next_read_size_hint;
    const size_t left = buffer.num_occupied_bytes - buffer.num_discarded_bytes;
    if (left == 0) {
      buffer.num_discarded_bytes = 0;
      buffer.num_occupied_bytes = 0;
      // A drained buffer that grew for a large frame is replaced with a 4096-byte one.
      if (buffer.size > kReadBufferSize) buffer.Replace(kReadBufferSize, nullptr, 0);
    } else if (buffer.num_discarded_bytes > kReadBufferSize) {
      buffer.Replace(std::max(left, kReadBufferSize), buffer.data + buffer.num_discarded_bytes,
                     left);
      buffer.num_discarded_bytes = 0;
      buffer.num_occupied_bytes = left;
    }
    *next_read_size_hint = 0;
  }
  return true;
}

Channel::DispatchResult Channel::TryDispatchMessage(const char* data, size_t size,
                                                    size_t* size_hint) {
  LegacyFrameHeader legacy;
  std::memcpy(&legacy, data, sizeof(legacy));
  // Larger than anything a peer of this system sends: holding its bytes
  // would let one peer take any amount of memory.
  if (legacy.num_bytes < sizeof(LegacyFrameHeader) || legacy.num_bytes > Message::kMaxFrameBytes) {
    LOG(ERROR) << "Invalid message size: " << legacy.num_bytes;
    return DispatchResult::kError;
  }
  if (size < legacy.num_bytes) {
    *size_hint = std::min(legacy.num_bytes - size, kMaxReadHint);
    return DispatchResult::kNotEnoughData;
  }

  const bool normal = legacy.message_type != static_cast<uint16_t>(Message::Type::kLegacy);
  size_t header = sizeof(LegacyFrameHeader);
  size_t num_handles = legacy.num_handles;
  uint16_t message_type = legacy.message_type;
  if (normal) {
    // A normal frame shorter than its own header fails the size check below.
    FrameHeader frame{};
    // Copies no more than the frame holds, so a frame of 8 to 15 bytes leaves the rest zero.
    std::memcpy(&frame, data, std::min(sizeof(frame), size_t{legacy.num_bytes}));
    if (frame.num_header_bytes < sizeof(FrameHeader) || frame.num_header_bytes > legacy.num_bytes) {
      LOG(ERROR) << "Invalid message header size: " << frame.num_header_bytes;
      return DispatchResult::kError;
    }
    header = frame.num_header_bytes;
    num_handles = frame.num_handles;
    message_type = frame.message_type;
  }
  // Both pointers are null when their part is empty.
  const char* extra_header =
      normal && header > sizeof(FrameHeader) ? data + sizeof(FrameHeader) : nullptr;
  const size_t extra_header_size = normal ? header - sizeof(FrameHeader) : 0;
  const size_t payload_size = legacy.num_bytes - header;
  const char* payload = payload_size != 0 ? data + header : nullptr;

  // Checked before any handle is taken, so one frame cannot make the I/O thread duplicate more
  // than 64.
  if (num_handles > Message::kMaxHandles) {
    LOG(ERROR) << "Too many handles: " << num_handles;
    return DispatchResult::kError;
  }
  std::vector<PlatformHandle> handles;
  if (num_handles > 0) {
    // This fails the whole stream, not just this frame.
    if (handle_policy_ == ChannelHandlePolicy::kRejectHandles) return DispatchResult::kError;
    switch (GetReadPlatformHandles(payload, payload_size, num_handles, extra_header,
                                   extra_header_size, &handles)) {
      case IncomingHandles::kMalformed:
        return DispatchResult::kError;
      case IncomingHandles::kNotTaken:
        // No fault of the sender's: the frame alone is lost, and the
        // delegate hears of it. A control frame is refused all the same.
        if (message_type > static_cast<uint16_t>(Message::Type::kNormal)) {
          return DispatchResult::kError;
        }
        if (delegate_) delegate_->OnChannelMessageHandlesLost(payload, payload_size, num_handles);
        *size_hint = legacy.num_bytes;
        return DispatchResult::kOk;
      case IncomingHandles::kTaken:
        break;
    }
    // Handles were announced but the subclass produced none. The frame stays unconsumed, and
    // OnReadComplete() stops until the next read.
    if (handles.empty()) return DispatchResult::kMissingHandles;
  }
  // Types above 1 are control frames; types 0 and 1 go to the delegate.
  if (message_type > static_cast<uint16_t>(Message::Type::kNormal)) {
    if (!OnControlMessage(message_type, payload, payload_size, std::move(handles))) {
      return DispatchResult::kError;
    }
  } else if (delegate_) {
    delegate_->OnChannelMessage(payload, payload_size, std::move(handles));
  }
  *size_hint = legacy.num_bytes;
  return DispatchResult::kOk;
}

}  // namespace quib
