// An unnamed pipe pair that joins this process with one it will start.

#ifndef QUIB_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_
#define QUIB_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_

#include <string>

#include "quib/public/cpp/platform/platform_channel_endpoint.h"

namespace quib {

// Creates a connected, overlapped, byte-stream pipe: the local end is the
// server end; the remote end is inheritable, for a child process. Failing
// to create either is fatal.
class PlatformChannel {
 public:
  PlatformChannel();
  PlatformChannel(PlatformChannel&&) noexcept = default;
  PlatformChannel& operator=(PlatformChannel&&) noexcept = default;
  PlatformChannel(const PlatformChannel&) = delete;
  PlatformChannel& operator=(const PlatformChannel&) = delete;
  ~PlatformChannel();

  PlatformChannelEndpoint TakeLocalEndpoint() { return std::move(local_endpoint_); }
  PlatformChannelEndpoint TakeRemoteEndpoint() { return std::move(remote_endpoint_); }

  // The pipe name a new channel of this thread would use, with a fresh
  // random part.
  static std::wstring GeneratePipeName();

 private:
  PlatformChannelEndpoint local_endpoint_;
  PlatformChannelEndpoint remote_endpoint_;
};

}  // namespace quib

#endif  // QUIB_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_H_
