// UTF-8 / UTF-16 conversion and the ASCII test against the system's own
// converters (MultiByteToWideChar and WideCharToMultiByte with CP_UTF8) and a
// plain byte loop.
//
// Every pair produces the same thing: a new std::wstring or std::string with
// the converted text, so the system converters pay for their sizing call as
// ours pays for its sizing.

#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace {

struct TextCase {
  std::string name;
  std::string utf8;
  std::wstring wide;
};

// Appends one code point to both forms.
void AppendCodePoint(uint32_t code_point, TextCase* text) {
  base::AppendUtf8CodePoint(code_point, &text->utf8);
  if (code_point > 0xFFFF) {
    text->wide.push_back(static_cast<wchar_t>(0xD7C0 + (code_point >> 10)));
    text->wide.push_back(static_cast<wchar_t>(0xDC00 | (code_point & 0x3FF)));
  } else {
    text->wide.push_back(static_cast<wchar_t>(code_point));
  }
}

// ASCII prose, or the same with about 15% two-byte, 10% three-byte and 5%
// four-byte characters (surrogate pairs in UTF-16), up to `bytes` of UTF-8.
TextCase MakeText(const std::string& name, size_t bytes, bool mixed) {
  static constexpr char kAscii[] = "The quick brown fox jumps over the lazy dog, 0123456789.\n";
  TextCase text{name, {}, {}};
  uint32_t state = 12345;
  size_t ascii_index = 0;
  for (;;) {
    state = state * 1103515245u + 12345u;
    const uint32_t roll = (state >> 16) % 100;
    uint32_t code_point = static_cast<unsigned char>(kAscii[ascii_index++ % (sizeof(kAscii) - 1)]);
    if (mixed && roll >= 70) {
      const uint32_t pick = state >> 24;
      if (roll < 85) {
        code_point = 0x00C0 + pick;  // Latin-1 supplement and Latin Extended-A.
      } else if (roll < 95) {
        code_point = 0x4E00 + pick * 13;  // CJK ideographs.
      } else {
        code_point = 0x1F600 + (pick % 64);  // Emoji.
      }
    }
    std::string encoded;
    base::AppendUtf8CodePoint(code_point, &encoded);
    if (text.utf8.size() + encoded.size() > bytes) break;
    AppendCodePoint(code_point, &text);
  }
  return text;
}

std::wstring SystemUtf8ToWide(const std::string& utf8) {
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
  return wide;
}

std::string SystemWideToUtf8(const std::wstring& wide) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length,
                        nullptr, nullptr);
  return utf8;
}

bool ByteLoopIsAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void Register(const std::string& name, int64_t bytes,
              void (*body)(benchmark::State&, const TextCase&), const TextCase& text) {
  benchmark::RegisterBenchmark(name.c_str(), [body, &text, bytes](benchmark::State& state) {
    body(state, text);
    state.SetBytesProcessed(state.iterations() * bytes);
  })->UseRealTime();
}

void RegisterAll() {
  // Lives until the process ends: the registered benchmarks refer to it.
  static const std::vector<TextCase>* const cases = new std::vector<TextCase>{
      MakeText("ascii_1KiB", 1024, false),
      MakeText("ascii_1MiB", 1024 * 1024, false),
      MakeText("mixed_1KiB", 1024, true),
      MakeText("mixed_1MiB", 1024 * 1024, true),
  };
  for (const TextCase& text : *cases) {
    const int64_t utf8_bytes = static_cast<int64_t>(text.utf8.size());
    const int64_t wide_bytes = static_cast<int64_t>(text.wide.size() * sizeof(wchar_t));
    const std::string suffix = "/" + text.name + "/";

    Register(
        "Utf8ToWide" + suffix + "ours", utf8_bytes,
        [](benchmark::State& state, const TextCase& t) {
          for (auto _ : state) benchmark::DoNotOptimize(base::Utf8ToWide(t.utf8));
        },
        text);
    Register(
        "Utf8ToWide" + suffix + "MultiByteToWideChar", utf8_bytes,
        [](benchmark::State& state, const TextCase& t) {
          for (auto _ : state) benchmark::DoNotOptimize(SystemUtf8ToWide(t.utf8));
        },
        text);
    Register(
        "WideToUtf8" + suffix + "ours", wide_bytes,
        [](benchmark::State& state, const TextCase& t) {
          for (auto _ : state) benchmark::DoNotOptimize(base::WideToUtf8(t.wide));
        },
        text);
    Register(
        "WideToUtf8" + suffix + "WideCharToMultiByte", wide_bytes,
        [](benchmark::State& state, const TextCase& t) {
          for (auto _ : state) benchmark::DoNotOptimize(SystemWideToUtf8(t.wide));
        },
        text);
    // Mixed text fails the ASCII test within its first bytes, so only the
    // ASCII cases measure a full scan.
    if (text.name.starts_with("ascii")) {
      Register(
          "IsStringAscii" + suffix + "ours", utf8_bytes,
          [](benchmark::State& state, const TextCase& t) {
            for (auto _ : state) {
              benchmark::DoNotOptimize(t.utf8.data());
              benchmark::DoNotOptimize(base::IsStringAscii(t.utf8));
            }
          },
          text);
      Register(
          "IsStringAscii" + suffix + "byte_loop", utf8_bytes,
          [](benchmark::State& state, const TextCase& t) {
            for (auto _ : state) {
              benchmark::DoNotOptimize(t.utf8.data());
              benchmark::DoNotOptimize(ByteLoopIsAscii(t.utf8));
            }
          },
          text);
    }
  }
}

// Registration runs before benchmark_main's main() parses the command line.
const int kRegistered = (RegisterAll(), 0);

}  // namespace
