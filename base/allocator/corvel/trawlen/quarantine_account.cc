/*
 * Holds the process's one quarantine account and the default schedule's work at the start and end
 * of each cycle.
 */
#include "base/allocator/corvel/trawlen/quarantine_account.h"

namespace base::corvel {
namespace {

constinit QuarantineAccount g_account;

}  // namespace

QuarantineAccount& QuarantineAccount::Get() { return g_account; }

uint64_t DefaultTrawlenSchedule::OnScanStarted() {
  account_->epoch.fetch_add(1);
  // The count restarts at zero for frees during the cycle, and the old total is what this cycle
  // has to sweep.
  return account_->quarantine_size.exchange(0);
}

void DefaultTrawlenSchedule::OnScanFinished(uint64_t survived_bytes, Duration, uint64_t heap_size) {
  account_->quarantine_size.fetch_add(survived_bytes);
  // Survivors stay quarantined and are added back. Example: a 50 MiB heap gives 5 MiB, while a 4
  // MiB heap gives 0.4 MiB, which is raised to 1048576.
  const uint64_t limit = static_cast<uint64_t>(static_cast<double>(heap_size) * 0.1);
  account_->quarantine_limit.store(limit > kMinimumQuarantineLimit ? limit
                                                                   : kMinimumQuarantineLimit);
}

}  // namespace base::corvel
