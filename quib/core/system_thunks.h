// The function table that `QuibGetSystemThunks` hands to the embedder: 45
// entries after an 8-byte header, every offset fixed. A caller may ask for
// fewer bytes, down to 336 (the first 41 entries).

#ifndef QUIB_CORE_SYSTEM_THUNKS_H_
#define QUIB_CORE_SYSTEM_THUNKS_H_

#include <cstddef>
#include <cstdint>

#include "quib/core/system_types.h"

// A message as the embedder holds it; 0 names none.
using QuibMessageHandle = uint64_t;
using QuibMessageContextSerializer = void (*)(QuibMessageHandle message, uint64_t context);
using QuibMessageContextDestructor = void (*)(uint64_t context);
using QuibTrapEventHandler = void (*)(const QuibTrapEvent* event);
using QuibInvitationProcessErrorHandler = void (*)(uint64_t context,
                                                   const QuibProcessErrorDetails* details);

extern "C" {

// Lays out the entry points an embedder calls, in a fixed order: a 32-bit size, padded to 8 bytes,
// then 45 function pointers of 8 bytes each, so entry n sits at byte 8 + 8·n.
// QuibGetSystemThunksFunction fills a caller's copy of this struct and reads size first to learn
// how many bytes it may write. Callers reach each entry by its offset, so adding, removing or
// reordering a member moves later slots or the total and trips the static_asserts below. Handles
// and message handles are both uint64_t, so the compiler does not tell one from the other. Every
// entry but GetTimeTicksNow returns a QuibResult, and most take an options record as their last or
// second argument.
struct QuibSystemThunks {
  // The number of bytes the caller asks for. The 4 bytes after it are padding, which puts
  // Initialize at offset 8.
  uint32_t size;
  // Takes the full 32-byte QuibInitializeOptions rather than the bare QuibOptionsHeader that most
  // entries take.
  QuibResult (*Initialize)(const QuibInitializeOptions* options);
  // The only entry with no QuibResult, so it has no way to report a failure.
  int64_t (*GetTimeTicksNow)();
  QuibResult (*Close)(QuibHandle handle);
  QuibResult (*QueryHandleSignalsState)(QuibHandle handle, QuibHandleSignalsState* signals_state);
  // Both new ends come back through the out pointers. Options here is untyped const void*, as in
  // the platform-handle and invitation entries.
  QuibResult (*CreateMessagePipe)(const void* options, QuibHandle* handle0, QuibHandle* handle1);
  // The message is a QuibMessageHandle from CreateMessage, not a QuibHandle. Both are uint64_t, so
  // passing the wrong one still compiles.
  QuibResult (*WriteMessage)(QuibHandle pipe, QuibMessageHandle message, const void* options);
  QuibResult (*ReadMessage)(QuibHandle pipe, const void* options, QuibMessageHandle* message);
  QuibResult (*FuseMessagePipes)(QuibHandle handle0, QuibHandle handle1, const void* options);
  QuibResult (*CreateMessage)(const QuibOptionsHeader* options, QuibMessageHandle* message);
  QuibResult (*DestroyMessage)(QuibMessageHandle message);
  QuibResult (*SerializeMessage)(QuibMessageHandle message, const QuibOptionsHeader* options);
  // Hands back in buffer and buffer_size the memory the caller fills with payload. Handles points
  // to num_handles handles to attach and may be null when num_handles is 0.
  QuibResult (*AppendMessageData)(QuibMessageHandle message, uint32_t additional_payload_size,
                                  const QuibHandle* handles, uint32_t num_handles,
                                  const QuibOptionsHeader* options, void** buffer,
                                  uint32_t* buffer_size);
  QuibResult (*GetMessageData)(QuibMessageHandle message, const QuibOptionsHeader* options,
                               void** buffer, uint32_t* num_bytes, QuibHandle* handles,
                               uint32_t* num_handles);
  // The serializer and destructor are plain C functions that receive the same uint64_t context, so
  // any state they need has to be reachable from that value.
  QuibResult (*SetMessageContext)(QuibMessageHandle message, uint64_t context,
                                  QuibMessageContextSerializer serializer,
                                  QuibMessageContextDestructor destructor,
                                  const QuibOptionsHeader* options);
  QuibResult (*GetMessageContext)(QuibMessageHandle message, const QuibOptionsHeader* options,
                                  uint64_t* context);
  QuibResult (*NotifyBadMessage)(QuibMessageHandle message, const char* error,
                                 uint32_t error_num_bytes, const void* options);
  QuibResult (*CreateDataPipe)(const void* options, QuibHandle* producer, QuibHandle* consumer);
  QuibResult (*WriteData)(QuibHandle producer, const void* elements, uint32_t* num_bytes,
                          const QuibOptionsHeader* options);
  QuibResult (*BeginWriteData)(QuibHandle producer, const QuibOptionsHeader* options, void** buffer,
                               uint32_t* buffer_num_bytes);
  QuibResult (*EndWriteData)(QuibHandle producer, uint32_t num_bytes_produced,
                             const QuibOptionsHeader* options);
  QuibResult (*ReadData)(QuibHandle consumer, const QuibOptionsHeader* options, void* elements,
                         uint32_t* num_bytes);
  QuibResult (*BeginReadData)(QuibHandle consumer, const QuibOptionsHeader* options,
                              const void** buffer, uint32_t* buffer_num_bytes);
  QuibResult (*EndReadData)(QuibHandle consumer, uint32_t num_bytes_consumed,
                            const QuibOptionsHeader* options);
  QuibResult (*CreateSharedBuffer)(uint64_t num_bytes, const QuibOptionsHeader* options,
                                   QuibHandle* shared_buffer);
  QuibResult (*DuplicateBufferHandle)(QuibHandle handle, const QuibOptionsHeader* options,
                                      QuibHandle* new_handle);
  QuibResult (*MapBuffer)(QuibHandle handle, uint64_t offset, uint64_t num_bytes,
                          const QuibOptionsHeader* options, void** address);
  QuibResult (*UnmapBuffer)(void* address);
  QuibResult (*GetBufferInfo)(QuibHandle handle, const QuibOptionsHeader* options,
                              QuibSharedBufferInfo* info);
  // The handler has no user-data argument. Per-trigger state reaches it only through the event's
  // trigger_context, the value given to AddTrigger.
  QuibResult (*CreateTrap)(QuibTrapEventHandler handler, const QuibOptionsHeader* options,
                           QuibHandle* trap);
  QuibResult (*AddTrigger)(QuibHandle trap, QuibHandle handle, QuibHandleSignals signals,
                           QuibTriggerCondition condition, uint64_t context,
                           const QuibOptionsHeader* options);
  // Names the trigger by the context it was added with, not by the watched handle.
  QuibResult (*RemoveTrigger)(QuibHandle trap, uint64_t context, const QuibOptionsHeader* options);
  // The count and the array let the call report the triggers that keep the trap from arming.
  QuibResult (*ArmTrap)(QuibHandle trap, const QuibOptionsHeader* options,
                        uint32_t* num_blocking_events, QuibTrapEvent* blocking_events);
  QuibResult (*WrapPlatformHandle)(const QuibPlatformHandle* platform_handle, const void* options,
                                   QuibHandle* handle);
  QuibResult (*UnwrapPlatformHandle)(QuibHandle handle, const void* options,
                                     QuibPlatformHandle* platform_handle);
  // The region arrives as an array of num_platform_handles handles plus its size. The guid is an
  // untyped pointer.
  QuibResult (*WrapPlatformSharedMemoryRegion)(const QuibPlatformHandle* platform_handles,
                                               uint32_t num_platform_handles, uint64_t num_bytes,
                                               const void* guid, uint32_t access_mode,
                                               const void* options, QuibHandle* handle);
  QuibResult (*UnwrapPlatformSharedMemoryRegion)(QuibHandle handle, const void* options,
                                                 QuibPlatformHandle* platform_handles,
                                                 uint32_t* num_platform_handles,
                                                 uint64_t* num_bytes, void* guid,
                                                 uint32_t* access_mode);
  QuibResult (*CreateInvitation)(const QuibOptionsHeader* options, QuibHandle* invitation);
  QuibResult (*AttachMessagePipeToInvitation)(QuibHandle invitation, const void* name,
                                              uint32_t name_num_bytes,
                                              const QuibOptionsHeader* options,
                                              QuibHandle* message_pipe);
  QuibResult (*ExtractMessagePipeFromInvitation)(QuibHandle invitation, const void* name,
                                                 uint32_t name_num_bytes,
                                                 const QuibOptionsHeader* options,
                                                 QuibHandle* message_pipe);
  // The error handler is called with error_handler_context as its first argument.
  QuibResult (*SendInvitation)(QuibHandle invitation, const QuibPlatformHandle* process_handle,
                               const void* transport_endpoint,
                               QuibInvitationProcessErrorHandler error_handler,
                               uint64_t error_handler_context, const void* options);
  // Last entry inside the minimum size. A caller that asked for only 336 bytes gets no slots from
  // SetQuota onward.
  QuibResult (*AcceptInvitation)(const void* transport_endpoint, const QuibOptionsHeader* options,
                                 QuibHandle* invitation);
  QuibResult (*SetQuota)(QuibHandle handle, QuibQuotaType type, uint64_t limit,
                         const QuibOptionsHeader* options);
  QuibResult (*QueryQuota)(QuibHandle handle, QuibQuotaType type, const QuibOptionsHeader* options,
                           uint64_t* limit, uint64_t* usage);
  QuibResult (*Shutdown)(const QuibShutdownOptions* options);
  QuibResult (*SetDefaultProcessErrorHandler)(QuibProcessErrorHandler handler, const void* options);
};

}  // extern "C"

// The size of the whole table, and the least a caller may ask for (up to
// and including AcceptInvitation).
inline constexpr uint32_t kQuibSystemThunksSize = 368;
// Any request below this stops the process instead of returning a shorter table.
inline constexpr uint32_t kQuibSystemThunksMinimumSize = 336;
// These asserts assume 8-byte pointers. Where pointers are smaller, the build stops here.
static_assert(sizeof(QuibSystemThunks) == kQuibSystemThunksSize);
// 8 + 8·40 = 328 is the offset of AcceptInvitation, and adding its own 8 bytes gives 336.
static_assert(offsetof(QuibSystemThunks, AcceptInvitation) + 8 == kQuibSystemThunksMinimumSize);
static_assert(offsetof(QuibSystemThunks, Initialize) == 8);
// The last slot starts at 8 + 8·44 = 360 and ends at 368, the full size.
static_assert(offsetof(QuibSystemThunks, SetDefaultProcessErrorHandler) == 8 + 8 * 44);

// The one export: copies the table into `thunks`, whose first u32 is the
// number of bytes the caller asks for (lowered to 368 and written back when
// larger; below 336 the process stops).
using QuibGetSystemThunksFunction = void (*)(QuibSystemThunks* thunks);

#endif  // QUIB_CORE_SYSTEM_THUNKS_H_
