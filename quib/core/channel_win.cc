#include "quib/core/channel_win.h"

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

// Channel I/O runs on the thread of an I/O completion-port pump only.
void CheckOnIOThread() { CHECK(base::CurrentThread::IsIOThread()); }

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
  size_t size = next_read_size_hint;
  char* buffer = GetReadBuffer(&size);
  const DWORD to_read = static_cast<DWORD>(std::min<size_t>(size, MAXDWORD));
  if (::ReadFile(pipe_.get(), buffer, to_read, nullptr, &read_context_) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    // Even a read that completes at once queues a completion packet.
    is_read_pending_ = true;
    AddRef();
    return;
  }
  OnError(ChannelError::kDisconnected);
}

bool ChannelWin::TransferHandles(Message& message) {
  std::vector<PlatformHandleInTransit> handles = message.TakeHandles();
  bool all_moved = true;
  for (PlatformHandleInTransit& handle : handles) {
    if (!handle.handle().is_valid()) continue;
    if (!handle.TransferToProcess(DuplicateRemoteProcess())) all_moved = false;
  }
  message.SetHandles(std::move(handles));
  return all_moved;
}

void ChannelWin::Write(MessagePtr message) {
  // A handle that did not reach the peer would leave an entry naming
  // nothing (or the wrong thing) over there: that message must not go out.
  // It alone is lost; the pipe is fine, and later messages still go.
  const bool placed = message->NumHandlesForTransit() == 0 || !DuplicateRemoteProcess().IsValid() ||
                      TransferHandles(*message);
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
  if (!::WriteFile(pipe_.get(), data, static_cast<DWORD>(writing_bytes_), nullptr,
                   &write_context_) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  is_write_pending_ = true;
  AddRef();
  return true;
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
    if (context == &write_context_) {
      {
        base::LockScope lock(write_lock_);
        reject_writes_ = true;
        is_write_pending_ = false;
      }
      OnWriteError(ChannelError::kDisconnected);
    } else {
      if (context == &read_context_) is_read_pending_ = false;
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

IncomingHandles ChannelWin::GetReadPlatformHandles(const void* /*payload*/, size_t /*payload_size*/,
                                                   size_t num_handles, const void* extra_header,
                                                   size_t extra_header_size,
                                                   std::vector<PlatformHandle>* handles) {
  if (num_handles > kMaxReadHandles || extra_header_size < num_handles * sizeof(uint32_t)) {
    return IncomingHandles::kMalformed;
  }
  // Without the peer's process, the sender knows this process and already
  // duplicated the handles here.
  const base::OwnedProcess remote_process = DuplicateRemoteProcess();
  return TakeIncomingHandles(extra_header, num_handles,
                             remote_process.IsValid() ? remote_process.Handle() : nullptr, handles);
}

}  // namespace quib
