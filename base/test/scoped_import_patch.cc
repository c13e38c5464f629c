/*
 * Finds the main executable's import-address slot for one named function by walking its import
 * descriptors. A ScopedImportPatch swaps the pointer in that slot for its lifetime. The
 * constructor records the slot and its old pointer only when the slot is found, so is_patched and
 * the destructor's restore both depend on slot_ being set.
 */
#include "base/test/scoped_import_patch.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/win/pe_image.h"

namespace base::test {
namespace {

// The import-address slot of `function_name` from `library_name` in
// `module`, found through the names of its import lookup table; null when
// there is none.
void** FindImportSlot(HMODULE module, const char* library_name, const char* function_name) {
  // An HMODULE is the image's load address, where the DOS header begins; e_lfanew is the offset of
  // the NT headers from it.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt =
      static_cast<const IMAGE_NT_HEADERS*>(PeImage::RvaToAddress(module, dos->e_lfanew));
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto* descriptor = static_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
      PeImage::RvaToAddress(module, directory.VirtualAddress));
  if (descriptor == nullptr) return nullptr;
  // The descriptor array ends with an all-zero entry, and a zero Name is taken as that end.
  for (; descriptor->Name != 0; ++descriptor) {
    const auto* name = static_cast<const char*>(PeImage::RvaToAddress(module, descriptor->Name));
    if (_stricmp(name, library_name) != 0) continue;
    const auto* lookup = static_cast<const IMAGE_THUNK_DATA*>(
        PeImage::RvaToAddress(module, descriptor->OriginalFirstThunk));
    // OriginalFirstThunk and FirstThunk are parallel arrays, so entry i of one matches entry i of
    // the other. Names are read from the lookup table because the loader fills the slots with
    // addresses.
    auto* slots =
        static_cast<IMAGE_THUNK_DATA*>(PeImage::RvaToAddress(module, descriptor->FirstThunk));
    if (lookup == nullptr || slots == nullptr) continue;
    for (size_t i = 0; lookup[i].u1.AddressOfData != 0; ++i) {
      // An import by ordinal has no name to compare, so it can never match.
      if (IMAGE_SNAP_BY_ORDINAL(lookup[i].u1.Ordinal)) continue;
      const auto* by_name = static_cast<const IMAGE_IMPORT_BY_NAME*>(
          PeImage::RvaToAddress(module, static_cast<uint32_t>(lookup[i].u1.AddressOfData)));
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function_name) == 0) {
        return reinterpret_cast<void**>(&slots[i].u1.Function);
      }
    }
  }
  return nullptr;
}

// Writes `value` into `slot`, which the loader may have left read-only.
void WriteSlot(void** slot, void* value) {
  DWORD old_protection = 0;
  ::VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &old_protection);
  *slot = value;
  ::VirtualProtect(slot, sizeof(*slot), old_protection, &old_protection);
}

}  // namespace

ScopedImportPatch::ScopedImportPatch(const char* library_name, const char* function_name,
                                     void* replacement) {
  void** const slot = FindImportSlot(::GetModuleHandleW(nullptr), library_name, function_name);
  // With no slot found, slot_ stays null: is_patched reports false and the destructor writes
  // nothing.
  if (slot == nullptr) return;
  slot_ = slot;
  original_ = *slot;
  WriteSlot(slot_, replacement);
}

ScopedImportPatch::~ScopedImportPatch() {
  if (slot_ != nullptr) WriteSlot(slot_, original_);
}

}  // namespace base::test
