// The process-wide object behind the IPC function table: it owns the handle
// table, creates the node controller on first use, keeps the default
// process-error handler, and offers the handle operations every entry
// shares.
//
// The table lock is never held while a dispatcher operation runs, except the
// three transit steps; `node_controller_lock_` is never held while the table
// lock is taken.

#ifndef QUIB_CORE_CORE_H_
#define QUIB_CORE_CORE_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/win/owned_process.h"
#include "quib/core/connection_params.h"
#include "quib/core/dispatcher.h"
#include "quib/core/handle_table.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_controller.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/port.h"
#include "quib/core/shared_buffer_dispatcher.h"
#include "quib/core/system_thunks.h"
#include "quib/core/system_types.h"

namespace quib {

// Whether an embedder's record names a handle value at all: Windows type,
// neither null nor INVALID_HANDLE_VALUE. Says nothing about whether it is
// open.
bool NamesPlatformHandle(const QuibPlatformHandle& record);

// Whether an embedder's record names an open handle of this process that
// may be taken over and closed later: every owned handle is closed through
// the handle verifier, which stops the process when the close fails, so a
// value from outside is looked at before anything owns it. Pseudo handles
// and handles protected from closing are refused.
bool NamesClosablePlatformHandle(const QuibPlatformHandle& record);

// Whether `handle` can carry a channel: closable, and an overlapped pipe
// end (a channel registers it with an I/O completion port and reads it
// overlapped; an event, a file or a synchronous pipe such as an anonymous
// pipe's end cannot do that).
bool IsChannelHandle(const QuibPlatformHandle& record);

class Core {
 public:
  // Registers the handle table as the memory-dump provider
  // "QuibHandleTable".
  Core();
  // Hands the node controller to the I/O thread to die there.
  ~Core();

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The published process-wide core; null before the first start.
  static Core* Get();
  // Publishes `core` (which replaces, without destroying, an earlier one).
  static void Set(Core* core);

  // Creates the node controller when absent.
  NodeController* GetNodeController();
  void SetIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner);
  // `callback` runs once the node can shut down cleanly.
  void RequestShutdown(base::OnceClosure callback);

  // 0 when the table is full.
  QuibHandle AddDispatcher(base::RefPtr<Dispatcher> dispatcher);
  // On failure every dispatcher given is closed.
  bool AddDispatchersFromTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                 QuibHandle* handles);
  // Marks the handles in transit; on failure none stays marked.
  QuibResult AcquireDispatchersForTransit(const QuibHandle* handles, size_t num_handles,
                                          std::vector<DispatcherInTransit>* dispatchers);
  // Removes and closes the handles (`in_transit`: the message was laid out)
  // or returns them to use.
  void ReleaseDispatchersForTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                    bool in_transit);
  // Null when absent.
  base::RefPtr<Dispatcher> GetDispatcher(QuibHandle handle);
  // 3 when absent, 16 when in transit; otherwise closes the dispatcher and
  // returns 0 whatever the close returns.
  QuibResult Close(QuibHandle handle);
  QuibResult QueryHandleSignalsState(QuibHandle handle, QuibHandleSignalsState* signals_state);

  // Message pipes.
  QuibResult CreateMessagePipe(QuibHandle* handle0, QuibHandle* handle1);
  // Owns `message` whatever it returns.
  QuibResult WriteMessage(QuibHandle pipe, QuibMessageHandle message);
  QuibResult ReadMessage(QuibHandle pipe, QuibMessageHandle* message);
  // Both handles are gone afterwards, whatever the result.
  QuibResult FuseMessagePipes(QuibHandle handle0, QuibHandle handle1);
  QuibResult SetQuota(QuibHandle handle, QuibQuotaType type, uint64_t limit);
  QuibResult QueryQuota(QuibHandle handle, QuibQuotaType type, uint64_t* limit, uint64_t* usage);

  // Data pipes. The options are checked already, except the fields that
  // only creation reads.
  QuibResult CreateDataPipe(const QuibCreateDataPipeOptions* options, QuibHandle* producer,
                            QuibHandle* consumer);
  QuibResult WriteData(QuibHandle producer, const void* elements, uint32_t* num_bytes,
                       uint32_t flags);
  QuibResult BeginWriteData(QuibHandle producer, void** buffer, uint32_t* buffer_num_bytes,
                            uint32_t flags);
  QuibResult EndWriteData(QuibHandle producer, uint32_t num_bytes_written);
  QuibResult ReadData(QuibHandle consumer, uint32_t flags, void* elements, uint32_t* num_bytes);
  QuibResult BeginReadData(QuibHandle consumer, const void** buffer, uint32_t* buffer_num_bytes);
  QuibResult EndReadData(QuibHandle consumer, uint32_t num_bytes_read);

  // Traps. `AddTrigger` and `RemoveTrigger` refuse a first handle that is
  // not a trap with QUIB_RESULT_INVALID_ARGUMENT.
  QuibResult CreateTrap(QuibTrapEventHandler handler, QuibHandle* trap);
  QuibResult AddTrigger(QuibHandle trap, QuibHandle handle, QuibHandleSignals signals,
                        QuibTriggerCondition condition, uint64_t context);
  QuibResult RemoveTrigger(QuibHandle trap, uint64_t context);
  QuibResult ArmTrap(QuibHandle trap, uint32_t* num_blocking_events,
                     QuibTrapEvent* blocking_events);

  // Shared buffers. Creation and duplication log "Handle table full" when
  // the new handle cannot be added.
  QuibResult CreateSharedBuffer(uint64_t num_bytes, const QuibOptionsHeader* options,
                                QuibHandle* shared_buffer);
  QuibResult DuplicateBufferHandle(QuibHandle handle,
                                   const QuibDuplicateBufferHandleOptions* options,
                                   QuibHandle* new_handle);
  // The mapping is kept in the mapping table under its address until
  // UnmapBuffer; it outlives the buffer's handle.
  QuibResult MapBuffer(QuibHandle handle, uint64_t offset, uint64_t num_bytes,
                       const QuibOptionsHeader* options, void** address);
  QuibResult UnmapBuffer(void* address);
  QuibResult GetBufferInfo(QuibHandle handle, const QuibOptionsHeader* options,
                           QuibSharedBufferInfo* info);

  // Wrapped platform handles and shared-memory regions. The embedder gives
  // up what it wraps and owns what it unwraps.
  QuibResult WrapPlatformHandle(const QuibPlatformHandle* platform_handle, QuibHandle* handle);
  QuibResult UnwrapPlatformHandle(QuibHandle handle, QuibPlatformHandle* platform_handle);
  QuibResult WrapPlatformSharedMemoryRegion(const QuibPlatformHandle* platform_handles,
                                            uint32_t num_platform_handles, uint64_t num_bytes,
                                            const void* guid, uint32_t access_mode,
                                            QuibHandle* handle);
  QuibResult UnwrapPlatformSharedMemoryRegion(QuibHandle handle,
                                              QuibPlatformHandle* platform_handles,
                                              uint32_t* num_platform_handles, uint64_t* num_bytes,
                                              void* guid, uint32_t* access_mode);

  // Invitations.
  // A new port pair: the first port becomes an invitation pipe end (endpoint
  // 0) in the table, the second goes to `*peer_port`. 0, with both ports
  // closed, when the table is full.
  QuibHandle CreatePartialMessagePipe(ports::PortRef* peer_port);
  // `port` as an invitation pipe end with endpoint 1 in the table; 0, with
  // the port closed, when the table is full.
  QuibHandle CreatePartialMessagePipe(const ports::PortRef& port);
  // A new pipe end whose peer is merged with the inviter's pipe of `name`
  // once the inviter is known; 0 when the table is full.
  QuibHandle ExtractMessagePipeFromInvitationByName(std::string_view name);
  QuibResult CreateInvitation(QuibHandle* invitation);
  // 3 unless `invitation` is one; 6, closing the new end, when the name is
  // taken.
  QuibResult AttachMessagePipeToInvitation(QuibHandle invitation, std::string_view name,
                                           QuibHandle* message_pipe);
  // The attached pipe of `name`, or else a pipe merged into the inviter's.
  QuibResult ExtractMessagePipeFromInvitation(QuibHandle invitation, std::string_view name,
                                              QuibHandle* message_pipe);
  // Sends `invitation` (which is consumed) to `target_process` (may be
  // invalid) over `transport`, a pipe end whose kind `transport_type`
  // gives. When the invitation cannot be removed from the table the
  // transport handle is left open for the embedder. `isolated` joins the
  // one attached pipe under `isolated_connection_name` without a broker.
  QuibResult SendInvitation(QuibHandle invitation, base::OwnedProcess target_process,
                            HANDLE transport, QuibInvitationTransportType transport_type,
                            bool untrusted_process, bool isolated,
                            std::string_view isolated_connection_name,
                            NodeChannel::ProcessErrorCallback process_error_callback);
  // Accepts an invitation over `transport` (owned from here) and writes the
  // new invitation handle. An invalid `transport` gives 3 after the handle
  // was added and closed again, with 0 written.
  QuibResult AcceptInvitation(HANDLE transport, QuibInvitationTransportType transport_type,
                              bool isolated, bool leak_transport, QuibHandle* invitation);
  // The process-error callback of a new connection: `handler` with
  // `context` when given, else the default handler as it is now, else
  // none.
  NodeChannel::ProcessErrorCallback MakeProcessErrorCallback(
      QuibInvitationProcessErrorHandler handler, uint64_t context);

  // Reports a bad message from `source_node` to whoever handles it.
  QuibResult NotifyBadMessage(const ports::NodeName& source_node, std::string_view error);
  // 6 when a handler is set and `handler` is not null; null clears.
  QuibResult SetDefaultProcessErrorHandler(QuibProcessErrorHandler handler);

  HandleTable* handles() { return handles_.get(); }

 private:
  // Adds a dispatcher that a creating entry made; when the table is full,
  // closes it and gives 8.
  QuibResult AddOrClose(base::RefPtr<Dispatcher> dispatcher, QuibHandle* handle);
  // Adds both ends of a new pipe; when either add fails, neither stays and
  // both ends are closed.
  QuibResult AddPair(base::RefPtr<Dispatcher> first, base::RefPtr<Dispatcher> second,
                     QuibHandle* first_handle, QuibHandle* second_handle);

  base::Lock node_controller_lock_;
  std::unique_ptr<NodeController> node_controller_;

  base::Lock default_handler_lock_;
  QuibProcessErrorHandler default_process_error_handler_ = nullptr;

  std::unique_ptr<HandleTable> handles_;

  // Taken alone, never with another lock of the core.
  base::Lock mapping_table_lock_;
  std::unordered_map<uintptr_t, std::unique_ptr<SharedBufferMapping>> mapping_table_;
};

}  // namespace quib

#endif  // QUIB_CORE_CORE_H_
