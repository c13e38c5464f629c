// The one object per process that joins the ports layer to the rest of the
// IPC core: it owns this process's `ports::Node`, is that node's delegate,
// and gives the dispatchers their few port operations.
//
// This is the node on its own: events for the node itself are accepted at
// once, and events for other nodes are dropped, since no peer is known.

#ifndef QUIB_CORE_NODE_CONTROLLER_H_
#define QUIB_CORE_NODE_CONTROLLER_H_

#include <atomic>
#include <memory>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/node_delegate.h"
#include "quib/core/ports/port.h"
#include "quib/core/ports/user_data.h"

namespace quib {

// What a dispatcher attaches to its port to hear about status changes.
class PortObserver : public ports::UserData {
 public:
  // The port's status may have changed. Runs on whatever thread drives the
  // ports node, with no ports lock held.
  virtual void OnPortStatusChanged() = 0;
};

class NodeController : public ports::NodeDelegate {
 public:
  NodeController();
  ~NodeController() override;

  NodeController(const NodeController&) = delete;
  NodeController& operator=(const NodeController&) = delete;

  const ports::NodeName& name() const { return name_; }
  ports::Node* node() { return node_.get(); }
  const base::RefPtr<base::SingleThreadTaskRunner>& io_task_runner() const {
    return io_task_runner_;
  }

  // Stores the I/O thread's runner (once) and arranges that every peer is
  // dropped when that thread's loop is destroyed.
  void SetIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> task_runner);

  // Runs `callback` as soon as this node can shut down cleanly (at once when
  // it can already).
  void RequestShutdown(base::OnceClosure callback);
  // Runs a stored shutdown callback when the node can shut down now.
  void AttemptShutdownIfRequested();

  // With this set, the controller deletes itself after dropping its peers
  // at the I/O thread's end.
  void MarkForDestructionOnIOShutdown() { destroy_on_io_thread_shutdown_ = true; }

  // Port operations of the dispatchers; each returns the ports result.
  int SetPortObserver(const ports::PortRef& port, base::RefPtr<PortObserver> observer);
  // Clears the port's observer, then closes it.
  int ClosePort(const ports::PortRef& port);
  int SendUserMessage(const ports::PortRef& port, std::unique_ptr<ports::UserMessageEvent> message);
  int MergeLocalPorts(const ports::PortRef& port0, const ports::PortRef& port1);

  // Shuts down every peer channel (on the I/O thread); deletes the
  // controller when marked for it.
  void DropAllPeers();

  // ports::NodeDelegate:
  void ForwardEvent(const ports::NodeName& node, ports::ScopedEvent event) override;
  void BroadcastEvent(ports::ScopedEvent event) override;
  void PortStatusChanged(const ports::PortRef& port) override;

 private:
  class IOThreadObserver;

  // Registers the observer that runs DropAllPeers() on the calling (I/O)
  // thread.
  void ObserveIOThreadDestruction();

  const ports::NodeName name_;
  std::unique_ptr<ports::Node> node_;
  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_;

  base::Lock shutdown_lock_;
  base::OnceClosure shutdown_callback_;
  // Read without the lock on every forwarded event: a cheap "nothing to do".
  std::atomic<bool> shutdown_callback_flag_{false};

  // I/O thread only.
  bool destroy_on_io_thread_shutdown_ = false;
};

}  // namespace quib

#endif  // QUIB_CORE_NODE_CONTROLLER_H_
