// What the broker knows of its peers' processes, and its rule for an
// announced client (`AddBrokerClient`): which announcements it refuses.
//
// The rule is capability, not ownership. Everything the broker does for an
// announced client (placing handles in its process, taking them out,
// relays) goes through the process handle its announcer supplied, with
// exactly that handle's access, and whoever holds `PROCESS_DUP_HANDLE` on a
// process already controls it: nothing the broker does with the handle
// exceeds its announcer's own power. So an announcement is taken when its
// handle is a process handle that grants duplication and the reading of the
// process's ID, of any process but the broker's, whoever else named that
// process; nothing looks into a process to learn whose it is.
//
// The bound is charged to the process of the announcing channel: at most
// one live client for each (announcer's process, named process). Only a
// holder of a process can spend its share, so an invitee cannot spend its
// inviter's, and a made-up client spends only the share of the process its
// announcer showed it could control.
//
// A refusal is only an answer, never a drop: an announcer cannot check the
// name its invitee claims against the broker's peers, so a refused name may
// be the invitee's lie. A refused announcement costs the broker one name
// look-up, at most one query of the handle it came with, and one reply: in
// proportion to the announcer's own messages, with no bound of its own.
//
// I/O thread of the broker only.

#ifndef QUIB_CORE_BROKER_CLIENT_REGISTRY_H_
#define QUIB_CORE_BROKER_CLIENT_REGISTRY_H_

#include <windows.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "base/win/owned_process.h"
#include "quib/core/ports/name.h"

namespace quib {

class BrokerClientRegistry {
 public:
  // `own_process_id` is the broker's.
  explicit BrokerClientRegistry(DWORD own_process_id);
  BrokerClientRegistry(const BrokerClientRegistry&) = delete;
  BrokerClientRegistry& operator=(const BrokerClientRegistry&) = delete;
  ~BrokerClientRegistry();

  // The peer `name` joined in `process_id` (0 when unknown).
  void AddPeer(const ports::NodeName& name, DWORD process_id);
  // The ID of the process `process` names when `announcer` may announce a
  // client in it; 0 when the announcement is refused. Asks the handle
  // itself only, never the process.
  DWORD MayAnnounce(const ports::NodeName& announcer, HANDLE process) const;
  // `announcer` announced `name` in `process`, whose ID MayAnnounce gave;
  // `announcer_process` is a handle of the announcer's own process. Both
  // are kept while the client lives, so that neither ID names another
  // process meanwhile.
  void AddAnnouncedClient(const ports::NodeName& name, const ports::NodeName& announcer,
                          DWORD process_id, base::OwnedProcess process,
                          base::OwnedProcess announcer_process);
  // True when `name` is a live client that `announcer` announced.
  bool IsAnnouncedBy(const ports::NodeName& name, const ports::NodeName& announcer) const;
  // The peer `name` went.
  void RemovePeer(const ports::NodeName& name);
  // Forgets every peer.
  void Clear();

 private:
  struct Peer {
    DWORD process_id = 0;
    // For an announced client: its share, (announcer's process, this
    // process), and the two processes it names, which are held for it.
    // Each handle is a same-access copy of one the broker was given: none
    // is widened or opened again.
    uint64_t share = 0;
    ports::NodeName announcer;
    base::OwnedProcess process;
    base::OwnedProcess announcer_process;
  };

  const DWORD own_process_id_;
  std::unordered_map<ports::NodeName, Peer, ports::NameHash> peers_;
  // The shares of the live announced clients.
  std::unordered_set<uint64_t> shares_;
};

namespace internal {

// The ID of the process `process` names when it is a process handle that
// grants `PROCESS_DUP_HANDLE` and the reading of the process's ID; else 0.
// The duplication right is read from the handle's granted access; the ID
// is read through the handle, which also tells a process from a thread
// whose access mask carries the same bits.
DWORD DuplicableProcessId(HANDLE process);

}  // namespace internal

}  // namespace quib

#endif  // QUIB_CORE_BROKER_CLIENT_REGISTRY_H_
