#include "base/win/scoped_winrt_initializer.h"

#include "base/location/code_location.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"

namespace base {
namespace {

// RO_INIT_MULTITHREADED; roapi.h is not needed for one constant.
constexpr int kRoInitMultithreaded = 1;

using RoInitializeFunction = HRESULT(WINAPI*)(int init_type);
using RoUninitializeFunction = void(WINAPI*)();

template <typename Function>
Function GetCombase(const char* name) {
  // FARPROC converts to another function type only through void(*)(), which
  // GCC's -Wcast-function-type exempts.
  return reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(internal::GetCombaseFunction(name)));
}

}  // namespace

namespace internal {

FARPROC GetCombaseFunction(const char* name) {
  // Loaded once and kept for the life of the process, so the entries found
  // in it stay valid.
  static const HMODULE combase = [] {
    ScopedMayLoadLibraryAtBackgroundPriority priority(
        CodeLocation("operator()", "..\\..\\base\\win\\scoped_winrt_initializer", 27, nullptr),
        nullptr);
    return ::LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }();
  if (combase == nullptr) return nullptr;
  return ::GetProcAddress(combase, name);
}

}  // namespace internal

ScopedWinrtInitializer::ScopedWinrtInitializer() {
  static const RoInitializeFunction ro_initialize =
      GetCombase<RoInitializeFunction>("RoInitialize");
  hr_ = ro_initialize != nullptr ? ro_initialize(kRoInitMultithreaded) : E_FAIL;
}

ScopedWinrtInitializer::~ScopedWinrtInitializer() {
  if (FAILED(hr_)) return;
  static const RoUninitializeFunction ro_uninitialize =
      GetCombase<RoUninitializeFunction>("RoUninitialize");
  if (ro_uninitialize != nullptr) ro_uninitialize();
}

}  // namespace base
