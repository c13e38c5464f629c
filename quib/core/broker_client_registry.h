// What the broker knows of its peers' processes, and its rule for an
// announced client (`AddBrokerClient`): which announcements it refuses, and
// how many refusals a sender may collect before it is dropped.
//
// The rule. A process belongs to a peer when the broker can tell it does:
// the broker's own process, the process of a peer that joined over its own
// invitation (not announced), and the process of an announced client whose
// end of the broker channel that process itself holds. An announcement of
// such a process is refused. Otherwise announcements of one process stand
// apart (an announcer cannot tell whether another one already named it, and
// need not), bounded to one per process for each announcer's root: the peer
// that joined directly and from which the announcer descends by
// announcements, so announced clients do not multiply what one root may
// announce. When a later announcement finds an announced client whose
// process holds its channel, the others that share that process are not its
// node (a process has one) and are dropped.
//
// Why a squatter cannot defeat it: its made-up clients' channel ends stay
// in its own process, so they never come to own the process they name, and
// an honest inviter's announcement stands beside theirs. Only a process
// that can place handles into the named process could make it hold the
// squatter's end, and `PROCESS_DUP_HANDLE` on a process already is full
// control of it.
//
// I/O thread of the broker only.

#ifndef QUIB_CORE_BROKER_CLIENT_REGISTRY_H_
#define QUIB_CORE_BROKER_CLIENT_REGISTRY_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/win/owned_process.h"
#include "quib/core/ports/name.h"

namespace quib {

class BrokerClientRegistry {
 public:
  // A sender refused this many announcements is dropped: an honest inviter
  // is refused at most once per invitee (it drops the invitee), and a few
  // invitees that lie or come back too soon stay far below it.
  static constexpr size_t kMaxRefusalsPerSender = 16;

  // `own_process_id` is the broker's.
  explicit BrokerClientRegistry(DWORD own_process_id);
  BrokerClientRegistry(const BrokerClientRegistry&) = delete;
  BrokerClientRegistry& operator=(const BrokerClientRegistry&) = delete;
  ~BrokerClientRegistry();

  // The peer `name` joined in `process_id` (0 when unknown). Kept as it is
  // when the peer is known already (an announced client is recorded first).
  void AddPeer(const ports::NodeName& name, DWORD process_id);
  // `announcer` announced `name` in `process` (whose ID is `process_id`);
  // `client_pipe_name` is the object name of the pipe of its broker
  // channel (no handle of it is kept: that would keep the pipe open).
  void AddAnnouncedClient(const ports::NodeName& name, const ports::NodeName& announcer,
                          DWORD process_id, base::OwnedProcess process,
                          std::wstring client_pipe_name);
  // The peer `name` went.
  void RemovePeer(const ports::NodeName& name);
  // Forgets every peer, and what each sender was refused.
  void Clear();

  // True when `announcer` may announce a client in the process `process_id`.
  // The announced clients of that process found not to be its node go into
  // `squatters`, for the caller to drop.
  bool MayAnnounce(const ports::NodeName& announcer, DWORD process_id,
                   std::vector<ports::NodeName>* squatters);

  // Counts one refusal of `sender`'s; true when it passed the bound and
  // must be dropped.
  bool CountRefusal(const ports::NodeName& sender);

 private:
  struct Peer {
    DWORD process_id = 0;
    // The peer that joined directly from which this one descends; itself
    // for such a peer.
    ports::NodeName root;
    // True when the process is known to be this peer's.
    bool owns_process = false;
    // Until then, for an announced client: its process and the name of
    // its channel's pipe, to look for the one in the other.
    base::OwnedProcess process;
    std::wstring client_pipe_name;
  };

  // True when `peer`'s process is found to be its own; looks once into the
  // process for an announced client that is not known to own it yet.
  bool OwnsProcess(Peer& peer);
  void Unlink(const ports::NodeName& name, const Peer& peer);

  const DWORD own_process_id_;
  std::unordered_map<ports::NodeName, Peer, ports::NameHash> peers_;
  // The peers in each process.
  std::unordered_map<DWORD, std::unordered_set<ports::NodeName, ports::NameHash>> by_process_;
  // The processes each root's announcements named, while their clients
  // are peers.
  std::unordered_map<ports::NodeName, std::unordered_set<DWORD>, ports::NameHash> announced_;
  std::unordered_map<ports::NodeName, size_t, ports::NameHash> refusals_;
};

namespace internal {

// The object name of the pipe `pipe` (of either end); empty when it has
// none or is no pipe.
std::wstring PipeObjectName(HANDLE pipe);
// True when `process` holds a handle of the pipe named `pipe_name`. Looks
// through the process's handle values until a long run of them names
// nothing.
bool ProcessHoldsPipe(const base::OwnedProcess& process, const std::wstring& pipe_name);

}  // namespace internal

}  // namespace quib

#endif  // QUIB_CORE_BROKER_CLIENT_REGISTRY_H_
