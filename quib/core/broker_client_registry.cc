// The broker's rule for announced clients; see the header.

#include "quib/core/broker_client_registry.h"

#include <optional>
#include <utility>

#include "base/win/ntdll_functions.h"

namespace quib {
namespace internal {

// A handle whose granted access cannot be read is refused. A thread or other non-process handle
// with matching access bits still yields 0, because GetProcessId fails on it.
DWORD DuplicableProcessId(HANDLE process) {
  const std::optional<ACCESS_MASK> access = base::GetGrantedAccess(process);
  if (!access.has_value() || (*access & PROCESS_DUP_HANDLE) == 0) return 0;
  // Windows grants the limited right with the full one; either lets the
  // ID be read.
  if ((*access & (PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION)) == 0) return 0;
  return ::GetProcessId(process);
}

}  // namespace internal

namespace {

// The share of the process `process_id` that `announcer_process_id` spends.
uint64_t ShareOf(DWORD announcer_process_id, DWORD process_id) {
  // The announcer's ID fills the high 32 bits and the named process's ID the low 32. For example,
  // 1001 and 4 give (1001 << 32) | 4, so distinct DWORD pairs never collide.
  return uint64_t{announcer_process_id} << 32 | process_id;
}

}  // namespace

BrokerClientRegistry::BrokerClientRegistry(DWORD own_process_id)
    : own_process_id_(own_process_id) {}

BrokerClientRegistry::~BrokerClientRegistry() = default;

void BrokerClientRegistry::AddPeer(const ports::NodeName& name, DWORD process_id) {
  // Only the ID is set; an existing entry keeps its share, announcer and held handles.
  peers_[name].process_id = process_id;
}

DWORD BrokerClientRegistry::MayAnnounce(const ports::NodeName& announcer, HANDLE process) const {
  const DWORD process_id = internal::DuplicableProcessId(process);
  // A handle of the broker's own process is always refused.
  if (process_id == 0 || process_id == own_process_id_) return 0;
  // Without its process the announcer has no share to spend.
  const auto sender = peers_.find(announcer);
  // A peer whose process ID is 0 (unknown) has no share to spend.
  if (sender == peers_.end() || sender->second.process_id == 0) return 0;
  // For example, once A's process (1001) has a live client in process X, A is refused again while
  // B's process (1005) still may announce X.
  if (shares_.count(ShareOf(sender->second.process_id, process_id)) != 0) return 0;
  return process_id;
}

void BrokerClientRegistry::AddAnnouncedClient(const ports::NodeName& name,
                                              const ports::NodeName& announcer, DWORD process_id,
                                              base::OwnedProcess process,
                                              base::OwnedProcess announcer_process) {
  const auto sender = peers_.find(announcer);
  // An unknown announcer records nothing; the ID is not checked again here, so callers pass what
  // MayAnnounce returned.
  if (sender == peers_.end()) return;
  const uint64_t share = ShareOf(sender->second.process_id, process_id);
  Peer& peer = peers_[name];
  // Re-announcing an existing name frees its old share first, so `shares_` holds exactly the live
  // clients' shares.
  if (peer.share != 0) shares_.erase(peer.share);
  peer.process_id = process_id;
  peer.share = share;
  peer.announcer = announcer;
  peer.process = std::move(process);
  peer.announcer_process = std::move(announcer_process);
  shares_.insert(share);
}

bool BrokerClientRegistry::IsAnnouncedBy(const ports::NodeName& name,
                                         const ports::NodeName& announcer) const {
  const auto peer = peers_.find(name);
  // A nonzero share marks an announced client; peers added by AddPeer keep share 0.
  return peer != peers_.end() && peer->second.share != 0 && peer->second.announcer == announcer;
}

void BrokerClientRegistry::RemovePeer(const ports::NodeName& name) {
  const auto peer = peers_.find(name);
  if (peer == peers_.end()) return;
  // Frees the share so that the announcer's process may name that process again. Removing an
  // announcer leaves its clients' shares spent.
  if (peer->second.share != 0) shares_.erase(peer->second.share);
  peers_.erase(peer);
}

void BrokerClientRegistry::Clear() {
  peers_.clear();
  shares_.clear();
}

}  // namespace quib
