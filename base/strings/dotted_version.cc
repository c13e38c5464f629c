/*
 * Splits the text at dots and parses each part as an unsigned decimal, keeping the result only if
 * every part succeeds.
 */
#include "base/strings/dotted_version.h"

#include "base/strings/number_conversions.h"
#include "base/strings/number_text.h"

namespace base {

DottedVersion::DottedVersion(StringSpan text) {
  std::vector<uint32_t> components;
  uint64_t start = 0;
  while (true) {
    const uint64_t dot = text.Find(StringSpan("."), start);
    const StringSpan part =
        text.substr(start, dot == StringSpan::npos ? StringSpan::npos : dot - start);
    uint32_t value = 0;
    if (!part.empty() && part[0] == '+') return;
    if (!StringToUint(part, &value)) return;
    // "01.2" is no version, "1.02" is.
    if (components.empty() && part != StringSpan(UintToString(value))) return;
    components.push_back(value);
    if (dot == StringSpan::npos) break;
    start = dot + 1;
  }
  // Every early return leaves components_ empty, which marks the version invalid.
  components_ = std::move(components);
}

}  // namespace base
