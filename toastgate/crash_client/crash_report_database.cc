/*
 * Keeps the crash-report database's folder and its settings file. Initialize makes sure both
 * exist, and SetUploadsEnabled rewrites the file atomically with one line. GetUploadsEnabled reads
 * it back through ReadSettings and FindValue and accepts only 0 or 1.
 */
#include "toastgate/crash_client/crash_report_database.h"

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/important_file_writer.h"
#include "base/strings/string_split.h"

namespace crash_client {
namespace {

constexpr char kUploadsEnabled[] = "uploads_enabled";

// The settings file's whole text; false when it cannot be read.
bool ReadSettings(const base::FsPath& path, std::string* text) {
  base::File file(path, base::File::kFileOpenExisting | base::File::kFileRead);
  if (!file.IsValid()) return false;
  const int64_t length = file.GetLength();
  // A file over 64 KiB (65536 bytes), or one whose length cannot be read, is refused rather than
  // read.
  if (length < 0 || length > 64 * 1024) return false;
  text->assign(static_cast<size_t>(length), '\0');
  int64_t done = 0;
  while (done < length) {
    const int32_t read =
        file.ReadAtCurrentPos(text->data() + done, static_cast<int32_t>(length - done));
    // A read of zero or less before all `length` bytes arrive fails the whole read, for example
    // when the file shrank meanwhile.
    if (read <= 0) return false;
    done += read;
  }
  return true;
}

// The value of `name` in `text`; false when no line sets it.
bool FindValue(const std::string& text, const std::string& name, std::string* value) {
  for (const base::StringSpan line : base::SplitStringSpans(text, "\n", base::PieceTrim::kTrimPiece,
                                                            base::PieceFilter::kDropEmpty)) {
    const std::string_view view = line.view();
    // The '=' must follow the name directly, so "uploads_enabled_x=1" does not match. The first
    // matching line wins, and "uploads_enabled=" yields an empty value.
    if (view.size() > name.size() && view.substr(0, name.size()) == name &&
        view[name.size()] == '=') {
      *value = std::string(view.substr(name.size() + 1));
      return true;
    }
  }
  return false;
}

}  // namespace

CrashReportDatabase::CrashReportDatabase(const base::FsPath& path) : path_(path) {}

// static
std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(const base::FsPath& path) {
  if (path.empty() || !base::CreateDirectoryAndGetError(path, nullptr)) return nullptr;
  std::unique_ptr<CrashReportDatabase> database(new CrashReportDatabase(path));
  // An existing settings file is kept, so a choice recorded earlier survives reopening.
  if (!base::PathExists(database->settings_path()) &&
      !base::ImportantFileWriter::WriteFileAtomically(database->settings_path(), "")) {
    return nullptr;
  }
  return database;
}

bool CrashReportDatabase::SetUploadsEnabled(bool enabled) {
  // The file is rewritten whole, so any other lines it held are dropped.
  const std::string text = std::string(kUploadsEnabled) + (enabled ? "=1\n" : "=0\n");
  return base::ImportantFileWriter::WriteFileAtomically(settings_path(), text);
}

bool CrashReportDatabase::GetUploadsEnabled(bool* enabled) const {
  std::string text;
  std::string value;
  if (!ReadSettings(settings_path(), &text) || !FindValue(text, kUploadsEnabled, &value)) {
    return false;
  }
  // Anything but exactly 0 or 1, such as "true" or an empty value, counts as unrecorded, and
  // *enabled is left unchanged.
  if (value != "0" && value != "1") return false;
  *enabled = value == "1";
  return true;
}

base::FsPath CrashReportDatabase::settings_path() const { return path_.Append(kSettingsFileName); }

}  // namespace crash_client
