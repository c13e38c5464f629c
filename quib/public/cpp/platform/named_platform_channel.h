// A named pipe that a process serves and others connect to by name.

#ifndef QUIB_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_
#define QUIB_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_

#include <string>

#include "quib/public/cpp/platform/platform_channel_endpoint.h"

namespace quib {

struct NamedPlatformChannelOptions {
  // Empty: a name is generated.
  std::wstring server_name;
  // SDDL; empty: full access for the system, the administrators and the
  // owner.
  std::wstring security_descriptor;
  // At most one server of the name may exist.
  bool enforce_uniqueness = false;
};

// Creates the server end of "\\.\pipe\quib.<name>". A failed creation leaves
// the server endpoint invalid (the channel built on it fails later); an
// unparsable security descriptor is fatal.
class NamedPlatformChannel {
 public:
  // What an empty `security_descriptor` stands for.
  static constexpr wchar_t kDefaultSecurityDescriptor[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

  explicit NamedPlatformChannel(const NamedPlatformChannelOptions& options);
  NamedPlatformChannel(NamedPlatformChannel&&) noexcept = default;
  NamedPlatformChannel& operator=(NamedPlatformChannel&&) noexcept = default;
  NamedPlatformChannel(const NamedPlatformChannel&) = delete;
  NamedPlatformChannel& operator=(const NamedPlatformChannel&) = delete;
  ~NamedPlatformChannel();

  // The name used, without the pipe prefix.
  const std::wstring& GetServerName() const { return server_name_; }
  PlatformChannelServerEndpoint TakeServerEndpoint() { return std::move(server_endpoint_); }

  // Opens the client end of the pipe served under `server_name`; empty when
  // no server waits or the open fails.
  static PlatformChannelEndpoint ConnectToServer(const std::wstring& server_name);
  // The same; only the options' name is used.
  static PlatformChannelEndpoint ConnectToServer(const NamedPlatformChannelOptions& options);

 private:
  std::wstring server_name_;
  PlatformChannelServerEndpoint server_endpoint_;
};

}  // namespace quib

#endif  // QUIB_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_
