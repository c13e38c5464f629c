// Where in the source a task was posted or a scope was opened.
//
// `FROM_HERE` records the calling function, the source file relative to the
// source root, the line and an address inside the caller; locations travel
// with posted tasks and blocking scopes and show up in traces and crash
// dumps.
//
//   task_runner->PostTask(FROM_HERE, std::move(task));

#ifndef BASE_LOCATION_CODE_LOCATION_H_
#define BASE_LOCATION_CODE_LOCATION_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

namespace internal {

// This header's own path as the compiler saw it; the part before
// kHeaderRelativePath is the source root of every file of the build.
inline constexpr char kCodeLocationHeaderPath[] = __FILE__;
inline constexpr char kCodeLocationHeaderRelativePath[] = "base/location/code_location.h";

// The length of the source-root prefix of __FILE__ texts, or 0 when this
// header's path does not end in its repository path.
consteval size_t ComputeSourceRootLength() {
  const size_t full = sizeof(kCodeLocationHeaderPath) - 1;
  const size_t relative = sizeof(kCodeLocationHeaderRelativePath) - 1;
  if (full < relative) return 0;
  for (size_t i = 0; i < relative; ++i) {
    if (kCodeLocationHeaderPath[full - relative + i] != kCodeLocationHeaderRelativePath[i]) {
      return 0;
    }
  }
  return full - relative;
}
inline constexpr size_t kSourceRootLength = ComputeSourceRootLength();

// `path` past the source root when it begins with it, else `path` itself.
// Reads no further than the end of a shorter path.
constexpr const char* RelativeToSourceRoot(const char* path) {
  if (path == nullptr) return nullptr;
  for (size_t i = 0; i < kSourceRootLength; ++i) {
    // A shorter path stops here at its terminator, which differs from the
    // root's character.
    if (path[i] != kCodeLocationHeaderPath[i]) return path;
  }
  return path + kSourceRootLength;
}

// The same, forced to happen while compiling.
consteval const char* StripSourceRoot(const char* path) { return RelativeToSourceRoot(path); }

}  // namespace internal

// A source location; copied by value.
class CodeLocation {
 public:
  // Names null, line -1, no program counter.
  constexpr CodeLocation() = default;
  constexpr CodeLocation(const char* function_name, const char* file_name, int32_t line_number,
                         const void* program_counter)
      : function_name_(function_name),
        file_name_(file_name),
        line_number_(line_number),
        program_counter_(program_counter) {}

  // A location in the calling function. `function_name` and `file_name` must
  // be static texts; a file name beginning with the source root is stored
  // without it.
  static CodeLocation Make(const char* function_name, const char* file_name, int32_t line_number);

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int32_t line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // "Function@file:line", or "pc:" and the program counter when either name
  // is missing.
  std::string ToString() const;

 private:
  const char* function_name_ = nullptr;
  const char* file_name_ = nullptr;
  int32_t line_number_ = -1;
  const void* program_counter_ = nullptr;
};

// The return address of the call to this function: an address inside the
// caller.
const void* CallerProgramCounter();

}  // namespace base

// The location of the code that expands it.
#define FROM_HERE \
  ::base::CodeLocation::Make(__func__, ::base::internal::StripSourceRoot(__FILE__), __LINE__)

#endif  // BASE_LOCATION_CODE_LOCATION_H_
