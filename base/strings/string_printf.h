// printf-style formatting into narrow and wide strings.
//
// Formats follow C99: in both the narrow and the wide functions "%s" takes a
// narrow (char) string and "%ls" a wide (wchar_t) one. Those cross-width
// arguments go through the C runtime's locale, not UTF-8: in the default "C"
// locale a "%s" byte becomes the unit of the same value, and a "%ls" unit
// above U+00FF cannot be converted, which fails the whole call. Convert text
// with Utf8ToWide or WideToUtf8 first instead. Formatting leaves the
// caller's errno and Windows last-error value unchanged. A result that fails
// to format, or that would take 0x2000000 units or more, appends nothing.

#ifndef BASE_STRINGS_STRING_PRINTF_H_
#define BASE_STRINGS_STRING_PRINTF_H_

#include <cstdarg>
#include <string>

namespace base {

// The formatted text as a new string.
std::string FormatToString(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// Appends the formatted text to `*out`.
void AppendFormat(std::string* out, const char* format, ...)
    __attribute__((format(gnu_printf, 2, 3)));
void AppendFormatV(std::string* out, const char* format, va_list args)
    __attribute__((format(gnu_printf, 2, 0)));

// The wide counterparts.
std::wstring FormatWideString(const wchar_t* format, ...);
void AppendFormatWideV(std::wstring* out, const wchar_t* format, va_list args);

}  // namespace base

#endif  // BASE_STRINGS_STRING_PRINTF_H_
