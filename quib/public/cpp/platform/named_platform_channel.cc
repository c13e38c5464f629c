/*
 * Creates the server end of a named pipe and opens client ends by name. The constructor picks the
 * name (given, or built from the process id, the thread id and a random 64-bit number), turns the
 * SDDL string into a security descriptor, and creates the pipe under that descriptor.
 * LocalFreeDescriptor keeps the descriptor alive until the constructor returns. ConnectToServer
 * waits for a free instance of the name and then opens it as an overlapped client.
 */
#include "quib/public/cpp/platform/named_platform_channel.h"

#include <sddl.h>

#include "base/check.h"
#include "base/logging/logging.h"
#include "base/random/random.h"
#include "base/strings/string_printf.h"

namespace quib {

namespace {

// Server and client both put this before the name, so server_name L"abc" serves and connects to
// \\.\pipe\quib.abc.
constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\quib.";
constexpr DWORD kBufferBytes = 4096;
// Stored in the pipe as its default wait; a client calling WaitNamedPipeW with 0 waits this long.
constexpr DWORD kDefaultTimeoutMs = 5000;
// SECURITY_SQOS_PRESENT with SECURITY_ANONYMOUS limits the server to anonymous-level impersonation
// of the client; overlapped matches the server's overlapped mode.
constexpr DWORD kClientFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;

// Frees a descriptor that ConvertStringSecurityDescriptorToSecurityDescriptorW
// allocated.
struct LocalFreeDescriptor {
  explicit LocalFreeDescriptor(PSECURITY_DESCRIPTOR descriptor) : descriptor(descriptor) {}
  ~LocalFreeDescriptor() { ::LocalFree(descriptor); }
  LocalFreeDescriptor(const LocalFreeDescriptor&) = delete;
  LocalFreeDescriptor& operator=(const LocalFreeDescriptor&) = delete;
  PSECURITY_DESCRIPTOR descriptor;
};

}  // namespace

NamedPlatformChannel::NamedPlatformChannel(const NamedPlatformChannelOptions& options)
    : server_name_(options.server_name) {
  // For example, process 1200 and thread 44 give "1200.44.<random>", the prefix the unit test
  // checks.
  if (server_name_.empty()) {
    server_name_ = base::FormatWideString(L"%lu.%lu.%I64u", ::GetCurrentProcessId(),
                                          ::GetCurrentThreadId(), base::RandomUint64());
  }
  const std::wstring& sddl = options.security_descriptor.empty()
                                 ? std::wstring(kDefaultSecurityDescriptor)
                                 : options.security_descriptor;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The null last argument skips returning the descriptor's size.
  SYSTEM_CHECK(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                      &descriptor, nullptr))
      << "ConvertStringSecurityDescriptorToSecurityDescriptorW";
  // Frees the descriptor when the constructor returns, after CreateNamedPipeW has used it.
  LocalFreeDescriptor free_descriptor(descriptor);
  // FALSE keeps the server handle from being inherited.
  SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};

  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // With uniqueness, FILE_FLAG_FIRST_PIPE_INSTANCE and a limit of one instance make creation fail
  // while a pipe of the name exists; otherwise several servers of one name can wait.
  if (options.enforce_uniqueness) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD instances = options.enforce_uniqueness ? 1 : PIPE_UNLIMITED_INSTANCES;
  const std::wstring pipe_name = kPipePrefix + server_name_;
  // A pipe mode of only PIPE_REJECT_REMOTE_CLIENTS gives a byte-type pipe read in byte mode that
  // refuses remote clients.
  server_endpoint_ = PlatformChannelServerEndpoint(PlatformHandle(base::OwnedHandle(
      ::CreateNamedPipeW(pipe_name.c_str(), open_mode, PIPE_REJECT_REMOTE_CLIENTS, instances,
                         kBufferBytes, kBufferBytes, kDefaultTimeoutMs, &attributes))));
}

NamedPlatformChannel::~NamedPlatformChannel() = default;

PlatformChannelEndpoint NamedPlatformChannel::ConnectToServer(const std::wstring& server_name) {
  const std::wstring pipe_name = kPipePrefix + server_name;
  // A time-out of 0 waits as long as the server's default.
  if (!::WaitNamedPipeW(pipe_name.c_str(), 0)) return PlatformChannelEndpoint();
  // Share mode 0 and null security attributes give a client handle that is not inheritable; a
  // failed open yields an invalid, hence empty, endpoint.
  return PlatformChannelEndpoint(PlatformHandle(
      base::OwnedHandle(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, kClientFlags, nullptr))));
}

PlatformChannelEndpoint NamedPlatformChannel::ConnectToServer(
    const NamedPlatformChannelOptions& options) {
  return ConnectToServer(options.server_name);
}

}  // namespace quib
