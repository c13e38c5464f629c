/*
 * Quotes the UTF-8 path only while INFO messages would be logged, and otherwise returns a fixed
 * placeholder.
 */
#include "zip/redact_path.h"

#include <sstream>

#include "base/logging/log_settings.h"

namespace zip {

std::string RedactPath(const base::FsPath& path) {
  if (!base::LogMessageWanted(base::kLogInfo)) return "(redacted)";
  std::ostringstream text;
  text << '\'';
  path.AsUtf8(text);
  text << '\'';
  return text.str();
}

}  // namespace zip
