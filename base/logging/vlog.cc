/*
 * Parses the "v" and "vmodule" switches into one process-wide VlogSettings and answers which
 * verbose level a source file gets. InitVlogFromCommandLine builds the settings and publishes them
 * through the atomic g_vlog_settings with a compare-exchange, so only the first installation
 * stays; it then calls UpdateMinWantedSeverity. LevelForFile walks the patterns in order with a
 * glob matcher, comparing each against either the module name or the whole path. When no pattern
 * matches, it falls back to the negated g_min_log_level that "v" set.
 */
#include "base/logging/vlog.h"

#include <memory>

#include "base/process/process_command_line.h"
#include "base/strings/number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"

namespace base {

namespace internal {

std::atomic<VlogSettings*> g_vlog_settings{nullptr};

bool InstallVlogSettings(VlogSettings* settings) {
  VlogSettings* expected = nullptr;
  // acq_rel pairs with the acquire load in GetVlogLevel, so readers see a fully built object; a
  // failed exchange means another installation came first.
  if (g_vlog_settings.compare_exchange_strong(expected, settings, std::memory_order_acq_rel)) {
    return true;
  }
  delete settings;
  return false;
}

}  // namespace internal

namespace {

constexpr char kSeparators[] = "/\\";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// One pattern character against one text character.
bool CharacterMatches(char pattern, char text) {
  if (pattern == '?') return true;
  if (IsSeparator(pattern)) return IsSeparator(text);
  return pattern == text;
}

// The base name without its extension and a "-inl" suffix.
StringSpan ModuleName(StringSpan file) {
  const uint64_t separator = file.FindLastOf(kSeparators);
  StringSpan module = separator == StringSpan::npos ? file : file.substr(separator + 1);
  const uint64_t dot = module.FindLastOf(".");
  if (dot != StringSpan::npos) module = module.substr(0, dot);
  // For example, "src/foo-inl.h" gives "foo".
  if (EndsWith(module, "-inl")) module.remove_suffix(4);
  return module;
}

}  // namespace

bool VlogPatternMatches(StringSpan text, StringSpan pattern) {
  uint64_t t = 0;
  uint64_t p = 0;
  // The pattern position after the last "*", and the text position that
  // "*" currently ends at.
  uint64_t resume_pattern = StringSpan::npos;
  uint64_t resume_text = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        // Backtracking: "*" first matches nothing, and each later mismatch restarts just after it
        // with one more text character swallowed. For example, "a*c" against "abc" tries "*" as ""
        // and then as "b".
        resume_pattern = ++p;
        resume_text = t;
        continue;
      }
      if (CharacterMatches(pattern[p], text[t])) {
        ++p;
        ++t;
        continue;
      }
    }
    if (resume_pattern == StringSpan::npos) return false;
    // Let the last "*" swallow one more character.
    p = resume_pattern;
    t = ++resume_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

VlogSettings::VlogSettings(StringSpan v, StringSpan vmodule, int32_t* min_log_level)
    : min_log_level_(min_log_level) {
  ParsePatterns(vmodule);
  int32_t level = 0;
  // A verbose level N is stored as severity -N; for example, --v=2 stores -2, and LevelForFile
  // turns it back into 2.
  if (!v.empty() && StringToInt(v, &level)) *min_log_level_ = -level;
}

void VlogSettings::ParsePatterns(StringSpan vmodule) {
  StringPairs pairs;
  // Malformed pieces still give (possibly empty) pairs, which are kept.
  SplitStringIntoKeyValuePairs(vmodule, '=', ',', &pairs);
  for (const auto& [pattern, value] : pairs) {
    VlogPattern entry;
    entry.pattern = pattern;
    entry.match_target = StringSpan(pattern).FindFirstOf(kSeparators) == StringSpan::npos
                             ? kMatchModule
                             : kMatchFile;
    // A value that is not wholly a number keeps what was parsed of it.
    StringToInt(value, &entry.level);
    patterns_.push_back(std::move(entry));
  }
}

int VlogSettings::LevelForFile(StringSpan file) const {
  if (!patterns_.empty()) {
    const StringSpan module = ModuleName(file);
    for (const VlogPattern& entry : patterns_) {
      const StringSpan target = entry.match_target == kMatchFile ? file : module;
      if (VlogPatternMatches(target, entry.pattern)) return entry.level;
    }
  }
  // Files matching no pattern get the negated minimum severity, so a minimum of -2 gives level 2.
  return -*min_log_level_;
}

void InitVlogFromCommandLine() {
  const ProcessCommandLine* const command_line = ProcessCommandLine::ForCurrentProcess();
  if (command_line == nullptr) return;
  // Without either switch no settings are installed, and GetVlogLevel reads g_min_log_level
  // directly.
  if (!command_line->HasSwitch("v") && !command_line->HasSwitch("vmodule")) return;
  auto settings = std::make_unique<VlogSettings>(command_line->GetSwitchValueAscii("v"),
                                                 command_line->GetSwitchValueAscii("vmodule"),
                                                 &internal::g_min_log_level);
  internal::InstallVlogSettings(settings.release());
  internal::UpdateMinWantedSeverity();
}

}  // namespace base
