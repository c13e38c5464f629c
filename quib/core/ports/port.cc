/*
 * Parks control events that arrive ahead of order, per source port and keyed by control number,
 * and remembers sources whose early events were refused. Every parked event and refused source
 * carries the node and account it was charged to in ParkedTotals, and each method that takes one
 * out releases exactly that charge. BufferEvent itself charges nothing: the caller charges first
 * and passes the bytes in. Every method here expects the port's lock held, which puts the totals
 * lock beneath it. The lockers at the end take port locks singly or in address order.
 */
#include "quib/core/ports/port.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/check.h"

namespace quib::ports {

// One below the first number to send counts as acknowledged: Port(1, 1) starts with 0 acknowledged
// and expects sequence number 1 first.
Port::Port(uint64_t next_sequence_num_to_send, uint64_t next_sequence_num_to_receive)
    : next_sequence_num_to_send(next_sequence_num_to_send),
      last_sequence_num_acknowledged(next_sequence_num_to_send - 1),
      message_queue(next_sequence_num_to_receive) {}

Port::~Port() = default;

bool Port::IsNextEvent(const NodeName& from_node, const Event& event) const {
  return IsFromPreviousPeer(from_node, event) &&
         event.control_sequence_num() == next_control_sequence_num_to_receive;
}

bool Port::IsParked(const NodeName& from_node, const Event& event) const {
  const auto entry = pending_events_.find({from_node, event.from_port()});
  return entry != pending_events_.end() &&
         entry->second.events.contains(event.control_sequence_num());
}

void Port::RememberRefusedSource(const NodeName& from_node, const PortName& from_port,
                                 const NodeName& charged_node, ParkedTotals::Account account,
                                 ParkedTotals* totals) {
  // Once a charge has failed, the flag alone answers WasRefused for every source, so nothing more
  // is recorded or charged; a source already remembered is not charged a second time.
  if (refused_sources_forgotten_ || refused_sources_.contains({from_node, from_port})) return;
  // A refused charge leaves the entries already remembered in place, still charged to their nodes.
  if (!totals->Charge(charged_node, kRefusedSourceBytes, /*bounded=*/true, account)) {
    refused_sources_forgotten_ = true;
    return;
  }
  refused_sources_.emplace(SourceKey{from_node, from_port}, RefusedCharge{charged_node, account});
}

bool Port::WasRefused(const NodeName& from_node, const PortName& from_port) const {
  return refused_sources_forgotten_ || refused_sources_.contains({from_node, from_port});
}

void Port::ForgetRefusedSources(ParkedTotals* totals) {
  // Each entry is released from the node and account stored with it, which
  // TakePendingEventsChargedTo may have changed since it was remembered.
  for (const auto& [source, charge] : refused_sources_) {
    totals->Release(charge.charged_node, kRefusedSourceBytes, charge.account);
  }
  refused_sources_.clear();
}

void Port::BufferEvent(const NodeName& from_node, ScopedEvent event, const NodeName& charged_node,
                       uint64_t bytes, ParkedTotals::Account account) {
  // operator[] creates the source's entry on first use; its map keeps events sorted by control
  // number, which NextEvent relies on.
  PendingEvents& pending = pending_events_[{from_node, event->from_port()}];
  const uint64_t control_sequence_num = event->control_sequence_num();
  // Each number comes once: the node parks no repeat.
  pending.events.emplace(control_sequence_num,
                         Parked{std::move(event), charged_node, bytes, account});
}

ScopedEvent Port::NextEvent(NodeName* from_node, ParkedTotals* totals) {
  const auto entry = pending_events_.find({prev_node_name, prev_port_name});
  // Only the previous peer's entry is looked at; events from any other source wait until that
  // source becomes the previous peer.
  if (entry == pending_events_.end()) return nullptr;
  PendingEvents& pending = entry->second;
  const auto first = pending.events.begin();
  // An entry is erased once it empties, so begin() is valid, and only the lowest parked number is
  // compared: with 3 and 5 parked, next 3 yields 3, then next 4 yields null.
  if (first->first != next_control_sequence_num_to_receive) return nullptr;
  Parked parked = std::move(first->second);
  pending.events.erase(first);
  if (pending.events.empty()) pending_events_.erase(entry);
  // The charge is released as the event leaves, so the totals never count an event that is no
  // longer held.
  totals->Release(parked.charged_node, parked.bytes, parked.account);
  *from_node = prev_node_name;
  return std::move(parked.event);
}

void Port::TakePendingUserMessages(const NodeName& local_node,
                                   std::vector<std::unique_ptr<UserMessageEvent>>* messages,
                                   std::vector<ParkedEvent>* others, ParkedTotals* totals) {
  for (auto& [source, pending] : pending_events_) {
    for (auto& [control_sequence_num, parked] : pending.events) {
      totals->Release(parked.charged_node, parked.bytes, parked.account);
      // Only this node's user messages carry ports of this node; another node's user messages go
      // to `others` with every control event.
      if (source.first == local_node && parked.event->type() == EventType::kUserMessage) {
        messages->push_back(Downcast<UserMessageEvent>(std::move(parked.event)));
      } else {
        others->push_back({source.first, std::move(parked.event)});
      }
    }
  }
  pending_events_.clear();
}

// Whole source entries are moved or skipped: the predicate sees only the source node, and each
// source's events come out in ascending control order.
template <typename Take>
void Port::TakePendingEventsIf(Take take, std::vector<ParkedEvent>* events, ParkedTotals* totals) {
  for (auto entry = pending_events_.begin(); entry != pending_events_.end();) {
    if (!take(entry->first.first)) {
      ++entry;
      continue;
    }
    for (auto& [control_sequence_num, parked] : entry->second.events) {
      totals->Release(parked.charged_node, parked.bytes, parked.account);
      events->push_back({entry->first.first, std::move(parked.event)});
    }
    entry = pending_events_.erase(entry);
  }
}

void Port::TakeAllPendingEvents(std::vector<ParkedEvent>* events, ParkedTotals* totals) {
  for (auto& [source, pending] : pending_events_) {
    for (auto& [control_sequence_num, parked] : pending.events) {
      totals->Release(parked.charged_node, parked.bytes, parked.account);
      events->push_back({source.first, std::move(parked.event)});
    }
  }
  pending_events_.clear();
}

void Port::TakePendingEventsFrom(const NodeName& node, std::vector<ParkedEvent>* events,
                                 ParkedTotals* totals) {
  TakePendingEventsIf([&](const NodeName& source) { return source == node; }, events, totals);
}

bool Port::TakePendingEventsChargedTo(const NodeName& node, std::vector<ParkedEvent>* events,
                                      ParkedTotals* totals) {
  // Set only when an event of the previous peer itself leaves, which means its pipe now has a
  // hole.
  bool prev_taken = false;
  // Refused before: charged to its own node from now on, unless it is the
  // lost node itself.
  std::vector<SourceKey> recharged;
  for (auto entry = refused_sources_.begin(); entry != refused_sources_.end();) {
    const bool on_lost_node = entry->first.first == node;
    // An entry is handled when the lost node was charged for it or is its source; sources on the
    // lost node are dropped for good, the rest re-remembered below.
    if (entry->second.charged_node != node && !on_lost_node) {
      ++entry;
      continue;
    }
    totals->Release(entry->second.charged_node, kRefusedSourceBytes, entry->second.account);
    if (!on_lost_node) recharged.push_back(entry->first);
    entry = refused_sources_.erase(entry);
  }
  // Only the previous peer's node names the next one: while it is live,
  // what waits may still come next.
  const bool may_come_next = prev_node_name != node;
  for (auto entry = pending_events_.begin(); entry != pending_events_.end();) {
    const NodeName& source_node = entry->first.first;
    // The previous peer's events wait only for its own earlier ones, which
    // it still sends: they are its own.
    const bool from_prev = entry->first == SourceKey{prev_node_name, prev_port_name};
    const ParkedTotals::Account account =
        from_prev ? ParkedTotals::Account::kOwn : ParkedTotals::Account::kAnswered;
    auto& parked_events = entry->second.events;
    bool taken = false;
    for (auto parked = parked_events.begin(); parked != parked_events.end();) {
      Parked& held = parked->second;
      if (held.charged_node != node) {
        ++parked;
        continue;
      }
      // The event of, say, 1000 bytes leaves the lost node's account and is offered to its sender,
      // bounded; if the sender has no room, or is the lost node itself, it moves out.
      totals->Release(node, held.bytes, held.account);
      if (may_come_next && source_node != node &&
          totals->Charge(source_node, held.bytes, /*bounded=*/true, account)) {
        held.charged_node = source_node;
        held.account = account;
        ++parked;
        continue;
      }
      events->push_back({source_node, std::move(held.event)});
      parked = parked_events.erase(parked);
      taken = true;
      prev_taken |= from_prev;
    }
    // The dropped events came early from this source, so it is remembered as refused, now charged
    // to its own node's answered account.
    if (taken && source_node != node) recharged.push_back(entry->first);
    entry = parked_events.empty() ? pending_events_.erase(entry) : std::next(entry);
  }
  // Done after both loops, once each source's old entry has been erased, so contains() in
  // RememberRefusedSource does not skip it.
  for (const SourceKey& source : recharged) {
    RememberRefusedSource(source.first, source.second, source.first,
                          ParkedTotals::Account::kAnswered, totals);
  }
  return prev_taken;
}

void Port::TakePendingEventsOfOtherNodes(const NodeName& local_node,
                                         std::vector<ParkedEvent>* events, ParkedTotals* totals) {
  TakePendingEventsIf([&](const NodeName& source) { return source != local_node; }, events, totals);
}

size_t Port::pending_event_count() const {
  size_t count = 0;
  // Counts the events of every source, not only the previous peer's.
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
  // The lock stays held until the destructor releases it.
  port_->lock.Acquire();
}

SinglePortLocker::~SinglePortLocker() { port_->lock.Release(); }

PortLocker::PortLocker(const PortRef** port_refs, size_t num_ports)
    : port_refs_(port_refs), num_ports_(num_ports) {
  for (size_t i = 0; i < num_ports_; ++i) CHECK(port_refs_[i]->IsValid());
  // std::less gives a total order even over pointers to unrelated objects, so every thread sorts
  // the same ports identically.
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
  // Released in the reverse order of acquisition.
  for (size_t i = num_ports_; i > 0; --i) port_refs_[i - 1]->port()->lock.Release();
}

}  // namespace quib::ports
