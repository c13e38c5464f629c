// A minimal TraceLogging provider of Windows event tracing: registration
// with its self-describing metadata, the enable state an outside controller
// sets, and events whose fields are all text.
//
// The system functions are reached through one table, which tests replace
// to see what is written and to play the controller.

#ifndef BASE_TRACE_EVENT_TRACE_LOGGING_MINIMAL_WIN_H_
#define BASE_TRACE_EVENT_TRACE_LOGGING_MINIMAL_WIN_H_

#include <windows.h>

#include <evntprov.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace base {

// The event-tracing functions a provider calls.
struct EtwFunctions {
  ULONG(WINAPI* event_register)
  (LPCGUID provider, PENABLECALLBACK callback, PVOID context, PREGHANDLE handle);
  ULONG(WINAPI* event_unregister)(REGHANDLE handle);
  ULONG(WINAPI* event_write)
  (REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG count, PEVENT_DATA_DESCRIPTOR data);
  // EventSetInformation, found in a module that is already loaded; 0 when
  // there is none.
  ULONG (*set_information)
  (REGHANDLE handle, ULONG information_class, PVOID information, ULONG length);
};

// The system's functions.
const EtwFunctions& SystemEtwFunctions();

// Types of an event-data descriptor, kept in the low byte of `Reserved`.
inline constexpr uint8_t kEtwDataUser = 0;
inline constexpr uint8_t kEtwDataEventMetadata = 1;
inline constexpr uint8_t kEtwDataProviderMetadata = 2;
// The TraceLogging type of every field: an ANSI string.
inline constexpr uint8_t kEtwFieldAnsiString = 2;
// Result of metadata that does not fit.
inline constexpr ULONG kEtwBufferOverflow = 111;

// One field of an event: a name and its text, both NUL-terminated.
struct EtwField {
  const char* name;
  const char* value;
};

class EtwTraceProvider {
 public:
  static constexpr size_t kMaxProviderMetadata = 128;
  static constexpr size_t kMaxEventMetadata = 256;

  using EnableCallback = void (*)(LPCGUID source_id, ULONG control_code, UCHAR level,
                                  ULONGLONG match_any_keyword, ULONGLONG match_all_keyword,
                                  PEVENT_FILTER_DESCRIPTOR filter_data, PVOID context);

  explicit EtwTraceProvider(const EtwFunctions& functions = SystemEtwFunctions());
  EtwTraceProvider(const EtwTraceProvider&) = delete;
  EtwTraceProvider& operator=(const EtwTraceProvider&) = delete;
  ~EtwTraceProvider();

  // 0 or a Windows error code; 111 for a name over 125 characters.
  ULONG Register(const char* name, const GUID& provider, EnableCallback callback, void* context);
  // The result of EventUnregister; 0 when not registered.
  ULONG Unregister();

  bool IsEnabled(UCHAR level, ULONGLONG keyword) const;
  // 0, an EventWrite error, or 111 when the metadata would pass 256 bytes
  // (nothing is written then). Nothing is written while disabled.
  ULONG WriteEvent(const char* name, const EVENT_DESCRIPTOR& descriptor,
                   std::initializer_list<EtwField> fields);

  bool registered() const { return registration_handle_ != 0; }

 private:
  static void NTAPI StaticEnableCallback(LPCGUID source_id, ULONG control_code, UCHAR level,
                                         ULONGLONG match_any_keyword, ULONGLONG match_all_keyword,
                                         PEVENT_FILTER_DESCRIPTOR filter_data, PVOID context);

  const EtwFunctions& functions_;
  // 0 while disabled, else the enabled level + 1 (256 for level 0).
  std::atomic<uint32_t> level_{0};
  int32_t provider_metadata_size_ = 0;
  std::atomic<uint64_t> match_any_keyword_{0};
  std::atomic<uint64_t> match_all_keyword_{0};
  REGHANDLE registration_handle_ = 0;
  EnableCallback enable_callback_ = nullptr;
  void* callback_context_ = nullptr;
  // A u16 size, then the name and its NUL.
  char provider_metadata_[kMaxProviderMetadata] = {};
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_LOGGING_MINIMAL_WIN_H_
