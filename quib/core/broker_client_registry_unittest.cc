// The broker's rule for announced clients, on made-up process IDs, and on
// this process where a client must be seen to hold its channel.

#include "quib/core/broker_client_registry.h"

#include <windows.h>

#include <vector>

#include "quib/public/cpp/platform/platform_channel.h"
#include "gtest/gtest.h"

namespace quib {
namespace {

// Made-up process IDs; none is looked into.
constexpr DWORD kBroker = 4;
constexpr DWORD kRootA = 1000;
constexpr DWORD kRootB = 1004;
constexpr DWORD kFresh = 2000;
constexpr DWORD kOther = 2004;

const ports::NodeName kA{0xA, 1};
const ports::NodeName kB{0xB, 1};

// A second handle of this process, which a registry may look into.
base::OwnedProcess OwnProcess() {
  return base::OwnedProcess(
      ::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                    ::GetCurrentProcessId()));
}

// Two peers that joined directly, A and B, each in a process of its own.
class BrokerClientRegistryTest : public testing::Test {
 protected:
  BrokerClientRegistryTest() {
    registry_.AddPeer(kA, kRootA);
    registry_.AddPeer(kB, kRootB);
  }

  bool MayAnnounce(const ports::NodeName& announcer, DWORD process_id) {
    std::vector<ports::NodeName> squatters;
    const bool may = registry_.MayAnnounce(announcer, process_id, &squatters);
    EXPECT_TRUE(squatters.empty());
    return may;
  }
  // Records `name` as announced by `announcer` in `process_id`, without a
  // process to look into.
  void Announce(const ports::NodeName& name, const ports::NodeName& announcer, DWORD process_id) {
    registry_.AddAnnouncedClient(name, announcer, process_id, base::OwnedProcess(), L"none");
  }

  BrokerClientRegistry registry_{kBroker};
};

TEST_F(BrokerClientRegistryTest, AProcessIsRefusedOnlyWhenItIsAPeersOrTheSameRootNamedIt) {
  const ports::NodeName kClientOfA{0xC, 1};
  const ports::NodeName kClientOfClient{0xC, 2};
  Announce(kClientOfA, kA, kFresh);
  Announce(kClientOfClient, kClientOfA, kOther);
  const struct {
    const char* what;
    ports::NodeName announcer;
    DWORD process_id;
    bool may;
  } kCases[] = {
      {"no process ID", kA, 0, false},
      {"the broker's process", kA, kBroker, false},
      {"the announcer's own process", kA, kRootA, false},
      {"a directly joined peer's process", kA, kRootB, false},
      {"a process its root named already", kA, kFresh, false},
      {"the same, through a client of the root", kClientOfA, kOther, false},
      {"the same, through a client's client", kClientOfClient, kFresh, false},
      {"a process another root named, not seen to be its client's", kB, kFresh, true},
      {"a process nobody named", kA, 3000, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MayAnnounce(c.announcer, c.process_id), c.may) << c.what;
  }
  // A client that goes frees its root's claim; one root's refusals do not
  // count against another's.
  registry_.RemovePeer(kClientOfClient);
  EXPECT_TRUE(MayAnnounce(kA, kOther));
}

// This process plays the announced one (the broker is said to be another):
// a client whose pipe it holds is seen to hold its channel, and one
// announced without a process to look into never is.
TEST_F(BrokerClientRegistryTest, AClientWhoseProcessHoldsItsChannelOwnsIt) {
  const DWORD own = ::GetCurrentProcessId();
  const ports::NodeName kSquatter{0x5, 1};
  const ports::NodeName kHonest{0x5, 2};
  const ports::NodeName kThirdRoot{0xD, 1};
  registry_.AddPeer(kThirdRoot, 1008);
  Announce(kSquatter, kA, own);
  std::vector<ports::NodeName> squatters;
  EXPECT_TRUE(registry_.MayAnnounce(kB, own, &squatters)) << "a squatter's claim refused B";
  EXPECT_TRUE(squatters.empty());

  // Its process holds its end; the broker's end is held here too, which
  // changes nothing: the pipe is the one looked for.
  PlatformChannel pipe;
  const PlatformChannelEndpoint client_end = pipe.TakeRemoteEndpoint();
  const std::wstring pipe_name = internal::PipeObjectName(client_end.platform_handle().GetHandle());
  ASSERT_FALSE(pipe_name.empty());
  registry_.AddAnnouncedClient(kHonest, kB, own, OwnProcess(), pipe_name);
  EXPECT_FALSE(registry_.MayAnnounce(kThirdRoot, own, &squatters));
  EXPECT_EQ(squatters, std::vector<ports::NodeName>{kSquatter});
}

TEST_F(BrokerClientRegistryTest, ASenderIsDroppedOnlyPastTheBound) {
  for (size_t i = 0; i < BrokerClientRegistry::kMaxRefusalsPerSender; ++i) {
    EXPECT_FALSE(registry_.CountRefusal(kA)) << i;
  }
  EXPECT_TRUE(registry_.CountRefusal(kA));
  EXPECT_FALSE(registry_.CountRefusal(kB));
  // A peer that goes takes its count with it.
  registry_.RemovePeer(kA);
  EXPECT_FALSE(registry_.CountRefusal(kA));
}

}  // namespace
}  // namespace quib
