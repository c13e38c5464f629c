#include "quib/core/channel_win.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/logging/logging.h"
#include "base/task/current_thread.h"

namespace quib {

namespace {

// A handle count that no 16-bit header field can state.
constexpr size_t kMaxReadHandles = 65535;

// What one write gathers of the small messages queued behind one another:
// enough that a stream of them costs few writes, little enough to copy.
constexpr size_t kMaxWriteBatchBytes = 64 * 1024;

// The pauses before a read or write that failed for want of resources is
// issued again: growing from the first, up to the last, until one passes.
constexpr base::Duration kFirstRetryPause = base::Duration::FromMilliseconds(10);
constexpr base::Duration kMaxRetryPause = base::Duration::FromSeconds(1);

// Channel I/O runs on the thread of an I/O completion-port pump only.
void CheckOnIOThread() { CHECK(base::CurrentThread::IsIOThread()); }

// What a read or write of the pipe that failed with a Windows error means
// for the link.
enum class PipeFailure {
  // The pipe ended: the peer closed it or went away (a broken pipe, no
  // data, not connected, end of stream), or our own shutdown aborted the
  // operation. So does any error not known to pass, which could come back
  // for ever. The link ends.
  kEnded,
  // This process, or the system, lacked the memory, quota or kernel
  // resources for it: no fault of the pipe's or the peer's, and it passes
  // once they return. The same operation is issued again later.
  kOwnResources,
};

// The one rule that tells the two apart.
PipeFailure FailureOfPipeIO(DWORD error) {
  switch (error) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_WORKING_SET_QUOTA:
    case ERROR_PAGEFILE_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NOT_ENOUGH_QUOTA:
    // What ReadFile and WriteFile answer when too many asynchronous
    // requests are outstanding.
    case ERROR_INVALID_USER_BUFFER:
      return PipeFailure::kOwnResources;
    default:
      return PipeFailure::kEnded;
  }
}

base::Duration NextRetryPause(base::Duration pause) {
  return pause.is_zero() ? kFirstRetryPause : std::min(pause * 2, kMaxRetryPause);
}

}  // namespace

base::RefPtr<Channel> Channel::Create(Delegate* delegate, ConnectionParams connection_params,
                                      ChannelHandlePolicy handle_policy,
                                      base::RefPtr<base::SingleThreadTaskRunner> io_task_runner) {
  return base::RefPtr<Channel>(new ChannelWin(delegate, std::move(connection_params), handle_policy,
                                              std::move(io_task_runner)));
}

ChannelWin::ChannelWin(Delegate* delegate, ConnectionParams connection_params,
                       ChannelHandlePolicy handle_policy,
                       base::RefPtr<base::SingleThreadTaskRunner> io_task_runner)
    : Channel(delegate, handle_policy),
      IOHandler(FROM_HERE),
      io_task_runner_(std::move(io_task_runner)) {
  if (connection_params.server_endpoint().is_valid()) {
    pipe_ =
        base::OwnedHandle(connection_params.TakeServerEndpoint().TakePlatformHandle().Release());
    wait_for_connect_ = true;
  } else {
    pipe_ = base::OwnedHandle(connection_params.TakeEndpoint().TakePlatformHandle().Release());
  }
  CHECK(pipe_.IsValid());
  self_ = base::RefPtr<ChannelWin>(this);
}

ChannelWin::~ChannelWin() {
  // Queued messages die here, closing the copies of handles they moved
  // into the peer.
  base::LockScope lock(write_lock_);
  outgoing_.clear();
}

void ChannelWin::Start() {
  io_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(&ChannelWin::StartOnIOThread, base::RefPtr<ChannelWin>(this)));
}

void ChannelWin::ShutDownImpl() {
  io_task_runner_->PostTask(
      FROM_HERE, base::BindOnce(&ChannelWin::ShutDownOnIOThread, base::RefPtr<ChannelWin>(this)));
}

void ChannelWin::LeakHandle() { leak_handle_ = true; }

void ChannelWin::StartOnIOThread() {
  CheckOnIOThread();
  base::CurrentThread::AddDestructionObserver(this);
  observing_destruction_ = true;
  // A handle that is not an overlapped pipe (a peer may send any handle as
  // one) cannot join the completion port: the channel fails instead.
  if (base::CurrentThread::RegisterIOHandler(pipe_.get(), this) != S_OK) {
    SYSTEM_LOG(ERROR) << "Cannot wait for the pipe's completions";
    OnError(ChannelError::kConnectionFailed);
    return;
  }

  if (wait_for_connect_) {
    if (::ConnectNamedPipe(pipe_.get(), &connect_context_)) {
      SYSTEM_LOG(ERROR) << "Unexpected success while waiting for pipe connection";
      OnError(ChannelError::kConnectionFailed);
      return;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      is_connect_pending_ = true;
      AddRef();
      return;
    }
    if (error != ERROR_PIPE_CONNECTED) {
      OnError(ChannelError::kConnectionFailed);
      return;
    }
  }
  WriteQueuedAfterConnect();
  // ReadMore may report an error, after which the delegate may drop its
  // reference; keep the channel alive until this returns.
  base::RefPtr<ChannelWin> keep_alive(this);
  ReadMore(0);
}

void ChannelWin::WriteQueuedAfterConnect() {
  base::LockScope lock(write_lock_);
  if (!delay_writes_) return;
  delay_writes_ = false;
  // A failure here shows as a write error on completion or on the next
  // write; there is nobody to tell yet.
  if (!outgoing_.empty()) (void)WriteNextMessage();
}

void ChannelWin::ShutDownOnIOThread() {
  if (!self_) return;
  CheckOnIOThread();
  if (observing_destruction_) base::CurrentThread::RemoveDestructionObserver(this);
  observing_destruction_ = false;
  CHECK(pipe_.IsValid());
  // CancelIoEx, not CancelIo: the first write of an idle channel was issued
  // on the writer's thread, and CancelIo cancels only the calling thread's
  // operations, so that write would stay pending and keep the channel alive.
  ::CancelIoEx(pipe_.get(), nullptr);
  if (leak_handle_) {
    (void)pipe_.Take();
  } else {
    pipe_.Close();
  }
  self_ = nullptr;
}

void ChannelWin::WillDestroyCurrentMessageLoop() {
  if (self_) ShutDownOnIOThread();
}

void ChannelWin::ReadMore(size_t next_read_size_hint) {
  read_size_hint_ = next_read_size_hint;
  size_t size = next_read_size_hint;
  char* buffer = GetReadBuffer(&size);
  const DWORD to_read = static_cast<DWORD>(std::min<size_t>(size, MAXDWORD));
  DWORD error = ERROR_SUCCESS;
  if (!FailedForTesting(failed_reads_, &read_context_, &error) &&
      !::ReadFile(pipe_.get(), buffer, to_read, nullptr, &read_context_)) {
    error = ::GetLastError();
  }
  if (error == ERROR_SUCCESS || error == ERROR_IO_PENDING) {
    // Even a read that completes at once queues a completion packet.
    is_read_pending_ = true;
    AddRef();
    return;
  }
  OnReadFailed(error);
}

void ChannelWin::OnReadFailed(DWORD error) {
  if (FailureOfPipeIO(error) == PipeFailure::kEnded) {
    OnError(ChannelError::kDisconnected);
    return;
  }
  // Nothing was read: the bytes wait in the pipe for the retry, in order.
  // The retry task holds a reference; after a shutdown it does nothing.
  is_read_pending_ = true;
  read_retry_pause_ = NextRetryPause(read_retry_pause_);
  io_task_runner_->PostDelayedTask(
      FROM_HERE, base::BindOnce(&ChannelWin::RetryRead, base::RefPtr<ChannelWin>(this)),
      read_retry_pause_);
}

void ChannelWin::RetryRead() {
  is_read_pending_ = false;
  if (!self_) return;
  ReadMore(read_size_hint_);
}

bool ChannelWin::PlaceHandles(Message& message) {
  if (message.NumHandlesForTransit() == 0) return true;
  const PeerProcessCopy peer = DuplicateRemoteProcess();
  // Without the peer's process the peer takes the values out of this one.
  if (peer.not_held()) return true;
  if (peer.copy_failed()) return false;
  std::vector<PlatformHandleInTransit> handles = message.TakeHandles();
  const bool all_moved = PlatformHandleInTransit::TransferAllToProcess(handles, peer.process());
  message.SetHandles(std::move(handles));
  return all_moved;
}

void ChannelWin::Write(MessagePtr message) {
  // A handle that did not reach the peer would leave an entry naming
  // nothing (or the wrong thing) over there: that message must not go out.
  // It alone is lost; the pipe is fine, and later messages still go.
  const bool placed = PlaceHandles(*message);
  bool failed = false;
  bool undeliverable = false;
  MessagePtr dropped;
  {
    base::LockScope lock(write_lock_);
    if (reject_writes_ || !placed) {
      // A failed link loses every message, and says so once.
      undeliverable = !reject_writes_;
      dropped = std::move(message);
    } else {
      const bool write_now = !delay_writes_ && outgoing_.empty();
      outgoing_.PushBack(std::move(message));
      if (write_now && !WriteNextMessage()) {
        reject_writes_ = true;
        failed = true;
      }
    }
  }
  if (undeliverable) {
    // Its handles close here, outside the lock, taking back what it moved
    // into the peer; its bytes tell the delegate what was lost.
    (void)dropped->TakeHandles();
    io_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(&ChannelWin::OnMessageDropped, base::RefPtr<ChannelWin>(this),
                                  std::move(dropped)));
    return;
  }
  // `dropped` dies here, outside the lock, closing what it moved into the
  // peer.
  dropped.reset();
  if (failed) {
    io_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(&ChannelWin::OnWriteError, base::RefPtr<ChannelWin>(this),
                                  ChannelError::kDisconnected));
  }
}

bool ChannelWin::WriteNextMessage() {
  // Each write is a round trip through the system's pipe machinery: a
  // stream of small messages goes out in batches, or that trip would cost
  // more than the messages themselves. The frames keep their bytes and
  // order, so the reader cannot tell.
  writing_count_ = 0;
  writing_bytes_ = 0;
  while (writing_count_ < outgoing_.size()) {
    const size_t size = outgoing_[writing_count_]->data_num_bytes();
    if (writing_count_ != 0 && writing_bytes_ + size > kMaxWriteBatchBytes) break;
    writing_bytes_ += size;
    ++writing_count_;
  }
  const void* data = outgoing_.front()->data();
  if (writing_count_ > 1) {
    write_batch_.resize(writing_bytes_);
    data = write_batch_.data();
  }
  size_t offset = 0;
  for (size_t i = 0; i < writing_count_; ++i) {
    Message& message = *outgoing_[i];
    std::vector<PlatformHandleInTransit> handles = message.TakeHandles();
    for (PlatformHandleInTransit& handle : handles) handle.CompleteTransit();
    if (writing_count_ == 1) break;
    std::memcpy(write_batch_.data() + offset, message.data(), message.data_num_bytes());
    offset += message.data_num_bytes();
  }
  DWORD error = ERROR_SUCCESS;
  if (!FailedForTesting(failed_writes_, &write_context_, &error) &&
      !::WriteFile(pipe_.get(), data, static_cast<DWORD>(writing_bytes_), nullptr,
                   &write_context_)) {
    error = ::GetLastError();
  }
  if (error == ERROR_SUCCESS || error == ERROR_IO_PENDING) {
    is_write_pending_ = true;
    AddRef();
    return true;
  }
  if (FailureOfPipeIO(error) == PipeFailure::kEnded) return false;
  ScheduleWriteRetry();
  return true;
}

void ChannelWin::ScheduleWriteRetry() {
  // The messages stay at the front of `outgoing_`, and nothing else is
  // written before them: later ones queue behind, as behind a write in
  // flight. Their handles already belong to the receiver, which gets them
  // with the retry. The retry task holds a reference; after a shutdown it
  // does nothing. Posted under the lock: every caller holds a reference of
  // its own, so a refused task cannot be the last to let go.
  is_write_pending_ = true;
  write_retry_pause_ = NextRetryPause(write_retry_pause_);
  io_task_runner_->PostDelayedTask(
      FROM_HERE, base::BindOnce(&ChannelWin::RetryWrite, base::RefPtr<ChannelWin>(this)),
      write_retry_pause_);
}

void ChannelWin::RetryWrite() {
  if (!self_) return;
  bool failed = false;
  {
    base::LockScope lock(write_lock_);
    is_write_pending_ = false;
    if (reject_writes_) return;
    if (!WriteNextMessage()) {
      reject_writes_ = true;
      failed = true;
    }
  }
  if (failed) OnWriteError(ChannelError::kDisconnected);
}

void ChannelWin::OnWriteError(ChannelError error) {
  // Let the pending read collect what the peer still sent; its end of
  // stream reports the disconnection.
  if (error == ChannelError::kDisconnected && (is_read_pending_ || is_connect_pending_)) return;
  OnError(error);
}

void ChannelWin::OnIOCompleted(base::IOContext* context, uint32_t bytes_transferred,
                               uint32_t error) {
  if (error != 0) {
    // Only an operation that moved nothing can be issued again as it was.
    const bool moved_nothing = bytes_transferred == 0;
    if (context == &write_context_) {
      bool retrying = false;
      {
        base::LockScope lock(write_lock_);
        is_write_pending_ = false;
        if (moved_nothing && FailureOfPipeIO(error) == PipeFailure::kOwnResources &&
            !reject_writes_) {
          ScheduleWriteRetry();
          retrying = true;
        } else {
          reject_writes_ = true;
        }
      }
      if (!retrying) OnWriteError(ChannelError::kDisconnected);
    } else if (context == &read_context_) {
      is_read_pending_ = false;
      if (moved_nothing) {
        OnReadFailed(error);
      } else {
        OnError(ChannelError::kDisconnected);
      }
    } else {
      if (context == &connect_context_) is_connect_pending_ = false;
      OnError(ChannelError::kDisconnected);
    }
  } else if (context == &connect_context_) {
    is_connect_pending_ = false;
    ReadMore(0);
    WriteQueuedAfterConnect();
  } else if (context == &read_context_) {
    is_read_pending_ = false;
    size_t next_read_size_hint = 0;
    if (bytes_transferred == 0) {
      OnError(ChannelError::kDisconnected);
    } else if (OnReadComplete(bytes_transferred, &next_read_size_hint)) {
      read_retry_pause_ = base::Duration();
      ReadMore(next_read_size_hint);
    } else {
      OnError(ChannelError::kMalformedData);
    }
  } else {
    CHECK(context == &write_context_);
    if (bytes_transferred != 0) {
      std::vector<MessagePtr> written;
      bool write_error = false;
      {
        base::LockScope lock(write_lock_);
        is_write_pending_ = false;
        write_retry_pause_ = base::Duration();
        for (size_t i = 0; i < writing_count_; ++i) {
          written.push_back(std::move(outgoing_.front()));
          outgoing_.PopFront();
        }
        // A pipe write always completes whole.
        if (writing_bytes_ != bytes_transferred || (!outgoing_.empty() && !WriteNextMessage())) {
          reject_writes_ = true;
          write_error = true;
        }
      }
      if (write_error) OnWriteError(ChannelError::kDisconnected);
    }
  }
  // The reference the completed operation held; may destroy the channel.
  Release();
}

void ChannelWin::FailIOForTesting(IOForTesting io, DWORD error, size_t count, bool at_completion) {
  FailedIO& failures = io == IOForTesting::kRead ? failed_reads_ : failed_writes_;
  failures.error.store(error, std::memory_order_relaxed);
  failures.at_completion.store(at_completion, std::memory_order_relaxed);
  failures.left.store(count, std::memory_order_release);
}

size_t ChannelWin::io_failures_left_for_testing(IOForTesting io) const {
  return (io == IOForTesting::kRead ? failed_reads_ : failed_writes_)
      .left.load(std::memory_order_acquire);
}

bool ChannelWin::FailedForTesting(FailedIO& failures, base::IOContext* context, DWORD* error) {
  size_t left = failures.left.load(std::memory_order_acquire);
  do {
    if (left == 0) return false;
  } while (!failures.left.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel));
  *error = failures.error.load(std::memory_order_relaxed);
  if (failures.at_completion.load(std::memory_order_relaxed)) {
    io_task_runner_->PostTask(
        FROM_HERE, base::BindOnce(&ChannelWin::OnIOCompleted, base::RefPtr<ChannelWin>(this),
                                  context, uint32_t{0}, static_cast<uint32_t>(*error)));
    *error = ERROR_IO_PENDING;
  }
  return true;
}

IncomingHandles ChannelWin::GetReadPlatformHandles(const void* /*payload*/, size_t /*payload_size*/,
                                                   size_t num_handles, const void* extra_header,
                                                   size_t extra_header_size,
                                                   std::vector<PlatformHandle>* handles) {
  if (num_handles > kMaxReadHandles || extra_header_size < num_handles * sizeof(uint32_t)) {
    return IncomingHandles::kMalformed;
  }
  // Without the peer's process, the sender knows this process and already
  // duplicated the handles here.
  return TakeIncomingHandles(extra_header, num_handles, DuplicateRemoteProcess(), handles);
}

}  // namespace quib
