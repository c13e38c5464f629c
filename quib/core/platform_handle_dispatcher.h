// A wrapped platform handle: any Windows handle, held so that it can travel
// in a message. It travels as no data and the one handle.

#ifndef QUIB_CORE_PLATFORM_HANDLE_DISPATCHER_H_
#define QUIB_CORE_PLATFORM_HANDLE_DISPATCHER_H_

#include <cstddef>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "quib/core/dispatcher.h"
#include "quib/public/cpp/platform/platform_handle.h"

namespace quib {

class PlatformHandleDispatcher : public Dispatcher {
 public:
  // A new dispatcher that owns `platform_handle`.
  static base::RefPtr<PlatformHandleDispatcher> Create(PlatformHandle platform_handle);

  // Null unless the data is empty, with no port and exactly one handle.
  static base::RefPtr<Dispatcher> Deserialize(const void* data, size_t num_bytes,
                                              const ports::PortName* ports, size_t num_ports,
                                              PlatformHandle* platform_handles,
                                              size_t num_platform_handles);

  // Gives the handle up; the dispatcher holds none afterwards.
  PlatformHandle TakePlatformHandle();

  // Dispatcher:
  Type GetType() const override;
  QuibResult Close() override;
  void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                      uint32_t* num_platform_handles) override;
  bool EndSerialize(void* destination, ports::PortName* ports,
                    PlatformHandle* platform_handles) override;
  bool BeginTransit() override;
  void CompleteTransitAndClose() override;
  void CancelTransit() override;

 private:
  explicit PlatformHandleDispatcher(PlatformHandle platform_handle);
  ~PlatformHandleDispatcher() override;

  base::Lock lock_;
  bool in_transit_ = false;
  bool is_closed_ = false;
  PlatformHandle platform_handle_;
};

}  // namespace quib

#endif  // QUIB_CORE_PLATFORM_HANDLE_DISPATCHER_H_
