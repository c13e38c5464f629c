/*
 * Remembers ports that nodes announced gone, bounded per node and overall. Remember drops repeats
 * through keys_, appends an Entry to order_ and links it onto its node's chain; ForgetOldestOf
 * undoes all three for a node's oldest entry. Each node's entries keep their order in order_, so
 * its front is its node's oldest, and the overall bound evicts through ForgetOldestOf too.
 */
#include "quib/core/ports/gone_ports.h"

namespace quib::ports {

namespace internal {

size_t GonePortKeyHash::operator()(const GonePortKey& key) const {
  return names.HashPair(key.node, key.port);
}

}  // namespace internal

GonePorts::GonePorts() = default;
GonePorts::~GonePorts() = default;

void GonePorts::Remember(const NodeName& node, const PortName& port) {
  if (!keys_.insert(internal::GonePortKey{node, port}).second) return;
  const Order::iterator added = order_.insert(order_.end(), Entry{node, port, order_.end()});
  const NodeMap::iterator entries = nodes_.try_emplace(node).first;
  NodeEntries& of_node = entries->second;
  if (of_node.count == 0) {
    of_node.oldest = added;
  } else {
    of_node.newest->next_of_node = added;
  }
  of_node.newest = added;
  // The per-node bound is checked first: a node's 1025th port evicts that node's oldest, so the
  // overall size does not grow.
  if (++of_node.count > kMaxPerNode) ForgetOldestOf(entries);
  if (order_.size() > kMaxTotal) ForgetOldestOf(nodes_.find(order_.front().node));
}

bool GonePorts::Contains(const NodeName& node, const PortName& port) const {
  return keys_.contains(internal::GonePortKey{node, port});
}

void GonePorts::ForgetNode(const NodeName& node) {
  const NodeMap::iterator entries = nodes_.find(node);
  if (entries == nodes_.end()) return;
  // The record goes with the last entry.
  for (size_t left = entries->second.count; left != 0; --left) ForgetOldestOf(entries);
}

// The key is erased and the next link read before order_.erase invalidates `oldest`; after the
// last entry, `entries` is erased and must not be used again.
void GonePorts::ForgetOldestOf(NodeMap::iterator entries) {
  NodeEntries& of_node = entries->second;
  const Order::iterator oldest = of_node.oldest;
  keys_.erase(internal::GonePortKey{oldest->node, oldest->port});
  if (--of_node.count == 0) {
    nodes_.erase(entries);
  } else {
    of_node.oldest = oldest->next_of_node;
  }
  order_.erase(oldest);
}

}  // namespace quib::ports
