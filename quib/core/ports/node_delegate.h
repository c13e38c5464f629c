// What a ports node needs of its owner, the node controller: delivery of
// events to nodes and news of ports whose status changed.
//
// The node calls its delegate only while it holds neither its table lock
// nor any port lock, so the delegate may call back into the node.

#ifndef QUIB_CORE_PORTS_NODE_DELEGATE_H_
#define QUIB_CORE_PORTS_NODE_DELEGATE_H_

#include "quib/core/ports/event.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/port.h"

namespace quib::ports {

class NodeDelegate {
 public:
  virtual ~NodeDelegate() = default;

  // Delivers `event` to `node`; an event for the delegate's own node must
  // reach that node's AcceptEvent() with the node itself as the source.
  virtual void ForwardEvent(const NodeName& node, ScopedEvent event) = 0;

  // Delivers `event` to every node.
  virtual void BroadcastEvent(ScopedEvent event) = 0;

  // Something a reader of the port may care about has changed: a message
  // became available, the peer closed, or the peer moved.
  virtual void PortStatusChanged(const PortRef& port_ref) = 0;
};

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_NODE_DELEGATE_H_
