// A message whose handles the broker cannot place in a live client's
// process (its handle table is full, say: any node can fill it by sending
// it handles) ends its own pipe at both ends, and the client stays. Real
// controllers over real pipes: the broker B and its clients C1 and C2,
// introduced to each other; B cannot place handles in C2.

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/error_lines.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_controller_test_support.h"
#include "quib/core/ports/event.h"

namespace quib {
namespace {

using test::BothWays;
using test::NewMessage;
using test::PeerClosed;
using test::ReadText;
using test::RefusalLines;
using test::TestNodeNetwork;
using test::WaitUntil;

// Who writes the message with a handle to C2's port R.
enum class Writer {
  // B's own port.
  kBroker,
  // C1's port: B relays the message.
  kRelayed,
  // C1's forwarding proxy: R came to C2 from C1, and the message, written
  // by W on B, was on its way through C1 meanwhile. B relays it.
  kThroughProxy,
};

struct Row {
  const char* what;
  Writer writer;
  // How many ends of a pipe of the writer's node the message also
  // carries: one (the writer's node keeps the other), or both.
  int carried_ends = 0;
};

const Row kRows[] = {
    {"B's own message", Writer::kBroker},
    {"C1's message, relayed by B", Writer::kRelayed},
    {"W's message, forwarded by C1's proxy and relayed by B", Writer::kThroughProxy},
    {"B's own message, carrying a port", Writer::kBroker, 1},
    {"C1's message, relayed by B, carrying a port", Writer::kRelayed, 1},
    {"B's own message, carrying both ends of a pipe", Writer::kBroker, 2},
    {"C1's message, relayed by B, carrying both ends of a pipe", Writer::kRelayed, 2},
};

// B, C1 and C2, with a pipe between each two of them that has carried a
// message both ways, so that C1 and C2 are introduced.
class Network {
 public:
  Network() {
    b_ = network_.AddBroker();
    c1_ = network_.Add();
    c2_ = network_.Add();
    network_.ConnectToBroker(b_, c1_);
    network_.ConnectToBroker(b_, c2_);
    for (const auto& [a, b] : std::vector<std::pair<NodeController*, NodeController*>>{
             {b_, c1_}, {b_, c2_}, {c1_, c2_}}) {
      control_pipes_.push_back(network_.MakeUsedPipe(a, b));
    }
  }

  NodeController* b() const { return b_; }
  NodeController* c1() const { return c1_; }
  NodeController* c2() const { return c2_; }

  // From now on B cannot place a handle in C2.
  void MakeC2Unplaceable() { network_.MakeClientUnplaceable(b_, c2_); }

  // The pipe from the writer `*x` (on `*x_node`) to R on C2, which has
  // carried a message both ways. For a proxy, `*w` on B writes through
  // `*x`, C1's proxy, and the message with a handle is on its way through
  // it when this returns; else that message is not written yet.
  void MakePipe(Writer writer, NodeController** x_node, ports::PortRef* x, ports::PortRef* r,
                ports::PortRef* w, base::OwnedHandle* event) {
    *x_node = writer == Writer::kBroker ? b_ : c1_;
    if (writer != Writer::kThroughProxy) {
      ASSERT_TRUE(network_.CreatePortPairAcross(*x_node, c2_, x, r));
      ASSERT_TRUE(BothWays(*x_node, *x, c2_, *r, "X and R"));
      return;
    }
    ports::PortRef z;
    ASSERT_TRUE(network_.CreatePortPairAcross(b_, c1_, w, &z));
    ASSERT_TRUE(BothWays(b_, *w, c1_, z, "W and Z"));
    *x = z;
    MakeC2Unplaceable();
    // In one task of the I/O thread, which all the nodes share: C1 sends Z
    // to C2, then W writes. W's messages reach Z before C2's acceptance
    // does, so Z, a buffering proxy, holds them and then forwards them.
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* b, NodeController* c1, ports::PortRef carrier, ports::PortRef z,
           ports::PortRef w, HANDLE event) {
          EXPECT_EQ(c1->SendUserMessage(carrier, NewMessage("Z", nullptr, z.name())),
                    ports::kPortsOk);
          EXPECT_EQ(b->SendUserMessage(w, NewMessage("before")), ports::kPortsOk);
          EXPECT_EQ(b->SendUserMessage(w, NewMessage("with a handle", event)), ports::kPortsOk);
        },
        b_, c1_, control_pipes_[2].on_a, z, *w, event->get()));
    // Z's successor on C2.
    *r = test::TakeCarriedPort(c2_, control_pipes_[2].on_b);
  }

  // Every node can shut down cleanly: no proxy, dead or alive, is left.
  bool AllCanShutDownCleanly() const {
    for (NodeController* node : {b_, c1_, c2_}) {
      if (!node->node()->CanShutdownCleanly()) return false;
    }
    return true;
  }

  // C2 is still B's and C1's peer, and every control pipe carries a
  // message both ways.
  void ExpectC2KeptAndControlPipesWhole() {
    EXPECT_NE(b_->GetPeerChannel(c2_->name()), nullptr);
    EXPECT_NE(c1_->GetPeerChannel(c2_->name()), nullptr);
    EXPECT_NE(c2_->GetPeerChannel(b_->name()), nullptr);
    for (const test::PipeAcross& pipe : control_pipes_) {
      test::ExpectWhole(pipe);
    }
  }

 private:
  TestNodeNetwork network_;
  NodeController* b_;
  NodeController* c1_;
  NodeController* c2_;
  std::vector<test::PipeAcross> control_pipes_;
};

// In each row the message is dropped alone. The writer's end reads
// peer-closed and its next write fails (and so do W's, which wrote through
// a proxy); R reads what came before and then peer-closed; the kept end of
// a carried pipe reads peer-closed. C2 stays B's and C1's peer, every other
// pipe stays whole both ways, every node can shut down cleanly, and no
// port refused an event.
TEST(UnplaceableHandlesTest, TheMessagesPipeEndsAtBothEndsAndTheClientStays) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const base::test::ErrorLines error_lines;
    Network network;
    base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    NodeController* x_node = nullptr;
    ports::PortRef x, r, w;
    network.MakePipe(row.writer, &x_node, &x, &r, &w, &event);
    ports::PortRef kept, carried;
    if (row.writer != Writer::kThroughProxy) {
      network.MakeC2Unplaceable();
      if (row.carried_ends != 0) {
        ASSERT_EQ(x_node->node()->CreatePortPair(&kept, &carried), ports::kPortsOk);
      }
      ASSERT_EQ(x_node->SendUserMessage(x, NewMessage("before")), ports::kPortsOk);
      ASSERT_EQ(x_node->SendUserMessage(
                    x, NewMessage("with a handle", event.get(),
                                  row.carried_ends != 0 ? carried.name() : ports::kInvalidPortName,
                                  row.carried_ends == 2 ? kept.name() : ports::kInvalidPortName)),
                ports::kPortsOk);
    }
    NodeController* const writer_node = row.writer == Writer::kThroughProxy ? network.b() : x_node;
    const ports::PortRef& writer_end = row.writer == Writer::kThroughProxy ? w : x;
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(writer_node, writer_end); }))
        << "the writer never reads peer-closed";
    EXPECT_EQ(writer_node->SendUserMessage(writer_end, NewMessage("later")), ports::kPeerClosed);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(network.c2(), r) == "before"; }));
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(network.c2(), r); }))
        << "R never reads peer-closed";
    std::unique_ptr<ports::UserMessageEvent> message;
    EXPECT_EQ(network.c2()->node()->GetMessage(r, &message), ports::kPeerClosed);
    EXPECT_EQ(network.c2()->SendUserMessage(r, NewMessage("later")), ports::kPeerClosed);
    if (row.carried_ends == 1) {
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(x_node, kept); }))
          << "the kept end of the carried pipe waits for ever";
    }
    network.ExpectC2KeptAndControlPipesWhole();
    EXPECT_TRUE(WaitUntil([&] { return network.AllCanShutDownCleanly(); }))
        << "a proxy is left behind";
    EXPECT_EQ(RefusalLines(error_lines), 0u);
  }
}

// C1 writes on a pipe to C2 before the two were introduced, and B cannot
// place in C2 the pipe end of their introduction. Only the two lose each
// other: the pipe between them reads peer-closed at both ends, and C2
// stays B's client, with its pipe to B whole both ways.
TEST(UnplaceableHandlesTest, AnIntroductionThatCannotBePlacedRefusesTheTwoAndKeepsTheClient) {
  const base::test::ErrorLines error_lines;
  TestNodeNetwork network;
  NodeController* const b = network.AddBroker();
  NodeController* const c1 = network.Add();
  NodeController* const c2 = network.Add();
  network.ConnectToBroker(b, c1);
  network.ConnectToBroker(b, c2);
  ports::PortRef b_to_c2, c2_to_b, x, r;
  ASSERT_TRUE(network.CreatePortPairAcross(b, c2, &b_to_c2, &c2_to_b));
  ASSERT_TRUE(network.CreatePortPairAcross(c1, c2, &x, &r));
  network.MakeClientUnplaceable(b, c2);
  ASSERT_EQ(c1->SendUserMessage(x, NewMessage("hello")), ports::kPortsOk);
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c1, x); })) << "C1's end waits for ever";
  EXPECT_EQ(c1->SendUserMessage(x, NewMessage("later")), ports::kPeerClosed);
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(c2, r); })) << "C2's end waits for ever";
  EXPECT_NE(b->GetPeerChannel(c2->name()), nullptr) << "B dropped C2";
  EXPECT_TRUE(BothWays(b, b_to_c2, c2, c2_to_b, "B and C2"));
  EXPECT_TRUE(WaitUntil([&] {
    return b->node()->CanShutdownCleanly() && c1->node()->CanShutdownCleanly() &&
           c2->node()->CanShutdownCleanly();
  }));
  EXPECT_EQ(RefusalLines(error_lines), 0u);
}

}  // namespace
}  // namespace quib
