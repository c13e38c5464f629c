#include "quib/core/ports/port.h"

#include <algorithm>
#include <functional>

#include "base/check.h"

namespace quib::ports {

namespace {

// Orders a heap of parked events so that the smallest control number is at
// the front.
bool LaterControlSequenceNum(const ScopedEvent& a, const ScopedEvent& b) {
  return a->control_sequence_num() > b->control_sequence_num();
}

}  // namespace

Port::Port(uint64_t next_sequence_num_to_send, uint64_t next_sequence_num_to_receive)
    : next_sequence_num_to_send(next_sequence_num_to_send),
      last_sequence_num_acknowledged(next_sequence_num_to_send - 1),
      message_queue(next_sequence_num_to_receive) {}

Port::~Port() = default;

bool Port::IsNextEvent(const NodeName& from_node, const Event& event) const {
  return from_node == prev_node_name && event.from_port() == prev_port_name &&
         event.control_sequence_num() == next_control_sequence_num_to_receive;
}

void Port::BufferEvent(const NodeName& from_node, ScopedEvent event) {
  EventHeap& heap = pending_events_[{from_node, event->from_port()}];
  heap.push_back(std::move(event));
  std::push_heap(heap.begin(), heap.end(), &LaterControlSequenceNum);
}

ScopedEvent Port::NextEvent(NodeName* from_node) {
  const auto entry = pending_events_.find({prev_node_name, prev_port_name});
  if (entry == pending_events_.end()) return nullptr;
  EventHeap& heap = entry->second;
  if (heap.front()->control_sequence_num() != next_control_sequence_num_to_receive) {
    return nullptr;
  }
  std::pop_heap(heap.begin(), heap.end(), &LaterControlSequenceNum);
  ScopedEvent event = std::move(heap.back());
  heap.pop_back();
  if (heap.empty()) pending_events_.erase(entry);
  *from_node = prev_node_name;
  return event;
}

void Port::TakePendingUserMessages(std::vector<std::unique_ptr<UserMessageEvent>>* messages) {
  for (auto& [source, heap] : pending_events_) {
    for (ScopedEvent& event : heap) {
      if (event->type() == EventType::kUserMessage) {
        messages->push_back(Downcast<UserMessageEvent>(std::move(event)));
      }
    }
  }
  pending_events_.clear();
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
