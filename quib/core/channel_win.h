// The channel over one overlapped Windows named-pipe handle.
//
// Reads, connection waits and write completions run on the I/O thread;
// `Write` may be called from any thread. Every pending overlapped operation
// and every task posted for the channel holds a reference, and the channel
// holds one on itself from creation until it is shut down on the I/O
// thread, so it outlives its users while I/O is outstanding.

#ifndef QUIB_CORE_CHANNEL_WIN_H_
#define QUIB_CORE_CHANNEL_WIN_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/containers/ring_deque.h"
#include "base/memory/ref_ptr.h"
#include "base/message_loop/message_pump_for_io.h"
#include "base/synchronization/lock.h"
#include "base/task/current_thread.h"
#include "base/task/task_runner.h"
#include "base/win/owned_handle.h"
#include "quib/core/channel.h"

namespace quib {

class ChannelWin final : public Channel,
                         public base::CurrentThread::DestructionObserver,
                         public base::IOHandler {
 public:
  ChannelWin(Delegate* delegate, ConnectionParams connection_params,
             ChannelHandlePolicy handle_policy,
             base::RefPtr<base::SingleThreadTaskRunner> io_task_runner);

  // Channel:
  void Start() override;
  void Write(MessagePtr message) override;
  void LeakHandle() override;

  // IOHandler:
  void OnIOCompleted(base::IOContext* context, uint32_t bytes_transferred, uint32_t error) override;

  // DestructionObserver:
  void WillDestroyCurrentMessageLoop() override;

 protected:
  // Channel:
  void ShutDownImpl() override;
  IncomingHandles GetReadPlatformHandles(const void* payload, size_t payload_size,
                                         size_t num_handles, const void* extra_header,
                                         size_t extra_header_size,
                                         std::vector<PlatformHandle>* handles) override;

 private:
  ~ChannelWin() override;

  void StartOnIOThread();
  void ShutDownOnIOThread();
  void ReadMore(size_t next_read_size_hint);
  // Writes the front of `outgoing_`, and as many small messages behind it
  // as fit one batch, in one write; false when the write failed at once.
  bool WriteNextMessage();
  // After `delay_writes_` is cleared: starts writing what queued meanwhile.
  void WriteQueuedAfterConnect();
  void OnWriteError(ChannelError error);
  // Moves every handle of `message` into the peer process; false when one
  // could not be moved (the message must not go out then).
  bool TransferHandles(Message& message);

  base::RefPtr<ChannelWin> self_;
  base::OwnedHandle pipe_;
  bool wait_for_connect_ = false;
  const base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_;

  base::IOContext connect_context_;
  base::IOContext read_context_;
  base::IOContext write_context_;
  // I/O thread only.
  bool is_connect_pending_ = false;
  bool is_read_pending_ = false;

  base::Lock write_lock_;
  // Guarded by `write_lock_`; the front messages are the ones being
  // written: `writing_count_` of them, `writing_bytes_` in all, copied
  // into `write_batch_` when more than one.
  base::RingDeque<MessagePtr> outgoing_;
  size_t writing_count_ = 0;
  size_t writing_bytes_ = 0;
  std::vector<char> write_batch_;
  bool delay_writes_ = true;
  bool reject_writes_ = false;
  bool is_write_pending_ = false;

  bool leak_handle_ = false;
  // I/O thread only: registered as the thread's destruction observer.
  bool observing_destruction_ = false;
};

}  // namespace quib

#endif  // QUIB_CORE_CHANNEL_WIN_H_
