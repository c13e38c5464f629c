/*
 * Builds locations at run time and formats them, taking program counters from return addresses.
 */
#include "base/location/code_location.h"

#include "base/strings/string_printf.h"

namespace base {

// Not inlined, so that the return address lies in the function that made
// the location.
__attribute__((noinline)) CodeLocation CodeLocation::Make(const char* function_name,
                                                          const char* file_name,
                                                          int32_t line_number) {
  // The return address of this call is a point inside the caller, since Make is never inlined into
  // it.
  return CodeLocation(function_name, internal::RelativeToSourceRoot(file_name), line_number,
                      __builtin_extract_return_addr(__builtin_return_address(0)));
}

std::string CodeLocation::ToString() const {
  if (function_name_ == nullptr || file_name_ == nullptr) {
    // Without both names, the address is all that can identify the location.
    return FormatToString("pc:%p", program_counter_);
  }
  return FormatToString("%s@%s:%d", function_name_, file_name_, line_number_);
}

__attribute__((noinline)) const void* CallerProgramCounter() {
  return __builtin_extract_return_addr(__builtin_return_address(0));
}

}  // namespace base
