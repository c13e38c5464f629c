#include "base/strings/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace base {
namespace {

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Writes U+FFFD for every sequence that cannot be converted. ICU's own
// substitute callback writes the code page's substitution character, which
// for some code pages is U+001A.
void U_CALLCONV SubstituteReplacementCharacter(const void* /*context*/,
                                               UConverterToUnicodeArgs* args, const char* /*bytes*/,
                                               int32_t /*length*/, UConverterCallbackReason reason,
                                               UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;  // Reset, close or clone: nothing to write.
  static const UChar kReplacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

UConverterToUCallback CallbackForPolicy(CodepageConversionPolicy policy) {
  switch (policy) {
    case CodepageConversionPolicy::kSkip:
      return UCNV_TO_U_CALLBACK_SKIP;
    case CodepageConversionPolicy::kSubstitute:
      return &SubstituteReplacementCharacter;
    case CodepageConversionPolicy::kFail:
    default:
      return UCNV_TO_U_CALLBACK_STOP;
  }
}

}  // namespace

bool CodepageToWide(StringSpan bytes, const char* codepage_name, CodepageConversionPolicy policy,
                    std::wstring* output) {
  output->clear();
  if (bytes.size() >= static_cast<uint64_t>(INT32_MAX)) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(codepage_name, &status));
  if (U_FAILURE(status)) return false;
  ucnv_setToUCallBack(converter.get(), CallbackForPolicy(policy), nullptr, nullptr, nullptr,
                      &status);
  if (U_FAILURE(status)) return false;

  // One UTF-16 unit per byte, and one for the terminator.
  const int32_t capacity = static_cast<int32_t>(bytes.size()) + 1;
  std::vector<UChar> buffer(static_cast<size_t>(capacity));
  const int32_t length = ucnv_toUChars(converter.get(), buffer.data(), capacity, bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return false;
  output->assign(buffer.begin(), buffer.begin() + length);
  return true;
}

}  // namespace base
