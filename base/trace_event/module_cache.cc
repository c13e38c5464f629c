/*
 * Maps code addresses to module records, searching non-native modules first and then native ones,
 * and on a miss creating a native module from the loader or the auxiliary provider and caching it.
 * Both searches need records ordered so that their end addresses ascend. A native module holds a
 * reference to the loaded image that its destructor releases. Its build id and debug file basename
 * come from the image's CodeView debug record, read from the mapped headers with every offset
 * checked against SizeOfImage.
 */
#include "base/trace_event/module_cache.h"

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/check.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

// The CodeView record: "RSDS", the GUID, the age, then the path.
constexpr char kCodeViewSignature[] = "RSDS";
// 4 signature bytes, a 16-byte GUID and a 4-byte age: 24 bytes before the path.
constexpr size_t kCodeViewHeaderSize = 4 + sizeof(GUID) + sizeof(uint32_t);
// Records shorter than this are not read.
constexpr size_t kCodeViewMinimumSize = 28;
// The optional header up to and including the debug data directory.
constexpr size_t kOptionalHeaderThroughDebug = 168;

// A loaded image always maps its first page, which holds the headers; the
// image's own size is known only once its headers are read.
constexpr uint64_t kHeaderPageSize = 4096;

// Whether `size` bytes at `offset` lie within `extent` bytes.
bool Fits(uint64_t offset, uint64_t size, uint64_t extent) {
  // Testing `offset <= extent` first keeps `extent - offset` from wrapping; for example, offset
  // 4000, size 200 and extent 4096 leave 96 bytes, so the check fails.
  return offset <= extent && size <= extent - offset;
}

struct ApplicationRange {
  uintptr_t lowest;
  uintptr_t highest;
};

// Computed by whichever thread asks first; every computation agrees.
ApplicationRange GetApplicationRange() {
  static std::atomic<uintptr_t> lowest{0};
  static std::atomic<uintptr_t> highest{0};
  // `highest` also marks the range as computed: it is stored last with release order, so a reader
  // that sees it nonzero also sees `lowest`.
  if (highest.load(std::memory_order_acquire) == 0) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    lowest.store(reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress),
                 std::memory_order_relaxed);
    highest.store(reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress),
                  std::memory_order_release);
  }
  return {lowest.load(std::memory_order_relaxed), highest.load(std::memory_order_acquire)};
}

// The first record whose end lies above `address`, when it contains it.
template <typename Iterator>
Iterator FindContaining(Iterator begin, Iterator end, uintptr_t address) {
  // upper_bound finds the first record whose end exceeds `address`; with [0x1000,0x2000) and
  // [0x3000,0x4000), address 0x2500 finds the second, whose base lies above it, so the result is
  // `end`.
  const Iterator it =
      std::upper_bound(begin, end, address,
                       [](uintptr_t value, const std::unique_ptr<const ModuleCache::Module>& m) {
                         return value < m->GetBaseAddress() + m->GetSize();
                       });
  if (it != end && address >= (*it)->GetBaseAddress()) return it;
  return end;
}

}  // namespace

ModuleCache::ModuleCache() = default;
ModuleCache::~ModuleCache() = default;

const ModuleCache::Module* ModuleCache::GetModuleForAddress(uintptr_t address) {
  // Non-native modules are searched first, so they win over any native module covering the same
  // address.
  const auto other =
      FindContaining(non_native_modules_.begin(), non_native_modules_.end(), address);
  if (other != non_native_modules_.end()) return other->get();
  const auto native = FindContaining(native_modules_.begin(), native_modules_.end(), address);
  if (native != native_modules_.end()) return native->get();
  // Made on demand; a failed lookup is not cached, so the next call for the same address tries
  // again.
  std::unique_ptr<const Module> created = NativeModule::CreateForAddress(address);
  if (created == nullptr && auxiliary_provider_ != nullptr) {
    created = auxiliary_provider_->TryCreateModuleForAddress(address);
  }
  if (created == nullptr) return nullptr;
  return AddNativeModule(std::move(created));
}

const ModuleCache::Module* ModuleCache::AddNativeModule(std::unique_ptr<const Module> module) {
  // When an equivalent module is already present, insert keeps that one and returns it, and
  // `module` is destroyed.
  return native_modules_.insert(std::move(module)).first->get();
}

void ModuleCache::AddNonNativeModule(std::unique_ptr<const Module> module) {
  // upper_bound places a new module after any with the same base, so equal bases keep their
  // insertion order.
  const auto at =
      std::upper_bound(non_native_modules_.begin(), non_native_modules_.end(), module, ByBase());
  non_native_modules_.insert(at, std::move(module));
}

void ModuleCache::SetAuxiliaryModuleProvider(AuxiliaryModuleProvider* provider) {
  // Stored as a plain pointer and not owned.
  auxiliary_provider_ = provider;
}

NativeModule::NativeModule(HMODULE module, uintptr_t base_address, size_t size, void* entry_point,
                           std::string build_id, std::wstring debug_basename)
    : module_(module),
      base_address_(base_address),
      size_(size),
      entry_point_(entry_point),
      build_id_(std::move(build_id)),
      debug_basename_(std::move(debug_basename)) {}

// Releases the reference that GetModuleHandleExW added in CreateForAddress, so the image stays
// loaded for as long as this record exists.
NativeModule::~NativeModule() { ::FreeLibrary(module_); }

std::unique_ptr<NativeModule> NativeModule::CreateForAddress(uintptr_t address) {
  const ApplicationRange range = GetApplicationRange();
  // Addresses outside the application range are rejected without asking the loader.
  if (address < range.lowest || address > range.highest) return nullptr;
  HMODULE module = nullptr;
  // With this flag the argument is treated as an address inside a module; without the
  // unchanged-refcount flag the module's reference count is raised.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  std::string build_id;
  std::wstring basename;
  // Missing debug data leaves the build id and basename empty, but the module is still created.
  if (const std::optional<CodeViewDebugInfo> info = ReadCodeViewDebugInfo(module)) {
    std::wstring path;
    if (Utf8ToWide(info->path.data(), info->path.size(), &path)) {
      const size_t slash = path.find_last_of(L"\\/");
      // The part after the last backslash or slash, so "C:\\out\\app.pdb" gives "app.pdb".
      basename = slash == std::wstring::npos ? path : path.substr(slash + 1);
      build_id = BuildIdOf(info->guid, info->age);
    }
  }
  MODULEINFO module_info = {};
  // On failure the reference taken above is released before returning.
  if (!::K32GetModuleInformation(::GetCurrentProcess(), module, &module_info,
                                 sizeof(module_info))) {
    ::FreeLibrary(module);
    return nullptr;
  }
  return std::unique_ptr<NativeModule>(new NativeModule(
      module, reinterpret_cast<uintptr_t>(module_info.lpBaseOfDll), module_info.SizeOfImage,
      module_info.EntryPoint, std::move(build_id), std::move(basename)));
}

std::optional<CodeViewDebugInfo> ReadCodeViewDebugInfo(HMODULE image) {
  const auto* const base = reinterpret_cast<const uint8_t*>(image);
  const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
      !Fits(dos->e_lfanew, sizeof(IMAGE_NT_HEADERS), kHeaderPageSize)) {
    return std::nullopt;
  }
  const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_OPTIONAL_HEADER& optional = nt->OptionalHeader;
  if (nt->Signature != IMAGE_NT_SIGNATURE || optional.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) {
    return std::nullopt;
  }
  // The debug directory must exist in the table, and the declared optional header must be long
  // enough to hold it.
  if (optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG ||
      nt->FileHeader.SizeOfOptionalHeader < kOptionalHeaderThroughDebug) {
    return std::nullopt;
  }
  // Every offset below comes from the image itself: each must stay inside
  // the image's own extent.
  const uint64_t image_size = optional.SizeOfImage;
  const IMAGE_DATA_DIRECTORY& directory = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  if (!Fits(directory.VirtualAddress, directory.Size, image_size)) return std::nullopt;
  const auto* const entries =
      reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + directory.VirtualAddress);
  // Integer division ignores any partial trailing entry.
  const size_t count = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
  for (size_t i = 0; i < count; ++i) {
    const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
    // Skips entries that are not CodeView, too short, without raw data, or outside the image.
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.SizeOfData < kCodeViewMinimumSize ||
        entry.AddressOfRawData == 0 ||
        !Fits(entry.AddressOfRawData, entry.SizeOfData, image_size)) {
      continue;
    }
    const auto* const data = reinterpret_cast<const char*>(base + entry.AddressOfRawData);
    // Only records with this signature have the GUID, age and path layout read below.
    if (std::memcmp(data, kCodeViewSignature, 4) != 0) continue;
    CodeViewDebugInfo info;
    // Copied with memcpy because the record's fields may be unaligned.
    std::memcpy(&info.guid, data + 4, sizeof(GUID));
    std::memcpy(&info.age, data + 4 + sizeof(GUID), sizeof(uint32_t));
    const char* const path = data + kCodeViewHeaderSize;
    // At least 4, since SizeOfData is at least 28 and the header is 24; strnlen stops the path at
    // this room when it has no terminator.
    const size_t room = entry.SizeOfData - kCodeViewHeaderSize;
    info.path.assign(path, strnlen(path, room));
    return info;
  }
  return std::nullopt;
}

std::wstring FormatGuidWide(const GUID& guid) {
  // 38 characters of braces, hexadecimal digits and dashes plus the terminator.
  wchar_t text[39];
  const int written = std::swprintf(
      text, 39, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
      static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
      guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  CHECK_EQ(written, 38);
  return std::wstring(text, 38);
}

std::string BuildIdOf(const GUID& guid, uint32_t age) {
  std::wstring id = FormatGuidWide(guid);
  // Removing the braces and dashes leaves 32 uppercase hexadecimal digits, and the age follows in
  // decimal, so an age of 1 adds a trailing "1".
  std::erase_if(id, [](wchar_t c) { return c == L'{' || c == L'}' || c == L'-'; });
  id += std::to_wstring(age);
  return WideToUtf8(id);
}

}  // namespace base
