// Verbose logging levels per source file, from the switches "v" and
// "vmodule".
//
//   --v=1                       verbose level 1 everywhere
//   --vmodule=node*=2,foo/bar*=3
//
// A "vmodule" pattern without a path separator is matched against the module
// name (the file's base name without extension and "-inl"); one with a
// separator against the whole source path. The first matching pattern gives
// the level; files that match none get the level of "v".

#ifndef BASE_LOGGING_VLOG_H_
#define BASE_LOGGING_VLOG_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/logging/log_settings.h"
#include "base/strings/string_span.h"

namespace base {

// What a pattern is compared with.
enum VlogMatchTarget : int32_t {
  kMatchModule = 0,
  kMatchFile = 1,
};

// One "pattern=level" entry of "vmodule".
struct VlogPattern {
  std::string pattern;
  int32_t level = 0;
  VlogMatchTarget match_target = kMatchModule;
};

// The parsed switches. Installed once per process and never freed.
class VlogSettings {
 public:
  // Parses `vmodule`, and sets `*min_log_level` to -N when `v` is entirely
  // the number N (otherwise leaves it). `min_log_level` must outlive this.
  VlogSettings(StringSpan v, StringSpan vmodule, int32_t* min_log_level);

  VlogSettings(const VlogSettings&) = delete;
  VlogSettings& operator=(const VlogSettings&) = delete;

  // The verbose level enabled for the source path `file`.
  int LevelForFile(StringSpan file) const;

  const std::vector<VlogPattern>& patterns() const { return patterns_; }

 private:
  void ParsePatterns(StringSpan vmodule);

  std::vector<VlogPattern> patterns_;
  int32_t* min_log_level_;
};

// Whether all of `text` matches all of `pattern`: "*" matches any run, "?"
// any one character, "/" and "\" either separator, other bytes themselves.
bool VlogPatternMatches(StringSpan text, StringSpan pattern);

// Builds and installs the process's verbose settings from the process
// command line when it has "v" or "vmodule". Only the first installation
// counts; later calls change nothing.
void InitVlogFromCommandLine();

namespace internal {

extern std::atomic<VlogSettings*> g_vlog_settings;

// Installs `settings` when none are installed; otherwise deletes it. Returns
// whether it was installed.
bool InstallVlogSettings(VlogSettings* settings);

}  // namespace internal

// The verbose level enabled for the source file whose name is the first
// `n` - 1 characters of `file` (n = sizeof(__FILE__)). A verbose statement
// of level L is built when L <= this.
inline int GetVlogLevel(const char* file, size_t n) {
  const VlogSettings* const settings = internal::g_vlog_settings.load(std::memory_order_acquire);
  if (settings == nullptr) return std::max(-1, -internal::g_min_log_level);
  return settings->LevelForFile(StringSpan(file, n - 1));
}

}  // namespace base

#endif  // BASE_LOGGING_VLOG_H_
