// The invitee's side of a broker pipe: blocking reads and writes on
// whatever thread calls it. It receives the node-channel pipe and asks the
// inviter for writable shared memory, which the invitee may lack the rights
// to make itself.

#ifndef QUIB_CORE_BROKER_H_
#define QUIB_CORE_BROKER_H_

#include <windows.h>

#include <cstddef>

#include "base/memory/shared_memory/writable_shared_region.h"
#include "base/synchronization/lock.h"
#include "quib/core/broker_messages.h"
#include "quib/core/channel.h"
#include "quib/public/cpp/platform/platform_channel_endpoint.h"
#include "quib/public/cpp/platform/platform_handle.h"

namespace quib {

class Broker {
 public:
  // Uses `handle` (must be valid) as the broker pipe. When
  // `wait_for_channel_handle`, blocks until the inviter's first message
  // arrives or the pipe breaks; a malformed first message is fatal.
  Broker(PlatformHandle handle, bool wait_for_channel_handle);
  ~Broker();

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The node-channel pipe the inviter sent; empty when none came or it was
  // taken already.
  PlatformChannelEndpoint GetInviterEndpoint();
  // True when the inviter sent a pipe name rather than a pipe: it holds no
  // handle of this process, so no handle can pass between the two.
  bool inviter_lacks_process() const { return inviter_lacks_process_; }

  // Asks the inviter for a writable region of `size` bytes (at most 32
  // bits' worth) and waits for it; empty on failure. Any thread.
  base::WritableSharedRegion GetWritableSharedMemoryRegion(size_t size);

  // Reads one message of `expected_type` from `pipe`: none when the read
  // fails; fatal when the bytes are no frame or of another type.
  static Channel::MessagePtr WaitForBrokerMessage(HANDLE pipe, BrokerMessageType expected_type);

 private:
  PlatformHandle sync_channel_;
  PlatformChannelEndpoint inviter_endpoint_;
  bool inviter_lacks_process_ = false;
  // Serialises requests: each is one write and one read.
  base::Lock lock_;
};

}  // namespace quib

#endif  // QUIB_CORE_BROKER_H_
