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

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/containers/ring_deque.h"
#include "base/memory/ref_ptr.h"
#include "base/message_loop/message_pump_for_io.h"
#include "base/synchronization/lock.h"
#include "base/task/current_thread.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"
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

  // Which operations FailIOForTesting() makes fail.
  enum class IOForTesting { kRead, kWrite };
  // For tests, any thread, before or after Start(): the next `count` reads
  // (or writes) of this channel fail with `error` as though Windows had
  // refused them, when issued or, with `at_completion`, in a completion
  // that moved no byte. Nothing reaches the pipe for them.
  void FailIOForTesting(IOForTesting io, DWORD error, size_t count, bool at_completion);
  // For tests: how many of those failures are still to come.
  size_t io_failures_left_for_testing(IOForTesting io) const;
  // For tests, before shutdown: the pipe handle.
  HANDLE pipe_for_testing() const { return pipe_.get(); }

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
  // A read failed with `error`: for want of resources it is issued again
  // later, else the link ends.
  void OnReadFailed(DWORD error);
  void RetryRead();
  // Writes the front of `outgoing_`, and as many small messages behind it
  // as fit one batch, in one write; false when the write failed at once for
  // good (one that failed for want of resources is tried again later).
  bool WriteNextMessage();
  // With `write_lock_` held: the write of the front messages is issued
  // again after a pause.
  void ScheduleWriteRetry();
  void RetryWrite();
  // After `delay_writes_` is cleared: starts writing what queued meanwhile.
  void WriteQueuedAfterConnect();
  void OnWriteError(ChannelError error);
  // Readies the handles of `message` for the peer: moves each into the
  // peer's process when it is held. False when one could not be moved, or
  // the peer's process is held but could not be copied (the message must
  // not go out then).
  bool PlaceHandles(Message& message);

  // What FailIOForTesting() set for one kind of operation.
  struct FailedIO {
    std::atomic<size_t> left{0};
    std::atomic<DWORD> error{0};
    std::atomic<bool> at_completion{false};
  };
  // True when FailIOForTesting() makes the operation on `context` fail:
  // `*error` is then its error, or ERROR_IO_PENDING when its completion
  // fails (posted here, as the system would queue it).
  bool FailedForTesting(FailedIO& failures, base::IOContext* context, DWORD* error);

  base::RefPtr<ChannelWin> self_;
  base::OwnedHandle pipe_;
  bool wait_for_connect_ = false;
  const base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_;

  base::IOContext connect_context_;
  base::IOContext read_context_;
  base::IOContext write_context_;
  // I/O thread only. A read is pending from its issue until its
  // completion is handled, and while it waits to be issued again.
  bool is_connect_pending_ = false;
  bool is_read_pending_ = false;
  // The size hint of the read being issued, for its retry.
  size_t read_size_hint_ = 0;
  // The pause before the next retry of a read that failed for want of
  // resources; zero since the last read that completed.
  base::Duration read_retry_pause_;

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
  // From a write's issue until its completion is handled, and while it
  // waits to be issued again.
  bool is_write_pending_ = false;
  // As `read_retry_pause_`, for writes.
  base::Duration write_retry_pause_;

  bool leak_handle_ = false;
  // I/O thread only: registered as the thread's destruction observer.
  bool observing_destruction_ = false;

  FailedIO failed_reads_;
  FailedIO failed_writes_;
};

}  // namespace quib

#endif  // QUIB_CORE_CHANNEL_WIN_H_
