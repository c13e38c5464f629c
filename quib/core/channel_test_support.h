// Helpers of the channel tests and of their child process: an I/O thread, a
// delegate that records what a channel delivers, raw pipe I/O, frame
// building and child-process launch.

#ifndef QUIB_CORE_CHANNEL_TEST_SUPPORT_H_
#define QUIB_CORE_CHANNEL_TEST_SUPPORT_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/synchronization/lock.h"
#include "base/test/scoped_import_patch.h"
#include "base/test/wait_while_progressing.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "base/win/owned_handle.h"
#include "base/win/owned_process.h"
#include "quib/core/channel.h"
#include "quib/core/channel_win.h"

namespace quib::test {

// Polls `condition` until it holds, for as long as the test's processes
// work (base::test::WaitWhileTestRuns); false once they stood still for
// `stall`.
bool WaitUntil(const std::function<bool()>& condition,
               base::Duration stall = base::test::kStandstill);

// A running "Quib IPC"-like thread with an I/O completion-port pump.
class IOThread {
 public:
  IOThread();
  ~IOThread();
  IOThread(const IOThread&) = delete;
  IOThread& operator=(const IOThread&) = delete;

  base::RefPtr<base::SingleThreadTaskRunner> task_runner() const;
  // Runs `task` on the thread and waits for it; also lets everything posted
  // before it run first.
  void RunAndWait(base::OnceClosure task);
  // Waits until the tasks posted so far have run.
  void Flush();
  // The processor time the thread has used (base::test::ThreadProcessorTime):
  // what the work it was given cost it.
  uint64_t ProcessorTime() const;

 private:
  base::Thread thread_;
};

// One frame as the delegate saw it.
struct ReceivedMessage {
  std::string payload;
  bool payload_was_null = false;
  std::vector<PlatformHandle> handles;
  // How many handles the frame named that could not be taken here; none
  // is kept then.
  size_t handles_lost = 0;
};

// Records frames (those whose handles were lost too), errors and dropped
// messages; waits for them while the test's processes work (WaitUntil).
class RecordingDelegate : public Channel::Delegate {
 public:
  RecordingDelegate();
  ~RecordingDelegate() override;

  void OnChannelMessage(const void* payload, size_t payload_size,
                        std::vector<PlatformHandle> handles) override;
  void OnChannelError(ChannelError error) override;
  void OnChannelMessageDropped(Channel::MessagePtr message) override;
  void OnChannelMessageHandlesLost(const void* payload, size_t payload_size,
                                   size_t num_handles) override;

  // False when fewer than `count` messages arrived before the test's
  // processes stood still.
  bool WaitForMessages(size_t count);
  // False when no error arrived before the test's processes stood still.
  bool WaitForError();
  // False when fewer than `count` messages were dropped before the test's
  // processes stood still.
  bool WaitForDropped(size_t count);

  // Moves the messages received so far out.
  std::vector<ReceivedMessage> TakeMessages();
  std::vector<ChannelError> errors();
  size_t message_count();
  // Moves the messages dropped so far out.
  std::vector<Channel::MessagePtr> TakeDropped();

 private:
  // Waits until `done` holds, looking at it with `lock_` held.
  bool WaitFor(const std::function<bool()>& done);

  base::Lock lock_;
  std::vector<ReceivedMessage> messages_;
  std::vector<ChannelError> errors_;
  std::vector<Channel::MessagePtr> dropped_;
};

// Writes all of `bytes` to an overlapped pipe handle and waits for it while
// the test's processes work.
bool WriteToPipe(HANDLE pipe, const std::string& bytes);
// Reads exactly `size` bytes from an overlapped pipe handle; nullopt when
// the pipe failed or ended first, or the test's processes stood still.
std::optional<std::string> ReadFromPipe(HANDLE pipe, size_t size);
// Waits until the channel reading `pipe` (its own end) took every byte
// written to it; false when bytes still wait once the test's processes
// stood still.
bool WaitUntilDrained(HANDLE pipe);

// A normal frame: the 16-byte header with the given fields, `entries`
// padded to 8 bytes, then `payload`. `num_bytes` 0 means the real length.
std::string NormalFrame(const std::string& payload, const std::vector<uint32_t>& entries = {},
                        uint16_t num_handles = 0, uint16_t message_type = 1, uint32_t num_bytes = 0,
                        uint16_t num_header_bytes = 0);
// A legacy frame: the 8-byte header, then `payload`.
std::string LegacyFrame(const std::string& payload, uint16_t num_handles = 0);

// A message whose payload is `payload`, with `max_handles` entries.
Channel::MessagePtr MakeMessage(const std::string& payload, size_t max_handles = 0);

// An unnamed event, inheritable when asked.
base::OwnedHandle MakeEvent(bool inheritable = false);

// A copy of `handle` whose value, put into a frame, hands it over.
uint32_t Give(HANDLE handle);
// A copy of a fresh event, given away: a frame entry holding it hands it
// over.
uint32_t GivenEvent();

// A frame entry that is not a pseudo handle and, far above anything this
// process opens, no handle here either.
inline constexpr uint32_t kNamesNothing = 0x3FFFFFF0;

// While it lives, every handle this process takes from a frame (out of the
// peer's process, or its own that the peer placed here) fails to come, with
// `error`, as when this process's handle table is full: see
// PlatformHandleInTransit::FailTakesForTesting().
class ScopedFailedTakes {
 public:
  explicit ScopedFailedTakes(DWORD error = ERROR_NO_SYSTEM_RESOURCES) {
    PlatformHandleInTransit::FailTakesForTesting(error);
  }
  ~ScopedFailedTakes() { PlatformHandleInTransit::FailTakesForTesting(0); }
  ScopedFailedTakes(const ScopedFailedTakes&) = delete;
  ScopedFailedTakes& operator=(const ScopedFailedTakes&) = delete;
};

// While it lives, every copy this process makes within itself of a handle
// it holds of the process `process_id` (or only of the one handle `held`)
// fails with ERROR_NO_SYSTEM_RESOURCES, as when its own handle table is
// full: whoever holds that process cannot copy it (PeerProcessCopy). Every
// other call of DuplicateHandle, by this program's own code, goes through.
class ScopedUncopyableProcess {
 public:
  explicit ScopedUncopyableProcess(DWORD process_id);
  explicit ScopedUncopyableProcess(HANDLE held);
  ~ScopedUncopyableProcess();
  ScopedUncopyableProcess(const ScopedUncopyableProcess&) = delete;
  ScopedUncopyableProcess& operator=(const ScopedUncopyableProcess&) = delete;

  bool is_patched() const { return patch_->is_patched(); }
  // How many copies failed so far.
  size_t failed() const;

 private:
  // Patches the import once what fails is set.
  void Patch();

  std::optional<base::test::ScopedImportPatch> patch_;
};

// The pipe channel that `channel` is, for its test seams
// (ChannelWin::FailIOForTesting()).
inline ChannelWin* AsPipeChannel(Channel* channel) { return static_cast<ChannelWin*>(channel); }

// Starts the channel test child beside this executable in `mode`; it
// inherits `inherited` and finds their values in its command line.
base::OwnedProcess LaunchChild(const std::wstring& mode, std::vector<HANDLE> inherited = {});

}  // namespace quib::test

#endif  // QUIB_CORE_CHANNEL_TEST_SUPPORT_H_
