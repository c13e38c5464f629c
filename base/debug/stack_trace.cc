#include "base/debug/stack_trace.h"

#include <windows.h>

// dbghelp.h needs windows.h first.
#include <dbghelp.h>
#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>

#include "base/memory/lazy_global.h"
#include "base/strings/string_printf.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

// The layouts dbghelp expects, whatever the headers say.
static_assert(sizeof(SYMBOL_INFO) == 88);
static_assert(sizeof(IMAGEHLP_LINE64) == 40);

// SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES.
constexpr DWORD kSymbolOptions = 0x16;
// SymInitialize sometimes fails with STATUS_INFO_LENGTH_MISMATCH while the
// process's module list changes under it; trying again usually succeeds.
constexpr DWORD kInfoLengthMismatch = 0xC0000004;
constexpr int kSymbolInitializeAttempts = 3;
constexpr DWORD kSearchPathCharacters = 1024;
constexpr DWORD kModulePathCharacters = 1024;
constexpr size_t kSymbolBufferSize = 600;
constexpr ULONG kMaxSymbolNameLength = 255;

// Written while the symbol lock is created, read after it is published.
DWORD g_symbol_error = 0;
bool g_symbols_initialized_before = false;

LazyGlobalState g_symbol_lock_state{0};

bool InitializeSymbolEngine(HANDLE process) {
  for (int attempt = 0; attempt < kSymbolInitializeAttempts; ++attempt) {
    // No invasion: registering every module of the process costs a set-up
    // per module (dozens of system libraries), most of which no trace shows;
    // the modules of the frames written are registered as they come.
    if (::SymInitialize(process, nullptr, FALSE)) {
      g_symbol_error = 0;
      return true;
    }
    g_symbol_error = ::GetLastError();
    if (g_symbol_error != kInfoLengthMismatch) return false;
  }
  return false;
}

// The directory of the process's executable, without a trailing separator;
// empty when the query fails.
std::wstring ExecutableDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  std::wstring directory(path, length);
  const size_t separator = directory.find_last_of(L'\\');
  directory.resize(separator == std::wstring::npos ? 0 : separator);
  return directory;
}

void InitializeSymbols() {
  const HANDLE process = ::GetCurrentProcess();
  if (g_symbols_initialized_before) ::SymCleanup(process);
  g_symbols_initialized_before = true;

  ::SymSetOptions(kSymbolOptions);
  if (!InitializeSymbolEngine(process)) {
    // A stale engine left by someone else's SymInitialize; start it afresh.
    if (g_symbol_error != ERROR_INVALID_PARAMETER) return;
    ::SymCleanup(process);
    if (!InitializeSymbolEngine(process)) return;
  }

  wchar_t search_path[kSearchPathCharacters];
  if (!::SymGetSearchPathW(process, search_path, kSearchPathCharacters)) {
    g_symbol_error = ::GetLastError();
    return;
  }
  // Our symbols live in the executables themselves, beside which the engine
  // does not look by default.
  const std::wstring new_path = std::wstring(search_path) + L";" + ExecutableDirectory();
  g_symbol_error = ::SymSetSearchPathW(process, new_path.c_str()) ? 0 : ::GetLastError();
}

Lock* SymbolLock() {
  return LazyGlobalGetOrCreate<Lock>(&g_symbol_lock_state, [] {
    InitializeSymbols();
    return new Lock;
  });
}

// The frames whose modules the engine should know, for the module-list walk.
struct FrameModules {
  HANDLE process;
  const void* const* frames;
  size_t count;
};

// Whether one of the frames lies in the module at `base`.
bool HoldsAFrame(const FrameModules& frame_modules, DWORD64 base, ULONG size) {
  for (size_t i = 0; i < frame_modules.count; ++i) {
    const DWORD64 address = reinterpret_cast<uintptr_t>(frame_modules.frames[i]);
    if (address >= base && address - base < size) return true;
  }
  return false;
}

// Called for each module of the process: registers it when it holds a frame
// and the engine does not know it yet.
BOOL CALLBACK RegisterModuleIfItHoldsAFrame(PCWSTR name, DWORD64 base, ULONG size, void* context) {
  const auto* frame_modules = static_cast<const FrameModules*>(context);
  if (!HoldsAFrame(*frame_modules, base, size)) return TRUE;
  const HANDLE process = frame_modules->process;
  if (::SymGetModuleBase64(process, base) != 0) return TRUE;
  // The walk gives the module's name; the engine needs its file to find the
  // symbols beside it.
  wchar_t path[kModulePathCharacters];
  const DWORD length =
      ::GetModuleFileNameExW(process, reinterpret_cast<HMODULE>(base), path, kModulePathCharacters);
  const wchar_t* const image = length > 0 && length < kModulePathCharacters ? path : name;
  ::SymLoadModuleExW(process, nullptr, image, name, base, size, nullptr, 0);
  return TRUE;
}

// Registers with the engine the modules that hold `frames` and that it does
// not know yet (including those loaded since it started). The module list is
// read as SymInitialize's invasion reads it, without the loader lock, which a
// dying thread may hold.
void RegisterModulesOfFrames(HANDLE process, const void* const* frames, size_t count) {
  bool all_known = true;
  for (size_t i = 0; i < count && all_known; ++i) {
    all_known = ::SymGetModuleBase64(process, reinterpret_cast<uintptr_t>(frames[i])) != 0;
  }
  if (all_known) return;
  FrameModules frame_modules{process, frames, count};
  ::EnumerateLoadedModulesW64(process, &RegisterModuleIfItHoldsAFrame, &frame_modules);
}

// The C runtime's "%p" form.
void WriteAddress(std::ostream* stream, const void* address) {
  *stream << FormatToString("%016llX",
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
}

void WriteFrame(std::ostream* stream, const void* address, const char* prefix) {
  const HANDLE process = ::GetCurrentProcess();
  const DWORD64 address64 = reinterpret_cast<uintptr_t>(address);

  alignas(SYMBOL_INFO) char buffer[kSymbolBufferSize] = {};
  SYMBOL_INFO* const symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = kMaxSymbolNameLength;
  DWORD64 symbol_displacement = 0;
  const bool has_symbol = ::SymFromAddr(process, address64, &symbol_displacement, symbol);

  IMAGEHLP_LINE64 line = {};
  line.SizeOfStruct = sizeof(line);
  DWORD line_displacement = 0;
  const bool has_line = ::SymGetLineFromAddr64(process, address64, &line_displacement, &line);

  if (prefix != nullptr) *stream << prefix;
  *stream << "\t";
  if (has_symbol) {
    *stream << symbol->Name << " [0x";
    WriteAddress(stream, address);
    *stream << "+" << symbol_displacement;
  } else {
    *stream << "(No symbol) [0x";
    WriteAddress(stream, address);
  }
  *stream << "]";
  if (has_line) *stream << " (" << line.FileName << ":" << line.LineNumber << ")";
  *stream << "\n";
}

}  // namespace

size_t CaptureStackFrames(const void** frames, size_t max_count) {
  const DWORD count = static_cast<DWORD>(std::min<size_t>(max_count, StackTrace::kMaxFrames));
  return ::RtlCaptureStackBackTrace(0, count, const_cast<void**>(frames), nullptr);
}

StackTrace::StackTrace() : StackTrace(kMaxFrames) {}

StackTrace::StackTrace(size_t count) { count_ = CaptureStackFrames(frames_, count); }

StackTrace::StackTrace(const void* const* frames, size_t count)
    : count_(std::min(count, kMaxFrames)) {
  std::copy(frames, frames + count_, frames_);
}

void StackTrace::OutputToStream(std::ostream* stream, const char* prefix) const {
  Lock* const lock = SymbolLock();
  if (g_symbol_error != 0) {
    internal::OutputUnresolvedTrace(stream, *this, prefix, g_symbol_error);
    return;
  }
  *stream << "Backtrace:\n";
  LockScope scope(*lock);
  RegisterModulesOfFrames(::GetCurrentProcess(), frames_, count_);
  for (size_t i = 0; i < count_ && stream->good(); ++i) WriteFrame(stream, frames_[i], prefix);
}

std::string StackTrace::ToString() const {
  std::ostringstream stream;
  OutputToStream(&stream, nullptr);
  return stream.str();
}

void WriteStackTraceToStream(std::ostream& stream, const StackTrace& trace) {
  trace.OutputToStream(&stream, nullptr);
}

namespace internal {

void OutputUnresolvedTrace(std::ostream* stream, const StackTrace& trace, const char* prefix,
                           uint32_t error) {
  *stream << "Error initializing symbols (" << error << ").  Dumping unresolved backtrace:\n";
  for (size_t i = 0; i < trace.count() && stream->good(); ++i) {
    if (prefix != nullptr) *stream << prefix;
    *stream << "\t";
    WriteAddress(stream, trace.frames()[i]);
    *stream << "\n";
  }
}

uint32_t GetSymbolInitializationError() {
  SymbolLock();
  return g_symbol_error;
}

}  // namespace internal
}  // namespace base
