// However one end of a pipe dies, its peer hears of it wherever it sits:
// real controllers over real pipes, a broker B with the clients C1, C2 and
// D, and two nodes, E and E2, that isolated connections joined to C1 alone.

#include <windows.h>

#include <algorithm>
#include <atomic>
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
#include "quib/core/ports/port.h"
#include "quib/public/cpp/platform/platform_channel.h"

namespace quib {
namespace {

using test::BothWays;
using test::NewMessage;
using test::PeerClosed;
using test::ReadText;
using test::RefusalLines;
using test::TestNodeNetwork;
using test::WaitUntil;

// How the end X, which C1 holds, dies.
enum class Death {
  // C1 goes: every channel to it breaks.
  kHolderLost,
  // C1 sends X to C2, and the channel between them breaks before C2 takes
  // X: X is a proxy whose successor is never made. C2 lives on, a client of
  // B still.
  kProxyInFlight,
  // X rides, with a handle, in a message for E that C1 drops.
  kCarriedByDroppedMessage,
  // C1 hands X over the isolated connection to E, which may not reach the
  // node of X's peer.
  kHandedToIsolatedPeer,
};

// Where X's peer Y sits.
enum class Site { kC1, kB, kD, kE, kE2 };

// What becomes of the pipe between X and Y.
enum class Fate { kEnds, kWorks, kUnreachable };

struct Row {
  Death death;
  Site site;
  Fate fate;
  // Why a pipe works or a row cannot be reached.
  const char* why = "";
};

const char* Describe(Death death) {
  switch (death) {
    case Death::kHolderLost:
      return "X's holder C1 lost";
    case Death::kProxyInFlight:
      return "X dies as a proxy in flight to C2, C1's channel to C2 broken";
    case Death::kCarriedByDroppedMessage:
      return "X carried by a message dropped for E";
    case Death::kHandedToIsolatedPeer:
      return "X handed over the isolated connection to E";
  }
  return "";
}

const char* Describe(Site site) {
  switch (site) {
    case Site::kC1:
      return "Y on C1 itself";
    case Site::kB:
      return "Y on the broker B";
    case Site::kD:
      return "Y on D, a client of B";
    case Site::kE:
      return "Y on E, the isolated peer";
    case Site::kE2:
      return "Y on E2, a second isolated peer";
  }
  return "";
}

// The nodes, and a pipe between each two of them that talk, each of which
// has carried a message both ways, so that they are each other's peers.
class Network {
 public:
  // With `e_joins_broker`, E is also a client of B, and so reaches B's
  // other clients; C1 still knows it only by the isolated connection. (E
  // joins B after that connection: C1 takes no isolated peer by the name
  // of a node its broker knows.)
  explicit Network(bool e_joins_broker = false) {
    b_ = network_.AddBroker();
    c1_ = network_.Add();
    c2_ = network_.Add();
    d_ = network_.Add();
    e_ = network_.Add();
    e2_ = network_.Add();
    for (NodeController* client : {c1_, c2_, d_}) network_.ConnectToBroker(b_, client);
    JoinIsolated(e_, &p_on_c1_, &p_on_e_);
    JoinIsolated(e2_, &p2_on_c1_, &p2_on_e2_);
    if (e_joins_broker) network_.ConnectToBroker(b_, e_);
    for (const auto& [a, b] : std::vector<std::pair<NodeController*, NodeController*>>{
             {c1_, b_}, {c1_, c2_}, {c1_, d_}, {c1_, e_}, {c1_, e2_}, {b_, d_}, {b_, c2_}}) {
      control_pipes_.push_back(network_.MakeUsedPipe(a, b));
    }
  }

  NodeController* At(Site site) const {
    switch (site) {
      case Site::kC1:
        return c1_;
      case Site::kB:
        return b_;
      case Site::kD:
        return d_;
      case Site::kE:
        return e_;
      case Site::kE2:
        return e2_;
    }
    return nullptr;
  }

  // The pipe X (on C1) to Y (at `site`), which has carried a message both
  // ways.
  void MakePipe(Site site, ports::PortRef* x, ports::PortRef* y) {
    NodeController* const y_node = At(site);
    if (site == Site::kC1) {
      ASSERT_EQ(c1_->node()->CreatePortPair(x, y), ports::kPortsOk);
    } else {
      ASSERT_TRUE(network_.CreatePortPairAcross(c1_, y_node, x, y));
    }
    ASSERT_TRUE(BothWays(c1_, *x, y_node, *y, "X and Y"));
  }

  // Ends X as `death` says. For a hand-over, `*x_on_e` becomes X's
  // successor on E.
  void Kill(Death death, const ports::PortRef& x, ports::PortRef* x_on_e) {
    switch (death) {
      case Death::kHolderLost:
        network_.RunOnIOThread(base::BindOnce([](NodeController* c1) { c1->DropAllPeers(); }, c1_));
        dead_.push_back(c1_);
        return;
      case Death::kProxyInFlight:
        SendToC2AndBreakTheirChannel(x);
        return;
      case Death::kCarriedByDroppedMessage: {
        base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_EQ(c1_->SendUserMessage(p_on_c1_, NewMessage("X", event.get(), x.name())),
                  ports::kPortsOk);
        return;
      }
      case Death::kHandedToIsolatedPeer:
        ASSERT_EQ(c1_->SendUserMessage(p_on_c1_, NewMessage("X", nullptr, x.name())),
                  ports::kPortsOk);
        *x_on_e = TakePortAtE();
        return;
    }
  }

  // Every live node can shut down cleanly: no proxy, dead or alive, is left.
  bool AllCanShutDownCleanly() const {
    for (NodeController* node : {b_, c1_, c2_, d_, e_, e2_}) {
      if (!IsDead(node) && !node->node()->CanShutdownCleanly()) return false;
    }
    return true;
  }

  // Every control pipe between live nodes carries a message both ways.
  void ExpectControlPipesWhole() {
    for (const test::PipeAcross& pipe : control_pipes_) {
      if (IsDead(pipe.a) || IsDead(pipe.b) || IsBroken(pipe.a, pipe.b)) continue;
      test::ExpectWhole(pipe);
    }
  }

  // `origin` (B or E) sends `x` to C1, which reads the message and at
  // once writes X on in a message with a handle for E, which C1 drops: X
  // goes on before its hand-over to C1 may have settled.
  void SendOnAtOnce(Site origin, const ports::PortRef& x) {
    NodeController* const from = At(origin);
    const bool from_e = origin == Site::kE;
    const ports::PortRef& on_origin = from_e ? p_on_e_ : control_pipes_[0].on_b;
    const ports::PortRef& on_c1 = from_e ? p_on_c1_ : control_pipes_[0].on_a;
    ASSERT_EQ(from->SendUserMessage(on_origin, NewMessage("X", nullptr, x.name())),
              ports::kPortsOk);
    const ports::PortRef x_on_c1 = test::TakeCarriedPort(c1_, on_c1);
    base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_EQ(c1_->SendUserMessage(p_on_c1_, NewMessage("X on", event.get(), x_on_c1.name())),
              ports::kPortsOk);
  }

  // At once, in one task of the I/O thread: C1 sends `x` over the
  // isolated connection to E, and D sends `y`, X's peer, to C1; neither
  // node has heard of the other's hand-over when it starts its own. Then,
  // in the same task, `then` runs. `*x_on_e` and `*y_on_c1` become their
  // successors.
  void CrossHandOvers(const ports::PortRef& x, const ports::PortRef& y, base::OnceClosure then,
                      ports::PortRef* x_on_e, ports::PortRef* y_on_c1) {
    const test::PipeAcross& carrier = control_pipes_[2];
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* c1, ports::PortRef to_e, ports::PortName x, NodeController* d,
           ports::PortRef to_c1, ports::PortName y, base::OnceClosure then) {
          EXPECT_EQ(c1->SendUserMessage(to_e, NewMessage("X", nullptr, x)), ports::kPortsOk);
          EXPECT_EQ(d->SendUserMessage(to_c1, NewMessage("Y", nullptr, y)), ports::kPortsOk);
          std::move(then).Run();
        },
        c1_, p_on_c1_, x.name(), d_, carrier.on_b, y.name(), std::move(then)));
    *x_on_e = TakePortAtE();
    *y_on_c1 = test::TakeCarriedPort(c1_, carrier.on_a);
  }

  NodeController* c1() const { return c1_; }
  NodeController* d() const { return d_; }
  NodeController* e() const { return e_; }

 private:
  // Joins `isolated` to C1 by an isolated connection, whose pipe is
  // `*on_c1` to `*on_isolated`.
  void JoinIsolated(NodeController* isolated, ports::PortRef* on_c1, ports::PortRef* on_isolated) {
    ports::PortRef c1_joined, isolated_joined;
    ASSERT_EQ(c1_->node()->CreatePortPair(on_c1, &c1_joined), ports::kPortsOk);
    ASSERT_EQ(isolated->node()->CreatePortPair(on_isolated, &isolated_joined), ports::kPortsOk);
    PlatformChannel pipe;
    c1_->ConnectIsolated(ConnectionParams(pipe.TakeLocalEndpoint()), c1_joined, "");
    isolated->ConnectIsolated(ConnectionParams(pipe.TakeRemoteEndpoint()), isolated_joined, "");
    ASSERT_TRUE(BothWays(c1_, *on_c1, isolated, *on_isolated, "isolated"));
  }

  // C1 sends X to C2 on their control pipe, and C2 shuts its channel to C1
  // in the same task of the I/O thread, before it reads anything more: X's
  // successor is never made, and the two lose each other.
  void SendToC2AndBreakTheirChannel(const ports::PortRef& x) {
    const test::PipeAcross& carrier = control_pipes_[1];
    const size_t ports_on_c2 = c2_->node()->GetPortNamesForTesting().size();
    network_.RunOnIOThread(base::BindOnce(
        [](NodeController* c1, NodeController* c2, ports::PortRef on_c1, ports::PortName x) {
          EXPECT_EQ(c1->SendUserMessage(on_c1, NewMessage("X", nullptr, x)), ports::kPortsOk);
          const base::RefPtr<NodeChannel> to_c1 = c2->GetPeerChannel(c1->name());
          ASSERT_NE(to_c1, nullptr);
          to_c1->ShutDown();
          c2->DropPeer(c1->name(), to_c1.get());
        },
        c1_, c2_, carrier.on_a, x.name()));
    broken_.push_back({c1_, c2_});
    EXPECT_TRUE(WaitUntil([&] { return c1_->GetPeerChannel(c2_->name()) == nullptr; }));
    network_.FlushIOThread();
    EXPECT_EQ(c2_->node()->GetPortNamesForTesting().size(), ports_on_c2) << "C2 took X after all";
  }

  // Reads the message that carried X at E, and gives X's successor there.
  ports::PortRef TakePortAtE() { return test::TakeCarriedPort(e_, p_on_e_); }

  bool IsDead(NodeController* node) const {
    return std::find(dead_.begin(), dead_.end(), node) != dead_.end();
  }

  bool IsBroken(NodeController* a, NodeController* b) const {
    return std::find(broken_.begin(), broken_.end(), std::make_pair(a, b)) != broken_.end();
  }

  TestNodeNetwork network_;
  NodeController* b_;
  NodeController* c1_;
  NodeController* c2_;
  NodeController* d_;
  NodeController* e_;
  NodeController* e2_;
  // The isolated connections' own pipes.
  ports::PortRef p_on_c1_, p_on_e_;
  ports::PortRef p2_on_c1_, p2_on_e2_;
  std::vector<test::PipeAcross> control_pipes_;
  std::vector<NodeController*> dead_;
  // Links whose channel broke, as (C1, other).
  std::vector<std::pair<NodeController*, NodeController*>> broken_;
};

const Row kRows[] = {
    {Death::kHolderLost, Site::kC1, Fate::kUnreachable, "a node lost takes both ends with it"},
    {Death::kHolderLost, Site::kB, Fate::kEnds},
    {Death::kHolderLost, Site::kD, Fate::kEnds},
    {Death::kHolderLost, Site::kE, Fate::kEnds},
    {Death::kHolderLost, Site::kE2, Fate::kEnds},
    {Death::kProxyInFlight, Site::kC1, Fate::kEnds},
    {Death::kProxyInFlight, Site::kB, Fate::kEnds},
    {Death::kProxyInFlight, Site::kD, Fate::kEnds},
    {Death::kProxyInFlight, Site::kE, Fate::kEnds},
    {Death::kProxyInFlight, Site::kE2, Fate::kEnds},
    {Death::kCarriedByDroppedMessage, Site::kC1, Fate::kEnds},
    {Death::kCarriedByDroppedMessage, Site::kB, Fate::kEnds},
    {Death::kCarriedByDroppedMessage, Site::kD, Fate::kEnds},
    {Death::kCarriedByDroppedMessage, Site::kE, Fate::kEnds},
    {Death::kCarriedByDroppedMessage, Site::kE2, Fate::kEnds},
    {Death::kHandedToIsolatedPeer, Site::kC1, Fate::kWorks, "E reaches C1, which handed X over"},
    {Death::kHandedToIsolatedPeer, Site::kB, Fate::kEnds},
    {Death::kHandedToIsolatedPeer, Site::kD, Fate::kEnds},
    {Death::kHandedToIsolatedPeer, Site::kE, Fate::kWorks, "X joins Y on E"},
    {Death::kHandedToIsolatedPeer, Site::kE2, Fate::kEnds},
};

// In each row where the pipe ends, Y reads peer-closed and its next write
// fails (and so does X's successor where there is one); in each where it
// works, it carries messages both ways. Either way no proxy is left, every
// live node can shut down cleanly, and every other pipe between live nodes
// stays whole both ways.
TEST(PipeEndLossTest, ThePeerHearsOfItWhereverItSits) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(Describe(row.death)) + ", " + Describe(row.site));
    if (row.fate == Fate::kUnreachable) continue;
    const base::test::ErrorLines error_lines;
    Network network;
    ports::PortRef x, y, x_on_e;
    network.MakePipe(row.site, &x, &y);
    network.Kill(row.death, x, &x_on_e);
    NodeController* const y_node = network.At(row.site);
    if (row.fate == Fate::kWorks) {
      SCOPED_TRACE(row.why);
      EXPECT_TRUE(BothWays(network.e(), x_on_e, y_node, y, "after the hand-over"));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return PeerClosed(y_node, y); })) << "Y never reads peer-closed";
      EXPECT_EQ(y_node->SendUserMessage(y, NewMessage("later")), ports::kPeerClosed);
      if (x_on_e.IsValid()) {
        EXPECT_TRUE(WaitUntil([&] { return PeerClosed(network.e(), x_on_e); }));
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return network.AllCanShutDownCleanly(); }))
        << "a proxy is left behind";
    network.ExpectControlPipesWhole();
    EXPECT_EQ(RefusalLines(error_lines), 0u);
  }
}

// X and Y are a pipe of B's, or of E's; X goes to C1, which carries it on
// at once in a message with a handle for E, which it drops, whether or not
// X's hand-over to C1 has settled meanwhile. Y reads its peer closed, its
// next write fails, and nothing is left behind.
TEST(PipeEndLossTest, AnEndCarriedOnAsItArrivesEndsItsPipe) {
  for (const Site origin : {Site::kB, Site::kE}) {
    SCOPED_TRACE(Describe(origin));
    const base::test::ErrorLines error_lines;
    Network network;
    NodeController* const node = network.At(origin);
    ports::PortRef x, y;
    ASSERT_EQ(node->node()->CreatePortPair(&x, &y), ports::kPortsOk);
    network.SendOnAtOnce(origin, x);
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(node, y); })) << "Y never reads peer-closed";
    EXPECT_EQ(node->SendUserMessage(y, NewMessage("later")), ports::kPeerClosed);
    EXPECT_TRUE(WaitUntil([&] { return network.AllCanShutDownCleanly(); }))
        << "a proxy is left behind";
    network.ExpectControlPipesWhole();
    EXPECT_EQ(RefusalLines(error_lines), 0u);
  }
}

// Y wrote a message, then one with a handle, which both wait at X on C1
// when C1 hands X to E. E, a client of B too, reaches Y's node, but C1
// knows it by the isolated connection alone: C1's proxy cannot forward the
// handle. X's successor reads what came before, then its peer closed; Y,
// wherever it sits, reads its peer closed and its next write fails; and
// the proxy, which nothing more reaches, is not left behind.
TEST(PipeEndLossTest, AProxyThatCannotForwardAHandleEndsItsPipeAtBothEnds) {
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (const Site site : {Site::kC1, Site::kB, Site::kD}) {
    SCOPED_TRACE(Describe(site));
    const base::test::ErrorLines error_lines;
    Network network(/*e_joins_broker=*/true);
    ports::PortRef x, y, x_on_e;
    network.MakePipe(site, &x, &y);
    NodeController* const y_node = network.At(site);
    ASSERT_EQ(y_node->SendUserMessage(y, NewMessage("before")), ports::kPortsOk);
    ASSERT_EQ(y_node->SendUserMessage(y, NewMessage("with a handle", event.get())),
              ports::kPortsOk);
    ASSERT_TRUE(WaitUntil([&] {
      ports::PortStatus status;
      return network.c1()->node()->GetStatus(x, &status) == ports::kPortsOk &&
             status.queued_message_count == 2;
    }));
    network.Kill(Death::kHandedToIsolatedPeer, x, &x_on_e);
    EXPECT_TRUE(WaitUntil([&] { return ReadText(network.e(), x_on_e) == "before"; }));
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(network.e(), x_on_e); }));
    EXPECT_TRUE(WaitUntil([&] { return PeerClosed(y_node, y); })) << "Y never reads peer-closed";
    EXPECT_EQ(y_node->SendUserMessage(y, NewMessage("later")), ports::kPeerClosed);
    EXPECT_TRUE(WaitUntil([&] { return network.AllCanShutDownCleanly(); }))
        << "a proxy is left behind";
    network.ExpectControlPipesWhole();
    EXPECT_EQ(RefusalLines(error_lines), 0u);
  }
}

// C1 hands X over the isolated connection to E while D hands X's peer Y
// to C1. E reaches not D, where Y was when X left: the pipe ends at both
// ends. Y's old port on D, a proxy, must not stay behind: D can shut down
// cleanly, and the shutdown it was asked for as Y left calls back.
TEST(PipeEndLossTest, CrossingHandOversAcrossAnIsolatedConnectionLeaveNoProxy) {
  const base::test::ErrorLines error_lines;
  Network network;
  ports::PortRef x, y, x_on_e, y_on_c1;
  network.MakePipe(Site::kD, &x, &y);
  auto shut_down = std::make_shared<std::atomic<bool>>(false);
  network.CrossHandOvers(
      x, y,
      base::BindOnce(
          [](NodeController* d, std::shared_ptr<std::atomic<bool>> flag) {
            d->RequestShutdown(base::BindOnce(
                [](const std::shared_ptr<std::atomic<bool>>& flag) { *flag = true; }, flag));
          },
          network.d(), shut_down),
      &x_on_e, &y_on_c1);
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(network.e(), x_on_e); }))
      << "X never reads peer-closed";
  EXPECT_TRUE(WaitUntil([&] { return PeerClosed(network.c1(), y_on_c1); }))
      << "Y never reads peer-closed";
  EXPECT_EQ(network.e()->SendUserMessage(x_on_e, NewMessage("later")), ports::kPeerClosed);
  EXPECT_EQ(network.c1()->SendUserMessage(y_on_c1, NewMessage("later")), ports::kPeerClosed);
  EXPECT_TRUE(WaitUntil([&] { return network.AllCanShutDownCleanly(); }))
      << "a proxy is left behind";
  EXPECT_TRUE(WaitUntil([&] { return shut_down->load(); })) << "D's shutdown never calls back";
  network.ExpectControlPipesWhole();
  EXPECT_EQ(RefusalLines(error_lines), 0u);
}

}  // namespace
}  // namespace quib
