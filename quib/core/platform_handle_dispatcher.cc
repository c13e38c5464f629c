/*
 * Wraps one platform handle so it can travel in a message as zero bytes, zero ports and exactly
 * one handle. One lock guards the handle and the `in_transit_` and `is_closed_` flags. A send runs
 * BeginTransit, then StartSerialize and EndSerialize, and then either CompleteTransitAndClose or
 * CancelTransit. EndSerialize hands out the same handle value without giving it up, and only
 * CompleteTransitAndClose releases it without closing it. Close is refused while a transit is
 * open.
 */
#include "quib/core/platform_handle_dispatcher.h"

#include <utility>

namespace quib {

// static
base::RefPtr<PlatformHandleDispatcher> PlatformHandleDispatcher::Create(
    PlatformHandle platform_handle) {
  return base::RefPtr<PlatformHandleDispatcher>(
      new PlatformHandleDispatcher(std::move(platform_handle)));
}

// static
base::RefPtr<Dispatcher> PlatformHandleDispatcher::Deserialize(
    const void* /*data*/, size_t num_bytes, const ports::PortName* /*ports*/, size_t num_ports,
    PlatformHandle* platform_handles, size_t num_platform_handles) {
  // The shape must match what StartSerialize reports, so two handles or any data bytes give null
  // instead of a dispatcher.
  if (num_bytes != 0 || num_ports != 0 || num_platform_handles != 1) return nullptr;
  return Create(std::move(platform_handles[0]));
}

PlatformHandleDispatcher::PlatformHandleDispatcher(PlatformHandle platform_handle)
    : platform_handle_(std::move(platform_handle)) {}

PlatformHandleDispatcher::~PlatformHandleDispatcher() = default;

PlatformHandle PlatformHandleDispatcher::TakePlatformHandle() {
  base::AutoLock lock(lock_);
  // Neither flag changes here, so the dispatcher still reads as open, with an empty handle.
  return std::move(platform_handle_);
}

Dispatcher::Type PlatformHandleDispatcher::GetType() const { return Type::kPlatformHandle; }

QuibResult PlatformHandleDispatcher::Close() {
  base::AutoLock lock(lock_);
  // A second Close and a Close during transit both return INVALID_ARGUMENT and leave the handle as
  // it is.
  if (is_closed_ || in_transit_) return QUIB_RESULT_INVALID_ARGUMENT;
  is_closed_ = true;
  platform_handle_.reset();
  return QUIB_RESULT_OK;
}

void PlatformHandleDispatcher::StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                                              uint32_t* num_platform_handles) {
  *num_bytes = 0;
  *num_ports = 0;
  *num_platform_handles = 1;
}

bool PlatformHandleDispatcher::EndSerialize(void* /*destination*/, ports::PortName* /*ports*/,
                                            PlatformHandle* platform_handles) {
  base::AutoLock lock(lock_);
  // A closed dispatcher has no handle left to lay out, so serialization fails.
  if (is_closed_) return false;
  // The same value: the dispatcher lets go of it only when the transit
  // completes, so a message that fails to lay out leaves the handle here.
  platform_handles[0] = PlatformHandle(base::OwnedHandle(platform_handle_.GetHandle()));
  return true;
}

bool PlatformHandleDispatcher::BeginTransit() {
  base::AutoLock lock(lock_);
  // Only one transit at a time: a second BeginTransit fails until CompleteTransitAndClose or
  // CancelTransit ends the first.
  if (in_transit_) return false;
  // A closed dispatcher never enters transit, so the result is false for it as well.
  in_transit_ = !is_closed_;
  return in_transit_;
}

void PlatformHandleDispatcher::CompleteTransitAndClose() {
  base::AutoLock lock(lock_);
  in_transit_ = false;
  // Once the transit completes the dispatcher counts as closed, so a later Close returns
  // INVALID_ARGUMENT.
  is_closed_ = true;
  // The message owns the handle now.
  (void)platform_handle_.Release();
}

void PlatformHandleDispatcher::CancelTransit() {
  base::AutoLock lock(lock_);
  // The handle stays owned here, and Close works again afterwards.
  in_transit_ = false;
}

}  // namespace quib
