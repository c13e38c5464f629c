// What a channel is built from: a connected pipe end, or the server end of a
// named pipe that still waits for its client, and a few flags.

#ifndef QUIB_CORE_CONNECTION_PARAMS_H_
#define QUIB_CORE_CONNECTION_PARAMS_H_

#include <utility>

#include "quib/public/cpp/platform/platform_channel_endpoint.h"

namespace quib {

// Exactly one of the two endpoints is meant to be valid.
class ConnectionParams {
 public:
  ConnectionParams() = default;
  explicit ConnectionParams(PlatformChannelEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  explicit ConnectionParams(PlatformChannelServerEndpoint server_endpoint)
      : server_endpoint_(std::move(server_endpoint)) {}
  ConnectionParams(ConnectionParams&&) noexcept = default;
  ConnectionParams& operator=(ConnectionParams&&) noexcept = default;
  ConnectionParams(const ConnectionParams&) = delete;
  ConnectionParams& operator=(const ConnectionParams&) = delete;
  ~ConnectionParams() = default;

  const PlatformChannelEndpoint& endpoint() const { return endpoint_; }
  const PlatformChannelServerEndpoint& server_endpoint() const { return server_endpoint_; }
  PlatformChannelEndpoint TakeEndpoint() { return std::move(endpoint_); }
  PlatformChannelServerEndpoint TakeServerEndpoint() { return std::move(server_endpoint_); }

  // An asynchronous invitation does not use the synchronous broker pipe.
  bool is_async() const { return is_async_; }
  void set_is_async(bool is_async) { is_async_ = is_async; }
  // The channel gives its pipe handle up at shutdown instead of closing it.
  bool leak_endpoint() const { return leak_endpoint_; }
  void set_leak_endpoint(bool leak_endpoint) { leak_endpoint_ = leak_endpoint; }
  bool is_untrusted_process() const { return is_untrusted_process_; }
  void set_is_untrusted_process(bool is_untrusted) { is_untrusted_process_ = is_untrusted; }

 private:
  bool is_async_ = false;
  bool leak_endpoint_ = false;
  bool is_untrusted_process_ = false;
  PlatformChannelEndpoint endpoint_;
  PlatformChannelServerEndpoint server_endpoint_;
};

}  // namespace quib

#endif  // QUIB_CORE_CONNECTION_PARAMS_H_
