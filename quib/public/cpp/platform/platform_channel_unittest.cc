/*
 * Tests that PlatformChannel yields a connected pair whose remote end alone is inheritable, and
 * that its names differ only in their random part. NamedPlatformChannel tests check that a server
 * accepts a client by name, that uniqueness refuses a second server, and that connecting to no
 * server gives an empty endpoint. Connection is proven by writing "ping" and "pong" in opposite
 * directions.
 */
#include "quib/public/cpp/platform/platform_channel.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"
#include "quib/core/channel_test_support.h"
#include "quib/public/cpp/platform/named_platform_channel.h"

namespace quib {
namespace {

// Sends a few bytes each way between two connected ends.
void ExpectConnected(const PlatformChannelEndpoint& a, const PlatformChannelEndpoint& b) {
  // An ASSERT in a void helper returns only from the helper; the calling test goes on.
  ASSERT_TRUE(a.is_valid());
  ASSERT_TRUE(b.is_valid());
  // Each direction is checked separately because the pipe is duplex.
  ASSERT_TRUE(test::WriteToPipe(a.platform_handle().GetHandle(), "ping"));
  EXPECT_EQ(test::ReadFromPipe(b.platform_handle().GetHandle(), 4), "ping");
  ASSERT_TRUE(test::WriteToPipe(b.platform_handle().GetHandle(), "pong"));
  EXPECT_EQ(test::ReadFromPipe(a.platform_handle().GetHandle(), 4), "pong");
}

TEST(PlatformChannelTest, EndsAreConnectedAndOnlyTheRemoteOneIsInheritable) {
  PlatformChannel channel;
  PlatformChannelEndpoint local = channel.TakeLocalEndpoint();
  PlatformChannelEndpoint remote = channel.TakeRemoteEndpoint();
  ExpectConnected(local, remote);
  DWORD flags = 0;
  // The client end was made with inheritable security attributes and the server end with null
  // ones, so only the remote flags carry HANDLE_FLAG_INHERIT.
  ASSERT_TRUE(::GetHandleInformation(remote.platform_handle().GetHandle(), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  ASSERT_TRUE(::GetHandleInformation(local.platform_handle().GetHandle(), &flags));
  EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
  // The first Take moved the endpoint out and left it empty, so taking it again gives an invalid
  // endpoint.
  EXPECT_FALSE(channel.TakeLocalEndpoint().is_valid());
}

TEST(PlatformChannelTest, NamesOfOneThreadDifferInTheirRandomPart) {
  const std::wstring first = PlatformChannel::GeneratePipeName();
  const std::wstring second = PlatformChannel::GeneratePipeName();
  // Both names share the process and thread ids, so only the random 64-bit part can tell them
  // apart.
  EXPECT_NE(first, second);
  const std::wstring prefix = L"\\\\.\\pipe\\quib." + std::to_wstring(::GetCurrentProcessId()) +
                              L"." + std::to_wstring(::GetCurrentThreadId()) + L".";
  EXPECT_EQ(first.substr(0, prefix.size()), prefix);
  EXPECT_EQ(second.substr(0, prefix.size()), prefix);
  // Two channels on one thread can be built only if their names differ: the constructor creates
  // with FILE_FLAG_FIRST_PIPE_INSTANCE and a failure is fatal.
  PlatformChannel a;
  PlatformChannel b;
  ExpectConnected(a.TakeLocalEndpoint(), a.TakeRemoteEndpoint());
}

TEST(NamedPlatformChannelTest, ClientConnectsByName) {
  NamedPlatformChannelOptions options;
  // Default options: a generated name, the default SDDL and no uniqueness.
  NamedPlatformChannel server(options);
  const std::wstring prefix = std::to_wstring(::GetCurrentProcessId()) + L"." +
                              std::to_wstring(::GetCurrentThreadId()) + L".";
  // Unlike GeneratePipeName, the server name carries no pipe prefix.
  EXPECT_EQ(server.GetServerName().substr(0, prefix.size()), prefix);
  PlatformChannelServerEndpoint server_end = server.TakeServerEndpoint();
  ASSERT_TRUE(server_end.is_valid());
  // The pipe stays available after the take because server_end now owns its handle.
  PlatformChannelEndpoint client = NamedPlatformChannel::ConnectToServer(server.GetServerName());
  ASSERT_TRUE(client.is_valid());
  // The server handle is rewrapped as a connected endpoint; the client has connected, and the two
  // kinds differ only in their tag.
  ExpectConnected(PlatformChannelEndpoint(server_end.TakePlatformHandle()), client);
}

TEST(NamedPlatformChannelTest, UniquenessRefusesASecondServer) {
  NamedPlatformChannelOptions options;
  // The process id in the name keeps test runs in separate processes apart.
  options.server_name = L"named-unique-" + std::to_wstring(::GetCurrentProcessId());
  options.enforce_uniqueness = true;
  NamedPlatformChannel first(options);
  EXPECT_EQ(first.GetServerName(), options.server_name);
  PlatformChannelServerEndpoint first_end = first.TakeServerEndpoint();
  EXPECT_TRUE(first_end.is_valid());
  // Wine refuses with 231 where Windows says 5: only the refusal matters.
  NamedPlatformChannel second(options);
  EXPECT_FALSE(second.TakeServerEndpoint().is_valid());

  // Without uniqueness several servers of one name may wait.
  options.server_name += L"-shared";
  options.enforce_uniqueness = false;
  // Both servers of one name succeed because creation then allows unlimited instances.
  NamedPlatformChannel third(options);
  NamedPlatformChannel fourth(options);
  EXPECT_TRUE(third.TakeServerEndpoint().is_valid());
  EXPECT_TRUE(fourth.TakeServerEndpoint().is_valid());
}

TEST(NamedPlatformChannelTest, ConnectingToNoServerGivesAnEmptyEndpoint) {
  // WaitNamedPipeW fails because no pipe of this name exists.
  EXPECT_FALSE(NamedPlatformChannel::ConnectToServer(L"nobody-serves-this").is_valid());
  NamedPlatformChannelOptions options;
  options.server_name = L"nobody-serves-this-either";
  // Only the name of the options matters here.
  EXPECT_FALSE(NamedPlatformChannel::ConnectToServer(options).is_valid());
}

}  // namespace
}  // namespace quib
