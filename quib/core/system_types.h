// The plain types of the IPC function table that embedders see: handles,
// result codes, handle signals and trap-event flags. Laid out for C callers.

#ifndef QUIB_CORE_SYSTEM_TYPES_H_
#define QUIB_CORE_SYSTEM_TYPES_H_

#include <cstdint>

#include "quib/public/c/system/platform_handle.h"

// Names one open handle; 0 names none.
using QuibHandle = uint64_t;
inline constexpr QuibHandle QUIB_HANDLE_INVALID = 0;

// The result of every table entry but the clock.
using QuibResult = uint32_t;
inline constexpr QuibResult QUIB_RESULT_OK = 0;
inline constexpr QuibResult QUIB_RESULT_CANCELLED = 1;
inline constexpr QuibResult QUIB_RESULT_UNKNOWN = 2;
inline constexpr QuibResult QUIB_RESULT_INVALID_ARGUMENT = 3;
inline constexpr QuibResult QUIB_RESULT_NOT_FOUND = 5;
inline constexpr QuibResult QUIB_RESULT_ALREADY_EXISTS = 6;
inline constexpr QuibResult QUIB_RESULT_RESOURCE_EXHAUSTED = 8;
inline constexpr QuibResult QUIB_RESULT_FAILED_PRECONDITION = 9;
inline constexpr QuibResult QUIB_RESULT_ABORTED = 10;
inline constexpr QuibResult QUIB_RESULT_OUT_OF_RANGE = 11;
inline constexpr QuibResult QUIB_RESULT_UNIMPLEMENTED = 12;
inline constexpr QuibResult QUIB_RESULT_BUSY = 16;
inline constexpr QuibResult QUIB_RESULT_SHOULD_WAIT = 17;

// Signal bits a handle reports.
using QuibHandleSignals = uint32_t;
inline constexpr QuibHandleSignals QUIB_HANDLE_SIGNAL_NONE = 0;
inline constexpr QuibHandleSignals QUIB_HANDLE_SIGNAL_READABLE = 0x01;
inline constexpr QuibHandleSignals QUIB_HANDLE_SIGNAL_WRITABLE = 0x02;
inline constexpr QuibHandleSignals QUIB_HANDLE_SIGNAL_PEER_CLOSED = 0x04;
inline constexpr QuibHandleSignals QUIB_HANDLE_SIGNAL_NEW_DATA_READABLE = 0x08;
inline constexpr QuibHandleSignals QUIB_HANDLE_SIGNAL_PEER_REMOTE = 0x10;
inline constexpr QuibHandleSignals QUIB_HANDLE_SIGNAL_QUOTA_EXCEEDED = 0x20;

// A satisfied signal is also satisfiable; one that is not satisfiable never
// becomes satisfied on this handle.
struct QuibHandleSignalsState {
  uint32_t satisfied_signals;
  uint32_t satisfiable_signals;
};
static_assert(sizeof(QuibHandleSignalsState) == 8);

inline bool operator==(const QuibHandleSignalsState& a, const QuibHandleSignalsState& b) {
  return a.satisfied_signals == b.satisfied_signals &&
         a.satisfiable_signals == b.satisfiable_signals;
}

// Flags of a trap event.
using QuibTrapEventFlags = uint32_t;
inline constexpr QuibTrapEventFlags QUIB_TRAP_EVENT_FLAG_NONE = 0;
// The handler runs at the end of one of the embedder's own calls.
inline constexpr QuibTrapEventFlags QUIB_TRAP_EVENT_FLAG_WITHIN_API_CALL = 1;

// Trigger conditions of a trap.
using QuibTriggerCondition = uint32_t;
inline constexpr QuibTriggerCondition QUIB_TRIGGER_CONDITION_SIGNALS_UNSATISFIED = 0;
inline constexpr QuibTriggerCondition QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED = 1;

// One event a trap hands its handler.
struct QuibTrapEvent {
  uint32_t struct_size;
  QuibTrapEventFlags flags;
  uint64_t trigger_context;
  QuibResult result;
  QuibHandleSignalsState signals_state;
};
static_assert(sizeof(QuibTrapEvent) == 32);

// Receive quotas of a message pipe end.
using QuibQuotaType = uint32_t;

// Every options record starts with these two fields.
struct QuibOptionsHeader {
  uint32_t struct_size;
  uint32_t flags;
};

struct QuibSharedBufferInfo {
  uint32_t struct_size;
  uint64_t size;
};
static_assert(sizeof(QuibSharedBufferInfo) == 16);

using QuibDuplicateBufferHandleOptions = QuibOptionsHeader;

struct QuibInitializeOptions {
  uint32_t struct_size;
  uint32_t flags;
  // Bytes 8 to 19 belong to the embedder's loader; the library never reads
  // them.
  uint8_t reserved[12];
  uint32_t argc;
  const char* const* argv;
};
static_assert(sizeof(QuibInitializeOptions) == 32);
inline constexpr uint32_t QUIB_INITIALIZE_FLAG_NONE = 0;
inline constexpr uint32_t QUIB_INITIALIZE_FLAG_AS_BROKER = 1;
inline constexpr uint32_t QUIB_INITIALIZE_FLAG_FORCE_DIRECT_SHARED_MEMORY_ALLOCATION = 2;
inline constexpr uint32_t QUIB_INITIALIZE_FLAG_LOAD_ONLY = 4;

struct QuibShutdownOptions {
  uint32_t struct_size;
  uint32_t flags;
};

// How the pipe handle of an invitation's transport is connected.
using QuibInvitationTransportType = uint32_t;
// A connected pipe end.
inline constexpr QuibInvitationTransportType QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL = 0;
// The server end of a named pipe, which waits for its client.
inline constexpr QuibInvitationTransportType QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_SERVER = 1;
// A connected pipe end of an invitation that does not block the invitee.
inline constexpr QuibInvitationTransportType QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_ASYNC = 2;

// The pipe an invitation travels over; only the first handle is used.
struct QuibInvitationTransportEndpoint {
  uint32_t struct_size;
  QuibInvitationTransportType type;
  uint32_t num_platform_handles;
  const QuibPlatformHandle* platform_handles;
};
static_assert(sizeof(QuibInvitationTransportEndpoint) == 24);

struct QuibSendInvitationOptions {
  uint32_t struct_size;
  uint32_t flags;
  const char* isolated_connection_name;
  uint32_t isolated_connection_name_length;
};
static_assert(sizeof(QuibSendInvitationOptions) == 24);
// One pipe over the transport, no broker.
inline constexpr uint32_t QUIB_SEND_INVITATION_FLAG_ISOLATED = 1;
inline constexpr uint32_t QUIB_SEND_INVITATION_FLAG_UNTRUSTED_PROCESS = 2;

using QuibAcceptInvitationOptions = QuibOptionsHeader;
inline constexpr uint32_t QUIB_ACCEPT_INVITATION_FLAG_ISOLATED = 1;
// The transport's handle is not closed when the connection ends.
inline constexpr uint32_t QUIB_ACCEPT_INVITATION_FLAG_LEAK_TRANSPORT_ENDPOINT = 2;

// What a process-error handler receives.
struct QuibProcessErrorDetails {
  uint32_t struct_size;
  uint32_t error_message_length;
  const char* error_message;
  uint32_t flags;
};
static_assert(sizeof(QuibProcessErrorDetails) == 24);

using QuibProcessErrorHandler = void (*)(const QuibProcessErrorDetails* details);

// The options of a new data pipe. Without them, or with a capacity of 0,
// the ring holds 65536 bytes; without them the element is one byte.
struct QuibCreateDataPipeOptions {
  uint32_t struct_size;
  uint32_t flags;
  uint32_t element_num_bytes;
  uint32_t capacity_num_bytes;
};
static_assert(sizeof(QuibCreateDataPipeOptions) == 16);

// Flags of QuibWriteData.
inline constexpr uint32_t QUIB_WRITE_DATA_FLAG_ALL_OR_NONE = 1;

// Flags of QuibReadData.
inline constexpr uint32_t QUIB_READ_DATA_FLAG_ALL_OR_NONE = 1;
inline constexpr uint32_t QUIB_READ_DATA_FLAG_DISCARD = 2;
inline constexpr uint32_t QUIB_READ_DATA_FLAG_QUERY = 4;
inline constexpr uint32_t QUIB_READ_DATA_FLAG_PEEK = 8;

#endif  // QUIB_CORE_SYSTEM_TYPES_H_
