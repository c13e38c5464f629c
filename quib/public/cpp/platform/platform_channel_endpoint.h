// The two kinds of pipe end a channel runs over: a connected end, and the
// server end of a named pipe that no client has connected to yet.

#ifndef QUIB_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_
#define QUIB_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_

#include <utility>

#include "quib/public/cpp/platform/platform_handle.h"

namespace quib {

namespace internal {

// One pipe handle, moved in and out; the two endpoint kinds differ only in
// what the handle is connected to.
template <typename Tag>
class PipeEndpoint {
 public:
  PipeEndpoint() = default;
  explicit PipeEndpoint(PlatformHandle handle) : handle_(std::move(handle)) {}
  PipeEndpoint(PipeEndpoint&&) noexcept = default;
  PipeEndpoint& operator=(PipeEndpoint&&) noexcept = default;
  PipeEndpoint(const PipeEndpoint&) = delete;
  PipeEndpoint& operator=(const PipeEndpoint&) = delete;
  ~PipeEndpoint() = default;

  bool is_valid() const { return handle_.is_valid(); }
  const PlatformHandle& platform_handle() const { return handle_; }
  PlatformHandle TakePlatformHandle() { return std::move(handle_); }
  void reset() { handle_.reset(); }

 private:
  PlatformHandle handle_;
};

struct ConnectedTag;
struct ServerTag;

}  // namespace internal

// The connected end of a pipe; empty when its handle is invalid.
using PlatformChannelEndpoint = internal::PipeEndpoint<internal::ConnectedTag>;

// The server end of a named pipe, waiting for its client.
using PlatformChannelServerEndpoint = internal::PipeEndpoint<internal::ServerTag>;

}  // namespace quib

#endif  // QUIB_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_
