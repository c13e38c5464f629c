#include "quib/core/ports/port.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/check.h"

namespace quib::ports {

Port::Port(uint64_t next_sequence_num_to_send, uint64_t next_sequence_num_to_receive)
    : next_sequence_num_to_send(next_sequence_num_to_send),
      last_sequence_num_acknowledged(next_sequence_num_to_send - 1),
      message_queue(next_sequence_num_to_receive) {}

Port::~Port() = default;

bool Port::IsNextEvent(const NodeName& from_node, const Event& event) const {
  return from_node == prev_node_name && event.from_port() == prev_port_name &&
         event.control_sequence_num() == next_control_sequence_num_to_receive;
}

bool Port::CanComeNext(const NodeName& from_node, const Event& event) const {
  // The previous peer goes on from the next expected number; any other
  // port starts at 1 once it becomes the previous peer.
  const bool from_prev = from_node == prev_node_name && event.from_port() == prev_port_name;
  const uint64_t taken = from_prev ? next_control_sequence_num_to_receive : 0;
  const uint64_t control_sequence_num = event.control_sequence_num();
  return control_sequence_num > taken && control_sequence_num - taken <= kMaxControlSequenceGap;
}

bool Port::IsParked(const NodeName& from_node, const Event& event) const {
  const auto entry = pending_events_.find({from_node, event.from_port()});
  return entry != pending_events_.end() &&
         entry->second.events.contains(event.control_sequence_num());
}

bool Port::CanBufferEvent(const NodeName& from_node, const Event& event) const {
  if (!CanComeNext(from_node, event) || IsParked(from_node, event)) return false;
  const SourceKey key{from_node, event.from_port()};
  size_t sources = 0;
  for (auto entry = pending_events_.lower_bound({from_node, PortName()});
       entry != pending_events_.end() && entry->first.first == from_node; ++entry) {
    if (entry->first == key) return true;
    ++sources;
  }
  return sources < kMaxPendingSourcesPerNode;
}

void Port::BufferEvent(const NodeName& from_node, ScopedEvent event) {
  PendingEvents& pending = pending_events_[{from_node, event->from_port()}];
  const uint64_t control_sequence_num = event->control_sequence_num();
  // Each number comes once: this node numbers its own events once, and
  // CanBufferEvent() refuses a second one from another node.
  pending.events.emplace(control_sequence_num, std::move(event));
}

ScopedEvent Port::NextEvent(NodeName* from_node) {
  const auto entry = pending_events_.find({prev_node_name, prev_port_name});
  if (entry == pending_events_.end()) return nullptr;
  PendingEvents& pending = entry->second;
  const auto first = pending.events.begin();
  if (first->first != next_control_sequence_num_to_receive) return nullptr;
  ScopedEvent event = std::move(first->second);
  pending.events.erase(first);
  if (pending.events.empty()) pending_events_.erase(entry);
  *from_node = prev_node_name;
  return event;
}

void Port::TakePendingUserMessages(const NodeName& local_node,
                                   std::vector<std::unique_ptr<UserMessageEvent>>* messages,
                                   std::vector<ScopedEvent>* others, ParkedTotals* totals) {
  for (auto& [source, pending] : pending_events_) {
    for (auto& [control_sequence_num, event] : pending.events) {
      totals->Release(source.first, ParkedTotals::BytesOf(*event));
      if (source.first == local_node && event->type() == EventType::kUserMessage) {
        messages->push_back(Downcast<UserMessageEvent>(std::move(event)));
      } else {
        others->push_back(std::move(event));
      }
    }
  }
  pending_events_.clear();
}

void Port::TakePendingEventsFrom(const NodeName& node, std::vector<ScopedEvent>* events,
                                 ParkedTotals* totals) {
  auto entry = pending_events_.lower_bound({node, PortName()});
  while (entry != pending_events_.end() && entry->first.first == node) {
    for (auto& [control_sequence_num, event] : entry->second.events) {
      totals->Release(node, ParkedTotals::BytesOf(*event));
      events->push_back(std::move(event));
    }
    entry = pending_events_.erase(entry);
  }
}

void Port::TakeAllPendingEvents(std::vector<ParkedEvent>* events, ParkedTotals* totals) {
  for (auto& [source, pending] : pending_events_) {
    for (auto& [control_sequence_num, event] : pending.events) {
      totals->Release(source.first, ParkedTotals::BytesOf(*event));
      events->push_back({source.first, std::move(event)});
    }
  }
  pending_events_.clear();
}

size_t Port::pending_event_count() const {
  size_t count = 0;
  for (const auto& [source, pending] : pending_events_) count += pending.events.size();
  return count;
}

PortRef::PortRef() = default;

PortRef::PortRef(const PortName& name, base::RefPtr<Port> port)
    : name_(name), port_(std::move(port)) {}

PortRef::~PortRef() = default;
PortRef::PortRef(const PortRef&) = default;
PortRef::PortRef(PortRef&&) noexcept = default;
PortRef& PortRef::operator=(const PortRef&) = default;
PortRef& PortRef::operator=(PortRef&&) noexcept = default;

SinglePortLocker::SinglePortLocker(const PortRef* port_ref) : port_(port_ref->port()) {
  CHECK(port_ != nullptr);
  port_->lock.Acquire();
}

SinglePortLocker::~SinglePortLocker() { port_->lock.Release(); }

PortLocker::PortLocker(const PortRef** port_refs, size_t num_ports)
    : port_refs_(port_refs), num_ports_(num_ports) {
  for (size_t i = 0; i < num_ports_; ++i) CHECK(port_refs_[i]->IsValid());
  std::sort(port_refs_, port_refs_ + num_ports_, [](const PortRef* a, const PortRef* b) {
    return std::less<Port*>()(a->port(), b->port());
  });
  for (size_t i = 0; i < num_ports_; ++i) {
    // The same port twice would wait for itself.
    if (i > 0) CHECK_NE(port_refs_[i - 1]->port(), port_refs_[i]->port());
    port_refs_[i]->port()->lock.Acquire();
  }
}

PortLocker::~PortLocker() {
  for (size_t i = num_ports_; i > 0; --i) port_refs_[i - 1]->port()->lock.Release();
}

}  // namespace quib::ports
