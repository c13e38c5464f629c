/*
 * Keeps the process's registrations as ref-counted MemoryDumpProviderInfo records in a set ordered
 * by Comparator and guarded by lock_. Registration decides allow-list membership once, when the
 * record is made. Unregistration marks the record disabled and erases it, and can hand the
 * provider to the record so that it is deleted with the record's last reference. CreateProcessDump
 * copies the set under the lock and then calls the providers without it, skipping those outside
 * the allow list in a background dump.
 */
#include "base/trace_event/memory_dump_manager.h"

#include <functional>
#include <utility>
#include <vector>

#include "base/trace_event/memory_dump_allow_list.h"
#include "base/trace_event/process_memory_dump.h"

namespace base {

MemoryDumpProviderInfo::MemoryDumpProviderInfo(MemoryDumpProvider* provider, const char* name,
                                               RefPtr<TaskRunner> task_runner, uint8_t options,
                                               bool allowed_in_background)
    : provider_(provider),
      name_(name),
      task_runner_(std::move(task_runner)),
      options_(options),
      allowed_in_background_(allowed_in_background) {}

MemoryDumpProviderInfo::~MemoryDumpProviderInfo() = default;

bool MemoryDumpProviderInfo::Comparator::operator()(const RefPtr<MemoryDumpProviderInfo>& a,
                                                    const RefPtr<MemoryDumpProviderInfo>& b) const {
  // A null record is ordered by its address, so the comparison never dereferences it.
  if (a == nullptr || b == nullptr) return std::less<>()(a.get(), b.get());
  // Descending: a null task runner sorts after every real one.
  if (a->task_runner() != b->task_runner()) {
    return std::greater<>()(a->task_runner(), b->task_runner());
  }
  // Ties are broken by provider only, so the name is not part of the key: a second registration of
  // the same provider and runner is equivalent and is not inserted, and its name is dropped.
  return std::greater<>()(a->provider(), b->provider());
}

MemoryDumpManager* MemoryDumpManager::GetInstance() {
  // A function-local static is initialized once even under concurrent first calls, and the pointer
  // is never deleted.
  static MemoryDumpManager* const instance = new MemoryDumpManager;
  return instance;
}

MemoryDumpManager::MemoryDumpManager() = default;
MemoryDumpManager::~MemoryDumpManager() = default;

void MemoryDumpManager::RegisterDumpProvider(MemoryDumpProvider* provider, const char* name,
                                             RefPtr<TaskRunner> task_runner) {
  RegisterDumpProviderInternal(provider, name, std::move(task_runner),
                               MemoryDumpProviderInfo::kDumpsOnSingleThreadTaskRunner);
}

void MemoryDumpManager::RegisterDumpProviderInternal(MemoryDumpProvider* provider, const char* name,
                                                     RefPtr<TaskRunner> task_runner,
                                                     uint8_t options) {
  // Looked up before the lock is taken. The record keeps `name` as a pointer, so the string must
  // outlive the registration.
  const bool allowed = IsMemoryDumpProviderInAllowList(name);
  RefPtr<MemoryDumpProviderInfo> info(
      new MemoryDumpProviderInfo(provider, name, std::move(task_runner), options, allowed));
  LockScope scope(lock_);
  // On a duplicate, insert leaves the set unchanged, and `info` frees the new record after `scope`
  // has released the lock.
  providers_.insert(std::move(info));
}

void MemoryDumpManager::UnregisterDumpProvider(MemoryDumpProvider* provider) {
  UnregisterDumpProviderInternal(provider, false);
}

void MemoryDumpManager::UnregisterAndDeleteDumpProviderSoon(
    std::unique_ptr<MemoryDumpProvider> provider) {
  // From here the internal call owns the raw pointer and must either store it in the record or
  // delete it.
  UnregisterDumpProviderInternal(provider.release(), true);
}

void MemoryDumpManager::UnregisterDumpProviderInternal(MemoryDumpProvider* provider,
                                                       bool take_ownership) {
  // Released after the lock: the last reference may delete the provider.
  RefPtr<MemoryDumpProviderInfo> removed;
  {
    LockScope scope(lock_);
    // Scanned linearly because the set's key puts the task runner first, so it cannot be searched
    // by provider alone.
    for (auto it = providers_.begin(); it != providers_.end(); ++it) {
      if ((*it)->provider() != provider) continue;
      removed = *it;
      // A CreateProcessDump snapshot may still hold this record, so the provider lives until that
      // reference drops too.
      if (take_ownership) removed->owned_provider_.reset(provider);
      removed->disabled_ = true;
      providers_.erase(it);
      break;
    }
  }
  // No registration held it, so nothing else will delete it.
  if (removed == nullptr && take_ownership) delete provider;
}

bool MemoryDumpManager::IsProviderRegistered(const std::string& name) {
  LockScope scope(lock_);
  for (const RefPtr<MemoryDumpProviderInfo>& info : providers_) {
    // Compares the std::string with the stored C string by content.
    if (name == info->name()) return true;
  }
  return false;
}

size_t MemoryDumpManager::ProviderCountForTesting() {
  LockScope scope(lock_);
  return providers_.size();
}

bool MemoryDumpManager::CreateProcessDump(ProcessMemoryDump* dump) {
  std::vector<RefPtr<MemoryDumpProviderInfo>> providers;
  {
    LockScope scope(lock_);
    // Holding references keeps every record, and any provider it owns, alive while providers run
    // without the lock.
    providers.assign(providers_.begin(), providers_.end());
  }
  const bool background =
      dump->dump_args().level_of_detail == MemoryDumpArgs::LevelOfDetail::kBackground;
  bool all_succeeded = true;
  for (const RefPtr<MemoryDumpProviderInfo>& info : providers) {
    if (background && !info->allowed_in_background()) continue;
    // A failure does not stop the loop; every remaining provider is still asked.
    if (!info->provider()->OnMemoryDump(dump->dump_args(), dump)) all_succeeded = false;
  }
  return all_succeeded;
}

}  // namespace base
