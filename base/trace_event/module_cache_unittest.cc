/*
 * Tests the module records and CodeView reading declared in the module cache header, and checks
 * the exact bytes of the interned trace data that names modules and source locations. Test
 * libraries loaded with LoadLibraryW check build ids and debug basenames against
 * ReadCodeViewDebugInfo. ModuleCache lookups are checked to reuse one record per module.
 * MappedImage builds a fake loaded image in reserved memory, and each malformed-image case edits
 * it before ReadCodeViewDebugInfo reads it. Entries splits serialized interned data so the mapping
 * test can compare its fields one by one.
 */
#include "base/trace_event/module_cache.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/trace_event/trace_interned_data.h"
#include "base/trace_event/trace_packet_writer.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Formats each byte as two upper-case hex digits joined by single spaces, so bytes 0x01 0xAB give
// "01 AB" and an empty input gives "". piece holds the two digits, the space and the terminating
// NUL.
std::string Hex(const std::string& bytes) {
  std::string hex;
  char piece[4];
  for (unsigned char byte : bytes) {
    std::snprintf(piece, sizeof(piece), "%02X ", byte);
    hex += piece;
  }
  // Each byte appends a trailing space; this drops the last one.
  if (!hex.empty()) hex.pop_back();
  return hex;
}

// The build id is the GUID's 32 hex digits in field order with the age appended in decimal. Age 1
// therefore adds one character and age 42 adds two, with no braces or dashes as in the wide form.
TEST(BuildIdTest, GuidAndAgeAsText) {
  const GUID guid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(FormatGuidWide(guid), L"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(BuildIdOf(guid, 1), "0123456789ABCDEF0123456789ABCDEF1");
  EXPECT_EQ(BuildIdOf(guid, 42), "0123456789ABCDEF0123456789ABCDEF42");
}

// A loaded copy of the test library, unloaded at the end.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const wchar_t* name) : module_(::LoadLibraryW(name)) {}
  ~LoadedLibrary() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  HMODULE get() const { return module_; }
  uintptr_t Address(const char* export_name) const {
    return reinterpret_cast<uintptr_t>(
        reinterpret_cast<void (*)()>(::GetProcAddress(module_, export_name)));
  }

 private:
  HMODULE module_;
};

// Loads each test library and checks that CreateForAddress, given an exported function's address,
// yields a record based at the library's load address. Id and basename must be empty exactly when
// ReadCodeViewDebugInfo finds no record.
TEST(NativeModuleTest, BuildIdAndBasenameFollowTheDebugRecord) {
  struct Case {
    const wchar_t* library;
    bool has_record;
  };
  const Case cases[] = {
      {L"trace_module_pdb.dll", true},
      // GNU ld writes a 25-byte record without a path: too short to read.
      {L"trace_module_buildid.dll", false},
      {L"trace_module_plain.dll", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.library);
    // The library must stay loaded while its record is built and checked; it is freed at the end
    // of each iteration.
    LoadedLibrary library(c.library);
    ASSERT_NE(library.get(), nullptr);
    const std::optional<CodeViewDebugInfo> info = ReadCodeViewDebugInfo(library.get());
    EXPECT_EQ(info.has_value(), c.has_record);
    const std::unique_ptr<NativeModule> module =
        NativeModule::CreateForAddress(library.Address("TraceModuleFirst"));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetBaseAddress(), reinterpret_cast<uintptr_t>(library.get()));
    EXPECT_GT(module->GetSize(), 0u);
    EXPECT_TRUE(module->IsNative());
    if (!c.has_record) {
      EXPECT_EQ(module->GetId(), "");
      EXPECT_EQ(module->GetDebugBasename(), L"");
      continue;
    }
    EXPECT_EQ(module->GetId(), BuildIdOf(info->guid, info->age));
    // The id is 32 hex digits for the GUID plus the decimal digits of the age, so age 1 gives 33
    // characters.
    EXPECT_EQ(module->GetId().size(), 32u + std::to_string(info->age).size());
    // Only the last component of the PDB path is kept.
    EXPECT_EQ(module->GetDebugBasename(), L"trace_module_pdb.pdb");
  }
}

TEST(ModuleCacheTest, OneRecordPerModuleAndNoneOutsideTheApplicationRange) {
  LoadedLibrary library(L"trace_module_plain.dll");
  ASSERT_NE(library.get(), nullptr);
  ModuleCache cache;
  const ModuleCache::Module* first = cache.GetModuleForAddress(library.Address("TraceModuleFirst"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.native_module_count(), 1u);
  // A second address in the same library finds the record made by the first lookup instead of
  // adding another.
  EXPECT_EQ(cache.GetModuleForAddress(library.Address("TraceModuleSecond")), first);
  EXPECT_EQ(cache.native_module_count(), 1u);

  // Addresses at the very bottom and near the top of the address space lie outside the application
  // range, so lookup yields null and adds no record.
  EXPECT_EQ(cache.GetModuleForAddress(0x10), nullptr);
  EXPECT_EQ(cache.GetModuleForAddress(~uintptr_t{0} - 0x1000), nullptr);
  EXPECT_EQ(cache.native_module_count(), 1u);
}

// A non-native module with a fixed 0x1000-byte size, used to place records at chosen bases without
// loading an image.
class FakeModule : public ModuleCache::Module {
 public:
  FakeModule(uintptr_t base, std::string id, std::wstring basename)
      : base_(base), id_(std::move(id)), basename_(std::move(basename)) {}
  uintptr_t GetBaseAddress() const override { return base_; }
  std::string GetId() const override { return id_; }
  std::wstring GetDebugBasename() const override { return basename_; }
  size_t GetSize() const override { return 0x1000; }
  bool IsNative() const override { return false; }

 private:
  uintptr_t base_;
  std::string id_;
  std::wstring basename_;
};

TEST(ModuleCacheTest, OtherModulesAreFoundByTheirRange) {
  ModuleCache cache;
  // Added out of base order; the cache keeps these sorted by base, so range lookup still finds
  // each one.
  cache.AddNonNativeModule(std::make_unique<FakeModule>(0x30000, "B", L"b"));
  cache.AddNonNativeModule(std::make_unique<FakeModule>(0x10000, "A", L"a"));
  // 0x10FFF is the last byte of A's range 0x10000..0x10FFF. 0x30000 is B's base, which B's range
  // includes.
  EXPECT_EQ(cache.GetModuleForAddress(0x10FFF)->GetId(), "A");
  EXPECT_EQ(cache.GetModuleForAddress(0x30000)->GetId(), "B");
  // Non-native modules are not counted in the native set.
  EXPECT_EQ(cache.native_module_count(), 0u);
}

// The entries of an interned-data message: (field, bytes) of each.
std::vector<std::pair<uint32_t, std::string>> Entries(const std::string& message) {
  std::vector<std::pair<uint32_t, std::string>> entries;
  size_t at = 0;
  // Reads a base-128 varint: the low seven bits of each byte, least significant group first,
  // stopping at a byte without the high bit. For example, 0x96 0x01 gives 0x16 | (1 << 7) = 150.
  // message.at throws on a truncated varint instead of reading past the end.
  auto varint = [&] {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t byte = static_cast<uint8_t>(message.at(at++));
      value |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
  };
  while (at < message.size()) {
    const uint64_t tag = varint();
    // Every top-level entry must be length-delimited (wire type 2). The field number is the tag
    // shifted right by three.
    EXPECT_EQ(tag & 7, 2u);
    const uint64_t length = varint();
    // substr clamps the count to the message's end if a length runs past it, and the loop then
    // stops.
    entries.emplace_back(static_cast<uint32_t>(tag >> 3), message.substr(at, length));
    at += length;
  }
  return entries;
}

// Compares whole serialized packets, so any change in field order, tags or lengths shows. The
// second call passes null file and function names, and the third writes the unsymbolized form.
TEST(TraceInternedDataTest, SourceLocationIsByteExact) {
  TracePacketWriter interned;
  TraceInternedData::AddSourceLocation(1, "a.cc", "F", &interned);
  EXPECT_EQ(Hex(interned.bytes()), "22 0B 08 01 12 04 61 2E 63 63 1A 01 46");
  TracePacketWriter without_names;
  TraceInternedData::AddSourceLocation(300, nullptr, nullptr, &without_names);
  EXPECT_EQ(Hex(without_names.bytes()), "22 03 08 AC 02");
  TracePacketWriter unsymbolized;
  TraceInternedData::AddUnsymbolizedSourceLocation(2, 3, 0x1234, &unsymbolized);
  EXPECT_EQ(Hex(unsymbolized.bytes()), "E2 01 07 08 02 10 03 18 B4 24");
}

TEST(TraceInternedDataTest, MappingsInternBuildIdsAndPathsOnce) {
  const FakeModule first(0x10000, "ID1", L"one.pdb");
  const FakeModule same_id(0x20000, "ID1", L"one.pdb");
  const FakeModule second(0x30000, "ID2", L"two.pdb");
  TraceInterningIndexes indexes;
  TracePacketWriter interned;
  // same_id has a new base but the same id and path as first, so it adds a mapping that reuses
  // first's interned build id and path.
  TraceInternedData::AddMapping(1, first, &indexes, &interned);
  TraceInternedData::AddMapping(2, same_id, &indexes, &interned);
  TraceInternedData::AddMapping(3, second, &indexes, &interned);

  std::vector<std::string> build_ids;
  std::vector<std::string> paths;
  std::vector<std::string> mappings;
  for (const auto& [field, bytes] : Entries(interned.bytes())) {
    if (field == TraceInternedData::kBuildIdsField) build_ids.push_back(Hex(bytes));
    if (field == TraceInternedData::kMappingPathsField) paths.push_back(Hex(bytes));
    if (field == TraceInternedData::kMappingsField) mappings.push_back(Hex(bytes));
  }
  // iid 1 "ID1", then iid 2 "ID2".
  EXPECT_EQ(build_ids, (std::vector<std::string>{"08 01 12 03 49 44 31", "08 02 12 03 49 44 32"}));
  // Two distinct paths are interned; their bytes are not compared.
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(mappings, (std::vector<std::string>{"08 01 10 01 38 01", "08 02 10 01 38 01",
                                                "08 03 10 02 38 02"}));
}

// An image laid out in memory as the loader maps it: headers in the first
// page, the debug directory at 0x1000 and the CodeView record at 0x1100,
// SizeOfImage 0x2000. The page after the image is committed too, holding a
// second, valid-looking record, so that reading past the image's extent
// shows as a wrong answer; the pages after that are only reserved, so that
// reading farther faults.
class MappedImage {
 public:
  static constexpr uint32_t kImageSize = 0x2000;
  static constexpr uint32_t kNtOffset = 0x80;
  static constexpr uint32_t kDirectory = 0x1000;
  static constexpr uint32_t kRecord = 0x1100;
  // Lies in the committed page right after the image, so a read there succeeds but returns age 9
  // instead of 7.
  static constexpr uint32_t kOutsideRecord = 0x2100;
  static constexpr uint32_t kRecordSize = 24 + 6;  // "RSDS", GUID, age, "x.pdb\0"

  MappedImage() {
    // Reserves 64 KiB so that addresses past the committed part fault rather than reach other
    // allocations. Then commits the image's two pages plus the page after it, 0x3000 bytes in all.
    base_ = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    if (base_ == nullptr ||
        ::VirtualAlloc(base_, kImageSize + 0x1000, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      return;
    }
    dos()->e_magic = IMAGE_DOS_SIGNATURE;
    dos()->e_lfanew = kNtOffset;
    nt()->Signature = IMAGE_NT_SIGNATURE;
    nt()->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
    nt()->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER);
    nt()->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR_MAGIC;
    nt()->OptionalHeader.SizeOfImage = kImageSize;
    nt()->OptionalHeader.SizeOfHeaders = 0x1000;
    nt()->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    // One debug entry at 0x1000 whose CodeView data is the 30-byte record at 0x1100, both inside
    // SizeOfImage.
    directory().VirtualAddress = kDirectory;
    directory().Size = sizeof(IMAGE_DEBUG_DIRECTORY);
    entry()->Type = IMAGE_DEBUG_TYPE_CODEVIEW;
    entry()->SizeOfData = kRecordSize;
    entry()->AddressOfRawData = kRecord;
    WriteRecord(kRecord, 7);
    // The decoy record past the image's end; the well-formed case must still read age 7.
    WriteRecord(kOutsideRecord, 9);
  }
  ~MappedImage() {
    if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
  }

  bool valid() const { return base_ != nullptr; }
  HMODULE module() const { return reinterpret_cast<HMODULE>(base_); }
  IMAGE_DOS_HEADER* dos() { return reinterpret_cast<IMAGE_DOS_HEADER*>(base_); }
  IMAGE_NT_HEADERS* nt() { return reinterpret_cast<IMAGE_NT_HEADERS*>(base_ + kNtOffset); }
  IMAGE_DATA_DIRECTORY& directory() {
    return nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  }
  IMAGE_DEBUG_DIRECTORY* entry() {
    return reinterpret_cast<IMAGE_DEBUG_DIRECTORY*>(base_ + kDirectory);
  }
  uint8_t* at(uint32_t offset) { return base_ + offset; }

 private:
  // "RSDS", a GUID whose first byte is `age` too, the age, "x.pdb".
  void WriteRecord(uint32_t offset, uint8_t age) {
    uint8_t* const record = base_ + offset;
    std::memcpy(record, "RSDS", 4);
    // The GUID bytes are age, age+1, and so on up to age+15, so the GUID's first byte also tells
    // the two records apart.
    for (int i = 0; i < 16; ++i) record[4 + i] = static_cast<uint8_t>(age + i);
    const uint32_t age32 = age;
    // The age is copied as four bytes in native byte order at offset 20. The path starts at 24,
    // and the 6 copied bytes include its NUL.
    std::memcpy(record + 20, &age32, 4);
    std::memcpy(record + 24, "x.pdb", 6);
  }

  uint8_t* base_ = nullptr;
};

// Each case starts from a fresh well-formed image, breaks one header field, and expects
// ReadCodeViewDebugInfo to return nothing; only the unchanged image gives a record.
TEST(ReadCodeViewDebugInfoTest, MalformedImagesGiveNothing) {
  using Forge = void (*)(MappedImage*);
  struct Case {
    const char* name;
    Forge forge;
    bool readable;
  };
  // Thresholds show in the cases. A CodeView size of 27 is refused, while 28 is accepted in the
  // path test below. The debug entry is data directory index 6, so six directories are too few to
  // include it.
  const Case cases[] = {
      {"well formed", [](MappedImage*) {}, true},
      {"no MZ signature", [](MappedImage* i) { i->dos()->e_magic = 0; }, false},
      {"negative e_lfanew", [](MappedImage* i) { i->dos()->e_lfanew = -8; }, false},
      {"NT headers running past the first page",
       [](MappedImage* i) { i->dos()->e_lfanew = 0x1000 - 16; }, false},
      {"no PE signature", [](MappedImage* i) { i->nt()->Signature = 0; }, false},
      {"32-bit optional header",
       [](MappedImage* i) { i->nt()->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC; },
       false},
      {"six data directories",
       [](MappedImage* i) { i->nt()->OptionalHeader.NumberOfRvaAndSizes = 6; }, false},
      {"optional header shorter than 168 bytes",
       [](MappedImage* i) { i->nt()->FileHeader.SizeOfOptionalHeader = 167; }, false},
      {"debug directory past SizeOfImage",
       [](MappedImage* i) {
         // Copies the debug entry into the committed page after the image, so a reader that
         // skipped the SizeOfImage check would succeed rather than fault.
         std::memcpy(i->at(0x2000), i->entry(), sizeof(IMAGE_DEBUG_DIRECTORY));
         i->directory().VirtualAddress = 0x2000;
       },
       false},
      {"debug directory size running past SizeOfImage",
       [](MappedImage* i) { i->directory().Size = 0x1000 + sizeof(IMAGE_DEBUG_DIRECTORY); }, false},
      {"CodeView record past SizeOfImage",
       [](MappedImage* i) { i->entry()->AddressOfRawData = MappedImage::kOutsideRecord; }, false},
      {"CodeView size running past SizeOfImage",
       [](MappedImage* i) { i->entry()->SizeOfData = 0x1000; }, false},
      {"CodeView record shorter than 28 bytes", [](MappedImage* i) { i->entry()->SizeOfData = 27; },
       false},
      {"CodeView record without RSDS",
       [](MappedImage* i) { std::memcpy(i->at(MappedImage::kRecord), "NB10", 4); }, false},
      {"CodeView record at 0", [](MappedImage* i) { i->entry()->AddressOfRawData = 0; }, false},
      {"not a CodeView entry", [](MappedImage* i) { i->entry()->Type = IMAGE_DEBUG_TYPE_MISC; },
       false},
      // Last: unchecked, these read unmapped memory.
      {"debug directory wrapping 32 bits",
       [](MappedImage* i) {
         // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which would pass a comparison of the end
         // against SizeOfImage done in 32-bit arithmetic.
         i->directory().VirtualAddress = 0xFFFFFFF0;
         i->directory().Size = 0x20;
       },
       false},
      {"CodeView record wrapping 32 bits",
       [](MappedImage* i) {
         // 0xFFFFFFF0 + 0x40 likewise wraps to 0x30.
         i->entry()->AddressOfRawData = 0xFFFFFFF0;
         i->entry()->SizeOfData = 0x40;
       },
       false},
      {"e_lfanew far past the image", [](MappedImage* i) { i->dos()->e_lfanew = 0x7FFFFFF0; },
       false},
      {"debug directory far past the image",
       [](MappedImage* i) { i->directory().VirtualAddress = 0x7FFFF000; }, false},
      {"CodeView record far past the image",
       [](MappedImage* i) { i->entry()->AddressOfRawData = 0x7FFFF000; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image for each case, since each forge edits the image in place.
    MappedImage image;
    ASSERT_TRUE(image.valid());
    c.forge(&image);
    const std::optional<CodeViewDebugInfo> info = ReadCodeViewDebugInfo(image.module());
    EXPECT_EQ(info.has_value(), c.readable);
    // Only a readable result is checked for content. Age 7 and path "x.pdb" show that the record
    // inside the image, not the decoy at 0x2100, was read.
    if (!info.has_value() || !c.readable) continue;
    EXPECT_EQ(info->age, 7u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&info->guid)[0], 7);
    EXPECT_EQ(info->path, "x.pdb");
  }
}

TEST(ReadCodeViewDebugInfoTest, PathStopsAtTheEndOfTheRecord) {
  MappedImage image;
  ASSERT_TRUE(image.valid());
  // The path's NUL and what follows lie outside the record's data.
  image.entry()->SizeOfData = 28;
  // Overwrites the path so that no NUL lies within the record's data. The reader must stop at
  // SizeOfData 28, which leaves 24 header bytes and 4 path bytes.
  std::memcpy(image.at(MappedImage::kRecord + 24), "abcdefgh", 8);
  const std::optional<CodeViewDebugInfo> info = ReadCodeViewDebugInfo(image.module());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->path, "abcd");
}

}  // namespace
}  // namespace base
