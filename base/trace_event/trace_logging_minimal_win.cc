/*
 * Registers a TraceLogging provider through a replaceable table of event-tracing functions and
 * writes events whose fields are all text. Register builds the provider metadata, registers with
 * StaticEnableCallback and `this` as context, then sends that metadata as provider traits. The
 * enable callback stores the level and keywords in atomics that IsEnabled reads. WriteEvent checks
 * IsEnabled, builds the event's metadata and passes provider metadata, event metadata and field
 * values as data descriptors.
 */
#include "base/trace_event/trace_logging_minimal_win.h"

#include <cstring>

#include "base/check.h"

namespace base {
namespace {

// Control codes of the enable callback.
constexpr ULONG kControlDisable = 0;
constexpr ULONG kControlEnable = 1;

// The provider-traits information class of EventSetInformation.
constexpr ULONG kEventProviderSetTraits = 2;

using SetInformationFunction = ULONG(WINAPI*)(REGHANDLE, ULONG, PVOID, ULONG);

// Returns 0 when no module is loaded or when the first one found lacks EventSetInformation;
// otherwise it returns that function's result.
ULONG SetInformationIfLoaded(REGHANDLE handle, ULONG information_class, PVOID information,
                             ULONG length) {
  // Only a module that is already loaded: a reference keeps it there for
  // the call.
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(0, L"api-ms-win-eventing-provider-l1-1-0.dll", &module) &&
      !::GetModuleHandleExW(0, L"advapi32.dll", &module)) {
    return 0;
  }
  ULONG result = 0;
  const auto set_information = reinterpret_cast<SetInformationFunction>(
      reinterpret_cast<void (*)()>(::GetProcAddress(module, "EventSetInformation")));
  if (set_information != nullptr) {
    result = set_information(handle, information_class, information, length);
  }
  ::FreeLibrary(module);
  return result;
}

constexpr EtwFunctions kSystemFunctions = {&::EventRegister, &::EventUnregister, &::EventWrite,
                                           &SetInformationIfLoaded};

void SetDataType(EVENT_DATA_DESCRIPTOR* descriptor, uint8_t type) {
  // Keeps the upper bytes and replaces only the low one: Reserved 0x1234 with type 2 becomes
  // 0x1202.
  descriptor->Reserved = (descriptor->Reserved & ~ULONG{0xFF}) | type;
}

void Describe(EVENT_DATA_DESCRIPTOR* descriptor, const void* data, size_t size, uint8_t type) {
  EventDataDescCreate(descriptor, data, static_cast<ULONG>(size));
  SetDataType(descriptor, type);
}

}  // namespace

const EtwFunctions& SystemEtwFunctions() { return kSystemFunctions; }

EtwTraceProvider::EtwTraceProvider(const EtwFunctions& functions) : functions_(functions) {}

EtwTraceProvider::~EtwTraceProvider() { Unregister(); }

ULONG EtwTraceProvider::Register(const char* name, const GUID& provider, EnableCallback callback,
                                 void* context) {
  CHECK(registration_handle_ == 0);
  const size_t length = std::strlen(name);
  // The name and its NUL must fit after the two size bytes. A 125-character name needs 126 bytes
  // and fits exactly, giving size 128; a 126-character name overflows.
  if (length + 1 > kMaxProviderMetadata - sizeof(uint16_t)) {
    provider_metadata_size_ = -1;
    return kEtwBufferOverflow;
  }
  // Two size bytes, then the name and its NUL; the size counts itself.
  const uint16_t size = static_cast<uint16_t>(length + 3);
  std::memcpy(provider_metadata_, &size, sizeof(size));
  std::memcpy(provider_metadata_ + sizeof(size), name, length + 1);
  provider_metadata_size_ = size;
  // These are stored before event_register, so the callback already finds them if it runs during
  // registration.
  enable_callback_ = callback;
  callback_context_ = context;

  REGHANDLE handle = 0;
  const ULONG error = functions_.event_register(&provider, &StaticEnableCallback, this, &handle);
  // On failure the handle stays 0 and registered() is false.
  if (error != 0) return error;
  registration_handle_ = handle;
  // With the system table this is 0 when EventSetInformation is unavailable, so registration still
  // counts as success.
  return functions_.set_information(registration_handle_, kEventProviderSetTraits,
                                    provider_metadata_, size);
}

ULONG EtwTraceProvider::Unregister() {
  if (registration_handle_ == 0) return 0;
  const ULONG result = functions_.event_unregister(registration_handle_);
  registration_handle_ = 0;
  // Resetting the level makes IsEnabled false, so WriteEvent writes nothing after unregistering.
  level_.store(0, std::memory_order_relaxed);
  return result;
}

void NTAPI EtwTraceProvider::StaticEnableCallback(LPCGUID source_id, ULONG control_code,
                                                  UCHAR level, ULONGLONG match_any_keyword,
                                                  ULONGLONG match_all_keyword,
                                                  PEVENT_FILTER_DESCRIPTOR filter_data,
                                                  PVOID context) {
  auto* const provider = static_cast<EtwTraceProvider*>(context);
  if (control_code == kControlEnable) {
    provider->match_any_keyword_.store(match_any_keyword, std::memory_order_relaxed);
    provider->match_all_keyword_.store(match_all_keyword, std::memory_order_relaxed);
    // Stores level + 1 so that 0 can mean disabled. Level 4 becomes 5 and passes events of level 4
    // and below; level 0 becomes 256, above every UCHAR, so every level passes.
    provider->level_.store(level == 0 ? 256u : level + 1u, std::memory_order_relaxed);
  } else if (control_code == kControlDisable) {
    provider->level_.store(0, std::memory_order_relaxed);
  }
  if (provider->enable_callback_ != nullptr) {
    provider->enable_callback_(source_id, control_code, level, match_any_keyword, match_all_keyword,
                               filter_data, provider->callback_context_);
  }
}

bool EtwTraceProvider::IsEnabled(UCHAR level, ULONGLONG keyword) const {
  if (level >= level_.load(std::memory_order_relaxed)) return false;
  if (keyword == 0) return true;
  const uint64_t all = match_all_keyword_.load(std::memory_order_relaxed);
  // The keyword must share a bit with match-any and hold every match-all bit. With any 0x3 and all
  // 0x1, keyword 0x2 fails and keyword 0x1 passes.
  return (keyword & match_any_keyword_.load(std::memory_order_relaxed)) != 0 &&
         (keyword & all) == all;
}

ULONG EtwTraceProvider::WriteEvent(const char* name, const EVENT_DESCRIPTOR& descriptor,
                                   std::initializer_list<EtwField> fields) {
  if (!IsEnabled(descriptor.Level, descriptor.Keyword)) return 0;
  char metadata[kMaxEventMetadata];
  // The first two bytes are left for the total size, written once the length is known.
  size_t size = 2;
  bool fits = true;
  auto append = [&](const char* text, size_t length) {
    if (!fits || size + length > kMaxEventMetadata) {
      fits = false;
      return;
    }
    std::memcpy(metadata + size, text, length);
    size += length;
  };
  // The layout is the total size, a zero byte, the event name with its NUL, then each field name
  // with its NUL and its type byte. Name "Ev" with field "a" gives 2 + 1 + 3 + 2 + 1 = 9 bytes.
  metadata[size++] = 0;
  append(name, std::strlen(name) + 1);
  for (const EtwField& field : fields) {
    append(field.name, std::strlen(field.name) + 1);
    const char type = static_cast<char>(kEtwFieldAnsiString);
    append(&type, 1);
  }
  if (!fits) return kEtwBufferOverflow;
  const uint16_t total = static_cast<uint16_t>(size);
  std::memcpy(metadata, &total, sizeof(total));

  // Room for the two metadata descriptors and at most three field values, which the CHECK
  // enforces.
  EVENT_DATA_DESCRIPTOR data[2 + 3] = {};
  CHECK_LE(fields.size(), size_t{3});
  Describe(&data[0], provider_metadata_, static_cast<size_t>(provider_metadata_size_),
           kEtwDataProviderMetadata);
  Describe(&data[1], metadata, size, kEtwDataEventMetadata);
  ULONG count = 2;
  for (const EtwField& field : fields) {
    Describe(&data[count++], field.value, std::strlen(field.value) + 1, kEtwDataUser);
  }
  return functions_.event_write(registration_handle_, &descriptor, count, data);
}

}  // namespace base
