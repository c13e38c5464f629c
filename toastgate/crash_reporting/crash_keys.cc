/*
 * Backs the foundation's crash keys with the crash client's string annotations and fills three
 * process annotations. Allocate places a base::CrashKeyString, its annotation and the value buffer
 * in one block that is never freed. Set and Clear get back from the key to that block through
 * FromKey. WriteAll walks the process's annotation list and prints every string annotation that
 * holds a value. RegisterCrashKeySupport registers the list first and then installs the
 * implementation, and SetProcessAnnotations fills the three fixed annotations.
 */
#include "toastgate/crash_reporting/crash_keys.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <new>

#include "base/strings/string_printf.h"

namespace toastgate {
namespace {

// A crash key: the foundation's record, the client's annotation and the
// value buffer of the key's size class right after it.
struct AnnotatedCrashKey {
  AnnotatedCrashKey(const char* name, uint32_t size)
      : key{name, size}, annotation(crash_client::Annotation::Type::kString, name, value()) {}

  // The value buffer starts right past the struct, since Allocate sizes the block as
  // sizeof(AnnotatedCrashKey) plus the key's size class.
  char* value() { return reinterpret_cast<char*>(this + 1); }

  base::CrashKeyString key;
  crash_client::Annotation annotation;
};

// Allocate makes keys only of these sizes, so Set and Clear use this check to ignore a key of any
// other size.
bool IsSizeClass(size_t size) { return size == 32 || size == 64 || size == 256 || size == 1024; }

// The key made by Allocate that `key` is the first field of.
AnnotatedCrashKey* FromKey(base::CrashKeyString* key) {
  static_assert(offsetof(AnnotatedCrashKey, key) == 0, "the key is the first field");
  return reinterpret_cast<AnnotatedCrashKey*>(key);
}

// Present from the start of the process; filled when crash reporting
// starts.
crash_client::StringAnnotation<24> g_ptype_annotation("ptype");
// 12 bytes hold any decimal process id, since the largest 32-bit value has 10 digits.
crash_client::StringAnnotation<12> g_pid_annotation("pid");
crash_client::StringAnnotation<24> g_osarch_annotation("osarch");

}  // namespace

base::CrashKeyString* AnnotationCrashKeyImplementation::Allocate(const char* name,
                                                                 size_t value_size) {
  if (!IsSizeClass(value_size)) return nullptr;
  // Zeroed, and never freed: the handler may read it at any time.
  void* const memory = ::operator new(sizeof(AnnotatedCrashKey) + value_size, std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* const created = new (memory) AnnotatedCrashKey(name, static_cast<uint32_t>(value_size));
  std::memset(created->value(), 0, value_size);
  return &created->key;
}

void AnnotationCrashKeyImplementation::Set(base::CrashKeyString* key, base::StringSpan value) {
  if (!IsSizeClass(key->size)) return;
  AnnotatedCrashKey* const annotated = FromKey(key);
  const uint64_t length = value.size();
  // Longer values are cut to the key's size class: 40 bytes set into a 32-byte key keep their
  // first 32. The value is not terminated; its length is the annotation's size.
  const uint32_t size = length > key->size ? key->size : static_cast<uint32_t>(length);
  std::memcpy(annotated->value(), value.data(), size);
  annotated->annotation.SetSize(size);
}

void AnnotationCrashKeyImplementation::Clear(base::CrashKeyString* key) {
  if (!IsSizeClass(key->size)) return;
  FromKey(key)->annotation.Clear();
}

void AnnotationCrashKeyImplementation::WriteAll(std::ostream& out) {
  const crash_client::AnnotationList* const list = crash_client::AnnotationList::Get();
  if (list == nullptr || list->empty()) return;
  out << "Crash keys:\n";
  for (const crash_client::Annotation* annotation = list->first(); annotation != nullptr;
       annotation = annotation->next()) {
    const uint32_t size = annotation->size();
    // Values are written by size, not up to a terminator, so a size of zero means no value and the
    // annotation is skipped.
    if (size == 0 || annotation->type() != crash_client::Annotation::Type::kString) continue;
    out << "  \"" << annotation->name() << "\" = \"";
    out.write(static_cast<const char*>(annotation->value()), size);
    out << "\"\n";
  }
}

void RegisterCrashKeySupport() {
  crash_client::AnnotationList::Register();
  InstallAnnotationCrashKeys();
}

void InstallAnnotationCrashKeys() {
  base::InstallCrashKeyImplementation(std::make_unique<AnnotationCrashKeyImplementation>());
}

std::string GetOsArchitectureName() {
  // Computed once per process. GetNativeSystemInfo reports the machine's own architecture, not
  // that of an emulated process.
  static const std::string name = [] {
    SYSTEM_INFO info;
    ::GetNativeSystemInfo(&info);
    return internal::OsArchitectureName(info.wProcessorArchitecture);
  }();
  return name;
}

void SetProcessAnnotations(base::StringSpan process_type) {
  g_ptype_annotation.Set(process_type.empty() ? base::StringSpan("browser") : process_type);
  g_pid_annotation.Set(base::FormatToString("%lu", ::GetCurrentProcessId()));
  g_osarch_annotation.Set(GetOsArchitectureName());
}

namespace internal {

std::string OsArchitectureName(uint16_t architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "ia64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    default:
      return "";
  }
}

}  // namespace internal
}  // namespace toastgate
