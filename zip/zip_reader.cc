#include "zip/zip_reader.h"

#include <algorithm>
#include <cstring>

#include "base/logging/logging.h"
#include "base/strings/codepage.h"
#include "base/strings/string_printf.h"
#include "zip/redact_path.h"
#include "zip/zip_handle_stream.h"

namespace zip {
namespace {

// 1970-01-01 00:00:00 UTC, the time of an entry whose stored date is not
// valid; such an entry keeps the writer's own file time.
constexpr base::WallTime kUnixEpoch = base::WallTime::FromInternalValue(11644473600000000);

// Bit 0 of the general-purpose flags.
constexpr uLong kEncryptedFlag = 0x1;
// The compression method that stands for AES encryption.
constexpr uLong kAesMethod = 99;
// The fixed part of a central directory record; the name, the extra field
// and the comment follow it.
constexpr ZPOS64_T kCentralRecordFixedSize = 46;

// Whether `c` may not appear in a Windows file name (the separators
// included).
bool IsForbiddenInName(wchar_t c) {
  if (c < 0x20) return true;
  return std::wcschr(L"\"*:<>?\\|/", c) != nullptr;
}

bool EqualsIgnoringAsciiCase(std::wstring_view text, std::wstring_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether Windows takes `c` as the number of a COM or LPT port: 1 to 9, and
// the superscript digits one to three, which it reads the same way.
bool IsPortDigit(wchar_t c) {
  return (c >= L'1' && c <= L'9') || c == L'\u00B9' || c == L'\u00B2' || c == L'\u00B3';
}

// Whether Windows opens a device for the name `component` in any folder:
// its part before the first dot, trailing blanks removed, is CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, COM1-COM9 or LPT1-LPT9 (or a superscript 1 to 3), in
// any case ("nul.txt", "COM1", "aux ", "conin$").
bool NamesDevice(std::wstring_view component) {
  std::wstring_view stem = component.substr(0, component.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  for (const wchar_t* device : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"}) {
    if (EqualsIgnoringAsciiCase(stem, device)) return true;
  }
  if (stem.size() != 4 || !IsPortDigit(stem[3])) return false;
  return EqualsIgnoringAsciiCase(stem.substr(0, 3), L"com") ||
         EqualsIgnoringAsciiCase(stem.substr(0, 3), L"lpt");
}

}  // namespace

std::string UnzipErrorName(int error) {
  switch (error) {
    case UNZ_ERRNO:
      return "UNZ_ERRNO";
    case UNZ_END_OF_LIST_OF_FILE:
      return "UNZ_END_OF_LIST_OF_FILE";
    case UNZ_PARAMERROR:
      return "UNZ_PARAMERROR";
    case UNZ_BADZIPFILE:
      return "UNZ_BADZIPFILE";
    case UNZ_INTERNALERROR:
      return "UNZ_INTERNALERROR";
    case UNZ_CRCERROR:
      return "UNZ_CRCERROR";
    default:
      return base::FormatToString("UNZ%d", error);
  }
}

ZipReader::ZipReader() : next_progress_report_(base::MonotonicTime::Now()) { Reset(); }

ZipReader::~ZipReader() { Close(); }

void ZipReader::Reset() {
  archive_ = nullptr;
  num_entries_ = 0;
  next_index_ = 0;
  next_record_offset_ = 0;
  ended_ = true;
  ok_ = false;
  pending_progress_bytes_ = 0;
  entry_ = ZipEntry();
}

bool ZipReader::OpenFromPlatformFile(HANDLE handle, uint64_t archive_start) {
  archive_ = OpenZipOverHandle(handle, archive_start);
  if (archive_ == nullptr) {
    LOG(ERROR) << "Cannot open ZIP from file handle " << handle;
    return false;
  }
  return ReadArchiveInfo();
}

bool ZipReader::ReadArchiveInfo() {
  unz_global_info64 info = {};
  const int result = unzGetGlobalInfo64(archive_, &info);
  if (result != UNZ_OK) {
    LOG(ERROR) << "Cannot get ZIP info: " << UnzipErrorName(result);
    return false;
  }
  // Zip64 archives state the count in 64 bits; cut to fewer, a large count
  // would read as none, or as too few, and entries would go unseen.
  num_entries_ = info.number_entry;
  ended_ = num_entries_ == 0;
  // Opening reads the first record of the directory whatever the count: a
  // directory that holds one under a count of none hides it.
  if (ended_ &&
      unzGetCurrentFileInfo64(archive_, nullptr, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK) {
    LOG(ERROR) << "ZIP directory holds entries its count of 0 leaves out";
    return false;
  }
  ok_ = true;
  return true;
}

bool ZipReader::DirectoryEndsAfterCurrentEntry() {
  // minizip ends its list on the stated count, except for a count of 0xFFFF,
  // after which it reads on until a record is no record. Either way, the
  // place after the last stated record must hold none.
  unz64_file_pos after = {next_record_offset_, num_entries_};
  const int result = unzGoToFilePos64(archive_, &after);
  if (result == UNZ_BADZIPFILE) return true;
  if (result == UNZ_OK) {
    LOG(ERROR) << "ZIP directory holds more entries than its count of " << num_entries_;
  } else {
    LOG(ERROR) << "Cannot read the end of the ZIP directory: " << UnzipErrorName(result);
  }
  return false;
}

const ZipEntry* ZipReader::Next() {
  if (ended_) return nullptr;
  if (next_index_ == num_entries_) {
    ended_ = true;
    ok_ = DirectoryEndsAfterCurrentEntry();
    return nullptr;
  }
  // Opening positions the archive on its first entry.
  if (next_index_ > 0) {
    const int result = unzGoToNextFile(archive_);
    if (result == UNZ_END_OF_LIST_OF_FILE) {
      ended_ = true;
      return nullptr;
    }
    if (result != UNZ_OK) {
      ended_ = true;
      LOG(ERROR) << "Cannot go to next entry in ZIP: " << UnzipErrorName(result);
      ok_ = false;
      return nullptr;
    }
  }
  ++next_index_;
  if (!ReadCurrentEntryInfo()) {
    ended_ = true;
    ok_ = false;
    return nullptr;
  }
  return &entry_;
}

bool ZipReader::ReadCurrentEntryInfo() {
  unz_file_info64 info = {};
  char name[kMaxNameBytes + 1] = {};
  const int result =
      unzGetCurrentFileInfo64(archive_, &info, name, kMaxNameBytes, nullptr, 0, nullptr, 0);
  if (result != UNZ_OK) {
    LOG(ERROR) << "Cannot get entry from ZIP: " << UnzipErrorName(result);
    return false;
  }
  entry_.path_in_original_encoding = name;
  unz64_file_pos position = {};
  if (unzGetFilePos64(archive_, &position) != UNZ_OK) {
    LOG(ERROR) << "Cannot get entry position in ZIP";
    return false;
  }
  next_record_offset_ = position.pos_in_zip_directory + kCentralRecordFixedSize +
                        info.size_filename + info.size_file_extra + info.size_file_comment;

  const char* encoding = encoding_.empty() ? "UTF-8" : encoding_.c_str();
  std::wstring wide_name;
  if (!base::CodepageToWide(entry_.path_in_original_encoding, encoding,
                            base::CodepageConversionPolicy::kSubstitute, &wide_name)) {
    LOG(ERROR) << "Cannot convert path from encoding " << encoding;
    return false;
  }
  NormalizeEntryPath(wide_name, &entry_);

  entry_.original_size = static_cast<int64_t>(info.uncompressed_size);
  entry_.is_encrypted = (info.flag & kEncryptedFlag) != 0;
  entry_.uses_aes = entry_.is_encrypted && info.compression_method == kAesMethod;

  // Zip times carry no zone; they are taken as UTC.
  const base::WallTime::Exploded exploded = {
      .year = static_cast<int32_t>(info.tmu_date.tm_year),
      .month = static_cast<int32_t>(info.tmu_date.tm_mon) + 1,
      .day_of_week = 0,
      .day_of_month = static_cast<int32_t>(info.tmu_date.tm_mday),
      .hour = static_cast<int32_t>(info.tmu_date.tm_hour),
      .minute = static_cast<int32_t>(info.tmu_date.tm_min),
      .second = static_cast<int32_t>(info.tmu_date.tm_sec),
      .millisecond = 0,
  };
  if (!base::WallTime::FromExploded(false, exploded, &entry_.last_modified)) {
    entry_.last_modified = kUnixEpoch;
  }
  return true;
}

void ZipReader::NormalizeEntryPath(const std::wstring& name, ZipEntry* entry) {
  entry->is_unsafe = true;
  entry->is_directory = !name.empty() && name.back() == L'/';
  bool names_device = false;
  std::wstring output;
  if (!name.empty() && name.front() == L'/') {
    output = L"ROOT";
    entry->is_unsafe = false;
  }
  size_t position = 0;
  while (true) {
    position = name.find_first_not_of(L'/', position);
    if (position == std::wstring::npos) break;
    const size_t end = std::min(name.find(L'/', position), name.size());
    const std::wstring_view component(name.data() + position, end - position);
    position = end;
    if (!output.empty()) output += L'/';
    if (component == L"..") {
      output += L"UP";
      entry->is_unsafe = true;
    } else if (component == L".") {
      output += L"DOT";
      entry->is_unsafe = true;
    } else {
      const size_t start = output.size();
      for (wchar_t c : component) output += IsForbiddenInName(c) ? L'\xFFFD' : c;
      names_device = names_device || NamesDevice(std::wstring_view(output).substr(start));
      entry->is_unsafe = false;
    }
  }
  if (entry->is_directory && !output.empty()) {
    output += L'/';
    entry->is_unsafe = false;
  }
  // A device name is no file in any folder: writing there would reach the
  // device (or fail), never the destination.
  if (names_device) entry->is_unsafe = true;
  entry->path = base::FsPath(output);
}

bool ZipReader::ExtractCurrentEntryToWriter(EntryWriter* writer, uint64_t limit) {
  return ExtractCurrentEntry(writer, nullptr, limit);
}

bool ZipReader::ExtractCurrentEntryWithProgress(EntryWriter* writer,
                                                const ZipProgressCallback& progress) {
  return ExtractCurrentEntry(writer, &progress, kNoLimit);
}

bool ZipReader::ExtractCurrentEntry(EntryWriter* writer, const ZipProgressCallback* progress,
                                    uint64_t limit) {
  if (progress != nullptr && progress->is_null()) progress = nullptr;
  const char* password = entry_.is_encrypted ? password_.c_str() : nullptr;
  int result = unzOpenCurrentFilePassword(archive_, password);
  if (result != UNZ_OK) {
    LOG(ERROR) << "Cannot open file " << RedactPath(entry_.path)
               << " from ZIP: " << UnzipErrorName(result);
    return false;
  }
  if (!writer->Prepare()) {
    unzCloseCurrentFile(archive_);
    return false;
  }

  bool complete = false;
  uint64_t remaining = limit;
  char buffer[kReadBufferSize];
  while (remaining > 0) {
    const int read = unzReadCurrentFile(archive_, buffer, kReadBufferSize);
    if (read == 0) {
      complete = true;
      break;
    }
    if (read < 0) {
      LOG(ERROR) << "Cannot read file " << RedactPath(entry_.path)
                 << " from ZIP: " << UnzipErrorName(read);
      break;
    }
    if (progress != nullptr) {
      pending_progress_bytes_ += read;
      ReportProgress(*progress);
    }
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(read), remaining);
    if (!writer->Write(buffer, static_cast<int32_t>(count))) break;
    if (remaining == static_cast<uint64_t>(read)) {
      // Exactly at the limit: the entry fits only when nothing follows.
      char probe;
      const int more = unzReadCurrentFile(archive_, &probe, 1);
      if (more == 0) {
        complete = true;
      } else if (more < 0) {
        LOG(ERROR) << "Cannot read file " << RedactPath(entry_.path)
                   << " from ZIP: " << UnzipErrorName(more);
      }
      break;
    }
    if (static_cast<uint64_t>(read) > remaining) break;
    remaining -= static_cast<uint64_t>(read);
  }
  if (progress != nullptr) {
    progress->Run(pending_progress_bytes_);
    pending_progress_bytes_ = 0;
  }

  // Closing checks the CRC of a fully read entry.
  result = unzCloseCurrentFile(archive_);
  if (result != UNZ_OK) {
    LOG(ERROR) << "Cannot extract file " << RedactPath(entry_.path)
               << " from ZIP: " << UnzipErrorName(result);
    writer->Abandon();
    return false;
  }
  if (!complete) {
    writer->Abandon();
    return false;
  }
  if (entry_.last_modified != kUnixEpoch) writer->SetModifiedTime(entry_.last_modified);
  return true;
}

void ZipReader::ReportProgress(const ZipProgressCallback& progress) {
  const base::MonotonicTime now = base::MonotonicTime::Now();
  if (now < next_progress_report_) return;
  next_progress_report_ = now + progress_period_;
  progress.Run(pending_progress_bytes_);
  pending_progress_bytes_ = 0;
}

void ZipReader::Close() {
  if (archive_ != nullptr) {
    const int result = unzClose(archive_);
    LOG_IF(ERROR, result != UNZ_OK)
        << "Error while closing ZIP archive: " << UnzipErrorName(result);
  }
  Reset();
}

}  // namespace zip
