#include "quib/public/cpp/platform/platform_channel.h"

#include "base/check.h"
#include "base/logging/logging.h"
#include "base/random/random.h"
#include "base/strings/string_printf.h"

namespace quib {

namespace {

constexpr DWORD kBufferBytes = 4096;
constexpr DWORD kDefaultTimeoutMs = 5000;

}  // namespace

std::wstring PlatformChannel::GeneratePipeName() {
  return base::FormatWideString(L"\\\\.\\pipe\\quib.%lu.%lu.%I64u", ::GetCurrentProcessId(),
                                ::GetCurrentThreadId(), base::RandomUint64());
}

PlatformChannel::PlatformChannel() {
  const std::wstring name = GeneratePipeName();
  // One instance only, so nobody else can be the server of this name.
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
  base::OwnedHandle server(::CreateNamedPipeW(name.c_str(), open_mode, 0, 1, kBufferBytes,
                                              kBufferBytes, kDefaultTimeoutMs, nullptr));
  SYSTEM_CHECK(server.IsValid()) << "CreateNamedPipeW";

  // Inheritable, so that a child process can be handed the client end.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;
  base::OwnedHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                         &inheritable, OPEN_EXISTING, flags, nullptr));
  SYSTEM_CHECK(client.IsValid()) << "CreateFileW";

  // The client is already there, so the connect must say exactly that.
  const BOOL connected = ::ConnectNamedPipe(server.get(), nullptr);
  SYSTEM_CHECK(!connected && ::GetLastError() == ERROR_PIPE_CONNECTED) << "ConnectNamedPipe";

  local_endpoint_ = PlatformChannelEndpoint(PlatformHandle(std::move(server)));
  remote_endpoint_ = PlatformChannelEndpoint(PlatformHandle(std::move(client)));
}

PlatformChannel::~PlatformChannel() = default;

}  // namespace quib
