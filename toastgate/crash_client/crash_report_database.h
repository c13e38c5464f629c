// The crash-report database's folder as the client sees it: created on
// first use, with a settings file that holds whether reports may be
// uploaded. The crash handler keeps its reports there.
//
// The settings file "settings.txt" is UTF-8 text of "name=value" lines; the
// client writes it whole and atomically as "uploads_enabled=0" or "=1".

#ifndef TOASTGATE_CRASH_CLIENT_CRASH_REPORT_DATABASE_H_
#define TOASTGATE_CRASH_CLIENT_CRASH_REPORT_DATABASE_H_

#include <memory>

#include "base/files/fs_path.h"

namespace crash_client {

class CrashReportDatabase {
 public:
  static constexpr wchar_t kSettingsFileName[] = L"settings.txt";

  // Opens the database in `path`, creating the folder (and its parents) and
  // an empty settings file when missing; null when that fails.
  static std::unique_ptr<CrashReportDatabase> Initialize(const base::FsPath& path);

  CrashReportDatabase(const CrashReportDatabase&) = delete;
  CrashReportDatabase& operator=(const CrashReportDatabase&) = delete;

  // Records whether uploads are allowed; false when the file cannot be
  // written.
  bool SetUploadsEnabled(bool enabled);
  // The recorded choice; false when none is recorded or it cannot be read.
  bool GetUploadsEnabled(bool* enabled) const;

  const base::FsPath& path() const { return path_; }

 private:
  explicit CrashReportDatabase(const base::FsPath& path);

  base::FsPath settings_path() const;

  const base::FsPath path_;
};

}  // namespace crash_client

#endif  // TOASTGATE_CRASH_CLIENT_CRASH_REPORT_DATABASE_H_
