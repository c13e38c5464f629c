// What each other node holds in this node's ports ahead of order: the
// early events parked in ports for an earlier control event, and the user
// messages queued behind a message that has not arrived. Kept per source
// node in total, over all ports, so that a node cannot hold more by making
// more ports or by spreading its events over them.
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
  // message can have tens of thousands, some hundreds of MiB, on their
  // way; more than this comes from a node that misbehaves.
  static constexpr uint64_t kMaxEventsPerNode = 50'000;
  static constexpr uint64_t kMaxBytesPerNode = uint64_t{512} << 20;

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

  // The bytes an event is charged: for a user message, the whole message
  // (carried ports, header and body); nothing for the fixed-size others,
  // which the event bound covers.
  static uint64_t BytesOf(const Event& event);

  // Charges one event of `bytes` to `node`. When `bounded` and the node
  // would go over its totals, charges nothing and returns false. This
  // node's own events are charged unbounded, so that every release is the
  // same.
  bool Charge(const NodeName& node, uint64_t bytes, bool bounded, Account account = Account::kOwn);
  // Whether `node`'s `account` could be charged one more event of `bytes`.
  bool HasRoom(const NodeName& node, uint64_t bytes, Account account);
  // Gives back one event charged to `node`.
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
