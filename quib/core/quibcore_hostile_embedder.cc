// An embedder from outside: loads quibcore.dll beside it, takes the table
// through QuibGetSystemThunks only and calls the slots with hostile
// arguments, one case after another, from a table. It links nothing of the
// library and no foundation code (only the allocator shim that every module
// of this tree routes its heap through), so it sees the DLL as any other
// program would.
//
//   quibcore_hostile_embedder.exe --list
//       prints "case INDEX PHASE EXPECTED NAME" for every case.
//   quibcore_hostile_embedder.exe --phase PHASE --from INDEX
//       brings the library into PHASE, then runs the cases of that phase
//       from INDEX on, printing "begin INDEX" before and "end INDEX RESULT"
//       after each one, so that a process that stops is pinned on its case.
//
// Output goes to the handle named by "--inherited-handles=HEX" when given,
// else to standard output.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "quib/core/system_thunks.h"
#include "quib/core/system_types.h"

namespace {

// The state the library is brought into before a phase's cases run.
enum Phase : uint32_t {
  // The table was taken; QuibInitialize was never called.
  kBeforeInitialize = 0,
  // Only a load-only QuibInitialize ran.
  kLoadOnly = 1,
  // The IPC system runs.
  kRunning = 2,
  // The IPC system ran and was shut down.
  kAfterShutdown = 3,
};
// Phase numbers from the command line at or above this are rejected in main.
constexpr uint32_t kPhaseCount = 4;

// Any result passes: the case only has to come back.
constexpr QuibResult kAnyResult = 0xFFFFFFFF;

// Short names for the expected results in the case tables.
constexpr QuibResult kOk = QUIB_RESULT_OK;
constexpr QuibResult kUnknown = QUIB_RESULT_UNKNOWN;
constexpr QuibResult kInvalid = QUIB_RESULT_INVALID_ARGUMENT;
constexpr QuibResult kNotFound = QUIB_RESULT_NOT_FOUND;
constexpr QuibResult kExists = QUIB_RESULT_ALREADY_EXISTS;
constexpr QuibResult kExhausted = QUIB_RESULT_RESOURCE_EXHAUSTED;
constexpr QuibResult kPrecondition = QUIB_RESULT_FAILED_PRECONDITION;
constexpr QuibResult kOutOfRange = QUIB_RESULT_OUT_OF_RANGE;
constexpr QuibResult kUnimplemented = QUIB_RESULT_UNIMPLEMENTED;
constexpr QuibResult kBusy = QUIB_RESULT_BUSY;
constexpr QuibResult kShouldWait = QUIB_RESULT_SHOULD_WAIT;

// A handle value that no table has handed out yet.
constexpr QuibHandle kBogus = 0x0BAD0BAD0BADull;
// 2^32, used to probe sizes and offsets that lose their high bits when cut to 32 bits.
constexpr uint64_t k2To32 = uint64_t{1} << 32;
constexpr uint64_t kMax64 = ~uint64_t{0};

// Set in main once the table is taken, before any case runs; T() dereferences it unchecked.
const QuibSystemThunks* g_table = nullptr;
// Written by Output only, so "begin" and "end" lines reach the parent even when the process stops
// right after them.
HANDLE g_output = nullptr;

// Formats up to three numbers and a string into one line; a line that fails to format is dropped.
// Each line is flushed, so a process that dies inside a case still leaves its "begin" line behind.
void Output(const char* format, unsigned long long a, unsigned long long b = 0,
            unsigned long long c = 0, const char* text = "") {
  char line[512];
  const int length = std::snprintf(line, sizeof(line), format, a, b, c, text);
  if (length <= 0) return;
  DWORD written = 0;
  ::WriteFile(g_output, line, static_cast<DWORD>(length), &written, nullptr);
  ::FlushFileBuffers(g_output);
}

// Every helper and case calls the library through this, so no case can run before main has set
// g_table.
const QuibSystemThunks& T() { return *g_table; }

// Objects of the library the cases start from.
QuibHandle NewPipe(QuibHandle* other = nullptr) {
  QuibHandle a = 0;
  QuibHandle b = 0;
  T().CreateMessagePipe(nullptr, &a, &b);
  if (other != nullptr) *other = b;
  return a;
}

// The record holds size, flags, element size and capacity in bytes; a refused creation leaves the
// producer at 0.
QuibHandle NewDataPipe(QuibHandle* consumer, uint32_t element = 1, uint32_t capacity = 64) {
  const QuibCreateDataPipeOptions options = {sizeof(options), 0, element, capacity};
  QuibHandle producer = 0;
  T().CreateDataPipe(&options, &producer, consumer);
  return producer;
}

QuibHandle NewBuffer(uint64_t size = 4096) {
  QuibHandle buffer = 0;
  T().CreateSharedBuffer(size, nullptr, &buffer);
  return buffer;
}

QuibHandle NewInvitation() {
  QuibHandle invitation = 0;
  T().CreateInvitation(nullptr, &invitation);
  return invitation;
}

// Returns a value the library handed out and then released, to see that a stale handle is not
// accepted again.
QuibHandle ClosedHandle() {
  const QuibHandle pipe = NewPipe();
  T().Close(pipe);
  return pipe;
}

// Traps need a handler; this one does nothing, since no case looks at the events.
void IgnoreTrapEvent(const QuibTrapEvent*) {}

QuibHandle NewTrap() {
  QuibHandle trap = 0;
  T().CreateTrap(&IgnoreTrapEvent, nullptr, &trap);
  return trap;
}

// A trap with one trigger that is ready at once (a new pipe is writable).
QuibHandle ReadyTrap() {
  const QuibHandle trap = NewTrap();
  T().AddTrigger(trap, NewPipe(), QUIB_HANDLE_SIGNAL_WRITABLE,
                 QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED, 7, nullptr);
  return trap;
}

QuibMessageHandle NewMessage() {
  QuibMessageHandle message = 0;
  T().CreateMessage(nullptr, &message);
  return message;
}

// A record of one Windows handle value; the value need not be open, which many cases rely on.
QuibPlatformHandle Record(uint64_t value) {
  return {sizeof(QuibPlatformHandle), QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE, value};
}

QuibPlatformHandle Record(HANDLE handle) {
  return Record(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
}

// A handle value that was open a moment ago.
uint64_t ClosedValue() {
  // The event is closed at once, so the returned value names nothing this process owns, unless the
  // system hands it out again.
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::CloseHandle(event);
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event));
}

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// One end of an anonymous pipe: a pipe, but synchronous.
HANDLE NewAnonymousPipeEnd() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ::CreatePipe(&read_end, &write_end, nullptr, 0);
  // The write end stays open, so the read end is a live pipe that was not opened for overlapped
  // I/O.
  return read_end;
}

// One end of a connected overlapped named pipe whose peer never writes.
HANDLE NewIdlePipeEnd() {
  // The counter makes every call's name unique within the process, so one instance per name is
  // enough.
  static int counter = 0;
  wchar_t name[96];
  std::swprintf(name, 96, L"\\\\.\\pipe\\quib-hostile.%lu.%d", ::GetCurrentProcessId(), ++counter);
  // The client end opened below is never closed and never written, so the server end returned
  // stays connected and idle.
  const HANDLE server =
      ::CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 1, 4096, 4096, 0, nullptr);
  ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                nullptr);
  return server;
}

// An unnamed section of `size` bytes, writable.
HANDLE NewSection(DWORD size) {
  // The duplicate carries only read, write and query rights; the original, with full rights, is
  // closed.
  const HANDLE created =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, nullptr);
  HANDLE duplicate = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), created, ::GetCurrentProcess(), &duplicate,
                    FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY, FALSE, 0);
  ::CloseHandle(created);
  return duplicate;
}

// The guid {1, 2} is any nonzero pair; the cases vary the record, the size or the mode and leave
// the rest like this.
QuibResult WrapRegion(const QuibPlatformHandle& record, uint64_t size, uint32_t mode = 2) {
  const uint64_t guid[2] = {1, 2};
  QuibHandle handle = 0;
  return T().WrapPlatformSharedMemoryRegion(&record, 1, size, guid, mode, nullptr, &handle);
}

QuibResult WrapHandle(const QuibPlatformHandle& record) {
  QuibHandle handle = 0;
  // On success the record's value now belongs to the library.
  const QuibResult result = T().WrapPlatformHandle(&record, nullptr, &handle);
  // A wrapped value is closed through the library's owner: that must not
  // stop the process either.
  if (result == kOk) T().Close(handle);
  return result;
}

// One endpoint of one handle; the process record and options are null unless a case sets them.
QuibResult Send(QuibHandle invitation, const QuibPlatformHandle& transport,
                QuibInvitationTransportType type = QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL,
                const QuibPlatformHandle* process = nullptr, const void* options = nullptr) {
  const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), type, 1, &transport};
  return T().SendInvitation(invitation, process, &endpoint, nullptr, 0, options);
}

// A pipe is attached under the name "x" first, so that the invitation itself is well formed and
// only the transport can be wrong.
QuibResult SendWithPipe(const QuibPlatformHandle& transport,
                        QuibInvitationTransportType type = QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL) {
  const QuibHandle invitation = NewInvitation();
  QuibHandle pipe = 0;
  T().AttachMessagePipeToInvitation(invitation, "x", 1, nullptr, &pipe);
  return Send(invitation, transport, type);
}

QuibResult Accept(const QuibPlatformHandle& transport,
                  QuibInvitationTransportType type = QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL,
                  const QuibOptionsHeader* options = nullptr) {
  // The endpoint holds one handle; options may be a short or flagged header.
  const QuibInvitationTransportEndpoint endpoint = {sizeof(endpoint), type, 1, &transport};
  QuibHandle invitation = 0;
  return T().AcceptInvitation(&endpoint, options, &invitation);
}

// Begins a two-phase write on a new pipe; the producer's handle.
QuibHandle InTwoPhaseWrite(QuibHandle* consumer) {
  const QuibHandle producer = NewDataPipe(consumer);
  void* buffer = nullptr;
  uint32_t size = 0;
  T().BeginWriteData(producer, nullptr, &buffer, &size);
  return producer;
}

// Begins a two-phase read of a consumer that has 8 bytes; its handle.
QuibHandle InTwoPhaseRead(QuibHandle* producer) {
  QuibHandle consumer = 0;
  *producer = NewDataPipe(&consumer);
  uint32_t size = 8;
  T().WriteData(*producer, "abcdefgh", &size, nullptr);
  const void* buffer = nullptr;
  T().BeginReadData(consumer, nullptr, &buffer, &size);
  return consumer;
}

QuibResult AttachToMessage(QuibHandle handle) {
  // No bytes and one handle; the message is destroyed whatever the append returned, so only the
  // append's result is reported.
  const QuibMessageHandle message = NewMessage();
  const QuibResult result =
      T().AppendMessageData(message, 0, &handle, 1, nullptr, nullptr, nullptr);
  T().DestroyMessage(message);
  return result;
}

QuibResult QueryState(QuibHandle handle) {
  // The state is not read; only the result matters.
  QuibHandleSignalsState state = {};
  return T().QueryHandleSignalsState(handle, &state);
}

// The buffer has 64 bytes, while `size` may claim more; the cases that claim more expect a
// refusal.
QuibResult ReadWith(QuibHandle consumer, uint32_t flags, uint32_t size) {
  const QuibOptionsHeader options = {8, flags};
  std::vector<char> bytes(64);
  return T().ReadData(consumer, &options, bytes.data(), &size);
}

// `expected` is compared by the parent with the "end" line's result; kAnyResult asks only that the
// case comes back.
struct Case {
  Phase phase;
  const char* name;
  QuibResult expected;
  QuibResult (*run)();
};

// One call of every entry that needs a running system, which each phase
// without one refuses in the same way.
struct SlotCall {
  const char* name;
  QuibResult (*run)();
};

// The order here fixes the case numbers of the three repeated blocks that AllCases builds, so
// appending keeps earlier numbers but inserting shifts them.
const SlotCall kEverySlot[] = {
    {"close", [] { return T().Close(1); }},
    {"query signals", [] { return QueryState(1); }},
    {"create message pipe",
     [] {
       QuibHandle a, b;
       return T().CreateMessagePipe(nullptr, &a, &b);
     }},
    {"write message", [] { return T().WriteMessage(1, 0, nullptr); }},
    {"read message",
     [] {
       QuibMessageHandle m;
       return T().ReadMessage(1, nullptr, &m);
     }},
    {"fuse", [] { return T().FuseMessagePipes(1, 2, nullptr); }},
    {"create message",
     [] {
       QuibMessageHandle m;
       return T().CreateMessage(nullptr, &m);
     }},
    {"destroy message", [] { return T().DestroyMessage(0); }},
    {"serialize message", [] { return T().SerializeMessage(0, nullptr); }},
    {"append message data",
     [] { return T().AppendMessageData(0, 4, nullptr, 0, nullptr, nullptr, nullptr); }},
    {"get message data",
     [] { return T().GetMessageData(0, nullptr, nullptr, nullptr, nullptr, nullptr); }},
    {"set message context", [] { return T().SetMessageContext(0, 1, nullptr, nullptr, nullptr); }},
    {"get message context",
     [] {
       uint64_t c;
       return T().GetMessageContext(0, nullptr, &c);
     }},
    {"notify bad message", [] { return T().NotifyBadMessage(0, "x", 1, nullptr); }},
    {"create data pipe",
     [] {
       QuibHandle a, b;
       return T().CreateDataPipe(nullptr, &a, &b);
     }},
    {"write data",
     [] {
       uint32_t n = 1;
       return T().WriteData(1, "x", &n, nullptr);
     }},
    {"begin write data",
     [] {
       void* p;
       uint32_t n = 0;
       return T().BeginWriteData(1, nullptr, &p, &n);
     }},
    {"end write data", [] { return T().EndWriteData(1, 0, nullptr); }},
    {"read data", [] { return ReadWith(1, 0, 1); }},
    {"begin read data",
     [] {
       const void* p;
       uint32_t n = 0;
       return T().BeginReadData(1, nullptr, &p, &n);
     }},
    {"end read data", [] { return T().EndReadData(1, 0, nullptr); }},
    {"create shared buffer",
     [] {
       QuibHandle h;
       return T().CreateSharedBuffer(4096, nullptr, &h);
     }},
    {"duplicate buffer",
     [] {
       QuibHandle h;
       return T().DuplicateBufferHandle(1, nullptr, &h);
     }},
    {"map buffer",
     [] {
       void* p;
       return T().MapBuffer(1, 0, 16, nullptr, &p);
     }},
    {"unmap buffer", [] { return T().UnmapBuffer(&g_table); }},
    {"get buffer info",
     [] {
       QuibSharedBufferInfo info = {sizeof(info), 0};
       return T().GetBufferInfo(1, nullptr, &info);
     }},
    {"create trap",
     [] {
       QuibHandle h;
       return T().CreateTrap(&IgnoreTrapEvent, nullptr, &h);
     }},
    {"add trigger", [] { return T().AddTrigger(1, 2, 1, 1, 1, nullptr); }},
    {"remove trigger", [] { return T().RemoveTrigger(1, 1, nullptr); }},
    {"arm trap",
     [] {
       uint32_t n = 0;
       return T().ArmTrap(1, nullptr, &n, nullptr);
     }},
    {"wrap platform handle",
     [] {
       const QuibPlatformHandle r = Record(uint64_t{0x1234});
       QuibHandle h;
       return T().WrapPlatformHandle(&r, nullptr, &h);
     }},
    {"unwrap platform handle",
     [] {
       QuibPlatformHandle r = {sizeof(r), 0, 0};
       return T().UnwrapPlatformHandle(1, nullptr, &r);
     }},
    {"wrap region", [] { return WrapRegion(Record(uint64_t{0x1234}), 4096); }},
    {"unwrap region",
     [] {
       QuibPlatformHandle r[1];
       uint32_t n = 1, mode;
       uint64_t size, guid[2];
       return T().UnwrapPlatformSharedMemoryRegion(1, nullptr, r, &n, &size, guid, &mode);
     }},
    {"create invitation",
     [] {
       QuibHandle h;
       return T().CreateInvitation(nullptr, &h);
     }},
    {"attach to invitation",
     [] {
       QuibHandle h;
       return T().AttachMessagePipeToInvitation(1, "x", 1, nullptr, &h);
     }},
    {"extract from invitation",
     [] {
       QuibHandle h;
       return T().ExtractMessagePipeFromInvitation(1, "x", 1, nullptr, &h);
     }},
    {"send invitation over an event", [] { return Send(1, Record(NewEvent())); }},
    {"accept invitation over an event", [] { return Accept(Record(NewEvent())); }},
    {"set quota", [] { return T().SetQuota(1, 0, 1, nullptr); }},
    {"query quota",
     [] {
       uint64_t l, u;
       return T().QueryQuota(1, 0, nullptr, &l, &u);
     }},
    {"set default process-error handler",
     [] { return T().SetDefaultProcessErrorHandler(nullptr, nullptr); }},
};

// Each run returns a QuibResult; cases that need several calls report only their last call, or a
// code of their own for the step that failed.
const Case kCases[] = {
    // Nothing runs yet: every entry but the start, the clock and the stop
    // says so (kEverySlot), and so does the stop.
    {kBeforeInitialize, "read the clock", kOk,
     [] { return T().GetTimeTicksNow() > 0 ? kOk : kUnknown; }},
    {kBeforeInitialize, "shut down", kPrecondition, [] { return T().Shutdown(nullptr); }},
    {kBeforeInitialize, "shut down with a short record", kInvalid,
     [] {
       // A record of 4 bytes is shorter than a header. The case expects it refused as invalid
       // rather than as a failed precondition, so the record is judged before the missing core.
       const QuibShutdownOptions options = {4, 0};
       return T().Shutdown(&options);
     }},

    // The foundation is set up, but no IPC runs (and kEverySlot).
    {kLoadOnly, "load-only again", kExists,
     [] {
       // The foundation is set up once; a second load-only call finds it already there.
       const QuibInitializeOptions options = {
           sizeof(options), QUIB_INITIALIZE_FLAG_LOAD_ONLY, {}, 0, nullptr};
       return T().Initialize(&options);
     }},
    {kLoadOnly, "shut down", kPrecondition, [] { return T().Shutdown(nullptr); }},

    // After a shutdown the core stays: unknown handles are unknown, and
    // nothing may stop the process.
    {kAfterShutdown, "close an unknown handle", kInvalid, [] { return T().Close(kBogus); }},
    {kAfterShutdown, "shut down again", kPrecondition, [] { return T().Shutdown(nullptr); }},
    {kAfterShutdown, "create and close a message pipe", kAnyResult,
     [] {
       // After a shutdown the create may be refused; the closes then go to handle 0, and only
       // coming back matters.
       QuibHandle b = 0;
       const QuibHandle a = NewPipe(&b);
       T().Close(a);
       T().Close(b);
       return kOk;
     }},
    {kAfterShutdown, "write to a new pipe", kAnyResult,
     [] {
       // Either handle may be 0 here. The message may leak when the write is refused, which no
       // check needs.
       QuibHandle b = 0;
       const QuibHandle a = NewPipe(&b);
       return T().WriteMessage(a, NewMessage(), nullptr);
     }},
    {kAfterShutdown, "create a data pipe", kAnyResult,
     [] {
       QuibHandle consumer = 0;
       NewDataPipe(&consumer);
       return kOk;
     }},
    {kAfterShutdown, "create a shared buffer", kAnyResult,
     [] {
       QuibHandle h;
       return T().CreateSharedBuffer(4096, nullptr, &h);
     }},
    {kAfterShutdown, "wrap a value that is not open", kInvalid,
     [] { return WrapHandle(Record(uint64_t{0x1234})); }},
    {kAfterShutdown, "send an invitation over an event", kInvalid,
     [] { return SendWithPipe(Record(NewEvent())); }},
    {kAfterShutdown, "accept an invitation over an event", kInvalid,
     [] { return Accept(Record(NewEvent())); }},

    // Slots 1, 3 to 5: the start, closing and signals.
    {kRunning, "initialize again", kPrecondition, [] { return T().Initialize(nullptr); }},
    {kRunning, "initialize again, load-only", kPrecondition,
     [] {
       // Once the system runs, even a load-only start is refused as a failed precondition, not as
       // already existing.
       const QuibInitializeOptions options = {
           sizeof(options), QUIB_INITIALIZE_FLAG_LOAD_ONLY, {}, 0, nullptr};
       return T().Initialize(&options);
     }},
    {kRunning, "read the clock", kOk, [] { return T().GetTimeTicksNow() > 0 ? kOk : kUnknown; }},
    {kRunning, "close an unknown handle", kInvalid, [] { return T().Close(kBogus); }},
    {kRunning, "close handle 0", kInvalid, [] { return T().Close(0); }},
    {kRunning, "close 2^64 - 1", kInvalid, [] { return T().Close(kMax64); }},
    {kRunning, "close a closed handle", kInvalid, [] { return T().Close(ClosedHandle()); }},
    {kRunning, "query signals of an unknown handle", kInvalid, [] { return QueryState(kBogus); }},
    {kRunning, "query signals into null", kInvalid,
     [] { return T().QueryHandleSignalsState(NewPipe(), nullptr); }},
    {kRunning, "create a message pipe into null", kInvalid,
     [] {
       QuibHandle a;
       // Both ends must be given; the first one alone is refused.
       return T().CreateMessagePipe(nullptr, &a, nullptr);
     }},

    // Slots 6 to 8: message pipes.
    {kRunning, "write to an unknown handle", kInvalid,
     [] { return T().WriteMessage(kBogus, NewMessage(), nullptr); }},
    {kRunning, "write message 0", kInvalid, [] { return T().WriteMessage(NewPipe(), 0, nullptr); }},
    {kRunning, "write to a data pipe", kInvalid,
     [] {
       QuibHandle consumer = 0;
       // The producer end of a data pipe is no message pipe.
       return T().WriteMessage(NewDataPipe(&consumer), NewMessage(), nullptr);
     }},
    {kRunning, "write to a closed pipe", kInvalid,
     [] { return T().WriteMessage(ClosedHandle(), NewMessage(), nullptr); }},
    {kRunning, "read from an unknown handle", kInvalid,
     [] {
       QuibMessageHandle m;
       return T().ReadMessage(kBogus, nullptr, &m);
     }},
    {kRunning, "read into null", kInvalid,
     [] { return T().ReadMessage(NewPipe(), nullptr, nullptr); }},
    {kRunning, "read from a shared buffer", kInvalid,
     [] {
       QuibMessageHandle m;
       // A buffer handle is known to the library but is the wrong kind for reading messages.
       return T().ReadMessage(NewBuffer(), nullptr, &m);
     }},
    {kRunning, "read from an empty pipe", kShouldWait,
     [] {
       QuibMessageHandle m;
       // The peer end from NewPipe is kept open, so an empty queue asks the caller to wait rather
       // than reporting a closed peer.
       return T().ReadMessage(NewPipe(), nullptr, &m);
     }},
    {kRunning, "fuse unknown handles", kInvalid,
     [] { return T().FuseMessagePipes(kBogus, kBogus + 1, nullptr); }},
    {kRunning, "fuse a handle with itself", kInvalid,
     [] {
       const QuibHandle pipe = NewPipe();
       // Fusing needs two distinct ends; the same value twice is refused.
       return T().FuseMessagePipes(pipe, pipe, nullptr);
     }},
    {kRunning, "fuse a pipe with a shared buffer", kInvalid,
     [] { return T().FuseMessagePipes(NewPipe(), NewBuffer(), nullptr); }},

    // Slots 9 to 16: messages.
    {kRunning, "create a message with a short record", kInvalid,
     [] {
       const QuibOptionsHeader options = {4, 0};
       QuibMessageHandle m;
       // The header declares 4 bytes, less than itself.
       return T().CreateMessage(&options, &m);
     }},
    {kRunning, "create a message into null", kInvalid,
     [] { return T().CreateMessage(nullptr, nullptr); }},
    {kRunning, "destroy message 0", kInvalid, [] { return T().DestroyMessage(0); }},
    {kRunning, "serialize message 0", kInvalid, [] { return T().SerializeMessage(0, nullptr); }},
    {kRunning, "serialize with a short record", kInvalid,
     [] {
       const QuibOptionsHeader options = {7, 0};
       // Seven bytes, one short of the 8-byte headers the other cases pass.
       return T().SerializeMessage(NewMessage(), &options);
     }},
    {kRunning, "append to message 0", kInvalid,
     [] { return T().AppendMessageData(0, 1, nullptr, 0, nullptr, nullptr, nullptr); }},
    {kRunning, "append one handle from null", kInvalid,
     [] { return T().AppendMessageData(NewMessage(), 0, nullptr, 1, nullptr, nullptr, nullptr); }},
    {kRunning, "append an unknown handle", kInvalid, [] { return AttachToMessage(kBogus); }},
    {kRunning, "append 2^32 - 1 bytes", QUIB_RESULT_ABORTED,
     [] {
       // On a fresh message this request is aborted, while after one byte it is refused as
       // exhausted. There the total, 1 + (2^32 - 1) = 2^32, no longer fits 32 bits.
       return T().AppendMessageData(NewMessage(), 0xFFFFFFFF, nullptr, 0, nullptr, nullptr,
                                    nullptr);
     }},
    {kRunning, "append 2^32 - 1 bytes after one byte", kExhausted,
     [] {
       const QuibMessageHandle message = NewMessage();
       T().AppendMessageData(message, 1, nullptr, 0, nullptr, nullptr, nullptr);
       return T().AppendMessageData(message, 0xFFFFFFFF, nullptr, 0, nullptr, nullptr, nullptr);
     }},
    {kRunning, "append the same handle twice", kBusy,
     [] {
       const QuibHandle pipe = NewPipe();
       const QuibHandle handles[2] = {pipe, pipe};
       // The first copy takes the pipe into the message, so the second finds it busy.
       return T().AppendMessageData(NewMessage(), 0, handles, 2, nullptr, nullptr, nullptr);
     }},
    {kRunning, "serialize a message twice", kPrecondition,
     [] {
       const QuibMessageHandle message = NewMessage();
       // Four bytes are appended first; a following SerializeMessage on such a message is expected
       // to fail its precondition.
       T().AppendMessageData(message, 4, nullptr, 0, nullptr, nullptr, nullptr);
       return T().SerializeMessage(message, nullptr);
     }},
    {kRunning, "append a handle after the size was committed", kPrecondition,
     [] {
       const QuibMessageHandle message = NewMessage();
       // Flag 1 commits the size at 4 bytes, after which no handle may be added.
       const QuibOptionsHeader commit = {8, 1};
       T().AppendMessageData(message, 4, nullptr, 0, &commit, nullptr, nullptr);
       const QuibHandle pipe = NewPipe();
       return T().AppendMessageData(message, 0, &pipe, 1, nullptr, nullptr, nullptr);
     }},
    {kRunning, "get data with a short record", kInvalid,
     [] {
       const QuibOptionsHeader options = {4, 0};
       return T().GetMessageData(NewMessage(), &options, nullptr, nullptr, nullptr, nullptr);
     }},
    {kRunning, "get data with room for 2^32 - 1 handles", kOk,
     [] {
       const QuibMessageHandle message = NewMessage();
       const QuibOptionsHeader commit = {8, 1};
       T().AppendMessageData(message, 4, nullptr, 0, &commit, nullptr, nullptr);
       QuibHandle handles[1];
       // The count claims room for 2^32 - 1 handles while the array holds one. The message carries
       // none, so success is expected.
       uint32_t count = 0xFFFFFFFF;
       void* buffer;
       uint32_t size;
       return T().GetMessageData(message, nullptr, &buffer, &size, handles, &count);
     }},
    {kRunning, "get data of a message that is not serialized", kPrecondition,
     [] {
       void* buffer;
       uint32_t size, count = 0;
       // A message with no committed size has no data to give.
       return T().GetMessageData(NewMessage(), nullptr, &buffer, &size, nullptr, &count);
     }},
    {kRunning, "get data of message 0", kInvalid,
     [] { return T().GetMessageData(0, nullptr, nullptr, nullptr, nullptr, nullptr); }},
    {kRunning, "get one handle into null", kInvalid,
     [] {
       uint32_t n = 1;
       // A count of 1 asks for a handle but gives no array for it.
       return T().GetMessageData(NewMessage(), nullptr, nullptr, nullptr, nullptr, &n);
     }},
    {kRunning, "set context of message 0", kInvalid,
     [] { return T().SetMessageContext(0, 1, nullptr, nullptr, nullptr); }},
    {kRunning, "get context into null", kInvalid,
     [] { return T().GetMessageContext(NewMessage(), nullptr, nullptr); }},
    {kRunning, "get a context that is not there", kNotFound,
     [] {
       uint64_t context;
       // No context was ever set on this message.
       return T().GetMessageContext(NewMessage(), nullptr, &context);
     }},
    {kRunning, "notify bad message 0", kInvalid,
     [] { return T().NotifyBadMessage(0, "x", 1, nullptr); }},
    {kRunning, "notify a bad message without text", kOk,
     [] { return T().NotifyBadMessage(NewMessage(), nullptr, 0xFFFFFFFF, nullptr); }},

    // Slots 17 to 23: data pipes, with two-phase misuse.
    {kRunning, "create a data pipe with a short record", kInvalid,
     [] {
       // Eight bytes cover only the header, not the element size and capacity that the full
       // 16-byte record holds.
       const QuibCreateDataPipeOptions options = {8, 0, 1, 64};
       QuibHandle a, b;
       return T().CreateDataPipe(&options, &a, &b);
     }},
    {kRunning, "create a data pipe with element 0", kInvalid,
     [] {
       const QuibCreateDataPipeOptions options = {16, 0, 0, 64};
       QuibHandle a, b;
       return T().CreateDataPipe(&options, &a, &b);
     }},
    {kRunning, "create a data pipe with an element larger than its capacity", kInvalid,
     [] {
       // An element of 65 bytes cannot fit a capacity of 64.
       const QuibCreateDataPipeOptions options = {16, 0, 65, 64};
       QuibHandle a, b;
       return T().CreateDataPipe(&options, &a, &b);
     }},
    {kRunning, "create a data pipe of 2^32 - 1 bytes", kExhausted,
     [] {
       // A capacity of 2^32 - 1 bytes cannot be met.
       const QuibCreateDataPipeOptions options = {16, 0, 1, 0xFFFFFFFF};
       QuibHandle a, b;
       return T().CreateDataPipe(&options, &a, &b);
     }},
    {kRunning, "create a data pipe into null", kInvalid,
     [] {
       QuibHandle a;
       return T().CreateDataPipe(nullptr, &a, nullptr);
     }},
    {kRunning, "write data to an unknown handle", kInvalid,
     [] {
       uint32_t n = 1;
       return T().WriteData(kBogus, "x", &n, nullptr);
     }},
    {kRunning, "write data to a consumer", kInvalid,
     [] {
       QuibHandle consumer = 0;
       NewDataPipe(&consumer);
       uint32_t n = 1;
       return T().WriteData(consumer, "x", &n, nullptr);
     }},
    {kRunning, "write data without a count", kInvalid,
     [] {
       QuibHandle consumer = 0;
       // The count is both input and output, so it cannot be null.
       return T().WriteData(NewDataPipe(&consumer), "x", nullptr, nullptr);
     }},
    {kRunning, "write data from null", kInvalid,
     [] {
       QuibHandle consumer = 0;
       uint32_t n = 4;
       // A count of 4 with no bytes to take them from.
       return T().WriteData(NewDataPipe(&consumer), nullptr, &n, nullptr);
     }},
    {kRunning, "write 2^32 - 1 bytes, all or none", kOutOfRange,
     [] {
       QuibHandle consumer = 0;
       uint32_t n = 0xFFFFFFFF;
       // All-or-none can never place 2^32 - 1 bytes in a pipe of 64, so the write is out of range
       // instead of partial.
       const QuibOptionsHeader options = {8, QUIB_WRITE_DATA_FLAG_ALL_OR_NONE};
       return T().WriteData(NewDataPipe(&consumer), "x", &n, &options);
     }},
    {kRunning, "write data with an unknown flag", kUnimplemented,
     [] {
       QuibHandle consumer = 0;
       uint32_t n = 1;
       // Flag 2 is not a write flag the library knows.
       const QuibOptionsHeader options = {8, 2};
       return T().WriteData(NewDataPipe(&consumer), "x", &n, &options);
     }},
    {kRunning, "begin a write on an unknown handle", kInvalid,
     [] {
       void* p;
       uint32_t n = 0;
       return T().BeginWriteData(kBogus, nullptr, &p, &n);
     }},
    {kRunning, "begin a write into null", kInvalid,
     [] {
       QuibHandle consumer = 0;
       uint32_t n = 0;
       return T().BeginWriteData(NewDataPipe(&consumer), nullptr, nullptr, &n);
     }},
    {kRunning, "begin a write twice", kBusy,
     [] {
       QuibHandle consumer = 0;
       void* p;
       uint32_t n = 0;
       // InTwoPhaseWrite has already begun one write, so a second begin finds the producer busy;
       // so does a plain write below.
       return T().BeginWriteData(InTwoPhaseWrite(&consumer), nullptr, &p, &n);
     }},
    {kRunning, "write data during a two-phase write", kBusy,
     [] {
       QuibHandle consumer = 0;
       uint32_t n = 1;
       return T().WriteData(InTwoPhaseWrite(&consumer), "x", &n, nullptr);
     }},
    {kRunning, "end a write that was not begun", kPrecondition,
     [] {
       QuibHandle consumer = 0;
       // No two-phase write is pending, so nothing can be ended.
       return T().EndWriteData(NewDataPipe(&consumer), 0, nullptr);
     }},
    {kRunning, "end a write of 2^32 - 1 bytes", kInvalid,
     [] {
       QuibHandle consumer = 0;
       // Ending with more bytes than were lent is refused.
       return T().EndWriteData(InTwoPhaseWrite(&consumer), 0xFFFFFFFF, nullptr);
     }},
    {kRunning, "end a write after closing the producer", kInvalid,
     [] {
       QuibHandle consumer = 0;
       const QuibHandle producer = InTwoPhaseWrite(&consumer);
       // Closing ends the pending write along with the handle, so the end afterwards names an
       // unknown handle.
       T().Close(producer);
       return T().EndWriteData(producer, 1, nullptr);
     }},
    {kRunning, "attach a producer in a two-phase write", kBusy,
     [] {
       QuibHandle consumer = 0;
       // A producer in a two-phase write cannot be moved into a message.
       return AttachToMessage(InTwoPhaseWrite(&consumer));
     }},
    {kRunning, "read data from an unknown handle", kInvalid, [] { return ReadWith(kBogus, 0, 1); }},
    {kRunning, "read data from a producer", kInvalid,
     [] {
       QuibHandle consumer = 0;
       // Reading needs a consumer; the producer is the wrong end.
       return ReadWith(NewDataPipe(&consumer), 0, 1);
     }},
    {kRunning, "read data with an unknown flag", kUnimplemented,
     [] {
       QuibHandle consumer = 0;
       NewDataPipe(&consumer);
       // 16 is not a read flag the library knows.
       return ReadWith(consumer, 16, 1);
     }},
    {kRunning, "query and peek at once", kInvalid,
     [] {
       QuibHandle consumer = 0;
       NewDataPipe(&consumer);
       // Query asks how much is there, peek reads without taking; the two together are refused.
       return ReadWith(consumer, QUIB_READ_DATA_FLAG_QUERY | QUIB_READ_DATA_FLAG_PEEK, 1);
     }},
    {kRunning, "read 2^32 - 1 bytes, all or none", kOutOfRange,
     [] {
       QuibHandle consumer = 0;
       NewDataPipe(&consumer);
       // An empty 64-byte pipe can never hold 2^32 - 1 bytes, so all-or-none is out of range. That
       // refusal also keeps the 64-byte buffer from being overrun.
       return ReadWith(consumer, QUIB_READ_DATA_FLAG_ALL_OR_NONE, 0xFFFFFFFF);
     }},
    {kRunning, "read data without a count", kInvalid,
     [] {
       QuibHandle consumer = 0;
       NewDataPipe(&consumer);
       // No buffer and no count: nothing says how much to read.
       return T().ReadData(consumer, nullptr, nullptr, nullptr);
     }},
    {kRunning, "begin a read of an empty pipe", kShouldWait,
     [] {
       QuibHandle consumer = 0;
       NewDataPipe(&consumer);
       const void* p;
       uint32_t n = 0;
       // No bytes were written, so there is nothing to lend yet.
       return T().BeginReadData(consumer, nullptr, &p, &n);
     }},
    {kRunning, "begin a read twice", kBusy,
     [] {
       QuibHandle producer = 0;
       const void* p;
       uint32_t n = 0;
       // InTwoPhaseRead has lent its 8 bytes already.
       return T().BeginReadData(InTwoPhaseRead(&producer), nullptr, &p, &n);
     }},
    {kRunning, "read data during a two-phase read", kBusy,
     [] {
       QuibHandle producer = 0;
       return ReadWith(InTwoPhaseRead(&producer), 0, 1);
     }},
    {kRunning, "end a read that was not begun", kPrecondition,
     [] {
       QuibHandle consumer = 0;
       NewDataPipe(&consumer);
       return T().EndReadData(consumer, 0, nullptr);
     }},
    {kRunning, "end a read of more than was lent", kInvalid,
     [] {
       QuibHandle producer = 0;
       // Only 8 bytes were lent, far below 2^32 - 1.
       return T().EndReadData(InTwoPhaseRead(&producer), 0xFFFFFFFF, nullptr);
     }},
    {kRunning, "attach a consumer in a two-phase read", kBusy,
     [] {
       QuibHandle producer = 0;
       return AttachToMessage(InTwoPhaseRead(&producer));
     }},
    {kRunning, "close a consumer in a two-phase read", kOk,
     [] {
       QuibHandle producer = 0;
       // Unlike attaching, closing is allowed during a two-phase read.
       return T().Close(InTwoPhaseRead(&producer));
     }},
    {kRunning, "two-phase only over a ring with a wrapping element", kOk,
     [] {
       QuibHandle consumer = 0;
       // Element 4 with capacity 10, which is no multiple of 4. Writing and reading one element
       // per round moves the position by 4 each time, so one element would cross the end of a
       // 10-byte ring.
       const QuibHandle producer = NewDataPipe(&consumer, 4, 10);
       for (int round = 0; round < 8; ++round) {
         void* out = nullptr;
         uint32_t writable = 0;
         // Each round needs at least one whole element lent in one piece; a shorter loan returns
         // kShouldWait and fails the case.
         if (T().BeginWriteData(producer, nullptr, &out, &writable) != kOk || writable < 4) {
           return kShouldWait;
         }
         std::memcpy(out, "abcd", 4);
         // Each failing step returns a different code (kShouldWait, kInvalid, kUnknown), so the
         // "end" line tells which step went wrong.
         if (T().EndWriteData(producer, 4, nullptr) != kOk) return kInvalid;
         const void* in = nullptr;
         uint32_t readable = 0;
         if (T().BeginReadData(consumer, nullptr, &in, &readable) != kOk || readable < 4) {
           return kShouldWait;
         }
         // The bytes read must be the ones just written, also where the element crosses the ring's
         // end.
         if (std::memcmp(in, "abcd", 4) != 0) return kUnknown;
         if (T().EndReadData(consumer, 4, nullptr) != kOk) return kInvalid;
       }
       return kOk;
     }},

    // Slots 24 to 28: shared buffers.
    {kRunning, "create a buffer of 0 bytes", kInvalid,
     [] {
       QuibHandle h;
       // A buffer needs at least one byte.
       return T().CreateSharedBuffer(0, nullptr, &h);
     }},
    {kRunning, "create a buffer of 2^32 bytes", kExhausted,
     [] {
       QuibHandle h;
       // 2^32 bytes is more than the library hands out; 2^64 - 1 below is refused the same way.
       return T().CreateSharedBuffer(k2To32, nullptr, &h);
     }},
    {kRunning, "create a buffer of 2^64 - 1 bytes", kExhausted,
     [] {
       QuibHandle h;
       return T().CreateSharedBuffer(kMax64, nullptr, &h);
     }},
    {kRunning, "create a buffer into null", kInvalid,
     [] { return T().CreateSharedBuffer(4096, nullptr, nullptr); }},
    {kRunning, "create a buffer with a misaligned record", kInvalid,
     [] {
       // Only byte 0 holds 8, so the record at offset 4 is both off its 8-byte alignment and reads
       // a first field of zero.
       alignas(8) unsigned char bytes[24] = {8};
       QuibHandle h;
       return T().CreateSharedBuffer(4096, reinterpret_cast<const QuibOptionsHeader*>(bytes + 4),
                                     &h);
     }},
    {kRunning, "duplicate an unknown handle", kInvalid,
     [] {
       QuibHandle h;
       return T().DuplicateBufferHandle(kBogus, nullptr, &h);
     }},
    {kRunning, "duplicate a message pipe", kInvalid,
     [] {
       QuibHandle h;
       // A message pipe is known but is no buffer.
       return T().DuplicateBufferHandle(NewPipe(), nullptr, &h);
     }},
    {kRunning, "duplicate with an unknown flag", kUnimplemented,
     [] {
       const QuibOptionsHeader options = {8, 2};
       QuibHandle h;
       // Flag 2 is not a duplication flag the library knows.
       return T().DuplicateBufferHandle(NewBuffer(), &options, &h);
     }},
    {kRunning, "map an unknown handle", kInvalid,
     [] {
       void* p;
       return T().MapBuffer(kBogus, 0, 16, nullptr, &p);
     }},
    {kRunning, "map from offset 2^64 - 8", kInvalid,
     [] {
       void* p;
       // Offset plus size, (2^64 - 8) + 16, wraps to 8 in 64 bits; the case expects the overflow
       // to be refused rather than read as an end inside the 4096-byte buffer.
       return T().MapBuffer(NewBuffer(), kMax64 - 7, 16, nullptr, &p);
     }},
    {kRunning, "map 2^64 - 1 bytes", kInvalid,
     [] {
       void* p;
       return T().MapBuffer(NewBuffer(), 0, kMax64, nullptr, &p);
     }},
    {kRunning, "map 2^32 + 16 bytes", kInvalid,
     [] {
       void* p;
       // Cut to 32 bits, 2^32 + 16 would become 16, which fits; the full value does not.
       return T().MapBuffer(NewBuffer(), 0, k2To32 + 16, nullptr, &p);
     }},
    {kRunning, "map from offset 2^32", kInvalid,
     [] {
       void* p;
       // Offset 2^32 would become 0 if cut to 32 bits.
       return T().MapBuffer(NewBuffer(), k2To32, 16, nullptr, &p);
     }},
    {kRunning, "map 0 bytes", kInvalid,
     [] {
       void* p;
       return T().MapBuffer(NewBuffer(), 0, 0, nullptr, &p);
     }},
    {kRunning, "map into null", kInvalid,
     [] { return T().MapBuffer(NewBuffer(), 0, 16, nullptr, nullptr); }},
    {kRunning, "map a closed buffer", kInvalid,
     [] {
       const QuibHandle buffer = NewBuffer();
       T().Close(buffer);
       void* p;
       // A closed buffer handle is unknown, even though the buffer was never mapped.
       return T().MapBuffer(buffer, 0, 16, nullptr, &p);
     }},
    {kRunning, "unmap null", kInvalid, [] { return T().UnmapBuffer(nullptr); }},
    {kRunning, "unmap an address that is no mapping", kInvalid,
     [] { return T().UnmapBuffer(&g_table); }},
    {kRunning, "unmap twice", kInvalid,
     [] {
       void* address = nullptr;
       // If the map fails, the address stays null and both unmaps are refused anyway; otherwise
       // the second one finds the mapping gone.
       T().MapBuffer(NewBuffer(), 0, 16, nullptr, &address);
       T().UnmapBuffer(address);
       return T().UnmapBuffer(address);
     }},
    {kRunning, "buffer info of an unknown handle", kInvalid,
     [] {
       QuibSharedBufferInfo info = {sizeof(info), 0};
       return T().GetBufferInfo(kBogus, nullptr, &info);
     }},
    {kRunning, "buffer info into a short record", kInvalid,
     [] {
       QuibSharedBufferInfo info = {8, 0};
       // Eight bytes is shorter than the info record the library fills.
       return T().GetBufferInfo(NewBuffer(), nullptr, &info);
     }},
    {kRunning, "buffer info into null", kInvalid,
     [] { return T().GetBufferInfo(NewBuffer(), nullptr, nullptr); }},
    {kRunning, "buffer info of a data pipe", kInvalid,
     [] {
       QuibHandle consumer = 0;
       QuibSharedBufferInfo info = {sizeof(info), 0};
       // A data pipe's producer is no buffer.
       return T().GetBufferInfo(NewDataPipe(&consumer), nullptr, &info);
     }},

    // Slots 29 to 32: traps.
    {kRunning, "create a trap without a handler", kInvalid,
     [] {
       QuibHandle h;
       // A trap without a handler could not report anything.
       return T().CreateTrap(nullptr, nullptr, &h);
     }},
    {kRunning, "create a trap into null", kInvalid,
     [] { return T().CreateTrap(&IgnoreTrapEvent, nullptr, nullptr); }},
    {kRunning, "add a trigger to an unknown trap", kInvalid,
     [] { return T().AddTrigger(kBogus, NewPipe(), 1, 1, 1, nullptr); }},
    {kRunning, "add a trigger for an unknown handle", kInvalid,
     [] { return T().AddTrigger(NewTrap(), kBogus, 1, 1, 1, nullptr); }},
    {kRunning, "add a trigger to a message pipe", kInvalid,
     [] { return T().AddTrigger(NewPipe(), NewPipe(), 1, 1, 1, nullptr); }},
    {kRunning, "add a trigger for a shared buffer", kInvalid,
     [] { return T().AddTrigger(NewTrap(), NewBuffer(), 1, 1, 1, nullptr); }},
    {kRunning, "add a trigger for the trap itself", kInvalid,
     [] {
       const QuibHandle trap = NewTrap();
       // A trap cannot watch itself.
       return T().AddTrigger(trap, trap, 1, 1, 1, nullptr);
     }},
    {kRunning, "add a second trigger with the same context", kExists,
     [] {
       const QuibHandle trap = NewTrap();
       T().AddTrigger(trap, NewPipe(), 1, 1, 7, nullptr);
       // Contexts name triggers within a trap, so a second trigger with 7 is refused.
       return T().AddTrigger(trap, NewPipe(), 1, 1, 7, nullptr);
     }},
    {kRunning, "remove an unknown trigger", kNotFound,
     [] { return T().RemoveTrigger(NewTrap(), 7, nullptr); }},
    {kRunning, "remove a trigger from an unknown trap", kInvalid,
     [] { return T().RemoveTrigger(kBogus, 7, nullptr); }},
    {kRunning, "arm a trap without triggers", kNotFound,
     [] { return T().ArmTrap(NewTrap(), nullptr, nullptr, nullptr); }},
    {kRunning, "arm an unknown trap", kInvalid,
     [] { return T().ArmTrap(kBogus, nullptr, nullptr, nullptr); }},
    {kRunning, "arm a trap with a count and no event array", kInvalid,
     [] {
       uint32_t count = 1;
       // A count of 1 promises an event array that is not there.
       return T().ArmTrap(ReadyTrap(), nullptr, &count, nullptr);
     }},
    {kRunning, "arm a ready trap", kPrecondition,
     [] { return T().ArmTrap(ReadyTrap(), nullptr, nullptr, nullptr); }},
    {kRunning, "arm a ready trap into an event of size 0", kInvalid,
     [] {
       uint32_t count = 1;
       QuibTrapEvent event = {};
       // ReadyTrap's trigger is met at once, so arming has an event to report; the zero-filled
       // event is the record of size 0 the case names.
       return T().ArmTrap(ReadyTrap(), nullptr, &count, &event);
     }},

    {kRunning, "add a second trigger for one handle", kExists,
     [] {
       const QuibHandle trap = NewTrap();
       const QuibHandle pipe = NewPipe();
       T().AddTrigger(trap, pipe, 1, 1, 7, nullptr);
       // One handle can carry only one trigger per trap, whatever the context.
       return T().AddTrigger(trap, pipe, 1, 1, 8, nullptr);
     }},
    {kRunning, "arm a trap whose only handle was closed", kNotFound,
     [] {
       const QuibHandle trap = NewTrap();
       const QuibHandle pipe = NewPipe();
       T().AddTrigger(trap, pipe, QUIB_HANDLE_SIGNAL_READABLE,
                      QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED, 7, nullptr);
       // Closing the pipe removes its trigger, leaving the trap with none, like a trap that never
       // had any.
       T().Close(pipe);
       return T().ArmTrap(trap, nullptr, nullptr, nullptr);
     }},
    {kRunning, "a trigger of every signal and an unknown condition, armed", kOk,
     [] {
       const QuibHandle trap = NewTrap();
       QuibHandle other = 0;
       // Every signal bit and condition 7, which is no known condition. The arm result is ignored;
       // closing the peer and the trap afterwards must still succeed.
       T().AddTrigger(trap, NewPipe(&other), 0xFFFFFFFF, 7, 7, nullptr);
       T().ArmTrap(trap, nullptr, nullptr, nullptr);
       T().Close(other);
       return T().Close(trap);
     }},
    {kRunning, "close a trap twice", kInvalid,
     [] {
       const QuibHandle trap = NewTrap();
       T().Close(trap);
       // The first close released the trap's value.
       return T().Close(trap);
     }},

    // Slots 33 to 36: wrapped handles and regions, with values that are no
    // open handle of this process.
    {kRunning, "wrap null", kInvalid,
     [] {
       QuibHandle h;
       return T().WrapPlatformHandle(nullptr, nullptr, &h);
     }},
    {kRunning, "wrap a short record", kInvalid,
     [] {
       // A record of 8 bytes, shorter than a full platform handle record.
       const QuibPlatformHandle record = {8, QUIB_PLATFORM_HANDLE_TYPE_WINDOWS_HANDLE, 4};
       QuibHandle h;
       return T().WrapPlatformHandle(&record, nullptr, &h);
     }},
    {kRunning, "wrap a value that is not open", kInvalid,
     [] { return WrapHandle(Record(uint64_t{0x1234})); }},
    {kRunning, "wrap a closed value", kInvalid, [] { return WrapHandle(Record(ClosedValue())); }},
    {kRunning, "wrap the current thread's pseudo handle", kInvalid,
     [] { return WrapHandle(Record(::GetCurrentThread())); }},
    {kRunning, "wrap a value above 2^32", kInvalid,
     [] { return WrapHandle(Record(k2To32 + 0x1234)); }},
    {kRunning, "wrap a handle protected from closing", kInvalid,
     [] {
       // With close protection set, the library could not close the handle once it owned it; the
       // case expects the wrap refused.
       const HANDLE event = NewEvent();
       ::SetHandleInformation(event, HANDLE_FLAG_PROTECT_FROM_CLOSE,
                              HANDLE_FLAG_PROTECT_FROM_CLOSE);
       // The event is never closed by this case; it stays open in the process.
       return WrapHandle(Record(event));
     }},
    {kRunning, "wrap an event and close it", kOk, [] { return WrapHandle(Record(NewEvent())); }},
    {kRunning, "unwrap an unknown handle", kInvalid,
     [] {
       QuibPlatformHandle record = {sizeof(record), 0, 0};
       return T().UnwrapPlatformHandle(kBogus, nullptr, &record);
     }},
    {kRunning, "unwrap into null", kInvalid,
     [] { return T().UnwrapPlatformHandle(NewPipe(), nullptr, nullptr); }},
    {kRunning, "unwrap a message pipe", kInvalid,
     [] {
       QuibPlatformHandle record = {sizeof(record), 0, 0};
       // A message pipe is no wrapped platform handle.
       return T().UnwrapPlatformHandle(NewPipe(), nullptr, &record);
     }},
    {kRunning, "wrap a region of a value that is not open", kUnknown,
     [] { return WrapRegion(Record(uint64_t{0x1234}), 4096); }},
    {kRunning, "wrap a region of a closed value", kUnknown,
     [] { return WrapRegion(Record(ClosedValue()), 4096); }},
    {kRunning, "wrap a region of the current thread's pseudo handle", kUnknown,
     [] { return WrapRegion(Record(::GetCurrentThread()), 4096); }},
    {kRunning, "wrap a region of an event", kUnknown,
     [] { return WrapRegion(Record(NewEvent()), 4096); }},
    {kRunning, "wrap a region of 2^32 bytes", kUnknown,
     [] { return WrapRegion(Record(NewSection(4096)), k2To32); }},
    {kRunning, "wrap a region of 2^64 - 1 bytes", kUnknown,
     [] { return WrapRegion(Record(NewSection(4096)), kMax64); }},
    {kRunning, "wrap a region of 4 KiB as 1 MiB", kUnknown,
     [] { return WrapRegion(Record(NewSection(4096)), uint64_t{1} << 20); }},
    {kRunning, "wrap a region of mode 3", kInvalid,
     [] { return WrapRegion(Record(NewSection(4096)), 4096, 3); }},
    {kRunning, "wrap a region of no handles", kInvalid,
     [] {
       // A count of 0 with a valid section record.
       const QuibPlatformHandle record = Record(NewSection(4096));
       const uint64_t guid[2] = {1, 2};
       QuibHandle h;
       return T().WrapPlatformSharedMemoryRegion(&record, 0, 4096, guid, 2, nullptr, &h);
     }},
    {kRunning, "wrap a region without a guid", kInvalid,
     [] {
       const QuibPlatformHandle record = Record(NewSection(4096));
       QuibHandle h;
       // A region needs its guid.
       return T().WrapPlatformSharedMemoryRegion(&record, 1, 4096, nullptr, 2, nullptr, &h);
     }},
    {kRunning, "unwrap a region of an unknown handle", kInvalid,
     [] {
       QuibPlatformHandle records[1];
       uint32_t count = 1, mode;
       uint64_t size, guid[2];
       return T().UnwrapPlatformSharedMemoryRegion(kBogus, nullptr, records, &count, &size, guid,
                                                   &mode);
     }},
    {kRunning, "unwrap a region of a message pipe", kInvalid,
     [] {
       QuibPlatformHandle records[1];
       uint32_t count = 1, mode;
       uint64_t size, guid[2];
       return T().UnwrapPlatformSharedMemoryRegion(NewPipe(), nullptr, records, &count, &size, guid,
                                                   &mode);
     }},
    {kRunning, "unwrap a region without a count", kInvalid,
     [] {
       uint32_t mode;
       // Neither records nor a count to say how many fit.
       uint64_t size, guid[2];
       return T().UnwrapPlatformSharedMemoryRegion(NewBuffer(), nullptr, nullptr, nullptr, &size,
                                                   guid, &mode);
     }},

    // Slots 37 to 41: invitations, also over handles that are no pipe.
    {kRunning, "create an invitation with a short record", kInvalid,
     [] {
       const QuibOptionsHeader options = {4, 0};
       QuibHandle h;
       // A header of 4 bytes.
       return T().CreateInvitation(&options, &h);
     }},
    {kRunning, "create an invitation into null", kInvalid,
     [] { return T().CreateInvitation(nullptr, nullptr); }},
    {kRunning, "attach to an unknown invitation", kInvalid,
     [] {
       QuibHandle h;
       return T().AttachMessagePipeToInvitation(kBogus, "x", 1, nullptr, &h);
     }},
    {kRunning, "attach to a message pipe", kInvalid,
     [] {
       QuibHandle h;
       return T().AttachMessagePipeToInvitation(NewPipe(), "x", 1, nullptr, &h);
     }},
    {kRunning, "attach under an empty name", kInvalid,
     [] {
       QuibHandle h;
       // The name pointer is set, but a length of 0 makes the name empty.
       return T().AttachMessagePipeToInvitation(NewInvitation(), "x", 0, nullptr, &h);
     }},
    {kRunning, "attach under a null name", kInvalid,
     [] {
       QuibHandle h;
       // A length of 4 with no name bytes.
       return T().AttachMessagePipeToInvitation(NewInvitation(), nullptr, 4, nullptr, &h);
     }},
    {kRunning, "attach twice under one name", kExists,
     [] {
       const QuibHandle invitation = NewInvitation();
       QuibHandle h;
       T().AttachMessagePipeToInvitation(invitation, "x", 1, nullptr, &h);
       // The first attach takes the name "x", so the second finds it taken.
       return T().AttachMessagePipeToInvitation(invitation, "x", 1, nullptr, &h);
     }},
    {kRunning, "extract from an unknown invitation", kInvalid,
     [] {
       QuibHandle h;
       return T().ExtractMessagePipeFromInvitation(kBogus, "x", 1, nullptr, &h);
     }},
    {kRunning, "extract from a shared buffer", kInvalid,
     [] {
       QuibHandle h;
       // A buffer is no invitation.
       return T().ExtractMessagePipeFromInvitation(NewBuffer(), "x", 1, nullptr, &h);
     }},
    {kRunning, "send an unknown invitation over a pipe", kInvalid,
     [] { return Send(kBogus, Record(NewIdlePipeEnd())); }},
    {kRunning, "send a message pipe over a pipe", kInvalid,
     [] { return Send(NewPipe(), Record(NewIdlePipeEnd())); }},
    {kRunning, "send an invitation over an event", kInvalid,
     [] { return SendWithPipe(Record(NewEvent())); }},
    {kRunning, "send an invitation over an anonymous pipe's end", kInvalid,
     [] { return SendWithPipe(Record(NewAnonymousPipeEnd())); }},
    {kRunning, "send an invitation over a value that is not open", kInvalid,
     [] { return SendWithPipe(Record(uint64_t{0x1234})); }},
    {kRunning, "send an invitation over a closed value", kInvalid,
     [] { return SendWithPipe(Record(ClosedValue())); }},
    {kRunning, "send an invitation over a section", kInvalid,
     [] { return SendWithPipe(Record(NewSection(4096))); }},
    {kRunning, "send an invitation as a server over an event", kInvalid,
     [] {
       // Only the transport type differs from the event case above; the event is refused whichever
       // type asks for it.
       return SendWithPipe(Record(NewEvent()), QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_SERVER);
     }},
    {kRunning, "send an invitation asynchronously over an event", kInvalid,
     [] { return SendWithPipe(Record(NewEvent()), QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_ASYNC); }},
    {kRunning, "send an invitation to a process that is not open", kInvalid,
     [] {
       const QuibPlatformHandle process = Record(uint64_t{0x1234});
       // The transport is a live idle pipe, so only the process record, a value that is not open,
       // is wrong.
       return Send(NewInvitation(), Record(NewIdlePipeEnd()), 0, &process);
     }},
    {kRunning, "send an invitation with a short record", kInvalid,
     [] {
       const QuibSendInvitationOptions options = {16, 0, nullptr, 0};
       // Sixteen bytes is less than the full options record.
       return Send(NewInvitation(), Record(NewIdlePipeEnd()), 0, nullptr, &options);
     }},
    {kRunning, "send an invitation over transport type 3", kUnimplemented,
     [] { return Send(NewInvitation(), Record(NewIdlePipeEnd()), 3); }},
    {kRunning, "send an invitation without an endpoint", kInvalid,
     [] { return T().SendInvitation(NewInvitation(), nullptr, nullptr, nullptr, 0, nullptr); }},
    {kRunning, "send an isolated invitation without a pipe", kInvalid,
     [] {
       const QuibSendInvitationOptions options = {sizeof(options),
                                                  QUIB_SEND_INVITATION_FLAG_ISOLATED, nullptr, 0};
       // The invitation has no pipe attached, which an isolated send refuses.
       return Send(NewInvitation(), Record(NewIdlePipeEnd()), 0, nullptr, &options);
     }},
    {kRunning, "accept an invitation over an event", kInvalid,
     [] { return Accept(Record(NewEvent())); }},
    {kRunning, "accept an invitation over an anonymous pipe's end", kInvalid,
     [] { return Accept(Record(NewAnonymousPipeEnd())); }},
    {kRunning, "accept an invitation over a value that is not open", kInvalid,
     [] { return Accept(Record(uint64_t{0x1234})); }},
    {kRunning, "accept an invitation over a closed value", kInvalid,
     [] { return Accept(Record(ClosedValue())); }},
    {kRunning, "accept an invitation over a section", kInvalid,
     [] { return Accept(Record(NewSection(4096))); }},
    {kRunning, "accept an invitation over the current thread's pseudo handle", kInvalid,
     [] { return Accept(Record(::GetCurrentThread())); }},
    {kRunning, "accept an isolated invitation over an event", kInvalid,
     [] {
       const QuibOptionsHeader options = {8, QUIB_ACCEPT_INVITATION_FLAG_ISOLATED};
       // The flag does not make an event acceptable as a transport.
       return Accept(Record(NewEvent()), 0, &options);
     }},
    {kRunning, "accept an invitation asynchronously over an event", kInvalid,
     [] { return Accept(Record(NewEvent()), QUIB_INVITATION_TRANSPORT_TYPE_CHANNEL_ASYNC); }},
    {kRunning, "accept an invitation without an endpoint", kInvalid,
     [] {
       QuibHandle h;
       // Without an endpoint there is no transport to accept over.
       return T().AcceptInvitation(nullptr, nullptr, &h);
     }},
    {kRunning, "accept an invitation with a short record", kInvalid,
     [] {
       const QuibOptionsHeader options = {4, 0};
       // A short header with a valid idle pipe transport.
       return Accept(Record(NewIdlePipeEnd()), 0, &options);
     }},
    {kRunning, "accept an invitation over transport type 7", kUnimplemented,
     [] { return Accept(Record(NewIdlePipeEnd()), 7); }},

    // Slots 42 to 45.
    {kRunning, "set a quota of an unknown handle", kInvalid,
     [] { return T().SetQuota(kBogus, 0, 1, nullptr); }},
    {kRunning, "set a quota of a shared buffer", kInvalid,
     [] { return T().SetQuota(NewBuffer(), 0, 1, nullptr); }},
    {kRunning, "set a quota of an unknown type", kInvalid,
     [] { return T().SetQuota(NewPipe(), 0xFFFFFFFF, 1, nullptr); }},
    {kRunning, "set a quota of type 3", kInvalid,
     [] { return T().SetQuota(NewPipe(), 3, 1, nullptr); }},
    {kRunning, "clear a quota with 2^64 - 1", kOk,
     [] { return T().SetQuota(NewPipe(), 0, kMax64, nullptr); }},
    {kRunning, "query a quota of a data pipe", kInvalid,
     [] {
       QuibHandle consumer = 0;
       uint64_t limit, usage;
       // Quotas are read from message pipes; a data pipe is refused.
       return T().QueryQuota(NewDataPipe(&consumer), 0, nullptr, &limit, &usage);
     }},
    {kRunning, "query a quota into null", kInvalid,
     [] { return T().QueryQuota(NewPipe(), 0, nullptr, nullptr, nullptr); }},
    {kRunning, "shut down with a short record", kInvalid,
     [] {
       const QuibShutdownOptions options = {4, 0};
       // Refused for its short record, the shutdown leaves the system running for the cases after
       // it.
       return T().Shutdown(&options);
     }},
    {kRunning, "set the default handler twice", kExists,
     [] {
       // The first call takes the one handler slot of this core; the second is refused.
       T().SetDefaultProcessErrorHandler([](const QuibProcessErrorDetails*) {}, nullptr);
       return T().SetDefaultProcessErrorHandler([](const QuibProcessErrorDetails*) {}, nullptr);
     }},
    // Last: whatever the cases left behind goes through a shutdown, which
    // waits for the I/O thread, so a late stop there is seen too.
    {kRunning, "shut down after everything above", kOk, [] { return T().Shutdown(nullptr); }},
};

// The cases in the order they are numbered: every slot in the two phases
// without a core and after shutdown, then the table above.
std::vector<Case> AllCases() {
  // Indices are positions in this vector. Every process builds it the same way, so "--from INDEX"
  // names the same case in a fresh process as in the one that stopped.
  std::vector<Case> cases;
  for (const Phase phase : {kBeforeInitialize, kLoadOnly}) {
    for (const SlotCall& call : kEverySlot) {
      cases.push_back({phase, call.name, kPrecondition, call.run});
    }
  }
  // After a shutdown the core stays; what each slot answers then is not
  // laid down, but none may stop or hang the process.
  for (const SlotCall& call : kEverySlot) {
    cases.push_back({kAfterShutdown, call.name, kAnyResult, call.run});
  }
  // The table cases come last, after the three blocks of kEverySlot, whatever their phase.
  cases.insert(cases.end(), std::begin(kCases), std::end(kCases));
  return cases;
}

// The DLL's own loader, separate from the embedder's: no link to the library is needed.
bool LoadTable(QuibSystemThunks* table) {
  const HMODULE library = ::LoadLibraryW(L"quibcore.dll");
  if (library == nullptr) return false;
  using GetSystemThunks = void (*)(QuibSystemThunks*);
  const auto get = reinterpret_cast<GetSystemThunks>(
      reinterpret_cast<void (*)()>(::GetProcAddress(library, "QuibGetSystemThunks")));
  if (get == nullptr) return false;
  // Slots the DLL does not fill stay null rather than holding stack bytes.
  std::memset(table, 0, sizeof(*table));
  table->size = sizeof(*table);
  get(table);
  // A DLL that reports another size is rejected, so no case calls through a slot that this
  // program's layout does not match.
  return table->size == sizeof(*table);
}

// Brings the library into `phase`.
bool EnterPhase(Phase phase) {
  // Before initialization nothing is called; the cases start from a table only.
  if (phase == kBeforeInitialize) return true;
  if (phase == kLoadOnly) {
    const QuibInitializeOptions options = {
        sizeof(options), QUIB_INITIALIZE_FLAG_LOAD_ONLY, {}, 0, nullptr};
    return T().Initialize(&options) == kOk;
  }
  if (T().Initialize(nullptr) != kOk) return false;
  // After shutdown is reached by starting and then stopping the system, so its cases see a core
  // that ran.
  return phase == kRunning || T().Shutdown(nullptr) == kOk;
}

// The output handle the parent gave, else standard output.
HANDLE OutputHandle() {
  // The prefix has 20 characters; the hex value after it is read up to the first non-hex
  // character.
  const wchar_t* found = std::wcsstr(::GetCommandLineW(), L"--inherited-handles=");
  if (found == nullptr) return ::GetStdHandle(STD_OUTPUT_HANDLE);
  // The parent passes the value of a handle it let this process inherit.
  const unsigned long long value = std::wcstoull(found + 20, nullptr, 16);
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

int List() {
  const std::vector<Case> cases = AllCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    // A kAnyResult case is printed with expected value 4294967295.
    Output("case %llu %llu %llu %s\n", i, cases[i].phase, cases[i].expected, cases[i].name);
  }
  return 0;
}

int Run(Phase phase, uint32_t from) {
  // Exit code 3 tells the parent the phase itself failed, so no case ran.
  if (!EnterPhase(phase)) {
    Output("phase %llu not entered\n", phase);
    return 3;
  }
  const std::vector<Case> cases = AllCases();
  // Cases of other phases are skipped, but numbering stays global, so a restart after a stop
  // resumes past the case that stopped.
  for (size_t i = from; i < cases.size(); ++i) {
    if (cases[i].phase != phase) continue;
    Output("begin %llu\n", i);
    const QuibResult result = cases[i].run();
    Output("end %llu %llu\n", i, result);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_output = OutputHandle();
  // Static so that the table outlives every case and starts zeroed.
  static QuibSystemThunks table;
  // Without a table, nothing else can run; the system's last error is printed with it.
  if (!LoadTable(&table)) {
    Output("no table: error %llu\n", ::GetLastError());
    return 2;
  }
  g_table = &table;
  if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) return List();
  if (argc >= 5 && std::strcmp(argv[1], "--phase") == 0 && std::strcmp(argv[3], "--from") == 0) {
    // A phase that is not a number reads as 0, the phase before initialization.
    const unsigned long phase = std::strtoul(argv[2], nullptr, 10);
    if (phase >= kPhaseCount) return 2;
    // A start index beyond the last case simply runs nothing and exits 0.
    return Run(static_cast<Phase>(phase),
               static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  }
  // Anything but "--list" or a full "--phase ... --from ..." ends with exit code 2.
  return 2;
}
