// The process's registry of memory-dump providers.
//
// Providers register under a name from their constructors and unregister
// from their destructors. Nothing in this system requests a dump; tests ask
// every provider through `CreateProcessDump`.

#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_MANAGER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_MANAGER_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {

// One registration, shared by the manager's set and whoever is using it.
class MemoryDumpProviderInfo : public AtomicRefCounted<MemoryDumpProviderInfo> {
 public:
  // Options bit: the provider dumps on its single-thread task runner.
  static constexpr uint8_t kDumpsOnSingleThreadTaskRunner = 1;

  MemoryDumpProviderInfo(MemoryDumpProvider* provider, const char* name,
                         RefPtr<TaskRunner> task_runner, uint8_t options,
                         bool allowed_in_background);

  MemoryDumpProvider* provider() const { return provider_; }
  const char* name() const { return name_; }
  TaskRunner* task_runner() const { return task_runner_.get(); }
  uint8_t options() const { return options_; }
  bool allowed_in_background() const { return allowed_in_background_; }
  bool disabled() const { return disabled_; }

  // Orders by (task runner, provider), descending, so that providers
  // without a task runner come last.
  struct Comparator {
    bool operator()(const RefPtr<MemoryDumpProviderInfo>& a,
                    const RefPtr<MemoryDumpProviderInfo>& b) const;
  };

 private:
  friend class AtomicRefCounted<MemoryDumpProviderInfo>;
  friend class MemoryDumpManager;
  ~MemoryDumpProviderInfo();

  // Set when the manager took ownership of the provider.
  std::unique_ptr<MemoryDumpProvider> owned_provider_;
  MemoryDumpProvider* const provider_;
  const char* const name_;
  const RefPtr<TaskRunner> task_runner_;
  const uint8_t options_;
  const bool allowed_in_background_;
  int consecutive_failures_ = 0;
  bool disabled_ = false;
};

class MemoryDumpManager {
 public:
  // The one manager, made on first use and never destroyed.
  static MemoryDumpManager* GetInstance();

  MemoryDumpManager(const MemoryDumpManager&) = delete;
  MemoryDumpManager& operator=(const MemoryDumpManager&) = delete;
  virtual ~MemoryDumpManager();

  // Registers `provider` under `name` (kept, not copied) to be asked on
  // `task_runner` (none: any thread). A second registration of the same
  // provider and runner leaves one entry.
  void RegisterDumpProvider(MemoryDumpProvider* provider, const char* name,
                            RefPtr<TaskRunner> task_runner);
  // Removes `provider`; nothing when it is not registered.
  void UnregisterDumpProvider(MemoryDumpProvider* provider);
  // Removes `provider` and deletes it once no dump uses it (at once when it
  // is not registered).
  void UnregisterAndDeleteDumpProviderSoon(std::unique_ptr<MemoryDumpProvider> provider);

  // Whether a provider is registered under `name`.
  bool IsProviderRegistered(const std::string& name);
  // The number of registrations.
  size_t ProviderCountForTesting();

  // Asks every registered provider, on the calling thread and without the
  // manager's lock, to fill `dump`; in a background dump only allow-listed
  // ones. False when one of them failed. For tests: nothing else requests
  // dumps.
  bool CreateProcessDump(ProcessMemoryDump* dump);

 private:
  MemoryDumpManager();

  void RegisterDumpProviderInternal(MemoryDumpProvider* provider, const char* name,
                                    RefPtr<TaskRunner> task_runner, uint8_t options);
  void UnregisterDumpProviderInternal(MemoryDumpProvider* provider, bool take_ownership);

  std::set<RefPtr<MemoryDumpProviderInfo>, MemoryDumpProviderInfo::Comparator> providers_;
  Lock lock_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_MANAGER_H_
