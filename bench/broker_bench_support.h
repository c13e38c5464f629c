// What the benchmarks of the broker share: the broker's node controller on
// its own I/O thread, with peers over real pipes whose far ends the
// benchmark holds and writes raw frames into.

#ifndef BENCH_BROKER_BENCH_SUPPORT_H_
#define BENCH_BROKER_BENCH_SUPPORT_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "base/win/owned_handle.h"
#include "base/win/owned_process.h"
#include "bench/qpc_clock.h"
#include "quib/core/configuration.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_controller.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace bench {

// A new handle of this process that a channel may be given.
inline base::OwnedProcess OpenOwnProcess() {
  HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId());
  CHECK(process != nullptr);
  return base::OwnedProcess(process);
}

// The broker on its own I/O thread with `num_peers` peers over real pipes,
// whose far ends this object holds.
class Broker {
 public:
  explicit Broker(size_t num_peers) : io_thread_("Quib IPC") {
    quib::Configuration configuration;
    configuration.is_broker_process = true;
    quib::internal::SetConfiguration(configuration);
    CHECK(io_thread_.StartWithOptions(base::ThreadOptions(base::MessagePumpType::kIo, 0)));
    io_thread_.WaitUntilThreadStarted();
    controller_ = new quib::NodeController();
    controller_->SetIOTaskRunner(io_thread_.task_runner());
    for (uint64_t i = 0; i < num_peers; ++i) peer_ends_.push_back(AddPeer({0x9EE6, i + 1}));
  }
  ~Broker() {
    RunOnIOThread(base::BindOnce(
        [](quib::NodeController* controller) { controller->DropAllPeers(); }, controller_));
    io_thread_.Stop();
    delete controller_;
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Makes `name` a peer whose process is this one; returns the far end of
  // its pipe.
  quib::PlatformHandle AddPeer(const quib::ports::NodeName& name) {
    quib::PlatformChannel pipe;
    quib::PlatformChannelEndpoint local = pipe.TakeLocalEndpoint();
    RunOnIOThread(base::BindOnce(
        [](quib::NodeController* controller, const quib::ports::NodeName& name,
           quib::PlatformChannelEndpoint* local) {
          base::RefPtr<quib::NodeChannel> channel = quib::NodeChannel::Create(
              controller, quib::ConnectionParams(std::move(*local)),
              quib::ChannelHandlePolicy::kAcceptHandles, controller->io_task_runner(), nullptr);
          CHECK(channel->SetRemoteProcessHandle(OpenOwnProcess()));
          controller->AddPeer(name, channel, /*start_channel=*/true, /*allow_name_reuse=*/false);
        },
        controller_, name, &local));
    return pipe.TakeRemoteEndpoint().TakePlatformHandle();
  }

  quib::NodeController* controller() const { return controller_; }

  // Posts an empty task to the I/O thread; the microseconds until it ran.
  double PostedTaskWait() {
    base::WaitableEvent ran;
    int64_t ran_at = 0;
    const int64_t posted_at = QpcNow();
    io_thread_.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                      [](base::WaitableEvent* ran, int64_t* at) {
                                                        *at = QpcNow();
                                                        ran->Signal();
                                                      },
                                                      &ran, &ran_at));
    ran.Wait();
    return QpcToMicroseconds(ran_at - posted_at);
  }

  void RunOnIOThread(base::OnceClosure task) {
    base::WaitableEvent done;
    io_thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::OnceClosure task, base::WaitableEvent* done) {
                         std::move(task).Run();
                         done->Signal();
                       },
                       std::move(task), &done));
    done.Wait();
  }

 private:
  base::Thread io_thread_;
  quib::NodeController* controller_ = nullptr;
  std::vector<quib::PlatformHandle> peer_ends_;
};

// Writes `bytes` to the overlapped pipe end `pipe` without waiting; the
// returned event is set when the write ends.
inline base::OwnedHandle StartWrite(HANDLE pipe, const std::string& bytes, OVERLAPPED* overlapped) {
  base::OwnedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  *overlapped = {};
  overlapped->hEvent = done.get();
  if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, overlapped)) {
    CHECK_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  return done;
}

}  // namespace bench

#endif  // BENCH_BROKER_BENCH_SUPPORT_H_
