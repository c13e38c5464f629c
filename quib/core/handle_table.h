// The map from each open handle to its dispatcher.
//
// Handle values come from a counter that starts at 1 and only advances, so a
// value is never reused within one table; once the counter has wrapped to 0
// the table is full. Every operation expects `GetLock()` held; the `Core`
// takes it around each call.

#ifndef QUIB_CORE_HANDLE_TABLE_H_
#define QUIB_CORE_HANDLE_TABLE_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/memory_dump_provider.h"
#include "quib/core/dispatcher.h"
#include "quib/core/system_types.h"

namespace quib {

// A handle that a message is carrying away, with its dispatcher.
struct DispatcherInTransit {
  base::RefPtr<Dispatcher> dispatcher;
  QuibHandle local_handle = QUIB_HANDLE_INVALID;
};

class HandleTable : public base::MemoryDumpProvider {
 public:
  HandleTable();
  ~HandleTable() override;

  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  base::Lock& GetLock() { return lock_; }

  // The next handle for `dispatcher`; 0, adding nothing, when full.
  QuibHandle AddDispatcher(base::RefPtr<Dispatcher> dispatcher);
  // One handle per element, in order (0 for a null dispatcher). False,
  // adding nothing, when fewer values than elements remain.
  bool AddDispatchersFromTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                 QuibHandle* handles);
  // An added reference, or null.
  base::RefPtr<Dispatcher> GetDispatcher(QuibHandle handle) const;
  // 3 when absent, 16 when in transit (the entry stays).
  QuibResult GetAndRemoveDispatcher(QuibHandle handle, base::RefPtr<Dispatcher>* dispatcher);

  // Marks each handle in transit and appends it to `*dispatchers`. Stops at
  // the first handle that is absent (3), already in transit or refused by
  // its dispatcher (16); the handles marked so far stay marked for the
  // caller to cancel.
  QuibResult BeginTransit(const QuibHandle* handles, size_t num_handles,
                          std::vector<DispatcherInTransit>* dispatchers);
  // Removes each marked handle and closes its dispatcher for good.
  void CompleteTransitAndClose(const std::vector<DispatcherInTransit>& dispatchers);
  // Returns each handle to normal use.
  void CancelTransit(const std::vector<DispatcherInTransit>& dispatchers);

  // base::MemoryDumpProvider: the number of open handles of each kind, every
  // kind listed even at 0. Takes the lock itself.
  bool OnMemoryDump(const base::MemoryDumpArgs& args, base::ProcessMemoryDump* dump) override;

  // Moves the counter, so that tests can reach its end.
  void SetNextHandleForTesting(QuibHandle next_handle) { next_handle_ = next_handle; }

 private:
  struct Entry {
    base::RefPtr<Dispatcher> dispatcher;
    bool busy = false;
  };

  // Values are consecutive, so the identity hash spreads them evenly.
  std::unordered_map<QuibHandle, Entry> entries_;
  base::Lock lock_;
  QuibHandle next_handle_ = 1;
};

}  // namespace quib

#endif  // QUIB_CORE_HANDLE_TABLE_H_
