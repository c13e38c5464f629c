// A version number of dot-separated decimal components, such as a browser
// version "110.0.5481.77".

#ifndef BASE_STRINGS_DOTTED_VERSION_H_
#define BASE_STRINGS_DOTTED_VERSION_H_

#include <cstdint>
#include <vector>

#include "base/strings/string_span.h"

namespace base {

class DottedVersion {
 public:
  // Parses `text`: every component is decimal digits, an empty one or a
  // sign makes the version invalid, and the first has no leading zeros.
  explicit DottedVersion(StringSpan text);

  // At least one component was parsed.
  bool IsValid() const { return !components_.empty(); }
  // The components in order; empty for an invalid version.
  const std::vector<uint32_t>& components() const { return components_; }

 private:
  std::vector<uint32_t> components_;
};

}  // namespace base

#endif  // BASE_STRINGS_DOTTED_VERSION_H_
