// The node controller of a node on its own.

#include "quib/core/node_controller.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/random/random.h"
#include "base/task/current_thread.h"
#include "quib/core/request_context.h"

namespace quib {
namespace {

ports::NodeName RandomNodeName() {
  ports::NodeName name;
  base::FillRandomBytes(&name, sizeof(name));
  return name;
}

}  // namespace

// Runs DropAllPeers() once when the I/O thread's loop goes, then deletes
// itself.
class NodeController::IOThreadObserver : public base::CurrentThread::DestructionObserver {
 public:
  explicit IOThreadObserver(NodeController* controller) : controller_(controller) {}

  void WillDestroyCurrentMessageLoop() override {
    base::CurrentThread::RemoveDestructionObserver(this);
    controller_->DropAllPeers();
    delete this;
  }

 private:
  NodeController* const controller_;
};

NodeController::NodeController()
    : name_(RandomNodeName()), node_(std::make_unique<ports::Node>(name_, this)) {}

NodeController::~NodeController() = default;

void NodeController::SetIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> task_runner) {
  CHECK(io_task_runner_ == nullptr);
  io_task_runner_ = std::move(task_runner);
  if (io_task_runner_->RunsTasksInCurrentSequence()) {
    ObserveIOThreadDestruction();
    return;
  }
  io_task_runner_->PostTask(FROM_HERE,
                            base::BindOnce(&NodeController::ObserveIOThreadDestruction, this));
}

void NodeController::ObserveIOThreadDestruction() {
  base::CurrentThread::AddDestructionObserver(new IOThreadObserver(this));
}

void NodeController::RequestShutdown(base::OnceClosure callback) {
  {
    base::AutoLock lock(shutdown_lock_);
    shutdown_callback_ = std::move(callback);
    shutdown_callback_flag_.store(true, std::memory_order_release);
  }
  AttemptShutdownIfRequested();
}

void NodeController::AttemptShutdownIfRequested() {
  if (!shutdown_callback_flag_.load(std::memory_order_acquire)) return;
  base::OnceClosure callback;
  {
    base::AutoLock lock(shutdown_lock_);
    if (shutdown_callback_.is_null()) return;
    if (!node_->CanShutdownCleanly()) return;
    callback = std::move(shutdown_callback_);
    shutdown_callback_flag_.store(false, std::memory_order_release);
  }
  std::move(callback).Run();
}

int NodeController::SetPortObserver(const ports::PortRef& port,
                                    base::RefPtr<PortObserver> observer) {
  return node_->SetUserData(port, std::move(observer));
}

int NodeController::ClosePort(const ports::PortRef& port) {
  SetPortObserver(port, nullptr);
  return node_->ClosePort(port);
}

int NodeController::SendUserMessage(const ports::PortRef& port,
                                    std::unique_ptr<ports::UserMessageEvent> message) {
  return node_->SendUserMessage(port, std::move(message));
}

int NodeController::MergeLocalPorts(const ports::PortRef& port0, const ports::PortRef& port1) {
  return node_->MergeLocalPorts(port0, port1);
}

void NodeController::DropAllPeers() {
  if (destroy_on_io_thread_shutdown_) delete this;
}

void NodeController::ForwardEvent(const ports::NodeName& node, ports::ScopedEvent event) {
  // No other node is known to a node on its own: what is addressed there
  // is dropped, as for a peer that is gone.
  if (node == name_) node_->AcceptEvent(name_, std::move(event));
  AttemptShutdownIfRequested();
}

void NodeController::BroadcastEvent(ports::ScopedEvent /*event*/) {
  // The broadcasting node's own ports never receive its broadcasts, and it
  // has no peers to pass them to.
}

void NodeController::PortStatusChanged(const ports::PortRef& port) {
  base::RefPtr<ports::UserData> user_data;
  node_->GetUserData(port, &user_data);
  if (user_data == nullptr) return;
  static_cast<PortObserver*>(user_data.get())->OnPortStatusChanged();
}

}  // namespace quib
