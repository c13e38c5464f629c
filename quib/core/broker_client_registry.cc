// The broker's rule for announced clients; see the header.

#include "quib/core/broker_client_registry.h"

#include <winternl.h>

#include <utility>

#include "base/win/owned_handle.h"

namespace quib {
namespace internal {

namespace {

// Handle values are multiples of 4 from 4 up, given out lowest first; this
// many values in a row that name nothing end the search.
constexpr uintptr_t kMaxHandleValueGap = 256;
// The process is outside input: one that opens handles without end must
// not keep the broker's I/O thread walking them. Some 260,000 handles are
// far more than a process holds when it takes its invitation; a pipe past
// them is taken as not held.
constexpr uintptr_t kMaxHandleValue = uintptr_t{4} << 18;

}  // namespace

std::wstring PipeObjectName(HANDLE pipe) {
  // Only pipes are asked for their name: the query may wait on other kinds
  // of object.
  if (::GetFileType(pipe) != FILE_TYPE_PIPE) return std::wstring();
  alignas(UNICODE_STRING) char buffer[sizeof(UNICODE_STRING) + 512];
  ULONG length = 0;
  if (!NT_SUCCESS(::NtQueryObject(pipe, ObjectNameInformation, buffer, sizeof(buffer), &length))) {
    return std::wstring();
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
}

bool ProcessHoldsPipe(const base::OwnedProcess& process, const std::wstring& pipe_name) {
  if (!process.IsValid() || pipe_name.empty()) return false;
  uintptr_t misses = 0;
  for (uintptr_t value = 4; misses < kMaxHandleValueGap && value <= kMaxHandleValue; value += 4) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(process.Handle(), reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(),
                           &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      ++misses;
      continue;
    }
    misses = 0;
    const base::OwnedHandle owned_copy(copy);
    if (PipeObjectName(copy) == pipe_name) return true;
  }
  return false;
}

}  // namespace internal

BrokerClientRegistry::BrokerClientRegistry(DWORD own_process_id)
    : own_process_id_(own_process_id) {}

BrokerClientRegistry::~BrokerClientRegistry() = default;

void BrokerClientRegistry::AddPeer(const ports::NodeName& name, DWORD process_id) {
  Peer peer;
  peer.process_id = process_id;
  peer.root = name;
  peer.owns_process = true;
  if (!peers_.emplace(name, std::move(peer)).second) return;
  if (process_id != 0) by_process_[process_id].insert(name);
}

void BrokerClientRegistry::AddAnnouncedClient(const ports::NodeName& name,
                                              const ports::NodeName& announcer, DWORD process_id,
                                              base::OwnedProcess process,
                                              std::wstring client_pipe_name) {
  const auto known = peers_.find(name);
  if (known != peers_.end()) {
    Unlink(name, known->second);
    peers_.erase(known);
  }
  const auto sender = peers_.find(announcer);
  Peer peer;
  peer.process_id = process_id;
  peer.root = sender != peers_.end() ? sender->second.root : announcer;
  peer.process = std::move(process);
  peer.client_pipe_name = std::move(client_pipe_name);
  announced_[peer.root].insert(process_id);
  by_process_[process_id].insert(name);
  peers_.emplace(name, std::move(peer));
}

void BrokerClientRegistry::RemovePeer(const ports::NodeName& name) {
  refusals_.erase(name);
  const auto peer = peers_.find(name);
  if (peer == peers_.end()) return;
  Unlink(name, peer->second);
  peers_.erase(peer);
}

void BrokerClientRegistry::Unlink(const ports::NodeName& name, const Peer& peer) {
  const auto in_process = by_process_.find(peer.process_id);
  if (in_process != by_process_.end()) {
    in_process->second.erase(name);
    if (in_process->second.empty()) by_process_.erase(in_process);
  }
  // A peer that joined directly claims no process; an announced one frees
  // its root's claim on its process. A root's claims outlive the root while
  // its clients are peers: they may announce in its name.
  if (peer.root == name) return;
  const auto claims = announced_.find(peer.root);
  if (claims == announced_.end()) return;
  claims->second.erase(peer.process_id);
  if (claims->second.empty()) announced_.erase(claims);
}

void BrokerClientRegistry::Clear() {
  peers_.clear();
  by_process_.clear();
  announced_.clear();
  refusals_.clear();
}

bool BrokerClientRegistry::OwnsProcess(Peer& peer) {
  if (peer.owns_process) return true;
  if (!internal::ProcessHoldsPipe(peer.process, peer.client_pipe_name)) return false;
  peer.owns_process = true;
  peer.process = base::OwnedProcess();
  peer.client_pipe_name.clear();
  return true;
}

bool BrokerClientRegistry::MayAnnounce(const ports::NodeName& announcer, DWORD process_id,
                                       std::vector<ports::NodeName>* squatters) {
  // Without its ID the process cannot be told apart from the others.
  if (process_id == 0 || process_id == own_process_id_) return false;
  const auto sender = peers_.find(announcer);
  const ports::NodeName root = sender != peers_.end() ? sender->second.root : announcer;
  if (sender != peers_.end() && sender->second.process_id == process_id) return false;
  const auto claims = announced_.find(root);
  if (claims != announced_.end() && claims->second.count(process_id) != 0) return false;

  const auto in_process = by_process_.find(process_id);
  if (in_process == by_process_.end()) return true;
  const ports::NodeName* owner = nullptr;
  for (const ports::NodeName& name : in_process->second) {
    const auto peer = peers_.find(name);
    if (peer != peers_.end() && OwnsProcess(peer->second)) {
      owner = &peer->first;
      break;
    }
  }
  if (owner == nullptr) return true;
  for (const ports::NodeName& name : in_process->second) {
    if (name != *owner && !peers_.at(name).owns_process) squatters->push_back(name);
  }
  return false;
}

bool BrokerClientRegistry::CountRefusal(const ports::NodeName& sender) {
  return ++refusals_[sender] > kMaxRefusalsPerSender;
}

}  // namespace quib
