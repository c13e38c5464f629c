#include "base/process/termination_handlers.h"

#include <windows.h>

#include "base/allocator/corvel/page_allocator.h"
#include "base/allocator/shim/allocator_shim.h"
#include "base/debug/out_of_memory.h"
#include "base/immediate_crash.h"

namespace base {
namespace {

using internal::InvalidParameterHandlerFunction;
using internal::PureCallHandlerFunction;
using internal::SetInvalidParameterHandlerFunction;
using internal::SetPureCallHandlerFunction;

// The runtime's own setters are looked up in the loaded msvcrt.dll: mingw
// links a local _set_invalid_parameter_handler that msvcrt never reads, and
// some msvcrt builds (Wine's among them) export neither setter.
internal::RuntimeFunction FindInLoadedRuntime(const char* name) {
  const HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
  if (runtime == nullptr) return nullptr;
  return reinterpret_cast<internal::RuntimeFunction>(::GetProcAddress(runtime, name));
}

template <typename Function>
Function FindRuntimeFunction(internal::RuntimeLookup lookup, const char* name) {
  return reinterpret_cast<Function>(lookup(name));
}

bool ReleaseReservationOrTerminateForShim(size_t size) {
  return ReleaseReservationOrTerminate(size) != 0;
}

}  // namespace

void EnableTerminationOnHeapCorruption() {
  ::HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
}

void EnableTerminationOnOutOfMemory() {
  // Every heap entry of the process, operator new's included, goes through
  // the shim, which tells the handler the size it could not get.
  allocator_shim::SetSizedNewHandler(&ReleaseReservationOrTerminateForShim);
  allocator_shim::SetCallNewHandlerOnMallocFailure(true);
}

int ReleaseReservationOrTerminate(size_t size) {
  if (corvel::ReleaseAddressSpaceReservation()) return 1;
  TerminateOnOutOfMemory(size);
}

void RegisterInvalidParamHandler() {
  internal::RegisterInvalidParamHandlerWith(&FindInLoadedRuntime);
}

namespace internal {

void RegisterInvalidParamHandlerWith(RuntimeLookup lookup) {
  if (auto set_invalid_parameter = FindRuntimeFunction<SetInvalidParameterHandlerFunction>(
          lookup, "_set_invalid_parameter_handler")) {
    set_invalid_parameter(&InvalidParameterHandler);
  }
  if (auto set_purecall =
          FindRuntimeFunction<SetPureCallHandlerFunction>(lookup, "_set_purecall_handler")) {
    set_purecall(&PureCallHandler);
  }
}

}  // namespace internal

void InvalidParameterHandler(const wchar_t* /*expression*/, const wchar_t* /*function*/,
                             const wchar_t* /*file*/, unsigned int /*line*/,
                             uintptr_t /*reserved*/) {
  ImmediateCrash();
}

void PureCallHandler() { ImmediateCrash(); }

}  // namespace base

// The compiler's target for a pure virtual call. A static mingw link leaves
// it an unresolved weak symbol, so such a call would jump to address 0;
// defined here, in the file every host's entry pulls in, it traps instead.
extern "C" void __cxa_pure_virtual() { base::PureCallHandler(); }
