#include "base/threading/thread.h"

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/create_sequence_manager.h"
#include "base/task/sequence_manager/task_queue_spec.h"
#include "base/win/com_apartment_scope.h"

namespace base {

SequenceManagerThreadDelegate::SequenceManagerThreadDelegate(MessagePumpType message_pump_type,
                                                             MessagePumpFactory factory)
    : message_pump_factory_(std::move(factory)) {
  sequence_manager::SequenceManagerSettings settings;
  settings.message_pump_type = message_pump_type;
  sequence_manager_ = sequence_manager::CreateSequenceManagerOnCurrentThread(settings);
  sequence_manager::TaskQueueSpec queue_spec;
  queue_spec.name = sequence_manager::TaskQueueName::kDefaultTq;
  queue_spec.monitors_quiescence = false;
  queue_spec.notifies_observers = true;
  default_task_queue_ = sequence_manager_->MakeTaskQueue(queue_spec);
  sequence_manager_->InstallDefaultRunner(default_task_queue_->task_runner());
}

SequenceManagerThreadDelegate::~SequenceManagerThreadDelegate() {
  // The queue goes first: it hands itself to the manager, which destroys it
  // with its remaining tasks.
  default_task_queue_.reset();
  sequence_manager_.reset();
}

RefPtr<SingleThreadTaskRunner> SequenceManagerThreadDelegate::GetDefaultTaskRunner() {
  return default_task_queue_->task_runner();
}

void SequenceManagerThreadDelegate::BindToCurrentThread(int32_t /*timer_slack*/) {
  // The pump is made on the thread that runs it.
  sequence_manager_->AttachMessagePump(std::move(message_pump_factory_).Run());
  sequence_manager_->SetTimerLeeway(Duration());
  task_executor_.reset();
  task_executor_.emplace(GetDefaultTaskRunner());
}

ThreadOptions::ThreadOptions() = default;
ThreadOptions::ThreadOptions(MessagePumpType type, uint64_t size)
    : message_pump_type(type), stack_size(size) {}
ThreadOptions::ThreadOptions(ThreadOptions&&) noexcept = default;
ThreadOptions& ThreadOptions::operator=(ThreadOptions&&) noexcept = default;
ThreadOptions::~ThreadOptions() = default;

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() { Stop(); }

bool Thread::Start() { return StartWithOptions(ThreadOptions()); }

bool Thread::StartWithOptions(ThreadOptions options) {
  LockScope lock(thread_lock_);
  if (started_) return false;
  id_event_.Reset();
  id_ = 0;
  timer_slack_ = options.timer_slack;
  // A stop that found nothing to join must not make the next Stop skip
  // its quit.
  stopping_ = false;

  if (options.delegate != nullptr) {
    delegate_ = std::move(options.delegate);
  } else if (!options.message_pump_factory.is_null()) {
    delegate_ = std::make_unique<SequenceManagerThreadDelegate>(
        MessagePumpType::kCustom, std::move(options.message_pump_factory));
  } else {
    const MessagePumpType type = options.message_pump_type;
    delegate_ = std::make_unique<SequenceManagerThreadDelegate>(
        type,
        BindOnce([](MessagePumpType pump_type) { return MessagePump::Create(pump_type); }, type));
  }
  task_runner_ = delegate_->GetDefaultTaskRunner();
  start_event_.Reset();
  ended_event_.Reset();

  const bool created =
      options.joinable
          ? PlatformThread::Create(options.stack_size, this, &thread_handle_, options.thread_type,
                                   options.message_pump_type)
          : PlatformThread::CreateNonJoinable(options.stack_size, this, options.thread_type,
                                              options.message_pump_type);
  if (!created) {
    thread_handle_ = nullptr;
    return false;
  }
  joinable_ = options.joinable;
  started_ = true;
  return true;
}

void Thread::StopSoon() {
  if (!started_ || stopping_) return;
  stopping_ = true;
  task_runner_->PostTask(FROM_HERE,
                         BindOnce([](Thread* thread) { thread->QuitRunLoopWhenIdle(); }, this));
}

void Thread::QuitRunLoopWhenIdle() {
  if (run_loop_ != nullptr) run_loop_->QuitWhenIdle();
}

void Thread::Stop() {
  LockScope lock(thread_lock_);
  if (!started_) return;
  StopSoon();
  if (thread_handle_ != nullptr) {
    PlatformThread::Join(thread_handle_);
    thread_handle_ = nullptr;
  } else {
    // A thread that cannot be joined still runs on this object until its
    // last step; the object must outlive that, also in the destructor.
    ended_event_.Wait();
  }
  stopping_ = false;
  started_ = false;
}

RefPtr<SingleThreadTaskRunner> Thread::task_runner() const { return task_runner_; }

bool Thread::IsRunning() const {
  LockScope lock(running_lock_);
  return running_;
}

uint32_t Thread::GetThreadId() const {
  id_event_.Wait();
  return id_;
}

void Thread::WaitUntilThreadStarted() const { start_event_.Wait(); }

void Thread::Run(RunLoop* run_loop) { run_loop->Run(FROM_HERE); }

void Thread::ThreadMain() {
  id_ = PlatformThread::CurrentId();
  id_event_.Signal();
  PlatformThread::SetName(name_);
  delegate_->BindToCurrentThread(timer_slack_);
  std::optional<ComApartmentScope> com_apartment;
  if (com_mode_ == 1) com_apartment.emplace(ComApartmentScope::Kind::kSingleThreaded);
  if (com_mode_ == 2) com_apartment.emplace(ComApartmentScope::Kind::kMultithreaded);
  WillRun();
  {
    LockScope lock(running_lock_);
    running_ = true;
  }
  start_event_.Signal();

  std::optional<RunLoop> run_loop(std::in_place);
  run_loop_ = &*run_loop;
  Run(run_loop_);
  {
    LockScope lock(running_lock_);
    running_ = false;
  }
  DidRun();
  com_apartment.reset();
  // The manager, its queues with their remaining tasks, the controller and
  // the pump die on their own thread.
  delegate_.reset();
  run_loop_ = nullptr;
  run_loop.reset();
  // The last touch of this object: a stop of a non-joinable thread waits for
  // it and may destroy the object right after.
  ended_event_.Signal();
}

}  // namespace base
