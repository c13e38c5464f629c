/*
 * Sends trace events to ETW through one provider, where each name in kKeywordNames owns the
 * keyword bit of its index. The enable callback records the controller's match-any mask;
 * UpdateEnabledCategories turns it into per-name on/off flags and has TraceLog recompute its
 * category states. GetInstance gives the test export if one is set, otherwise a lazily built
 * process-wide one that is never rebuilt after destruction. For each event, KeywordOf ORs the bits
 * of the category's names with the enabled catch-all bits, and AddEvent writes the phase and up to
 * two argument strings. The maps are filled before registration, and alive_ is set by Start only
 * after the object is published, so callbacks arriving earlier only store the mask.
 */
#include "base/trace_event/etw_export_win.h"

#include <string>
#include <utility>

#include "base/logging/log_message.h"
#include "base/logging/logging.h"
#include "base/memory/lazy_global.h"
#include "base/trace_event/trace_arguments.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_log.h"

namespace base {
namespace {

// The keyword of entry i is 1 << i.
constexpr const char* kKeywordNames[EtwExport::kKeywordCount] = {
    "benchmark",
    "tarsel",
    "browser",
    "cc",
    "evdev",
    "gpu",
    "input",
    "netlog",
    "sequence_manager",
    "toplevel",
    "kelvo",
    "disabled-by-default-cc.debug",
    "disabled-by-default-cc.debug.picture",
    "disabled-by-default-toplevel.flow",
    "startup",
    "latency",
    "tarsel.user_timing",
    "media",
    "loading",
    "base",
    "unused_bit_20",
    "unused_bit_21",
    "unused_bit_22",
    "unused_bit_23",
    "unused_bit_24",
    "unused_bit_25",
    "unused_bit_26",
    "unused_bit_27",
    "unused_bit_28",
    "unused_bit_29",
    "unused_bit_30",
    "unused_bit_31",
    "unused_bit_32",
    "unused_bit_33",
    "unused_bit_34",
    "unused_bit_35",
    "unused_bit_36",
    "unused_bit_37",
    "unused_bit_38",
    "unused_bit_39",
    "unused_bit_40",
    "unused_bit_41",
    "navigation",
    "ServiceWorker",
    "edge_webview",
    "diagnostic_event",
    "__OTHER_EVENTS",
    "__DISABLED_OTHER_EVENTS",
};
// Names absent from the table fall back to one of these two catch-all entries.
constexpr std::string_view kOtherEvents = "__OTHER_EVENTS";
constexpr std::string_view kDisabledOtherEvents = "__DISABLED_OTHER_EVENTS";
constexpr std::string_view kDisabledByDefault = "disabled-by-default";
// The shift needs kKeywordCount below 64; bits above it in a controller's mask are dropped.
constexpr uint64_t kKeywordBits = (uint64_t{1} << EtwExport::kKeywordCount) - 1;

// The TraceLogging channel, which mingw does not declare.
constexpr UCHAR kChannelTraceLogging = 11;

// Where the registration messages are attributed.
constexpr char kProviderSource[] = "trace_logging_minimal_win.cc";

// GetInstance reads a value above 1 as an already built export.
LazyGlobalState g_export_state{0};
// Set once the process's export was destroyed: it is never built again.
constinit std::atomic<bool> g_export_destroyed{false};
// While set, this export is returned by GetInstance ahead of the process-wide one.
constinit std::atomic<EtwExport*> g_test_export{nullptr};

void DestroyExport(void* object) {
  // The flag is raised before the delete, so any GetInstance that sees it, through the acquire
  // load, returns nullptr instead of the freed object.
  g_export_destroyed.store(true, std::memory_order_release);
  delete static_cast<EtwExport*>(object);
}

// Unknown phases give nullptr; AddEvent then writes the phase character itself.
const char* PhaseText(char phase) {
  switch (phase) {
    case 'B':
      return "Begin";
    case 'C':
      return "Phase Counter";
    case 'D':
      return "Phase Delete Object";
    case 'E':
      return "End";
    case 'F':
      return "Async End";
    case 'I':
      return "Instant";
    case 'M':
      return "Phase Metadata";
    case 'N':
      return "Phase Create Object";
    case 'O':
      return "Phase Snapshot Object";
    case 'P':
      return "Phase Sample";
    case 'S':
      return "Async Begin";
    case 'T':
      return "Async Step Into";
    case 'X':
      return "Complete";
    case 'b':
      return "Nestable Async Begin";
    case 'e':
      return "Nestable Async End";
    case 'f':
      return "Phase Flow End";
    case 'n':
      return "Nestable Async Instant";
    case 'p':
      return "Async Step Past";
    case 's':
      return "Phase Flow Begin";
    case 't':
      return "Phase Flow Step";
    default:
      return nullptr;
  }
}

// Calls `visit` with each name of a comma-separated group until it returns
// true; returns whether one did.
template <typename Visitor>
bool AnyNameOf(std::string_view group, Visitor&& visit) {
  // "gpu,cc" visits "gpu" then "cc"; an empty group visits one empty name, and adjacent commas
  // visit empty names.
  size_t start = 0;
  while (true) {
    const size_t end = group.find(',', start);
    // On the last name, end is npos, and a length of npos takes the rest of the group.
    if (visit(group.substr(start, end == std::string_view::npos ? end : end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

// {7E3B4C2A-9F5D-4E1B-A6C8-2D4F6B8A0C1E}
const GUID EtwExport::kProviderGuid = {
    0x7e3b4c2a, 0x9f5d, 0x4e1b, {0xa6, 0xc8, 0x2d, 0x4f, 0x6b, 0x8a, 0x0c, 0x1e}};

EtwExport* EtwExport::GetInstance() {
  if (EtwExport* const test_export = g_test_export.load(std::memory_order_acquire)) {
    return test_export;
  }
  if (g_export_destroyed.load(std::memory_order_acquire)) return nullptr;
  // Once the export exists, this path skips the creation calls.
  if (g_export_state.load(std::memory_order_acquire) > 1) {
    return LazyGlobalObject<EtwExport>(&g_export_state);
  }
  // When another caller already began creating it, that caller's object is returned.
  if (!LazyGlobalBeginCreate(&g_export_state)) return LazyGlobalObject<EtwExport>(&g_export_state);
  auto* const created = new EtwExport(SystemEtwFunctions());
  // Registers DestroyExport, with the object as its argument, to run when the lazy global is torn
  // down.
  LazyGlobalCompleteCreate(&g_export_state, created, &DestroyExport, created);
  // Recomputing the categories asks this function again: only now.
  created->Start();
  return created;
}

// The test export bypasses the lazy global; its destructor clears g_test_export only while it
// still points to it.
std::unique_ptr<EtwExport> EtwExport::CreateForTesting(const EtwFunctions& functions) {
  std::unique_ptr<EtwExport> created(new EtwExport(functions));
  // Published before Start for the same reason as in GetInstance: the recomputation looks the
  // export up.
  g_test_export.store(created.get(), std::memory_order_release);
  created->Start();
  return created;
}

EtwExport::EtwExport(const EtwFunctions& functions) : provider_(functions) {
  // The maps exist before the provider is registered: a controller that is
  // already running enables it inside the registration.
  for (size_t i = 0; i < kKeywordCount; ++i) {
    // Every name starts disabled, and entry i owns bit 1 << i.
    category_status_[kKeywordNames[i]] = false;
    category_keywords_[kKeywordNames[i]] = uint64_t{1} << i;
  }
  // A failed registration is only logged; the object is still built and returned.
  if (provider_.Register(kProviderName, kProviderGuid, &OnEnableCallback, this) != 0) {
    LogMessage(kProviderSource, 78, internal::kLogSeverity_ERROR).stream()
        << "Provider resistration failure";
  }
}

EtwExport::~EtwExport() {
  // Cleared first, so a callback arriving during teardown only stores the mask and no longer walks
  // the maps.
  alive_.store(false, std::memory_order_release);
  // Unregistering waits for callbacks in progress; the maps they read go
  // only afterwards.
  if (provider_.Unregister() != 0) {
    LogMessage(kProviderSource, 104, internal::kLogSeverity_ERROR).stream()
        << "Provider unregistration failure";
  }
  EtwExport* self = this;
  g_test_export.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void EtwExport::Start() {
  alive_.store(true, std::memory_order_release);
  UpdateEnabledCategories();
}

void EtwExport::OnEnableCallback(LPCGUID /*source_id*/, ULONG /*control_code*/, UCHAR /*level*/,
                                 ULONGLONG match_any_keyword, ULONGLONG /*match_all_keyword*/,
                                 PEVENT_FILTER_DESCRIPTOR /*filter_data*/, PVOID context) {
  auto* const self = static_cast<EtwExport*>(context);
  // The mask is stored even before Start, so Start can apply a mask received during registration.
  self->requested_mask_.store(match_any_keyword & kKeywordBits, std::memory_order_relaxed);
  if (self->alive_.load(std::memory_order_acquire)) self->UpdateEnabledCategories();
}

void EtwExport::UpdateEnabledCategories() {
  const uint64_t mask = requested_mask_.load(std::memory_order_relaxed);
  // An unchanged mask skips both the flag rebuild and the TraceLog recomputation.
  if (mask == keyword_mask_) return;
  keyword_mask_ = mask;
  for (size_t i = 0; i < kKeywordCount; ++i) {
    category_status_[kKeywordNames[i]] = (mask & (uint64_t{1} << i)) != 0;
  }
  // The recomputation calls back into this class through GetInstance, which is why the export must
  // already be published.
  TraceLog::GetInstance()->UpdateEtwCategoryStates();
}

bool EtwExport::IsCategoryEnabled(std::string_view name) const {
  auto it = category_status_.find(name);
  if (it == category_status_.end()) {
    // "disabled-by-default-foo" falls back to __DISABLED_OTHER_EVENTS and "foo" to __OTHER_EVENTS;
    // the constructor always inserts both, so it->second is valid.
    it = category_status_.find(name.starts_with(kDisabledByDefault) ? kDisabledOtherEvents
                                                                    : kOtherEvents);
  }
  return it->second;
}

bool EtwExport::IsCategoryGroupEnabled(std::string_view group) {
  const EtwExport* const self = GetInstance();
  // With no export, or when no session enables the provider at all, every group is off.
  if (self == nullptr || !self->provider_.IsEnabled(0, 0)) return false;
  // One enabled name is enough for the whole group.
  return AnyNameOf(group, [self](std::string_view name) { return self->IsCategoryEnabled(name); });
}

uint64_t EtwExport::KeywordOf(const TraceCategory* category) const {
  uint64_t keyword = 0;
  // The catch-all bits are added whenever they are enabled, even when all of the category's names
  // are listed.
  if (category_status_.at(kOtherEvents)) keyword |= category_keywords_.at(kOtherEvents);
  if (category_status_.at(kDisabledOtherEvents)) {
    keyword |= category_keywords_.at(kDisabledOtherEvents);
  }
  // "gpu,foo" adds bit 5 for "gpu"; unlisted names add nothing here.
  AnyNameOf(category->name(), [this, &keyword](std::string_view name) {
    const auto it = category_keywords_.find(name);
    if (it != category_keywords_.end()) keyword |= it->second;
    // Returning false makes the visit cover every name.
    return false;
  });
  return keyword;
}

uint64_t EtwExport::CategoryKeyword(const TraceCategory* category) {
  const EtwExport* const self = GetInstance();
  return self == nullptr ? 0 : self->KeywordOf(category);
}

void EtwExport::Write(const char* name, uint64_t keyword, std::initializer_list<EtwField> fields) {
  // Only the channel and keyword are set; level, id and the other descriptor fields stay zero.
  EVENT_DESCRIPTOR descriptor = {};
  descriptor.Channel = kChannelTraceLogging;
  descriptor.Keyword = keyword;
  provider_.WriteEvent(name, descriptor, fields);
}

void EtwExport::AddEvent(char phase, const TraceCategory* category, const char* name,
                         uint64_t /*id*/, const TraceEventArguments* arguments) {
  EtwExport* const self = GetInstance();
  if (self == nullptr) return;
  const uint64_t keyword = self->KeywordOf(category);
  // Events whose keyword no session wants are dropped before any argument is formatted.
  if (!self->provider_.IsEnabled(0, keyword)) return;
  const char own_phase[2] = {phase, '\0'};
  const char* const phase_text = PhaseText(phase) != nullptr ? PhaseText(phase) : own_phase;
  std::string texts[TraceEventArguments::kMaxSize];
  // Arguments without a name are written with an empty name.
  const char* names[TraceEventArguments::kMaxSize] = {"", ""};
  const int count = arguments != nullptr ? arguments->size() : 0;
  for (int i = 0; i < count; ++i) {
    if (arguments->name(i) != nullptr) names[i] = arguments->name(i);
    const TraceEventArguments::Type type = arguments->type(i);
    // Convertable and proto values are not formatted, so their field is written with empty text.
    if (type != TraceEventArguments::Type::kConvertable &&
        type != TraceEventArguments::Type::kProto) {
      TraceValue::AppendAsString(arguments->value(i), type, &texts[i]);
    }
  }
  const EtwField phase_field{"Phase", phase_text};
  // The field list is fixed at compile time, so each argument count has its own call; with two or
  // more arguments the first two are written.
  if (count == 0) {
    self->Write(name, keyword, {phase_field});
  } else if (count == 1) {
    self->Write(name, keyword, {phase_field, {names[0], texts[0].c_str()}});
  } else {
    self->Write(name, keyword,
                {phase_field, {names[0], texts[0].c_str()}, {names[1], texts[1].c_str()}});
  }
}

void EtwExport::AddCompleteEndEvent(const TraceCategory* category, const char* name) {
  EtwExport* const self = GetInstance();
  if (self == nullptr) return;
  const uint64_t keyword = self->KeywordOf(category);
  if (!self->provider_.IsEnabled(0, keyword)) return;
  // A null name is written as an empty string.
  self->Write(name != nullptr ? name : "", keyword, {{"Phase", "Complete End"}});
}

}  // namespace base
