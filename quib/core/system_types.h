// The plain types of the IPC function table that embedders see: handles,
// result codes, handle signals and trap-event flags. Laid out for C callers.

#ifndef QUIB_CORE_SYSTEM_TYPES_H_
#define QUIB_CORE_SYSTEM_TYPES_H_

#include <cstdint>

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

#endif  // QUIB_CORE_SYSTEM_TYPES_H_
