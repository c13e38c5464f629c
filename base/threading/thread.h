// A named thread with its own task queue and message pump.
//
// Whoever starts a `Thread` gets its task runner at once and may post to it
// before the thread runs. `Stop` lets the thread finish the immediate work
// posted before it, then joins it; delayed tasks not yet due are destroyed
// with the thread's sequence manager, on the thread.
//
//   Thread io("Quib IPC");
//   io.StartWithOptions(ThreadOptions(MessagePumpType::kIo, 0));
//   io.task_runner()->PostTask(FROM_HERE, BindOnce(&Work));
//   io.Stop();

#ifndef BASE_THREADING_THREAD_H_
#define BASE_THREADING_THREAD_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/message_loop/message_pump.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/task_runner.h"
#include "base/task/thread_task_executor.h"
#include "base/threading/platform_thread.h"

namespace base {

class RunLoop;

// Makes the pump of a thread on that thread.
using MessagePumpFactory = OnceCallback<std::unique_ptr<MessagePump>()>;

// The scheduler of a `Thread`: a sequence manager with one default queue,
// created unbound on the starting thread and bound on the new one.
class SequenceManagerThreadDelegate {
 public:
  // A manager for a thread that will run a pump made by `factory`.
  SequenceManagerThreadDelegate(MessagePumpType message_pump_type, MessagePumpFactory factory);
  SequenceManagerThreadDelegate(const SequenceManagerThreadDelegate&) = delete;
  SequenceManagerThreadDelegate& operator=(const SequenceManagerThreadDelegate&) = delete;
  // On the thread once it ran; destroys the queue's remaining tasks.
  virtual ~SequenceManagerThreadDelegate();

  // The default queue's runner; works before binding.
  virtual RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner();
  // On the new thread: makes the pump there and binds the manager to it.
  virtual void BindToCurrentThread(int32_t timer_slack);

 private:
  std::unique_ptr<sequence_manager::SequenceManager> sequence_manager_;
  RefPtr<sequence_manager::TaskQueue> default_task_queue_;
  MessagePumpFactory message_pump_factory_;
  // Last, so that it is destroyed first, on the thread that engaged it.
  std::optional<ThreadTaskExecutor> task_executor_;
};

// How a `Thread` starts.
struct ThreadOptions {
  ThreadOptions();
  ThreadOptions(MessagePumpType type, uint64_t size);
  ThreadOptions(ThreadOptions&&) noexcept;
  ThreadOptions& operator=(ThreadOptions&&) noexcept;
  ~ThreadOptions();

  MessagePumpType message_pump_type = MessagePumpType::kDefault;
  // Used instead of building one when set.
  std::unique_ptr<SequenceManagerThreadDelegate> delegate;
  // Has no effect here.
  int32_t timer_slack = 0;
  // Makes a custom pump; the pump type is then `kCustom`.
  MessagePumpFactory message_pump_factory;
  // 0: the image default.
  uint64_t stack_size = 0;
  ThreadType thread_type = ThreadType::kNormal;
  bool joinable = true;
};

class Thread : public PlatformThreadDelegate {
 public:
  explicit Thread(std::string name);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Stops the thread as `Stop` does.
  ~Thread() override;

  // Starts with the default pump; false when the thread could not be made.
  bool Start();
  // Does not wait for the thread to run.
  bool StartWithOptions(ThreadOptions options);
  // Asks the thread to quit once idle; returns at once.
  void StopSoon();
  // `StopSoon`, then waits until the thread is done with this object (joins
  // a joinable one). Does nothing when the thread is not running.
  void Stop();

  // The thread's runner, from a successful start on; null before.
  RefPtr<SingleThreadTaskRunner> task_runner() const;
  // Whether the thread is inside its run loop.
  bool IsRunning() const;
  // Blocks until the thread has its id, then returns it.
  uint32_t GetThreadId() const;
  // Blocks until the thread entered its run loop.
  void WaitUntilThreadStarted() const;
  const std::string& thread_name() const { return name_; }

 protected:
  virtual void WillRun() {}
  // Runs `run_loop` until the thread is stopped.
  virtual void Run(RunLoop* run_loop);
  virtual void DidRun() {}

 private:
  void ThreadMain() override;
  void QuitRunLoopWhenIdle();

  int32_t com_mode_ = 0;
  bool joinable_ = true;
  bool stopping_ = false;
  // Whether a start succeeded and no join followed; a failed start leaves
  // nothing to stop.
  bool started_ = false;
  bool running_ = false;
  mutable Lock running_lock_;
  HANDLE thread_handle_ = nullptr;
  Lock thread_lock_;
  uint32_t id_ = 0;
  mutable WaitableEvent id_event_;
  std::unique_ptr<SequenceManagerThreadDelegate> delegate_;
  RefPtr<SingleThreadTaskRunner> task_runner_;
  RunLoop* run_loop_ = nullptr;
  int32_t timer_slack_ = 0;
  const std::string name_;
  mutable WaitableEvent start_event_;
  // Signalled as the thread's last use of this object.
  WaitableEvent ended_event_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_H_
