// A shared buffer: one shared-memory region that the embedder maps,
// duplicates read-only or writable, and sends in messages.
//
// Duplicating changes the source too: a read-only duplicate turns a writable
// region read-only, a writable duplicate turns it unsafe, and neither can be
// undone. Transit: the buffer travels as 32 bytes {u64 size, u32 mode,
// u64 guid high, u64 guid low, u32 zero} plus its section handle.

#ifndef QUIB_CORE_SHARED_BUFFER_DISPATCHER_H_
#define QUIB_CORE_SHARED_BUFFER_DISPATCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/memory/ref_ptr.h"
#include "base/memory/shared_memory/shared_memory_mapping.h"
#include "base/memory/shared_memory/shared_memory_region.h"
#include "base/synchronization/lock.h"
#include "quib/core/dispatcher.h"

namespace quib {

// One view that QuibMapBuffer handed out; destroying it unmaps the view.
class SharedBufferMapping {
 public:
  explicit SharedBufferMapping(base::ReadOnlySharedMapping mapping);
  explicit SharedBufferMapping(base::WritableSharedMapping mapping);
  SharedBufferMapping(const SharedBufferMapping&) = delete;
  SharedBufferMapping& operator=(const SharedBufferMapping&) = delete;
  ~SharedBufferMapping();

  // Where the requested offset lies: the address the embedder sees.
  void* GetBase() const;

 private:
  // Exactly one of the two is valid.
  base::ReadOnlySharedMapping read_only_;
  base::WritableSharedMapping writable_;
};

class SharedBufferDispatcher : public Dispatcher {
 public:
  static constexpr uint32_t kSerializedSize = 32;
  // Bit 0 of the duplication options.
  static constexpr uint32_t kDuplicateFlagReadOnly = 1;

  // A new buffer over `region`, which callers have checked.
  static base::RefPtr<SharedBufferDispatcher> Create(base::SharedMemoryRegion region);

  // Null, with an ERROR line for a malformed record, unless the data is
  // one serialized buffer with no port and one section whose size and
  // access match the record. A section that does not match is closed: it
  // came from another process, which must not be able to stop this one.
  static base::RefPtr<Dispatcher> Deserialize(const void* data, size_t num_bytes,
                                              const ports::PortName* ports, size_t num_ports,
                                              PlatformHandle* platform_handles,
                                              size_t num_platform_handles);

  // Takes the region out; empty while in transit. The buffer holds an empty
  // region afterwards.
  base::SharedMemoryRegion PassRegion();

  // Dispatcher:
  Type GetType() const override;
  QuibResult Close() override;
  QuibResult DuplicateBufferHandle(const QuibDuplicateBufferHandleOptions* options,
                                   base::RefPtr<Dispatcher>* new_dispatcher) override;
  QuibResult MapBuffer(uint64_t offset, uint64_t num_bytes,
                       std::unique_ptr<SharedBufferMapping>* mapping) override;
  QuibResult GetBufferInfo(QuibSharedBufferInfo* info) override;
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override;
  bool BeginTransit() override;
  void CompleteTransitAndClose() override;
  void CancelTransit() override;

 private:
  explicit SharedBufferDispatcher(base::SharedMemoryRegion region);
  ~SharedBufferDispatcher() override;

  base::Lock lock_;
  bool in_transit_ = false;
  base::SharedMemoryRegion region_;
};

}  // namespace quib

#endif  // QUIB_CORE_SHARED_BUFFER_DISPATCHER_H_
