/*
 * Counts events parked for each node, and their bytes, in separate accounts, all under one lock.
 * BytesOf estimates how much memory an event takes. Charge adds to an account and, when asked to
 * be bounded, refuses anything past kMaxBytesPerNode. Release takes back exactly one earlier
 * charge. A node's entry exists only while one of its accounts is not empty, so each Release must
 * use the same node, account and bytes as the Charge it matches.
 */
#include "quib/core/ports/parked_totals.h"

#include "base/check.h"
#include "quib/core/ports/port.h"

namespace quib::ports {

namespace {

// Whether `totals` stay within the bound with `bytes` more.
bool Fits(const ParkedTotals::Totals& totals, uint64_t bytes) {
  // Checked in two steps so the sum is never computed and cannot overflow: with totals at max−10
  // bytes, 10 more fits and 11 does not.
  return totals.bytes <= ParkedTotals::kMaxBytesPerNode &&
         bytes <= ParkedTotals::kMaxBytesPerNode - totals.bytes;
}

// The size of `event`'s own object, by its kind.
uint64_t ObjectSizeOf(const Event& event) {
  switch (event.type()) {
    case EventType::kUserMessage:
      return sizeof(UserMessageEvent);
    case EventType::kPortAccepted:
      return sizeof(PortAcceptedEvent);
    case EventType::kObserveProxy:
      return sizeof(ObserveProxyEvent);
    case EventType::kObserveProxyAck:
      return sizeof(ObserveProxyAckEvent);
    case EventType::kObserveClosure:
      return sizeof(ObserveClosureEvent);
    case EventType::kMergePort:
      return sizeof(MergePortEvent);
    case EventType::kUserMessageReadAckRequest:
      return sizeof(UserMessageReadAckRequestEvent);
    case EventType::kUserMessageReadAck:
      return sizeof(UserMessageReadAckEvent);
    case EventType::kUpdatePreviousPeer:
      return sizeof(UpdatePreviousPeerEvent);
  }
  // Used only for a type value outside the listed kinds.
  return sizeof(Event);
}

}  // namespace

ParkedTotals::ParkedTotals() = default;

ParkedTotals::~ParkedTotals() = default;

uint64_t ParkedTotals::BytesOf(const Event& event) {
  // Each event also pays a fixed kBookkeepingBytes.
  const uint64_t bytes = ObjectSizeOf(event) + kBookkeepingBytes;
  if (event.type() != EventType::kUserMessage) return bytes;
  const auto& message = static_cast<const UserMessageEvent&>(event);
  // The whole message, not only the payload its body reports: a
  // descriptor and a name for each carried port, the port each becomes
  // once the message is taken, and everything the body keeps.
  const uint64_t per_port = sizeof(PortDescriptor) + sizeof(PortName) + sizeof(Port);
  // The count is widened to 64 bits before multiplying.
  return bytes + uint64_t{message.num_ports()} * per_port + uint64_t{message.GetHeldSize()};
}

bool ParkedTotals::Charge(const NodeName& node, uint64_t bytes, bool bounded, Account account) {
  base::AutoLock locker(lock_);
  // operator[] creates the node's entry if it is absent.
  Accounts& accounts = totals_[node];
  Totals& totals = accounts.of[static_cast<int>(account)];
  if (bounded && !Fits(totals, bytes)) {
    // A refused charge must not leave behind an empty entry that operator[] just made.
    if (accounts.empty()) totals_.erase(node);
    return false;
  }
  // Unbounded charges always succeed, even past the limit.
  ++totals.events;
  totals.bytes += bytes;
  return true;
}

bool ParkedTotals::HasRoom(const NodeName& node, uint64_t bytes, Account account) {
  // Checks without charging; the lock is released afterwards, so a later bounded Charge checks
  // again.
  return Fits(Get(node, account), bytes);
}

void ParkedTotals::Release(const NodeName& node, uint64_t bytes, Account account) {
  base::AutoLock locker(lock_);
  const auto entry = totals_.find(node);
  // Every release matches one charge.
  CHECK(entry != totals_.end());
  Totals& totals = entry->second.of[static_cast<int>(account)];
  CHECK_GE(totals.events, 1u);
  CHECK_GE(totals.bytes, bytes);
  --totals.events;
  totals.bytes -= bytes;
  if (entry->second.empty()) totals_.erase(entry);
}

ParkedTotals::Totals ParkedTotals::Get(const NodeName& node) {
  // Each account is read under its own lock hold, so the sum is not one atomic snapshot.
  const Totals own = Get(node, Account::kOwn);
  const Totals answered = Get(node, Account::kAnswered);
  return {own.events + answered.events, own.bytes + answered.bytes};
}

ParkedTotals::Totals ParkedTotals::Get(const NodeName& node, Account account) {
  base::AutoLock locker(lock_);
  const auto entry = totals_.find(node);
  // An unknown node reads as zero events and zero bytes.
  return entry == totals_.end() ? Totals() : entry->second.of[static_cast<int>(account)];
}

}  // namespace quib::ports
