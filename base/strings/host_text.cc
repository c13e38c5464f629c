// Text routines that only the host programs carry.

#include <string>
#include <vector>

#include "base/strings/string_join.h"
#include "base/strings/string_util.h"

namespace base {

std::string ToUpperAscii(StringSpan text) {
  std::string result(text.view());
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return result;
}

std::wstring ConcatWideStrings(const std::vector<WideSpan>& pieces) {
  std::wstring result;
  AppendStrings(&result, pieces);
  return result;
}

}  // namespace base
