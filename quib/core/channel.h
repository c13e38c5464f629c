// Framed messages over one pipe: the frame format every IPC pipe carries,
// the in-memory message, and the platform-independent half of a channel,
// which cuts the read byte stream into frames and hands them to its delegate.
//
// A frame is a 16-byte header {u32 num_bytes, u16 num_header_bytes,
// u16 message_type (1), u16 num_handles, 6 zero bytes}, an extra header of
// one u32 handle value per reserved handle padded to 8 bytes, then the
// payload. A legacy frame has an 8-byte header {u32 num_bytes,
// u16 num_handles, u16 message_type (0)} and nothing but payload after it.

#ifndef QUIB_CORE_CHANNEL_H_
#define QUIB_CORE_CHANNEL_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/win/owned_process.h"
#include "quib/core/connection_params.h"
#include "quib/core/peer_process_copy.h"
#include "quib/core/platform_handle_in_transit.h"
#include "quib/public/cpp/platform/platform_handle.h"

namespace quib {

// What a channel reports to its delegate.
enum class ChannelError : uint32_t { kDisconnected = 0, kConnectionFailed = 1, kMalformedData = 2 };

// `kRejectHandles` treats every frame that announces handles as malformed.
enum class ChannelHandlePolicy : uint32_t { kAcceptHandles = 0, kRejectHandles = 1 };

// What became of the handles a received frame names.
enum class IncomingHandles {
  kTaken,
  // The frame is malformed: a pseudo value, a value that names no handle
  // of the sender's, or counts and sizes that disagree.
  kMalformed,
  // They could not all be taken, for no fault of the frame's
  // (PlatformHandleInTransit::FaultOfFailedTake()): none is kept.
  kNotTaken,
};

namespace internal {

struct FrameHeader {
  uint32_t num_bytes;
  uint16_t num_header_bytes;
  uint16_t message_type;
  uint16_t num_handles;
  uint8_t padding[6];
};
static_assert(sizeof(FrameHeader) == 16);

struct LegacyFrameHeader {
  uint32_t num_bytes;
  uint16_t num_handles;
  uint16_t message_type;
};
static_assert(sizeof(LegacyFrameHeader) == 8);

}  // namespace internal

// The read buffer of a channel: bytes [num_discarded_bytes,
// num_occupied_bytes) are read but not yet dispatched.
struct ChannelReadBuffer {
  ChannelReadBuffer();
  ~ChannelReadBuffer();
  ChannelReadBuffer(const ChannelReadBuffer&) = delete;
  ChannelReadBuffer& operator=(const ChannelReadBuffer&) = delete;

  // Replaces the buffer with one of `new_size` bytes holding `keep` bytes
  // copied from `from`.
  void Replace(size_t new_size, const char* from, size_t keep);

  char* data = nullptr;
  size_t size = 0;
  size_t num_discarded_bytes = 0;
  size_t num_occupied_bytes = 0;
};

class Channel : public base::AtomicRefCounted<Channel> {
 public:
  // One frame and the handles attached to it.
  class Message {
   public:
    enum class Type : uint16_t { kLegacy = 0, kNormal = 1 };
    // The largest frame either side builds or accepts: a message at the
    // embedder's 256 MiB size limit with room for its body header, its
    // handles and a relay's wrapping. A peer that announces more is dropped
    // before its bytes are held.
    static constexpr size_t kMaxFrameBytes = size_t{272} << 20;
    // The most handles any message carries. Each one a peer announces costs
    // a duplication on the I/O thread, so a frame announcing more is
    // refused before any is taken.
    static constexpr size_t kMaxHandles = 64;

    // A normal frame with an uninitialised payload of `payload_size` bytes
    // and `max_handles` entries, all 0xFFFFFFFF; null when the frame would
    // exceed `kMaxFrameBytes`.
    static std::unique_ptr<Message> Create(size_t payload_size, size_t max_handles);
    // The same with room for a payload of `capacity` bytes.
    static std::unique_ptr<Message> CreateWithCapacity(size_t capacity, size_t payload_size,
                                                       size_t max_handles);
    // Checks a frame and copies it into a new message, taking its handles
    // as TakeIncomingHandles() does from `source`, the sender's process.
    // Null for anything malformed: sizes that disagree, a header size that
    // is not a multiple of 8, more than 64 entries, more handles than
    // entries, handles under `kRejectHandles`, a pseudo handle value, or
    // one that names no handle. Handles that could not be taken for no
    // fault of the frame's make it null too, unless `handles_not_taken` is
    // given: the message then holds none (its header says so) and
    // `*handles_not_taken` is set.
    static std::unique_ptr<Message> Deserialize(const void* data, size_t size,
                                                ChannelHandlePolicy policy,
                                                const PeerProcessCopy& source = PeerProcessCopy(),
                                                bool* handles_not_taken = nullptr);

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    virtual ~Message();

    // Grows the payload to `new_payload_size`, reallocating with room to
    // spare when needed. False, changing nothing, when the frame would
    // exceed `kMaxFrameBytes`.
    virtual bool ExtendPayload(size_t new_payload_size);
    // The whole frame.
    virtual const void* data() const { return data_; }
    virtual void* mutable_data() { return data_; }
    // Payload bytes the buffer has room for.
    virtual size_t capacity() const { return capacity_ - header_length(); }
    // Attaches `handles` and writes their values into the extra header:
    // the value inside the receiver when already duplicated there, else the
    // local one. More handles than reserved is fatal.
    virtual void SetHandles(std::vector<PlatformHandleInTransit> handles);
    virtual void SetHandles(std::vector<PlatformHandle> handles);
    // Moves the attached handles out; the entries in the frame stay.
    virtual std::vector<PlatformHandleInTransit> TakeHandles();
    virtual size_t NumHandlesForTransit() const { return handle_vector_.size(); }

    size_t data_num_bytes() const { return size_; }
    const void* payload() const { return data_ + header_length(); }
    void* mutable_payload() { return data_ + header_length(); }
    size_t payload_size() const { return size_ - header_length(); }
    size_t num_handles() const;
    bool has_handles() const { return num_handles() != 0; }
    size_t max_handles() const { return max_handles_; }
    Type type() const { return type_; }

   private:
    Message(Type type, size_t capacity, size_t payload_size, size_t max_handles);

    size_t header_length() const;
    internal::FrameHeader* header() { return reinterpret_cast<internal::FrameHeader*>(data_); }
    const internal::FrameHeader* header() const {
      return reinterpret_cast<const internal::FrameHeader*>(data_);
    }
    internal::LegacyFrameHeader* legacy_header() {
      return reinterpret_cast<internal::LegacyFrameHeader*>(data_);
    }
    const internal::LegacyFrameHeader* legacy_header() const {
      return reinterpret_cast<const internal::LegacyFrameHeader*>(data_);
    }

    const Type type_;
    size_t size_ = 0;
    char* data_ = nullptr;
    size_t capacity_ = 0;
    size_t max_handles_ = 0;
    std::vector<PlatformHandleInTransit> handle_vector_;
    // The first entry of the extra header inside `data_`, or null.
    base::GuardedPtr<uint32_t> handles_;
  };
  using MessagePtr = std::unique_ptr<Message>;

  // Receives a channel's frames and errors, on the channel's I/O thread.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // One frame: its payload (null when empty) and its received handles.
    virtual void OnChannelMessage(const void* payload, size_t payload_size,
                                  std::vector<PlatformHandle> handles) = 0;
    virtual void OnChannelError(ChannelError error) = 0;
    // `message`, written to the channel, was dropped alone: its handles
    // could not all be placed in the peer's process (its handle table was
    // full, say). What it had placed there is closed and it holds no
    // handles any more; its bytes are as written. The link goes on.
    virtual void OnChannelMessageDropped(MessagePtr message) = 0;
    // One frame whose `num_handles` handles could not be taken into this
    // process for no fault of the frame's (this process's handle table
    // full, say): none is kept, and those not taken are closed where they
    // were. The link goes on.
    virtual void OnChannelMessageHandlesLost(const void* payload, size_t payload_size,
                                             size_t num_handles) = 0;
  };

  // A pipe channel over `connection_params`' endpoint; the caller holds the
  // one reference returned. `delegate` must outlive the channel's shutdown.
  static base::RefPtr<Channel> Create(Delegate* delegate, ConnectionParams connection_params,
                                      ChannelHandlePolicy handle_policy,
                                      base::RefPtr<base::SingleThreadTaskRunner> io_task_runner);

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Begins connecting and reading on the I/O thread.
  virtual void Start() = 0;
  // Stops I/O; no frame or error reaches the delegate afterwards.
  void ShutDown();
  // Queues `message` for writing; any thread. A message whose handles
  // cannot all be placed in the peer's process goes back to the delegate
  // instead (OnChannelMessageDropped()).
  virtual void Write(MessagePtr message) = 0;
  // At shutdown the pipe handle is given up instead of closed.
  virtual void LeakHandle() = 0;

  // The peer process, when known: outgoing handles are then duplicated into
  // it, and incoming handle values are taken out of it.
  void set_remote_process(base::OwnedProcess process);
  // A copy of the peer process handle, or why there is none.
  PeerProcessCopy DuplicateRemoteProcess() const;

  ChannelHandlePolicy handle_policy() const { return handle_policy_; }

  // For tests, on the I/O thread: the read buffer's size.
  size_t read_buffer_size_for_testing() const { return read_buffer_.size; }
  // For tests, on a channel that was not started: handles `size` bytes as
  // one read from the pipe would. False when the stream is malformed.
  // `*next_read_size_hint`, when given, gets what the next read would ask for.
  bool FeedForTesting(const void* bytes, size_t size, size_t* next_read_size_hint = nullptr);

 protected:
  // The most an incomplete frame makes the next read ask for: growth
  // follows arriving bytes, so a header alone cannot reserve gigabytes.
  static constexpr size_t kMaxReadHint = 1 << 20;

  Channel(Delegate* delegate, ChannelHandlePolicy handle_policy);
  virtual ~Channel();

  // Takes the `count` handle values at `entries` (unaligned) into
  // `*handles`: out of the sender's process when `source` is a copy of it,
  // else, when no process of the sender's is held, as this process's own
  // (the sender placed them here). When the sender's process is held but
  // could not be copied, none is taken (kNotTaken) and they stay in the
  // sender. A frame's handles go whole or not at all: after one that could
  // not be taken the rest are still taken out, so that none stays open in
  // the sender, and closed.
  static IncomingHandles TakeIncomingHandles(const void* entries, size_t count,
                                             const PeerProcessCopy& source,
                                             std::vector<PlatformHandle>* handles);

  virtual void ShutDownImpl() = 0;
  // Turns the entries of a frame's extra header into handles.
  virtual IncomingHandles GetReadPlatformHandles(const void* payload, size_t payload_size,
                                                 size_t num_handles, const void* extra_header,
                                                 size_t extra_header_size,
                                                 std::vector<PlatformHandle>* handles) = 0;
  // Frames of a type above 1; refused.
  virtual bool OnControlMessage(uint16_t message_type, const void* payload, size_t payload_size,
                                std::vector<PlatformHandle> handles);

  // Passes `error` to the delegate, if any.
  void OnError(ChannelError error);
  // Passes `message`, dropped alone, to the delegate, if any.
  void OnMessageDropped(MessagePtr message);
  // Room for the next read; `*size_hint` (0 means 4096) becomes its size.
  char* GetReadBuffer(size_t* size_hint);
  // Dispatches the complete frames among `bytes_read` new bytes; false when
  // the stream is malformed. `*next_read_size_hint` gets the next read's
  // size hint.
  bool OnReadComplete(size_t bytes_read, size_t* next_read_size_hint);

 private:
  friend class base::AtomicRefCounted<Channel>;

  enum class DispatchResult { kOk, kError, kNotEnoughData, kMissingHandles };
  DispatchResult TryDispatchMessage(const char* data, size_t size, size_t* size_hint);

  // Set on the I/O thread's side only while running; cleared by ShutDown.
  base::GuardedPtr<Delegate> delegate_;
  const ChannelHandlePolicy handle_policy_;
  ChannelReadBuffer read_buffer_;
  mutable base::Lock remote_process_lock_;
  base::OwnedProcess remote_process_;
};

}  // namespace quib

#endif  // QUIB_CORE_CHANNEL_H_
