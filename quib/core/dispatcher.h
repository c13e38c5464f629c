// The object behind every IPC handle. Its kind decides which operations the
// handle supports; an operation a kind does not offer answers with the
// default here, as a rule QUIB_RESULT_INVALID_ARGUMENT.
//
// Transit: a dispatcher attached to a message leaves its handle table in
// steps. `BeginTransit` (false: the kind cannot travel now, or never),
// `StartSerialize` and `EndSerialize` lay it out, then either
// `CompleteTransitAndClose` (the dispatcher gives up what it sent) or
// `CancelTransit` (usable again). The receiver rebuilds it with
// `Deserialize`. The handle table calls the three transit steps with its
// lock held, so they take only the dispatcher's own lock.

#ifndef QUIB_CORE_DISPATCHER_H_
#define QUIB_CORE_DISPATCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/port.h"
#include "quib/core/system_types.h"
#include "quib/public/cpp/platform/platform_handle.h"

namespace quib {

class SharedBufferMapping;
class WatcherDispatcher;

class Dispatcher : public base::AtomicRefCounted<Dispatcher> {
 public:
  // The kinds, as `GetType` reports them and a serialized header carries
  // them.
  enum class Type : int32_t {
    kUnknown = 0,
    kMessagePipe = 1,
    kDataPipeProducer = 2,
    kDataPipeConsumer = 3,
    kSharedBuffer = 4,
    kWatcher = 5,
    kInvitation = 6,
    kPlatformHandle = -1,
  };

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Rebuilds a dispatcher of kind `type` from its serialized form; null for
  // a kind that cannot be rebuilt or data that does not fit it.
  static base::RefPtr<Dispatcher> Deserialize(Type type, const void* bytes, size_t num_bytes,
                                              const ports::PortName* ports, size_t num_ports,
                                              PlatformHandle* platform_handles,
                                              size_t num_platform_handles);

  virtual Type GetType() const = 0;
  virtual QuibResult Close() = 0;

  // Traps.
  virtual QuibResult WatchDispatcher(base::RefPtr<Dispatcher> dispatcher, QuibHandleSignals signals,
                                     QuibTriggerCondition condition, uint64_t context);
  virtual QuibResult CancelWatch(uint64_t context);
  virtual QuibResult Arm(uint32_t* num_blocking_events, QuibTrapEvent* blocking_events);

  // Message pipes. `WriteMessage` owns `message` whatever it returns.
  virtual QuibResult WriteMessage(std::unique_ptr<ports::UserMessageEvent> message);
  virtual QuibResult ReadMessage(std::unique_ptr<ports::UserMessageEvent>* message);

  // Shared buffers.
  virtual QuibResult DuplicateBufferHandle(const QuibDuplicateBufferHandleOptions* options,
                                           base::RefPtr<Dispatcher>* new_dispatcher);
  virtual QuibResult MapBuffer(uint64_t offset, uint64_t num_bytes,
                               std::unique_ptr<SharedBufferMapping>* mapping);
  virtual QuibResult GetBufferInfo(QuibSharedBufferInfo* info);

  // Data pipe consumers.
  virtual QuibResult ReadData(uint32_t flags, void* elements, uint32_t* num_bytes);
  virtual QuibResult BeginReadData(const void** buffer, uint32_t* buffer_num_bytes);
  virtual QuibResult EndReadData(uint32_t num_bytes_read);

  // Data pipe producers.
  virtual QuibResult WriteData(const void* elements, uint32_t* num_bytes, uint32_t flags);
  virtual QuibResult BeginWriteData(void** buffer, uint32_t* buffer_num_bytes, uint32_t flags);
  virtual QuibResult EndWriteData(uint32_t num_bytes_written);

  // Invitations.
  virtual QuibResult AttachMessagePipe(std::string_view name, ports::PortRef remote_peer_port);
  virtual QuibResult ExtractMessagePipe(std::string_view name, QuibHandle* handle);

  // Message pipe quotas.
  virtual QuibResult SetQuota(QuibQuotaType type, uint64_t limit);
  virtual QuibResult QueryQuota(QuibQuotaType type, uint64_t* limit, uint64_t* usage);

  // The signals of the handle; {0, 0} for kinds without signals.
  virtual QuibHandleSignalsState GetHandleSignalsState() const;

  // Watchable kinds keep a set of the traps that watch them.
  virtual QuibResult AddWatcherRef(WatcherDispatcher* watcher, uint64_t context);
  virtual QuibResult RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context);

  // Transit, in the order described above.
  virtual void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                              uint32_t* num_platform_handles);
  virtual bool EndSerialize(void* destination, ports::PortName* ports,
                            PlatformHandle* platform_handles);
  // The default is false: a kind that does not override the transit steps
  // cannot be rebuilt at the receiver, so it must never leave its table.
  virtual bool BeginTransit();
  virtual void CompleteTransitAndClose();
  virtual void CancelTransit();

 protected:
  friend class base::AtomicRefCounted<Dispatcher>;
  Dispatcher() = default;
  virtual ~Dispatcher() = default;
};

}  // namespace quib

#endif  // QUIB_CORE_DISPATCHER_H_
