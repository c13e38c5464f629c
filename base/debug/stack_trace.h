// Capturing the calling thread's stack and printing it with symbols.
//
//   StackTrace trace;
//   trace.OutputToStream(&stream, nullptr);
//
// Capturing is cheap and lock-free; printing loads the symbol engine on first
// use (dbghelp, with the executable's directory on its search path), sets up
// symbols only for the modules that hold the frames printed, and serialises
// lookups under one process-wide lock.

#ifndef BASE_DEBUG_STACK_TRACE_H_
#define BASE_DEBUG_STACK_TRACE_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace base {

class StackTrace {
 public:
  static constexpr size_t kMaxFrames = 250;

  // Captures up to `kMaxFrames` return addresses of the calling thread.
  StackTrace();
  // Captures up to min(`count`, `kMaxFrames`).
  explicit StackTrace(size_t count);
  // Takes the first min(`count`, `kMaxFrames`) of `frames` as they are.
  StackTrace(const void* const* frames, size_t count);

  const void* const* frames() const { return frames_; }
  size_t count() const { return count_; }

  // Writes "Backtrace:" and one line per frame: `prefix` (when not null), a
  // tab, the symbol with its address and displacement, and the source
  // position when known. When the symbol engine failed to load, writes the
  // error and the raw addresses instead. Stops when the stream goes bad.
  void OutputToStream(std::ostream* stream, const char* prefix) const;

  // The output above as text, without prefix.
  std::string ToString() const;

 private:
  const void* frames_[kMaxFrames];
  size_t count_ = 0;
};

// `trace.OutputToStream(&stream, nullptr)`.
void WriteStackTraceToStream(std::ostream& stream, const StackTrace& trace);

// Stores up to `max_count` return addresses of the calling thread, starting
// with this function's caller's frame, and returns how many it stored.
size_t CaptureStackFrames(const void** frames, size_t max_count);

namespace internal {

// The output of a trace whose symbol engine failed with `error`.
void OutputUnresolvedTrace(std::ostream* stream, const StackTrace& trace, const char* prefix,
                           uint32_t error);

// 0, or the error that loading the symbol engine ended with. Loads it first.
uint32_t GetSymbolInitializationError();

}  // namespace internal
}  // namespace base

#endif  // BASE_DEBUG_STACK_TRACE_H_
