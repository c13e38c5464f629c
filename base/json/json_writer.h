// Writes generic values as JSON text.
//
// Dictionary keys come out sorted, since `ValueDict` keeps them that way.
// Pretty output ends lines with "\r\n" and indents dictionaries by three
// spaces a level; lists stay on one line.
//
//   std::string json;
//   JsonWriter::WriteWithFlags(dict, JsonWriter::kPrettyPrint, &json);

#ifndef BASE_JSON_JSON_WRITER_H_
#define BASE_JSON_JSON_WRITER_H_

#include <cstdint>
#include <string>

#include "base/values/dynamic_value.h"

namespace base {

class JsonWriter {
 public:
  // Option bits for `WriteWithFlags`.
  enum Options : int32_t {
    // Binary values (and dictionary entries holding them) are skipped and do
    // not make the result false.
    kOmitBinaryValues = 1 << 0,
    // Integral doubles in the int64 range are written without a fraction.
    kOmitDoubleTypePreservation = 1 << 1,
    kPrettyPrint = 1 << 2,
  };

  // The nesting limit callers pass; a larger one stops the process.
  static constexpr int32_t kMaxAllowedDepth = 200;

  JsonWriter() = delete;

  // `WriteWithFlags` with no options.
  static bool Write(ValueView value, std::string* json, int32_t max_depth = kMaxAllowedDepth);

  // Replaces `json` with the text of `value`. Returns false when some of it
  // could not be written: ill-formed UTF-8 (replaced by U+FFFD), a binary
  // value that is not omitted, or dictionaries and lists nested `max_depth`
  // deep (the deepest are left out). The text written stays in `json`.
  static bool WriteWithFlags(ValueView value, int32_t options, std::string* json,
                             int32_t max_depth = kMaxAllowedDepth);
};

}  // namespace base

#endif  // BASE_JSON_JSON_WRITER_H_
