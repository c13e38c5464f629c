/*
 * Backs the process's global histogram allocator with one fixed-size segment and dumps that
 * segment to disk when the storage is destroyed. The constructor gets zeroed memory, installs it
 * as the global allocator and adds the segment's own tracking histograms. The destructor records
 * final usage, then writes the used bytes to a file named after the local time, unless the storage
 * is disabled or its folders are unusable. SetStorageBaseDirectory must be called before
 * destruction for anything to be written. The segment memory is never released.
 */
#include "base/metrics/persistent_histogram_storage.h"

#include <windows.h>

#include <cstring>

#include "base/files/file_util.h"
#include "base/files/important_file_writer.h"
#include "base/logging/logging.h"
#include "base/memory/unchecked_malloc.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"

namespace base {
namespace {

// The segment's memory: committed pages, else zeroed heap memory; null when
// neither is there. Never freed: histograms point into it for the rest of
// the process.
void* AllocateSegmentMemory(size_t size) {
  // Committed VirtualAlloc pages come back zeroed, and a new segment needs that: the allocator
  // treats nonzero header or fresh block bytes as corruption.
  void* memory = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (memory != nullptr) return memory;
  if (!UncheckedMalloc(size, &memory)) return nullptr;
  // The heap fallback is zeroed by hand so it meets the same all-zero precondition.
  std::memset(memory, 0, size);
  return memory;
}

// "YYYYMMDDhhmmss" of the local time now.
std::string LocalTimeStamp() {
  WallTime::Exploded now;
  WallTime::Now().Explode(true, &now);
  // Fixed-width, zero-padded fields give every stamp the same 14 characters, so plain string order
  // matches time order.
  return FormatToString("%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day_of_month, now.hour,
                        now.minute, now.second);
}

}  // namespace

PersistentHistogramStorage::PersistentHistogramStorage(const char* allocator_name,
                                                       StorageDirManagement management)
    : storage_dir_management_(management), allocator_name_(allocator_name) {
  void* const memory = AllocateSegmentMemory(kAllocatorMemorySize);
  if (memory == nullptr) return;
  // Page size 0 makes the whole megabyte a single page, so one block may be as large as the
  // segment. The segment id is 0.
  GlobalHistogramAllocator::CreateWithPersistentMemory(memory, kAllocatorMemorySize, 0, 0,
                                                       allocator_name);
  // These histograms are created after the install, so they live in the segment and are written
  // out with it.
  GlobalHistogramAllocator::Get()->CreateTrackingHistograms(allocator_name);
}

PersistentHistogramStorage::~PersistentHistogramStorage() {
  GlobalHistogramAllocator* const allocator = GlobalHistogramAllocator::Get();
  if (allocator == nullptr) return;
  // This runs before the disabled check, so the final usage figure is recorded whenever an
  // allocator exists.
  allocator->UpdateTrackingHistograms();
  if (disabled_) return;

  // The base folder is set only through SetStorageBaseDirectory. Without it, an ERROR is logged
  // and no file is written.
  if (storage_base_dir_.empty()) {
    LOG(ERROR) << "Could not write \"" << allocator_name_
               << "\" persistent histograms to file as the storage base directory is not "
                  "properly set.";
    return;
  }
  const FsPath storage_dir = storage_base_dir_.AppendAscii(allocator_name_);
  // Each case either returns after logging or breaks. Neither creates anything in the kUseExisting
  // case.
  switch (storage_dir_management_) {
    case StorageDirManagement::kCreate:
      if (!CreateDirectoryAndGetError(storage_dir, nullptr)) {
        LOG(ERROR) << "Could not write \"" << allocator_name_
                   << "\" persistent histograms to file as the storage directory cannot be "
                      "created.";
        return;
      }
      break;
    case StorageDirManagement::kUseExisting:
      if (!DirectoryExists(storage_dir)) {
        LOG(ERROR) << "Could not write \"" << allocator_name_
                   << "\" persistent histograms to file as the storage directory does not "
                      "exist.";
        return;
      }
      break;
  }

  // Stamps have one-second resolution, so a later run in the same second gets the same path and
  // its file replaces the earlier one.
  const FsPath file_path = storage_dir.AppendAscii(LocalTimeStamp()).AddExtension(L".pma");
  const PersistentMemoryAllocator* const memory = allocator->memory_allocator();
  // Only the used bytes are written: the free pointer, clamped to the segment size. The untouched
  // rest of the megabyte is left out.
  const StringSpan contents(static_cast<const char*>(memory->data()), memory->Used());
  if (!ImportantFileWriter::WriteFileAtomically(file_path, contents)) {
    LOG(ERROR) << "Persistent histograms fail to write to file: " << WideToUtf8(file_path.value());
  }
}

}  // namespace base
