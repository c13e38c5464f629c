// The broker's rule for announced clients, with handles of this process
// and thread standing for the announced process: which handles prove
// control, and how announcements are charged to the announcer's process.

#include "quib/core/broker_client_registry.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace quib {
namespace {

// Made-up process IDs of peers; none is looked into. Real IDs are
// multiples of 4, so none of these can be this process's.
constexpr DWORD kBroker = 5;
constexpr DWORD kProcessA = 1001;
constexpr DWORD kProcessB = 1005;

const ports::NodeName kA{0xA, 1};
const ports::NodeName kB{0xB, 1};

// This process opened with `access`.
base::OwnedProcess OwnProcess(DWORD access) {
  return base::OwnedProcess(::OpenProcess(access, FALSE, ::GetCurrentProcessId()));
}

TEST(DuplicableProcessIdTest, OnlyAProcessHandleThatGrantsDuplicationAndItsIdPasses) {
  const DWORD own = ::GetCurrentProcessId();
  const base::OwnedHandle thread(::OpenThread(THREAD_ALL_ACCESS, FALSE, ::GetCurrentThreadId()));
  ASSERT_TRUE(thread.IsValid());
  const base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const base::OwnedProcess query_only = OwnProcess(PROCESS_QUERY_LIMITED_INFORMATION);
  const base::OwnedProcess duplicate_only = OwnProcess(PROCESS_DUP_HANDLE);
  const base::OwnedProcess least =
      OwnProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION);
  const base::OwnedProcess full_query = OwnProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION);
  const base::OwnedProcess all = OwnProcess(PROCESS_ALL_ACCESS);
  const struct {
    const char* what;
    HANDLE handle;
    DWORD id;
  } kCases[] = {
      {"the query right alone", query_only.Handle(), 0},
      {"the duplicate right alone", duplicate_only.Handle(), 0},
      {"a thread handle with every right", thread.get(), 0},
      {"an event", event.get(), 0},
      {"no handle", reinterpret_cast<HANDLE>(0x12340), 0},
      {"both rights", least.Handle(), own},
      {"the duplicate right and the full query right", full_query.Handle(), own},
      {"every right", all.Handle(), own},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(internal::DuplicableProcessId(c.handle), c.id) << c.what;
  }
}

// Two peers that joined directly, A and B, each in a process of its own;
// this process is the one they announce.
class BrokerClientRegistryTest : public testing::Test {
 protected:
  BrokerClientRegistryTest() {
    registry_.AddPeer(kA, kProcessA);
    registry_.AddPeer(kB, kProcessB);
  }

  bool MayAnnounce(const ports::NodeName& announcer) {
    const DWORD id = registry_.MayAnnounce(announcer, process_.Handle());
    EXPECT_TRUE(id == 0 || id == ::GetCurrentProcessId()) << id;
    return id != 0;
  }
  void Announce(const ports::NodeName& name, const ports::NodeName& announcer) {
    registry_.AddAnnouncedClient(name, announcer, ::GetCurrentProcessId(), process_.Duplicate(),
                                 base::OwnedProcess());
  }

  const base::OwnedProcess process_ = OwnProcess(PROCESS_ALL_ACCESS);
  BrokerClientRegistry registry_{kBroker};
};

// Each announcer's process has one share of each named process: spending
// it refuses no other announcer, a client announces on its own process's
// share (never on its announcer's), and a client that goes frees its share.
TEST_F(BrokerClientRegistryTest, EachAnnouncersProcessNamesAProcessOnceWhileItsClientLives) {
  const ports::NodeName kClientOfA{0xC, 1};
  const ports::NodeName kClientOfClient{0xC, 2};
  ASSERT_TRUE(MayAnnounce(kA));
  Announce(kClientOfA, kA);
  const struct {
    const char* what;
    ports::NodeName announcer;
    bool may;
  } kCases[] = {
      {"A again", kA, false},
      {"B, whose process has its own share", kB, true},
      {"A's client, in the named process itself", kClientOfA, true},
      {"a node that is no peer", {0xD, 1}, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(MayAnnounce(c.announcer), c.may) << c.what;

  Announce(kClientOfClient, kClientOfA);
  EXPECT_FALSE(MayAnnounce(kClientOfA)) << "the client's own share is spent";
  EXPECT_TRUE(MayAnnounce(kB));
  registry_.RemovePeer(kClientOfA);
  EXPECT_TRUE(MayAnnounce(kA)) << "A's client went";
  // The client's share outlives its announcer: this process announced it.
  registry_.AddPeer(kClientOfA, ::GetCurrentProcessId());
  EXPECT_FALSE(MayAnnounce(kClientOfA));
  registry_.RemovePeer(kClientOfClient);
  EXPECT_TRUE(MayAnnounce(kClientOfA));
}

TEST_F(BrokerClientRegistryTest, NoPeerAnnouncesTheBrokersProcessOrSpendsAnUnknownProcesssShare) {
  BrokerClientRegistry in_this_process(::GetCurrentProcessId());
  in_this_process.AddPeer(kA, kProcessA);
  EXPECT_EQ(in_this_process.MayAnnounce(kA, process_.Handle()), 0u);

  registry_.AddPeer({0xE, 1}, 0);
  EXPECT_FALSE(MayAnnounce({0xE, 1})) << "a peer whose process is unknown";
}

}  // namespace
}  // namespace quib
