// What each other node holds in this node's ports ahead of order: the
// early events parked in ports for an earlier control event, the user
// messages queued behind a message that has not arrived, and what a port
// keeps of a source whose early event it refused. Kept per source node in
// total, over all ports, and counted in memory, so that a node cannot hold
// more by making more ports, by spreading its events over them or by
// making them small.
//
// The lock is taken last, under a port lock at most, and nothing else is
// locked while it is held.

#ifndef QUIB_CORE_PORTS_PARKED_TOTALS_H_
#define QUIB_CORE_PORTS_PARKED_TOTALS_H_

#include <cstdint>
#include <unordered_map>

#include "base/synchronization/lock.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/name.h"

namespace quib::ports {

class ParkedTotals {
 public:
  // An honest node holds events ahead of order only while an earlier one
  // is delayed: a relay through the broker, a port on its way, several
  // sending threads. A writer that pours out messages behind one relayed
  // message can have hundreds of thousands, some hundreds of MiB, on
  // their way; more than this comes from a node that misbehaves. The one
  // bound: what is held is counted in memory, not in events.
  static constexpr uint64_t kMaxBytesPerNode = uint64_t{512} << 20;

  // What holding any one event costs besides its own object and what it
  // carries: its entry where it waits (a tree node with its key and
  // charge, its number in the queue's index), rounded up.
  static constexpr uint64_t kBookkeepingBytes = 128;
  // The least that any held event is charged.
  static constexpr uint64_t kMinBytesPerEvent = sizeof(Event) + kBookkeepingBytes;
  // How far ahead of the next one a number may be and still come next:
  // every event in between would have to wait here first, and even the
  // smallest events, that many, would be more than a node may hold.
  static constexpr uint64_t kMaxNumbersAhead = kMaxBytesPerNode / kMinBytesPerEvent;

  struct Totals {
    uint64_t events = 0;
    uint64_t bytes = 0;
  };

  // Each node has two accounts, bounded alike: its own events that overtook
  // one another, and what it answers for, waiting in the state it made (a
  // port it pointed at another node's port, a message number it skipped).
  // Neither can use up the other: a third node can fill what a node
  // answers for, never the room its own pipes need.
  enum class Account { kOwn = 0, kAnswered = 1 };

  ParkedTotals();
  ~ParkedTotals();

  ParkedTotals(const ParkedTotals&) = delete;
  ParkedTotals& operator=(const ParkedTotals&) = delete;

  // The bytes holding `event` costs: its object and entry and, for a user
  // message, everything it keeps (carried ports, header and body).
  static uint64_t BytesOf(const Event& event);

  // Charges one held item of `bytes` to `node`. When `bounded` and the
  // node would go over its bound, charges nothing and returns false. This
  // node's own events are charged unbounded, so that every release is the
  // same.
  bool Charge(const NodeName& node, uint64_t bytes, bool bounded, Account account = Account::kOwn);
  // Whether `node`'s `account` could be charged `bytes` more.
  bool HasRoom(const NodeName& node, uint64_t bytes, Account account);
  // Gives back one item charged to `node`.
  void Release(const NodeName& node, uint64_t bytes, Account account = Account::kOwn);

  // Both accounts of `node` together, or one.
  Totals Get(const NodeName& node);
  Totals Get(const NodeName& node, Account account);

 private:
  base::Lock lock_;
  struct Accounts {
    Totals of[2];
    bool empty() const { return of[0].events == 0 && of[1].events == 0; }
  };
  // Only nodes that hold something have an entry.
  std::unordered_map<NodeName, Accounts, NameHash> totals_;
};

}  // namespace quib::ports

#endif  // QUIB_CORE_PORTS_PARKED_TOTALS_H_
