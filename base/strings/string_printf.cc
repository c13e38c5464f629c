#include "base/strings/string_printf.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <memory>

#include "base/saved_error_state.h"

namespace base {
namespace {

constexpr size_t kStackUnits = 1024;
// Results of this many units or more are refused.
constexpr int kMaxUnits = 0x2000000;

// mingw's own C99 formatters, called by name so the choice does not hang on
// __USE_MINGW_ANSI_STDIO. Both follow C99 for "%s" and "%ls" and, unlike the
// msvcrt functions, report the full length when the output does not fit.
// The msvcrt counters (_vscprintf, _vscwprintf) are not used: they read "%s"
// the Microsoft way in wide formats and would count a different text.
int FormatUnits(char* buffer, size_t size, const char* format, va_list args) {
  return __mingw_vsnprintf(buffer, size, format, args);
}

int FormatUnits(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
  return __mingw_vsnwprintf(buffer, size, format, args);
}

// Formats into `buffer` (`size` units, room for the NUL included) from a copy
// of `args`. Returns the length of the whole result, which may exceed what
// fit, or -1 on failure. mingw reports a "%ls" or "%s" argument that the
// locale cannot convert only through errno (EILSEQ), while writing the text
// cut short; that is a failure too. errno is cleared before the call, so any
// EILSEQ afterwards came from it.
template <typename CharT>
int FormatCopy(CharT* buffer, size_t size, const CharT* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  errno = 0;
  int result = FormatUnits(buffer, size, format, copy);
  va_end(copy);
  if (errno == EILSEQ) return -1;
  if (result < 0 && size != 0) {
    // A formatter that reports overflow as failure: ask for the length.
    result = FormatCopy<CharT>(nullptr, 0, format, args);
  }
  return result;
}

template <typename CharT>
void AppendFormatImpl(std::basic_string<CharT>* out, const CharT* format, va_list args) {
  const SavedErrorState saved_error_state;

  CharT stack_buffer[kStackUnits];
  int length = FormatCopy(stack_buffer, kStackUnits, format, args);
  if (length < 0) return;
  if (static_cast<size_t>(length) < kStackUnits) {
    out->append(stack_buffer, static_cast<size_t>(length));
    return;
  }

  while (length < kMaxUnits) {
    const size_t size = static_cast<size_t>(length) + 1;
    const std::unique_ptr<CharT[]> heap_buffer(new CharT[size]());
    const int result = FormatCopy(heap_buffer.get(), size, format, args);
    if (result < 0) return;
    if (result <= length) {
      out->append(heap_buffer.get(), static_cast<size_t>(result));
      return;
    }
    // The arguments formatted longer this time; try again at that length.
    length = result;
  }
}

}  // namespace

std::string FormatToString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result;
  AppendFormatImpl(&result, format, args);
  va_end(args);
  return result;
}

void AppendFormat(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatImpl(out, format, args);
  va_end(args);
}

void AppendFormatV(std::string* out, const char* format, va_list args) {
  AppendFormatImpl(out, format, args);
}

std::wstring FormatWideString(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring result;
  AppendFormatImpl(&result, format, args);
  va_end(args);
  return result;
}

void AppendFormatWideV(std::wstring* out, const wchar_t* format, va_list args) {
  AppendFormatImpl(out, format, args);
}

}  // namespace base
