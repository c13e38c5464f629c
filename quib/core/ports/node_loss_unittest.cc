// What the loss of another node costs and whom it reaches: a node that is
// not there costs the ports that send to it or wait for it, never a walk
// of the whole table per event, and every such port still learns of it,
// in an order that tells nothing of the node's secret hash key.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/name_test_support.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/node_delegate.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::MakeTestMessage;
using test::NewPair;
using test::Read;

const NodeName kBroker(0xB0, 0x5EED);
const NodeName kSender(0x5E, 0x5EED);

// The broker's view of the world: it knows this node and the sender, and
// takes any other node it is asked to reach for lost, as the broker does
// for a node it does not know.
class BrokerDelegate : public NodeDelegate {
 public:
  void set_node(Node* node) { node_ = node; }
  size_t accepted_sent_to_sender() const { return accepted_sent_to_sender_; }

  void ForwardEvent(const NodeName& node, ScopedEvent event) override {
    if (node == node_->name()) {
      node_->AcceptEvent(node, std::move(event));
    } else if (node == kSender) {
      if (event->type() == EventType::kPortAccepted) ++accepted_sent_to_sender_;
    } else {
      event.reset();
      node_->LostConnectionToNode(node);
    }
  }
  void BroadcastEvent(ScopedEvent) override {}
  void PortStatusChanged(const PortRef&) override {}

 private:
  Node* node_ = nullptr;
  size_t accepted_sent_to_sender_ = 0;
};

class PortsLossTest : public testing::Test {
 protected:
  PortsLossTest() : node_(kBroker, &delegate_) { delegate_.set_node(&node_); }

  // A message of the sender's for no port of this node, carrying
  // `num_ports` ports whose peers are on made-up nodes: one for all, or a
  // distinct one each.
  static std::unique_ptr<UserMessageEvent> CarrierForNoPort(size_t num_ports, bool distinct) {
    auto message = MakeTestMessage("carrier", num_ports);
    message->set_port_name(PortName(0xD0E5, 0xA0));
    message->set_from_port(PortName(0x5E, 1));
    message->set_control_sequence_num(1);
    message->set_sequence_num(1);
    for (size_t i = 0; i < num_ports; ++i) {
      PortDescriptor& descriptor = message->port_descriptors()[i];
      descriptor.peer_node_name = NodeName(0xFA4E, distinct ? i + 1 : 1);
      descriptor.peer_port_name = PortName(0xFA4E, i + 1);
      descriptor.referring_node_name = kSender;
      descriptor.referring_port_name = PortName(0x5E, i + 2);
      descriptor.next_sequence_num_to_send = 1;
      descriptor.next_sequence_num_to_receive = 1;
      message->ports()[i] = PortName(0xCA, i + 1);
    }
    return message;
  }

  // A receiving port of this node with the given peer and previous peer.
  PortRef NewPort(const NodeName& peer_node, const PortName& peer_port, const NodeName& prev_node,
                  const PortName& prev_port) {
    PortRef port;
    EXPECT_EQ(node_.CreateUninitializedPort(&port), kPortsOk);
    EXPECT_EQ(node_.InitializePort(port, peer_node, peer_port, prev_node, prev_port), kPortsOk);
    return port;
  }

  bool PeerClosed(const PortRef& port) {
    PortStatus status;
    EXPECT_EQ(node_.GetStatus(port, &status), kPortsOk);
    return status.peer_closed;
  }

  BrokerDelegate delegate_;
  Node node_;
};

// The sender's message makes each carried port and, having no port to go
// to, closes it at once; each closure goes to a node nobody knows, which
// is taken for lost. The ports looked at stay in proportion to the
// message, whatever else the table holds.
TEST_F(PortsLossTest, EventsForANodeNobodyKnowsCostTheirPortsAlone) {
  const struct {
    const char* name;
    size_t carried;
    bool distinct;
    size_t live_pipes;
  } kCases[] = {
      {"one made-up node for all", 2000, false, 0},
      {"a distinct made-up node each", 2000, true, 0},
      {"one made-up node, beside many live pipes", 16, false, 2000},
      {"a distinct one each, beside many live pipes", 16, true, 2000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BrokerDelegate delegate;
    Node node(kBroker, &delegate);
    delegate.set_node(&node);
    std::vector<std::pair<PortRef, PortRef>> live;
    for (size_t i = 0; i < c.live_pipes; ++i) live.push_back(NewPair(node));
    const std::vector<PortName> live_names = node.GetPortNamesForTesting();
    const uint64_t visits_before = node.LossPortVisitsForTesting();

    node.AcceptEvent(kSender, CarrierForNoPort(c.carried, c.distinct));

    EXPECT_LE(node.LossPortVisitsForTesting() - visits_before, c.carried);
    // Each carried port was made, its proxy told so, and closed.
    EXPECT_EQ(delegate.accepted_sent_to_sender(), c.carried);
    const std::vector<PortName> left = node.GetPortNamesForTesting();
    EXPECT_EQ(std::set<PortName>(left.begin(), left.end()),
              std::set<PortName>(live_names.begin(), live_names.end()));
    // The live pipes are untouched.
    for (const auto& [end0, end1] : live) {
      ASSERT_EQ(test::Send(node, end0, "still here"), kPortsOk);
      EXPECT_EQ(Read(node, end1), "still here");
    }
  }
}

// Every port that sends to a node that is not there, or waits for it as
// its previous peer, learns of its loss as before: at the first loss all
// of them, and at a later one (the next event for it) those made since.
TEST_F(PortsLossTest, ALossStillReachesEveryPortOfTheNode) {
  const NodeName gone(0x60, 0x5EED);
  // One end of a pipe whose other end is there.
  const PortRef reader = NewPort(gone, PortName(0x60, 1), gone, PortName(0x60, 1));
  // A pipe of this node whose writer took over from a port there: what
  // that port had on its way is lost with it.
  PortRef writer, writer_peer;
  ASSERT_EQ(node_.CreateUninitializedPort(&writer), kPortsOk);
  ASSERT_EQ(node_.CreateUninitializedPort(&writer_peer), kPortsOk);
  ASSERT_EQ(node_.InitializePort(writer, kBroker, writer_peer.name(), gone, PortName(0x60, 2)),
            kPortsOk);
  ASSERT_EQ(
      node_.InitializePort(writer_peer, kBroker, writer.name(), kBroker, writer.name()),
      kPortsOk);
  auto [bystander0, bystander1] = NewPair(node_);

  node_.LostConnectionToNode(gone);
  EXPECT_TRUE(PeerClosed(reader));
  int result = kPortsOk;
  EXPECT_EQ(Read(node_, reader, &result), "");
  EXPECT_EQ(result, kPeerClosed);
  EXPECT_TRUE(PeerClosed(writer_peer));
  EXPECT_FALSE(PeerClosed(bystander0));
  EXPECT_FALSE(PeerClosed(bystander1));

  // A port made later with its peer there learns it at the next loss,
  // which looks at nothing else.
  const PortRef late = NewPort(gone, PortName(0x60, 3), gone, PortName(0x60, 3));
  EXPECT_FALSE(PeerClosed(late));
  const uint64_t visits_before = node_.LossPortVisitsForTesting();
  node_.LostConnectionToNode(gone);
  EXPECT_TRUE(PeerClosed(late));
  EXPECT_EQ(node_.LossPortVisitsForTesting() - visits_before, 1u);

  // Back and lost again, the node's loss looks at every port there anew.
  node_.ConnectedToNode(gone);
  const PortRef after_return = NewPort(gone, PortName(0x60, 4), gone, PortName(0x60, 4));
  node_.LostConnectionToNode(gone);
  EXPECT_TRUE(PeerClosed(after_return));
  EXPECT_FALSE(PeerClosed(bystander0));
}

// Keeps, in order, what a node sends and reports: each event with its
// destination (none for a broadcast) and its bytes, and each port whose
// status changed. An event for the node itself is delivered at once.
class AnswerRecorder : public NodeDelegate {
 public:
  void set_node(Node* node) { node_ = node; }
  std::vector<std::string> TakeAnswers() { return std::move(answers_); }

  void ForwardEvent(const NodeName& node, ScopedEvent event) override {
    Record(node, *event);
    if (node == node_->name()) node_->AcceptEvent(node, std::move(event));
  }
  void BroadcastEvent(ScopedEvent event) override { Record(kInvalidNodeName, *event); }
  void PortStatusChanged(const PortRef& port) override {
    std::ostringstream text;
    text << "status of " << port.name();
    answers_.push_back(text.str());
  }

 private:
  void Record(const NodeName& to, const Event& event) {
    std::ostringstream text;
    text << "to " << to << ":" << std::hex;
    for (uint8_t byte : test::SerializeEventForTesting(event)) text << ' ' << int{byte};
    answers_.push_back(text.str());
  }

  Node* node_ = nullptr;
  std::vector<std::string> answers_;
};

// Names this node's ports from a counter, from the same start each time one
// is made, so that two runs name their ports alike.
class CountedPortNames {
 public:
  CountedPortNames() {
    next_ = 0;
    internal::SetPortNameRandomFillerForTesting(&Fill);
  }
  ~CountedPortNames() { internal::SetPortNameRandomFillerForTesting(nullptr); }

  CountedPortNames(const CountedPortNames&) = delete;
  CountedPortNames& operator=(const CountedPortNames&) = delete;

 private:
  static void Fill(void* buffer, size_t length) {
    auto* const words = static_cast<uint64_t*>(buffer);
    // Scattered, so that the order of names is not the order of making.
    for (size_t i = 0; i < length / sizeof(uint64_t); ++i) words[i] = ++next_ * 0x9E3779B97F4A7C15;
  }
  static inline uint64_t next_ = 0;
};

constexpr size_t kPortsPerKind = 100;
const NodeName kLost(0x10, 0x5EED);
const NodeName kBystander(0xB7, 0x5EED);

// The names that the lost node gave the ports of its own that this node's
// ports send to or wait for: the `i`th of kind `kind`.
PortName LostNodePort(uint64_t kind, uint64_t i) { return PortName(0xFA4E + kind, i + 1); }

// Everything a node sends and reports, in order, through three losses of
// one node with kPortsPerKind ports of each kind that they reach, its
// tables hashed under `key`: the first loss (ports whose peer is there,
// ports waiting for it as their previous peer, proxies whose successor
// was to be made there), a repeat (ports filed there since), and a loss
// after the node came back and sent something (the whole table).
std::vector<std::string> AnswersAtLossesUnderKey(const base::SecretHashKey& key) {
  internal::ScopedNameHashKeyForTesting key_scope(key);
  CountedPortNames names;
  AnswerRecorder recorder;
  Node node(kBroker, &recorder);
  recorder.set_node(&node);
  const auto new_port = [&](const NodeName& peer_node, const PortName& peer_port,
                            const NodeName& prev_node, const PortName& prev_port) {
    PortRef port;
    EXPECT_EQ(node.CreateUninitializedPort(&port), kPortsOk);
    EXPECT_EQ(node.InitializePort(port, peer_node, peer_port, prev_node, prev_port), kPortsOk);
    return port;
  };
  const PortRef carrier = new_port(kLost, LostNodePort(0, 0), kLost, LostNodePort(0, 0));
  std::vector<PortName> carried;
  for (uint64_t i = 0; i < kPortsPerKind; ++i) {
    new_port(kLost, LostNodePort(1, i), kBystander, PortName(0xB1, i + 1));
    new_port(kBystander, PortName(0xB2, i + 1), kLost, LostNodePort(2, i));
    carried.push_back(NewPair(node).first.name());
  }
  EXPECT_EQ(test::Send(node, carrier, "carrier", carried), kPortsOk);
  node.LostConnectionToNode(kLost);

  for (uint64_t i = 0; i < kPortsPerKind; ++i) {
    new_port(kLost, LostNodePort(3, i), kBystander, PortName(0xB3, i + 1));
  }
  node.LostConnectionToNode(kLost);

  node.ConnectedToNode(kLost);
  for (uint64_t i = 0; i < kPortsPerKind; ++i) {
    new_port(kBystander, PortName(0xB4, i + 1), kLost, LostNodePort(4, i));
  }
  // For no port here: it still came from there.
  node.AcceptEvent(kLost, std::make_unique<UserMessageReadAckEvent>(PortName(0xBAD, 1),
                                                                    LostNodePort(5, 0), 1, 1));
  node.LostConnectionToNode(kLost);
  return recorder.TakeAnswers();
}

// The tables that a loss walks are hashed under the node's secret key,
// and hold names that the lost node chose: were its answers in the order
// of those tables, they would tell a peer which of its names share a
// bucket. Two keys, which walk the names in two orders, give one order.
TEST(PortsLossOrderTest, ALossAnswersInOneOrderWhateverTheKey) {
  std::vector<PortName> chosen;
  for (uint64_t i = 0; i < kPortsPerKind; ++i) chosen.push_back(LostNodePort(1, i));
  ASSERT_NE(test::WalkOrderUnderKey(test::kFirstTestHashKey, chosen),
            test::WalkOrderUnderKey(test::kSecondTestHashKey, chosen));

  const std::vector<std::string> first = AnswersAtLossesUnderKey(test::kFirstTestHashKey);
  const std::vector<std::string> second = AnswersAtLossesUnderKey(test::kSecondTestHashKey);
  // Every port of every kind answered, and a good part of them more than
  // once (a status report and an event).
  EXPECT_GT(first.size(), 5 * kPortsPerKind);
  ASSERT_EQ(first.size(), second.size());
  const auto [in_first, in_second] = std::mismatch(first.begin(), first.end(), second.begin());
  EXPECT_TRUE(in_first == first.end())
      << "answer " << (in_first - first.begin()) << " of " << first.size()
      << " differs:\n  " << *in_first << "\n  " << *in_second;
}

}  // namespace
}  // namespace quib::ports
