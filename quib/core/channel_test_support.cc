/*
 * Gives the channel tests and their child process an I/O thread, a delegate that records what a
 * channel delivers, overlapped raw-pipe reads and writes, hand-built frames, handle giving, child
 * launch and a patch of the DuplicateHandle import. Every wait goes through WaitUntil or
 * base::test::WaitForObjectWhileTestRuns, so it gives up with false once the test's processes
 * stand still rather than after a fixed time. The delegate's callbacks run on the channel's I/O
 * thread while the test thread polls it through WaitFor and empties it with the Take methods, so
 * each access to its three vectors holds lock_. ScopedUncopyableProcess keeps what it fails in
 * namespace-level atomics, because the replacement DuplicateHandle is a plain function that any
 * thread may call, and it sets them before patching.
 */
#include "quib/core/channel_test_support.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace quib::test {

namespace {

// Finishes an overlapped operation on `pipe` while the test's processes
// work.
bool FinishOverlapped(HANDLE pipe, OVERLAPPED* overlapped, BOOL started, DWORD* transferred) {
  // FALSE with ERROR_IO_PENDING means the operation is still in flight; any other error ended it
  // at once, so there is nothing to wait for.
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  // When the wait gives up, the operation is cancelled and then waited for with bWait TRUE, so the
  // kernel no longer writes into the caller's OVERLAPPED or buffer after this returns.
  if (!base::test::WaitForObjectWhileTestRuns(overlapped->hEvent)) {
    ::CancelIoEx(pipe, overlapped);
    ::GetOverlappedResult(pipe, overlapped, transferred, TRUE);
    return false;
  }
  // The event is already signalled, so a query that does not wait is enough; it reports a failed
  // operation, such as a broken pipe, and fills in the byte count.
  return ::GetOverlappedResult(pipe, overlapped, transferred, FALSE) != 0;
}

}  // namespace

// --- Waiting ---

bool WaitUntil(const std::function<bool()>& condition, base::Duration stall) {
  return base::test::WaitWhileTestRuns(condition, stall);
}

// --- IOThread ---

IOThread::IOThread() : thread_("Quib IPC") {
  // The kIo pump is the one the channel's overlapped pipe I/O needs; a failed start is fatal, and
  // waiting for the start means task_runner() is usable once the constructor returns.
  CHECK(thread_.StartWithOptions(base::ThreadOptions(base::MessagePumpType::kIo, 0)));
  thread_.WaitUntilThreadStarted();
}

IOThread::~IOThread() { thread_.Stop(); }

base::RefPtr<base::SingleThreadTaskRunner> IOThread::task_runner() const {
  return thread_.task_runner();
}

void IOThread::RunAndWait(base::OnceClosure task) {
  // The event lives on this stack; the wait below keeps it alive until the posted task has
  // signalled it. The runner is single-threaded and runs tasks in order, so everything posted
  // earlier runs first.
  base::WaitableEvent done;
  thread_.task_runner()->PostTask(FROM_HERE,
                                  base::BindOnce(
                                      [](base::OnceClosure task, base::WaitableEvent* done) {
                                        std::move(task).Run();
                                        done->Signal();
                                      },
                                      std::move(task), &done));
  done.Wait();
}

void IOThread::Flush() {
  // An empty task: its completion shows that every task posted before it has run.
  RunAndWait(base::BindOnce([] {}));
}

uint64_t IOThread::ProcessorTime() const {
  // The thread is opened by id with query rights only; if that fails the time reads 0 instead of
  // failing the test.
  const base::OwnedHandle thread(
      ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_.GetThreadId()));
  return thread.IsValid() ? base::test::ThreadProcessorTime(thread.get()) : 0;
}

// --- RecordingDelegate ---

RecordingDelegate::RecordingDelegate() = default;
RecordingDelegate::~RecordingDelegate() = default;

void RecordingDelegate::OnChannelMessage(const void* payload, size_t payload_size,
                                         std::vector<PlatformHandle> handles) {
  ReceivedMessage message;
  // A null payload and an empty one both leave the string empty, so this flag is what tells them
  // apart.
  message.payload_was_null = payload == nullptr;
  if (payload != nullptr) message.payload.assign(static_cast<const char*>(payload), payload_size);
  // The message is built outside the lock; only the push holds it.
  message.handles = std::move(handles);
  base::LockScope lock(lock_);
  messages_.push_back(std::move(message));
}

void RecordingDelegate::OnChannelMessageHandlesLost(const void* payload, size_t payload_size,
                                                    size_t num_handles) {
  ReceivedMessage message;
  message.payload_was_null = payload == nullptr;
  if (payload != nullptr) message.payload.assign(static_cast<const char*>(payload), payload_size);
  // Only the count of lost handles is kept; the handles vector stays empty.
  message.handles_lost = num_handles;
  base::LockScope lock(lock_);
  messages_.push_back(std::move(message));
}

void RecordingDelegate::OnChannelError(ChannelError error) {
  base::LockScope lock(lock_);
  errors_.push_back(error);
}

void RecordingDelegate::OnChannelMessageDropped(Channel::MessagePtr message) {
  base::LockScope lock(lock_);
  dropped_.push_back(std::move(message));
}

bool RecordingDelegate::WaitFor(const std::function<bool()>& done) {
  // Each poll takes lock_ because the I/O thread appends to the vectors meanwhile; the callbacks
  // passed in below therefore read the members directly instead of through the accessors that lock
  // again.
  return WaitUntil([&] {
    base::LockScope lock(lock_);
    return done();
  });
}

bool RecordingDelegate::WaitForMessages(size_t count) {
  return WaitFor([&] { return messages_.size() >= count; });
}

bool RecordingDelegate::WaitForError() {
  return WaitFor([&] { return !errors_.empty(); });
}

bool RecordingDelegate::WaitForDropped(size_t count) {
  return WaitFor([&] { return dropped_.size() >= count; });
}

std::vector<ReceivedMessage> RecordingDelegate::TakeMessages() {
  base::LockScope lock(lock_);
  // Moving the vector out under the lock hands over everything received so far, in arrival order.
  return std::move(messages_);
}

std::vector<ChannelError> RecordingDelegate::errors() {
  base::LockScope lock(lock_);
  // The errors are copied rather than moved, so WaitForError keeps holding after this is called.
  return errors_;
}

size_t RecordingDelegate::message_count() {
  base::LockScope lock(lock_);
  return messages_.size();
}

std::vector<Channel::MessagePtr> RecordingDelegate::TakeDropped() {
  base::LockScope lock(lock_);
  return std::move(dropped_);
}

// --- Raw pipe I/O ---

bool WriteToPipe(HANDLE pipe, const std::string& bytes) {
  // A manual-reset, unsignalled event that the overlapped write signals when it completes.
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.get();
  DWORD written = 0;
  const BOOL started =
      ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped);
  return FinishOverlapped(pipe, &overlapped, started, &written) && written == bytes.size();
}

std::optional<std::string> ReadFromPipe(HANDLE pipe, size_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // A pipe read may return fewer bytes than asked, so the loop asks again for the rest: asking for
  // 24 and getting 16 leaves 8 for the next round.
  while (done < size) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.get();
    DWORD read = 0;
    const BOOL started = ::ReadFile(pipe, bytes.data() + done, static_cast<DWORD>(size - done),
                                    nullptr, &overlapped);
    // A read of zero bytes is taken as the end of the pipe; this also keeps the loop from spinning
    // without progress.
    if (!FinishOverlapped(pipe, &overlapped, started, &read) || read == 0) return std::nullopt;
    done += read;
  }
  return bytes;
}

bool WaitUntilDrained(HANDLE pipe) {
  bool broken = false;
  return WaitUntil([&] {
    DWORD available = 0;
    // PeekNamedPipe reports the bytes still unread in this end; when it fails, as on a broken
    // pipe, the wait stops but the result is false.
    broken = !::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr);
    return broken || available == 0;
  }) && !broken;
}

// --- Frames ---

std::string NormalFrame(const std::string& payload, const std::vector<uint32_t>& entries,
                        uint16_t num_handles, uint16_t message_type, uint32_t num_bytes,
                        uint16_t num_header_bytes) {
  // Entries take 4 bytes each, rounded up to a multiple of 8: one or two entries give 8 extra
  // bytes, three give 16, none gives 0.
  const size_t extra = (entries.size() * sizeof(uint32_t) + 7) & ~size_t{7};
  internal::FrameHeader header = {};
  // A 0 argument picks the real size; tests pass other values to build headers that disagree with
  // the bytes. Example: payload "hello" with one entry gives num_header_bytes 24 and num_bytes 29.
  header.num_header_bytes =
      num_header_bytes != 0 ? num_header_bytes : static_cast<uint16_t>(16 + extra);
  header.num_bytes =
      num_bytes != 0 ? num_bytes : static_cast<uint32_t>(16 + extra + payload.size());
  header.message_type = message_type;
  header.num_handles = num_handles;
  // The header struct's bytes are copied as they lie in memory.
  std::string frame(reinterpret_cast<const char*>(&header), sizeof(header));
  std::string extra_bytes(extra, '\0');
  // Padding past the entries stays zero.
  if (!entries.empty()) std::memcpy(extra_bytes.data(), entries.data(), entries.size() * 4);
  return frame + extra_bytes + payload;
}

std::string LegacyFrame(const std::string& payload, uint16_t num_handles) {
  internal::LegacyFrameHeader header = {};
  // 8 is the legacy header size; num_bytes counts the header and the payload.
  header.num_bytes = static_cast<uint32_t>(8 + payload.size());
  header.num_handles = num_handles;
  header.message_type = 0;
  return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + payload;
}

Channel::MessagePtr MakeMessage(const std::string& payload, size_t max_handles) {
  Channel::MessagePtr message = Channel::Message::Create(payload.size(), max_handles);
  if (!payload.empty()) std::memcpy(message->mutable_payload(), payload.data(), payload.size());
  return message;
}

base::OwnedHandle MakeEvent(bool inheritable) {
  // Inheritance is set through the security attributes; the event is manual-reset and starts
  // unsignalled.
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, inheritable ? TRUE : FALSE};
  return base::OwnedHandle(::CreateEventW(&attributes, TRUE, FALSE, nullptr));
}

uint32_t Give(HANDLE handle) {
  HANDLE copy = nullptr;
  // The copy is left open: its value, cut to a 32-bit frame entry, is what a deserialized frame
  // takes over.
  EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
}

// The event MakeEvent returned is closed at the end of this statement, so the given copy is the
// only handle left to it.
uint32_t GivenEvent() { return Give(MakeEvent().get()); }

// --- Child processes ---

base::OwnedProcess LaunchChild(const std::wstring& mode, std::vector<HANDLE> inherited) {
  const std::wstring program =
      base::test::CurrentExecutableDirectory() + L"\\quib_channel_test_child.exe";
  return base::test::StartChildProcess(L"\"" + program + L"\" " + mode, inherited);
}

namespace {

// What ScopedUncopyableProcess fails: copies of handles of this process, or
// of this handle (0 and null while none lives), and how many failed; the
// function the import named.
std::atomic<DWORD> g_uncopyable_process_id{0};
std::atomic<HANDLE> g_uncopyable_handle{nullptr};
std::atomic<size_t> g_failed_process_copies{0};
// Holds the real DuplicateHandle, to which every call that is not failed is forwarded.
std::atomic<decltype(&::DuplicateHandle)> g_duplicate_handle{nullptr};

BOOL WINAPI DuplicateHandleExceptProcessCopies(HANDLE source_process, HANDLE source,
                                               HANDLE target_process, HANDLE* target, DWORD access,
                                               BOOL inherit, DWORD options) {
  // A copy within this process that keeps its source, as
  // OwnedProcess::Duplicate() makes one, of a real handle of that process.
  const HANDLE self = ::GetCurrentProcess();
  const DWORD process_id = g_uncopyable_process_id.load();
  const HANDLE held = g_uncopyable_handle.load();
  // Only copies within this process that keep their source are failed, never of the
  // current-process pseudo handle, and only of the one held handle or of a handle whose process id
  // is the one set; copies into another process pass through.
  if (source_process == self && target_process == self && source != self &&
      (options & DUPLICATE_CLOSE_SOURCE) == 0 &&
      ((held != nullptr && source == held) ||
       (process_id != 0 && ::GetProcessId(source) == process_id))) {
    // Counted before failing, so failed() shows how many times the path was taken.
    ++g_failed_process_copies;
    ::SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return FALSE;
  }
  return g_duplicate_handle.load()(source_process, source, target_process, target, access, inherit,
                                   options);
}

}  // namespace

ScopedUncopyableProcess::ScopedUncopyableProcess(DWORD process_id) {
  // Only one setting is made per object; the other keeps the zero value the last destructor left.
  g_uncopyable_process_id = process_id;
  Patch();
}

ScopedUncopyableProcess::ScopedUncopyableProcess(HANDLE held) {
  g_uncopyable_handle = held;
  Patch();
}

void ScopedUncopyableProcess::Patch() {
  // The count restarts for each new object.
  g_failed_process_copies = 0;
  // Set before the patch: the I/O thread may call through it at once.
  g_duplicate_handle = &::DuplicateHandle;
  patch_.emplace("kernel32.dll", "DuplicateHandle",
                 reinterpret_cast<void*>(&DuplicateHandleExceptProcessCopies));
}

ScopedUncopyableProcess::~ScopedUncopyableProcess() {
  // The patch is removed before the settings are cleared, so the replacement never sees them half
  // reset while it is still installed.
  patch_.reset();
  g_uncopyable_process_id = 0;
  g_uncopyable_handle = nullptr;
}

size_t ScopedUncopyableProcess::failed() const { return g_failed_process_copies.load(); }

}  // namespace quib::test
