// What a node remembers of the ports that nodes announced gone: the latest
// of each node's, within a bound per node and a bound over all nodes
// together, the oldest forgotten first either way. A port made later with
// a forgotten one as its peer sees its peer gone only when it hears of it
// otherwise. A client hears every node's news through the broker, whether
// it ever links to that node or not, so only the bound over all nodes
// keeps this within its room however many nodes come and go.
//
// Only a node's own news of its ports is believed, so no node alone makes
// another's be forgotten; nodes that come and go, together, may.
//
// Not thread-safe: the node keeps it under its table lock.

#ifndef QUIB_CORE_PORTS_GONE_PORTS_H_
#define QUIB_CORE_PORTS_GONE_PORTS_H_

#include <cstddef>
#include <list>
#include <unordered_map>
#include <unordered_set>

#include "quib/core/ports/name.h"

namespace quib::ports {

namespace internal {

// A node's port, as GonePorts looks it up.
struct GonePortKey {
  NodeName node;
  PortName port;
  friend bool operator==(const GonePortKey& a, const GonePortKey& b) = default;
};

// Hashes the node and the port together: one node's many ports must spread
// over the buckets as many nodes' do.
struct GonePortKeyHash {
  size_t operator()(const GonePortKey& key) const;
  NameHash names;
};

}  // namespace internal

class GonePorts {
 public:
  // How many ports of one node are remembered: no node alone makes
  // another's be forgotten.
  static constexpr size_t kMaxPerNode = 1024;
  // How many are remembered of all nodes together.
  static constexpr size_t kMaxTotal = 8192;

  GonePorts();
  ~GonePorts();

  GonePorts(const GonePorts&) = delete;
  GonePorts& operator=(const GonePorts&) = delete;

  // Remembers that `node`'s `port` is gone (once: a repeat changes
  // nothing), forgetting the node's oldest beyond kMaxPerNode and the
  // oldest of all beyond kMaxTotal.
  void Remember(const NodeName& node, const PortName& port);
  // Whether `node` announced its `port` gone, as far as this remembers.
  bool Contains(const NodeName& node, const PortName& port) const;
  // Forgets every port of `node`: the node is gone, and all its ports.
  void ForgetNode(const NodeName& node);

  // How many ports are remembered, of all nodes.
  size_t size() const { return order_.size(); }

 private:
  struct Entry;
  using Order = std::list<Entry>;
  struct Entry {
    NodeName node;
    PortName port;
    // The node's next entry in `order_`; meaningless for its newest.
    Order::iterator next_of_node;
  };
  // One node's entries, a chain through `order_` from its oldest to its
  // newest; never empty.
  struct NodeEntries {
    Order::iterator oldest;
    Order::iterator newest;
    size_t count = 0;
  };
  using NodeMap = std::unordered_map<NodeName, NodeEntries, NameHash>;

  // Forgets the oldest entry of the node `entries` is of; the node's
  // record goes with its last entry.
  void ForgetOldestOf(NodeMap::iterator entries);

  // Every entry, oldest first. A node's entries keep their order here, so
  // the oldest of all is its node's oldest.
  Order order_;
  NodeMap nodes_;
  std::unordered_set<internal::GonePortKey, internal::GonePortKeyHash> keys_;
};

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_GONE_PORTS_H_
