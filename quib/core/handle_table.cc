// The handle table.

#include "quib/core/handle_table.h"

#include <string>
#include <utility>

#include "base/check.h"
#include "base/trace_event/memory_allocator_dump.h"
#include "base/trace_event/process_memory_dump.h"

namespace quib {
namespace {

// The dump's name of each kind; every kind is reported even when none is
// open, in ascending order of the kind's value.
struct KindName {
  Dispatcher::Type type;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {Dispatcher::Type::kPlatformHandle, "quib/platform_handle"},
    {Dispatcher::Type::kMessagePipe, "quib/message_pipe"},
    {Dispatcher::Type::kDataPipeProducer, "quib/data_pipe_producer"},
    {Dispatcher::Type::kDataPipeConsumer, "quib/data_pipe_consumer"},
    {Dispatcher::Type::kSharedBuffer, "quib/shared_buffer"},
    {Dispatcher::Type::kWatcher, "quib/watcher"},
    {Dispatcher::Type::kInvitation, "quib/invitation"},
};

}  // namespace

HandleTable::HandleTable() = default;

HandleTable::~HandleTable() = default;

QuibHandle HandleTable::AddDispatcher(base::RefPtr<Dispatcher> dispatcher) {
  // Once the counter has wrapped to 0, every later add fails, so no value is handed out twice. For
  // example, at 2^64 - 1 that value is returned and the counter becomes 0.
  if (next_handle_ == QUIB_HANDLE_INVALID) return QUIB_HANDLE_INVALID;
  const QuibHandle handle = next_handle_++;
  entries_.emplace(handle, Entry{std::move(dispatcher), false});
  return handle;
}

bool HandleTable::AddDispatchersFromTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                            QuibHandle* handles) {
  if (next_handle_ == QUIB_HANDLE_INVALID) return false;
  // Values left before the counter wraps: next_handle_ .. 2^64 - 1.
  const uint64_t remaining = 0 - next_handle_;
  // The check runs before anything is added, so the call adds all or nothing. For example, with
  // next_handle_ at 2^64 - 2 there are 2 values left, and 3 dispatchers are refused. Null elements
  // count toward the check even though they take no value.
  if (remaining < dispatchers.size()) return false;
  for (size_t i = 0; i < dispatchers.size(); ++i) {
    // A null element gets 0 and uses no counter value, so the handles of the non-null elements
    // stay consecutive.
    if (dispatchers[i].dispatcher == nullptr) {
      handles[i] = QUIB_HANDLE_INVALID;
      continue;
    }
    handles[i] = next_handle_++;
    entries_.emplace(handles[i], Entry{dispatchers[i].dispatcher, false});
  }
  return true;
}

base::RefPtr<Dispatcher> HandleTable::GetDispatcher(QuibHandle handle) const {
  const auto it = entries_.find(handle);
  if (it == entries_.end()) return nullptr;
  // Returns a further reference and leaves the entry in place; a busy entry is returned all the
  // same.
  return it->second.dispatcher;
}

QuibResult HandleTable::GetAndRemoveDispatcher(QuibHandle handle,
                                               base::RefPtr<Dispatcher>* dispatcher) {
  const auto it = entries_.find(handle);
  if (it == entries_.end()) return QUIB_RESULT_INVALID_ARGUMENT;
  // A busy entry must stay, because CompleteTransitAndClose or CancelTransit will look it up again
  // by its handle.
  if (it->second.busy) return QUIB_RESULT_BUSY;
  *dispatcher = std::move(it->second.dispatcher);
  entries_.erase(it);
  return QUIB_RESULT_OK;
}

QuibResult HandleTable::BeginTransit(const QuibHandle* handles, size_t num_handles,
                                     std::vector<DispatcherInTransit>* dispatchers) {
  // Reserving first means no push_back in the loop reallocates.
  dispatchers->reserve(dispatchers->size() + num_handles);
  for (size_t i = 0; i < num_handles; ++i) {
    const auto it = entries_.find(handles[i]);
    // Earlier handles stay marked and appended. The caller undoes them by passing the vector to
    // CancelTransit.
    if (it == entries_.end()) return QUIB_RESULT_INVALID_ARGUMENT;
    Entry& entry = it->second;
    if (entry.busy) return QUIB_RESULT_BUSY;
    // A refused handle is neither marked nor appended, so a later CancelTransit never reaches that
    // dispatcher.
    if (!entry.dispatcher->BeginTransit()) return QUIB_RESULT_BUSY;
    entry.busy = true;
    dispatchers->push_back(DispatcherInTransit{entry.dispatcher, handles[i]});
  }
  return QUIB_RESULT_OK;
}

void HandleTable::CompleteTransitAndClose(const std::vector<DispatcherInTransit>& dispatchers) {
  for (const DispatcherInTransit& in_transit : dispatchers) {
    const auto it = entries_.find(in_transit.local_handle);
    // Only a marked entry is erased. The dispatcher is closed either way, through the reference
    // the vector holds, which keeps it alive after the erase.
    if (it != entries_.end() && it->second.busy) entries_.erase(it);
    in_transit.dispatcher->CompleteTransitAndClose();
  }
}

void HandleTable::CancelTransit(const std::vector<DispatcherInTransit>& dispatchers) {
  for (const DispatcherInTransit& in_transit : dispatchers) {
    const auto it = entries_.find(in_transit.local_handle);
    if (it != entries_.end()) it->second.busy = false;
    in_transit.dispatcher->CancelTransit();
  }
}

bool HandleTable::OnMemoryDump(const base::MemoryDumpArgs& /*args*/,
                               base::ProcessMemoryDump* dump) {
  // Index i counts the kind at kKindNames[i].
  uint64_t counts[std::size(kKindNames)] = {};
  uint64_t unknown_count = 0;
  {
    // The lock covers only the count; the dump is written after it is released.
    base::AutoLock lock(lock_);
    for (const auto& [handle, entry] : entries_) {
      const Dispatcher::Type type = entry.dispatcher->GetType();
      size_t i = 0;
      while (i < std::size(kKindNames) && kKindNames[i].type != type) ++i;
      if (i == std::size(kKindNames)) {
        ++unknown_count;
      } else {
        ++counts[i];
      }
    }
  }
  for (size_t i = 0; i < std::size(kKindNames); ++i) {
    dump->CreateAllocatorDump(kKindNames[i].name)->AddScalar("object_count", "objects", counts[i]);
  }
  // Unlike the listed kinds, the unknown entry is written only when it is nonzero.
  if (unknown_count != 0) {
    dump->CreateAllocatorDump("quib/unknown")->AddScalar("object_count", "objects", unknown_count);
  }
  return true;
}

}  // namespace quib
