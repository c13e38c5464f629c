// A seeded random model of a network of honest nodes: pipes whose ends
// write, now and then in bursts, read, travel inside messages (often on
// again at once, in chains of hops), close, and merge on one node or
// across two (ends that were handed on too), while each link between two
// nodes delivers in its own order, links interleave at random, any link
// may stall for hundreds of steps, and a user message may take the slower
// road through a relay while the writer's later ones go direct. In the
// runs that lose nodes, a node is lost at any moment, often one that has
// just handed an end on or been handed one, whatever point the hand-over
// has reached, finished or not, and the peer of an end just handed on
// often writes at once.
//
// What must hold. At every read, each message is read once, in order,
// from its writer, and nothing after a read that answered peer-closed;
// once a write failed, every later one fails. Once everything is
// delivered and read:
// - every pipe between two held ends on live nodes carries a message both
//   ways, or reads peer-closed at both ends with later writes failing;
// - every end whose pipe did not end has read all its peer wrote; an end
//   whose pipe ended read a prefix of it and then peer-closed;
// - every end whose peer end is gone (closed, lost with its node, or in a
//   message nobody will read) reads peer-closed;
// - an end told that its peer closed reads peer-closed once it read what
//   came;
// - no live node holds anything for a lost one.
// Then every end closes and everything is delivered: no live node keeps a
// port but the one leak the README names (a proxy left waiting for the
// successor that a lost node named, handing an end on, and never made),
// and every account of every live node is zero. Without a loss, no pipe
// ends that its ends did not close and no event is ever refused.
//
// A failure names its seed and step, and the shape: what happened to the
// end and to its peer end (made, handed on, arrived, merged, which
// messages took the relay, when reads or writes first failed), and which
// nodes were lost when.
//
// Seeds: each test runs a modest range, less the seeds that fail until the
// faults lost nodes still cause are mended. The seeds known to go wrong
// still, as the README says, run on their own, checked to go wrong in that
// way alone; anywhere else a failure of that shape is marked as the
// README's stall. To run further by hand, QUIB_PORTS_MODEL_SEEDS=FIRST-LAST
// (or one seed) runs every other test of this file over that whole range
// instead, goes on past failing seeds and names them all at the end, e.g.
//   QUIB_PORTS_MODEL_SEEDS=1-20000 build/wine-run build/quib/quib_unittests.exe
//       --gtest_filter='PortsModel*.*LostNodes*'

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/name.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::MakeTestMessage;
using test::PayloadOf;
using test::TestNodeNetwork;
using Link = TestNodeNetwork::Link;

constexpr size_t kNone = SIZE_MAX;

// Links in a fixed order, to key what is held back.
struct LinkLess {
  bool operator()(const Link& a, const Link& b) const {
    return std::tie(a.from, a.to, a.relayed) < std::tie(b.from, b.to, b.relayed);
  }
};

// What the refusals name, one line each.
std::string Describe(const std::vector<TestNodeNetwork::Refusal>& refusals) {
  std::ostringstream text;
  for (const auto& refusal : refusals) {
    text << "node " << refusal.to << " refused an event of type " << static_cast<int>(refusal.type)
         << " from node " << refusal.from << "; ";
  }
  return text.str();
}

// How many failures the running test has had so far.
int FailureCount() {
  const testing::TestResult& result =
      *testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result.total_part_count(); ++i) {
    failures += result.GetTestPartResult(i).failed() ? 1 : 0;
  }
  return failures;
}

// A node of the test network by its index, for messages.
long long IndexOf(const NodeName& node) { return static_cast<long long>(node.v1) - 1; }

// What a port holds and whom it waits for, for a failure's message.
std::string DescribePort(const Port& port) {
  std::ostringstream text;
  text << "state " << static_cast<int>(port.state) << ", " << port.pending_event_count()
       << " parked events, " << port.message_queue.queued_message_count()
       << " queued messages, next to read " << port.message_queue.next_sequence_num()
       << ", last to read " << port.last_sequence_num_to_receive << ", peer closed "
       << port.peer_closed << (port.peer_lost_unexpectedly ? " unexpectedly" : "")
       << ", peer on node " << IndexOf(port.peer_node_name) << ", previous peer on node "
       << IndexOf(port.prev_node_name) << ", answered by node " << IndexOf(port.answered_by)
       << ", removal awaited " << port.remove_proxy_on_last_message;
  return text.str();
}

// One end of a pipe as the model sees it.
struct End {
  enum class Where { kHeld, kInFlight, kClosed, kMerged, kGone };
  Where where = Where::kHeld;
  size_t node = 0;
  PortRef port;
  // The end it talks to; changes only by a merge.
  size_t peer = kNone;
  // Messages it wrote, and read from its peer.
  uint64_t sent = 0;
  uint64_t read = 0;
  // While in flight: the end that wrote the message carrying it, and the
  // message's number. Whoever reads that end's messages reads it.
  size_t carrier = kNone;
  uint64_t carrier_number = 0;
  // It was handed on to another node at least once.
  bool handed_on = false;
  // A read answered peer-closed, a write failed.
  bool read_peer_closed = false;
  bool write_failed = false;
  // What happened to it, for the shape a failure names.
  std::string history;
};

const char* NameOf(End::Where where) {
  switch (where) {
    case End::Where::kHeld:
      return "held";
    case End::Where::kInFlight:
      return "in a message nobody reads";
    case End::Where::kClosed:
      return "closed";
    case End::Where::kMerged:
      return "merged";
    case End::Where::kGone:
      return "lost with its node";
  }
  return "?";
}

// How often each operation is picked, out of the sum.
struct Mix {
  size_t write;
  size_t read;
  size_t move;
  size_t close;
  size_t local_merge;
  size_t remote_merge;
  size_t new_pipe;
  size_t stall;
  // Last, and none in the honest mixes, whose seeds thus draw as they
  // always did.
  size_t burst = 0;
  size_t lose = 0;
  // Of the merges, the percentage that join an end that was handed on.
  size_t handed_on_merge = 0;
};

// Mostly traffic and moves.
constexpr Mix kTrafficMix = {34, 22, 18, 4, 5, 5, 6, 6};
// Fresh pipes merged again and again, on one node and across two, into
// chains of merges whose far ends write and close.
constexpr Mix kMergeMix = {24, 16, 8, 5, 12, 20, 18, 6};
// The two with bursts and lost nodes, and merges of ends handed on.
constexpr Mix kTrafficLossMix = {34, 22, 18, 4, 5, 5, 6, 6, 2, 2, 50};
constexpr Mix kMergeLossMix = {24, 16, 8, 5, 12, 20, 18, 6, 2, 3, 50};
// The control: the same without the loss.
constexpr Mix WithoutLosses(Mix mix) {
  mix.lose = 0;
  return mix;
}

// Port names drawn from a run's seed, so that the seed repeats the run:
// the nodes keep their ports in tables ordered by name, hashed with the
// fixed form the seeds were found with.
class SeededPortNames {
 public:
  explicit SeededPortNames(uint32_t seed) {
    Generator().seed(seed);
    internal::SetPortNameRandomFillerForTesting(&Fill);
  }
  ~SeededPortNames() { internal::SetPortNameRandomFillerForTesting(nullptr); }

  SeededPortNames(const SeededPortNames&) = delete;
  SeededPortNames& operator=(const SeededPortNames&) = delete;

 private:
  // The filler is a plain function: it draws from the one generator the
  // running model seeded.
  static std::mt19937_64& Generator() {
    static std::mt19937_64 generator;
    return generator;
  }
  static void Fill(void* buffer, size_t length) {
    auto* const bytes = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(Generator()());
  }

  internal::ScopedFixedNameHashForTesting fixed_hash_;
};

class Model {
 public:
  // With `counts_readme_stall`, an end that waits as the README says the
  // model's networks still do is counted instead of failing.
  Model(uint32_t seed, const Mix& mix, bool counts_readme_stall = false)
      : names_(seed),
        random_(seed),
        num_nodes_(4 + Pick(3)),
        network_(num_nodes_, seed),
        mix_(mix),
        lost_(num_nodes_, false),
        counts_readme_stall_(counts_readme_stall),
        failures_at_start_(FailureCount()) {
    network_.set_relay_chooser([this](size_t from, size_t to, const Event& event) {
      if (Pick(8) != 0) return false;
      // The relay is the slower road: it often lags far behind, but not
      // once the last step is done.
      const Link relay = {from, to, /*relayed=*/true};
      if (!IsStalled(relay) && Pick(2) == 0) {
        const size_t until = step_ + 20 + Pick(300);
        if (!settling_) stalled_until_[relay] = until;
      }
      NoteRelayed(from, to, event);
      return true;
    });
    network_.set_send_filter([this](size_t from, size_t to, const Event& event) {
      NoteHandOver(from, to, event);
      return true;
    });
  }

  ~Model() {
    network_.set_relay_chooser(nullptr);
    network_.set_send_filter(nullptr);
  }

  void Run() {
    for (size_t i = 0; i < kInitialPipes; ++i) NewPipe();
    for (step_ = 0; step_ < kSteps; ++step_) {
      SCOPED_TRACE(testing::Message() << "step " << step_);
      Step();
      for (size_t n = Pick(6); n > 0 && DeliverOneLink(); --n) {
      }
      CheckNoRefusal();
      if (Failed()) return;
    }
    SCOPED_TRACE("after the last step");
    stalled_until_.clear();
    settling_ = true;
    // Readers take everything, which may bring carried ends in, until
    // nothing changes.
    for (bool progress = true; progress;) {
      DeliverAll();
      progress = false;
      for (size_t i = 0; i < ends_.size(); ++i) progress |= DrainReads(i, SIZE_MAX, false);
    }
    CheckNoRefusal();
    CheckLostNodesHoldNothing();
    CheckEnds();
    CloseEverything();
  }

  // How many ends waited as the README says, when counted.
  size_t readme_stalls() const { return readme_stalls_; }

 private:
  static constexpr size_t kInitialPipes = 10;
  static constexpr size_t kSteps = 400;

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  Node& NodeAt(size_t index) { return network_.node(index); }
  bool Live(size_t node) const { return !lost_[node]; }
  bool Failed() const { return FailureCount() > failures_at_start_; }

  bool IsStalled(const Link& link) const {
    const auto entry = stalled_until_.find(link);
    return entry != stalled_until_.end() && entry->second > step_;
  }

  // Delivers the front of one link that is not stalled; false when none.
  bool DeliverOneLink() {
    std::vector<Link> links = network_.QueuedLinks();
    std::erase_if(links, [this](const Link& link) { return IsStalled(link); });
    if (links.empty()) return false;
    return network_.DeliverFrontOf(links[Pick(links.size())]);
  }

  void DeliverAll() {
    for (size_t delivered = 0; DeliverOneLink();) {
      if (++delivered < TestNodeNetwork::kMaxDeliveries) continue;
      ADD_FAILURE() << "events keep coming after " << delivered << " deliveries";
      return;
    }
  }

  // No event is refused while no node was lost. After a loss, a message
  // for a pipe that ended with it may be: what counts then is that both
  // ends see the pipe end.
  void CheckNoRefusal() {
    const std::vector<TestNodeNetwork::Refusal> refusals = network_.TakeRefusals();
    if (!lost_any_) {
      EXPECT_TRUE(refusals.empty()) << Describe(refusals);
    }
  }

  // Appends to the history of `index`.
  void Note(size_t index, const std::string& what) {
    std::ostringstream text;
    text << (ends_[index].history.empty() ? "" : "; ") << what << " at step " << step_;
    ends_[index].history += text.str();
  }

  // The message a model end wrote, as its payload names it: writer,
  // number, carried end (-1 for none). False for another message.
  static bool ParsePayload(const Event& event, size_t* writer, uint64_t* number, long* carried) {
    if (event.type() != EventType::kUserMessage) return false;
    std::istringstream payload(PayloadOf(static_cast<const UserMessageEvent&>(event)));
    return static_cast<bool>(payload >> *writer >> *number >> *carried);
  }

  void NoteRelayed(size_t from, size_t to, const Event& event) {
    size_t writer;
    uint64_t number;
    long carried;
    if (!ParsePayload(event, &writer, &number, &carried) || writer >= ends_.size()) return;
    std::ostringstream text;
    text << "#" << number << " relayed from node " << from << " to node " << to;
    Note(writer, text.str());
  }

  // Records each successor a node names for another node, in a user
  // message or a merge, and each that node makes, to tell the README's
  // leak.
  void NoteHandOver(size_t from, size_t to, const Event& event) {
    if (to == TestNodeNetwork::kOutside) return;
    switch (event.type()) {
      case EventType::kPortAccepted:
        accepted_.insert({to, event.port_name()});
        break;
      case EventType::kMergePort: {
        const auto& merge = static_cast<const MergePortEvent&>(event);
        named_successors_[{to, merge.new_port_name()}] = {
            from, merge.port_descriptor().referring_port_name};
        break;
      }
      case EventType::kUserMessage: {
        const auto& message = static_cast<const UserMessageEvent&>(event);
        for (size_t i = 0; i < message.num_ports(); ++i) {
          named_successors_[{to, message.ports()[i]}] = {
              from, message.port_descriptors()[i].referring_port_name};
        }
        break;
      }
      default:
        break;
    }
  }

  std::string LostNodes() const {
    std::ostringstream text;
    text << "; lost nodes:" << (loss_log_.empty() ? " none" : loss_log_);
    return text.str();
  }

  // The shape a failure at `index` names: its history, its peer's, and
  // the lost nodes.
  std::string Shape(size_t index) const {
    std::ostringstream text;
    for (size_t shown : {index, ends_[index].peer}) {
      if (shown == kNone) continue;
      const End& end = ends_[shown];
      text << "\n  " << (shown == index ? "" : "peer ") << "end " << shown << " ("
           << NameOf(end.where) << " on node " << end.node << ", wrote " << end.sent << ", read "
           << end.read;
      if (end.where == End::Where::kHeld) {
        SinglePortLocker locker(&end.port);
        text << "; port: " << DescribePort(*locker.port());
      }
      text << "): " << end.history;
    }
    text << "\n  " << num_nodes_ << " nodes" << LostNodes();
    return text.str();
  }

  // A held end picked at random, or kNone.
  size_t PickHeld() {
    std::vector<size_t> held;
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (ends_[i].where == End::Where::kHeld) held.push_back(i);
    }
    return held.empty() ? kNone : held[Pick(held.size())];
  }

  size_t AddEnd(size_t node, PortRef port) {
    End end;
    end.node = node;
    end.port = std::move(port);
    ends_.push_back(std::move(end));
    return ends_.size() - 1;
  }

  void NewPipe() {
    size_t node0 = Pick(num_nodes_);
    size_t node1 = Pick(num_nodes_);
    while (!Live(node0)) node0 = Pick(num_nodes_);
    while (!Live(node1)) node1 = Pick(num_nodes_);
    PortRef port0;
    PortRef port1;
    if (node0 == node1) {
      ASSERT_EQ(NodeAt(node0).CreatePortPair(&port0, &port1), kPortsOk);
    } else {
      network_.CreateRemotePortPair(node0, &port0, node1, &port1);
    }
    const size_t end0 = AddEnd(node0, port0);
    const size_t end1 = AddEnd(node1, port1);
    ends_[end0].peer = end1;
    ends_[end1].peer = end0;
    for (size_t end : {end0, end1}) {
      std::ostringstream text;
      text << "made on node " << ends_[end].node << " with end " << ends_[end].peer;
      Note(end, text.str());
    }
  }

  void Step() {
    const size_t weights[] = {mix_.write,       mix_.read,         mix_.move,     mix_.close,
                              mix_.local_merge, mix_.remote_merge, mix_.new_pipe, mix_.stall,
                              mix_.burst,       mix_.lose};
    size_t total = 0;
    for (size_t weight : weights) total += weight;
    size_t choice = Pick(total);
    size_t operation = 0;
    while (choice >= weights[operation]) choice -= weights[operation++];
    switch (operation) {
      case 0:
        Write(PickHeld(), kNone);
        break;
      case 1:
        DrainReads(PickHeld(), 1 + Pick(4), /*hop=*/true);
        break;
      case 2:
        Move(PickHeld());
        break;
      case 3:
        Close(PickHeld());
        break;
      case 4:
        Merge(/*remote=*/false);
        break;
      case 5:
        Merge(/*remote=*/true);
        break;
      case 6:
        NewPipe();
        break;
      case 7:
        Stall();
        break;
      case 8:
        Burst(PickHeld());
        break;
      default:
        LoseNode();
        break;
    }
  }

  // Holds back one link between two nodes, direct or relayed, for hundreds
  // of steps, as a slow channel or a late introduction does.
  void Stall() {
    const size_t from = Pick(num_nodes_);
    const size_t to = Pick(num_nodes_);
    if (from == to) return;
    stalled_until_[{from, to, Pick(3) == 0}] = step_ + 100 + Pick(400);
  }

  bool PeerOpen(size_t index) const {
    return ends_[ends_[index].peer].where != End::Where::kClosed;
  }

  // Writes the next numbered message of `writer`, carrying `carried` when
  // it is not kNone; true when the node took it.
  bool Write(size_t writer, size_t carried) {
    if (writer == kNone) return false;
    End& end = ends_[writer];
    std::ostringstream payload;
    payload << writer << ' ' << end.sent + 1 << ' ' << (carried == kNone ? -1 : long(carried));
    auto message = MakeTestMessage(payload.str(), carried == kNone ? 0 : 1);
    if (carried != kNone) message->ports()[0] = ends_[carried].port.name();
    const size_t from_node = end.node;
    const int result = NodeAt(end.node).SendUserMessage(end.port, std::move(message));
    if (carried != kNone) {
      ends_[carried].carrier = writer;
      ends_[carried].carrier_number = end.sent + 1;
    }
    if (result == kPortsOk) {
      EXPECT_FALSE(end.write_failed)
          << "end " << writer << " writes again after a write failed" << Shape(writer);
      ++end.sent;
      if (carried == kNone) return true;
      ends_[carried].where = End::Where::kInFlight;
      std::ostringstream text;
      text << "handed on from node " << from_node << " in #" << end.sent << " of end " << writer;
      Note(carried, text.str());
      ends_[carried].handed_on = true;
      // Sent to an end already closed, it is closed there.
      if (!PeerOpen(writer)) CloseInFlight(carried);
      return true;
    }
    EXPECT_EQ(result, kPeerClosed) << "end " << writer << Shape(writer);
    if (!end.write_failed) Note(writer, "first failed write");
    end.write_failed = true;
    if (!lost_any_) {
      EXPECT_FALSE(PeerOpen(writer))
          << "end " << writer << " cannot write to open end " << end.peer << Shape(writer);
    }
    // A refused message closes what it carried.
    if (carried != kNone) {
      ends_[carried].where = End::Where::kClosed;
      Note(carried, "closed with a refused message");
    }
    return false;
  }

  // Writes many messages at once; half the time a few, from the peer of
  // an end handed on lately, while the hand-over may still be on its way.
  void Burst(size_t writer) {
    size_t count = 20 + Pick(200);
    if (!recent_hand_overs_.empty() && Pick(2) == 0) {
      const size_t back = Pick(std::min<size_t>(recent_hand_overs_.size(), 4));
      const size_t peer = ends_[recent_hand_overs_[recent_hand_overs_.size() - 1 - back].end].peer;
      if (ends_[peer].where == End::Where::kHeld) {
        writer = peer;
        count = 2 + Pick(20);
      }
    }
    if (writer == kNone) return;
    std::ostringstream text;
    text << "burst of " << count << " from #" << ends_[writer].sent + 1;
    Note(writer, text.str());
    for (size_t i = 0; i < count && Write(writer, kNone); ++i) {
    }
  }

  // An end in flight inside a message that will never be read is closed
  // where the message is dropped, and so is every end in flight to it.
  void CloseInFlight(size_t index) {
    ends_[index].where = End::Where::kClosed;
    ends_[index].port = PortRef();
    Note(index, "closed in flight");
    CloseUnreadCarriedEnds(ends_[index].peer, ends_[index].read);
  }

  // Closes the ends in flight inside messages of `writer` numbered past
  // `read`, whose reader has closed.
  void CloseUnreadCarriedEnds(size_t writer, uint64_t read) {
    for (size_t i = 0; i < ends_.size(); ++i) {
      const End& end = ends_[i];
      if (end.where == End::Where::kInFlight && end.carrier == writer &&
          end.carrier_number > read) {
        CloseInFlight(i);
      }
    }
  }

  // Sends `carried` inside a message of another end on its node.
  void Move(size_t carried) {
    if (carried == kNone) return;
    std::vector<size_t> carriers;
    for (size_t i = 0; i < ends_.size(); ++i) {
      const End& end = ends_[i];
      if (i == carried || end.where != End::Where::kHeld || end.node != ends_[carried].node) {
        continue;
      }
      // A port sent towards an end that is itself on its way would chase
      // it, perhaps inside its own queue: a cycle the embedder made.
      if (end.peer == carried || ends_[end.peer].where != End::Where::kHeld) continue;
      carriers.push_back(i);
    }
    if (carriers.empty()) return;
    const size_t carrier = carriers[Pick(carriers.size())];
    const size_t from = ends_[carried].node;
    if (Write(carrier, carried)) {
      recent_hand_overs_.push_back({carried, from, ends_[ends_[carrier].peer].node});
    }
  }

  void Close(size_t index) {
    if (index == kNone) return;
    EXPECT_EQ(NodeAt(ends_[index].node).ClosePort(ends_[index].port), kPortsOk);
    ends_[index].where = End::Where::kClosed;
    ends_[index].port = PortRef();
    Note(index, "closed");
    CloseUnreadCarriedEnds(ends_[index].peer, ends_[index].read);
  }

  // Merges two held ends of different pipes that never wrote or read, on
  // one node or across two; their peers, which may have written already,
  // become each other's.
  void Merge(bool remote) {
    // Joined to an end on its way inside their own pipes, the far ends
    // would make a cycle too.
    std::vector<size_t> untouched;
    std::vector<size_t> handed_on;
    for (size_t i = 0; i < ends_.size(); ++i) {
      const End& end = ends_[i];
      if (end.where == End::Where::kHeld && end.sent == 0 && end.read == 0 &&
          ends_[end.peer].where == End::Where::kHeld) {
        untouched.push_back(i);
        if (end.handed_on) handed_on.push_back(i);
      }
    }
    if (untouched.size() < 2) return;
    const bool prefer_handed_on =
        mix_.handed_on_merge != 0 && Pick(100) < mix_.handed_on_merge && !handed_on.empty();
    const std::vector<size_t>& firsts = prefer_handed_on ? handed_on : untouched;
    const size_t a = firsts[Pick(firsts.size())];
    std::vector<size_t> others;
    for (size_t b : untouched) {
      if (b != a && b != ends_[a].peer && (ends_[a].node != ends_[b].node) == remote) {
        others.push_back(b);
      }
    }
    if (others.empty()) return;
    const size_t b = others[Pick(others.size())];
    End& end_a = ends_[a];
    End& end_b = ends_[b];
    if (remote) {
      SinglePortLocker(&end_b.port).port()->pending_merge_peer = true;
      ASSERT_EQ(
          NodeAt(end_a.node).MergePorts(end_a.port, NodeAt(end_b.node).name(), end_b.port.name()),
          kPortsOk);
      awaited_merges_.push_back({end_a.node, end_b.node, end_b.port});
    } else {
      ASSERT_EQ(NodeAt(end_a.node).MergeLocalPorts(end_a.port, end_b.port), kPortsOk);
    }
    // What the far end of `a` wrote is read at the far end of `b`, from 1
    // on, and the other way round.
    const size_t peer_a = end_a.peer;
    const size_t peer_b = end_b.peer;
    ends_[peer_a].peer = peer_b;
    ends_[peer_b].peer = peer_a;
    for (End* end : {&end_a, &end_b}) {
      end->where = End::Where::kMerged;
      end->port = PortRef();
    }
    std::ostringstream text;
    text << (remote ? "merged across nodes " : "merged on node ") << end_a.node;
    if (remote) text << " and " << end_b.node;
    text << " with end " << b << " (of end " << peer_b << ") by end " << a << " (of end " << peer_a
         << ")";
    Note(peer_a, text.str());
    Note(peer_b, text.str());
    Note(a, text.str());
    Note(b, text.str());
  }

  // Loses a live node while more than two are live: half the time one
  // that took part in one of the last hand-overs, as the one it left or
  // the one it went to.
  void LoseNode() {
    if (std::count(lost_.begin(), lost_.end(), false) <= 2) return;
    size_t node;
    if (!recent_hand_overs_.empty() && Pick(2) == 0) {
      const size_t back = Pick(std::min<size_t>(recent_hand_overs_.size(), 4));
      const HandOver& hand_over = recent_hand_overs_[recent_hand_overs_.size() - 1 - back];
      node = Pick(2) == 0 ? hand_over.from : hand_over.to;
      if (!Live(node)) return;
    } else {
      do {
        node = Pick(num_nodes_);
      } while (!Live(node));
    }
    lost_[node] = true;
    lost_any_ = true;
    std::ostringstream text;
    text << " node " << node << " at step " << step_;
    loss_log_ += text.str();
    network_.LoseNode(node);
    // A port that still awaits a merge from the lost node would wait for
    // ever; its owner closes it, as the node controller does with the
    // ports it reserved for a peer that is gone.
    for (const AwaitedMerge& merge : awaited_merges_) {
      if (merge.from_node != node || !Live(merge.node)) continue;
      bool awaited;
      {
        SinglePortLocker locker(&merge.port);
        awaited = locker.port()->pending_merge_peer;
      }
      if (awaited) NodeAt(merge.node).ClosePort(merge.port);
    }
    for (size_t i = 0; i < ends_.size(); ++i) {
      End& end = ends_[i];
      if (end.where == End::Where::kHeld && end.node == node) {
        end.where = End::Where::kGone;
        end.port = PortRef();
        Note(i, "lost with its node");
      }
    }
  }

  // Reads up to `at_most` messages from a held end, checking each; an end
  // that arrives is sent on at once half the time when `hop`. True when a
  // message was read.
  bool DrainReads(size_t index, size_t at_most, bool hop) {
    if (index == kNone || ends_[index].where != End::Where::kHeld) return false;
    bool any = false;
    for (size_t n = 0; n < at_most; ++n) {
      End& end = ends_[index];
      std::unique_ptr<UserMessageEvent> message;
      const int result = NodeAt(end.node).GetMessage(end.port, &message);
      if (result == kPeerClosed) {
        if (!end.read_peer_closed) Note(index, "first read of peer-closed");
        end.read_peer_closed = true;
        if (!lost_any_) {
          const End& peer = ends_[end.peer];
          EXPECT_FALSE(PeerOpen(index)) << "end " << index << " reads its open peer " << end.peer
                                        << " closed" << Shape(index);
          EXPECT_EQ(end.read, peer.sent)
              << "end " << index << " lost messages of end " << end.peer << Shape(index);
        }
        return any;
      }
      EXPECT_EQ(result, kPortsOk) << "end " << index << Shape(index);
      if (message == nullptr) return any;
      any = true;
      EXPECT_FALSE(end.read_peer_closed)
          << "end " << index << " reads a message after it read peer-closed" << Shape(index);
      std::istringstream payload(PayloadOf(*message));
      size_t writer;
      uint64_t number;
      long carried;
      payload >> writer >> number >> carried;
      EXPECT_EQ(writer, end.peer) << "end " << index << " read from end " << writer << Shape(index);
      EXPECT_EQ(number, end.read + 1) << "end " << index << " read out of order" << Shape(index);
      end.read = number;
      if (carried < 0) continue;
      const size_t arrived_index = static_cast<size_t>(carried);
      End& arrived = ends_[arrived_index];
      EXPECT_EQ(arrived.where, End::Where::kInFlight) << "end " << carried << Shape(arrived_index);
      EXPECT_EQ(message->num_ports(), 1u);
      arrived.where = End::Where::kHeld;
      arrived.node = end.node;
      EXPECT_EQ(NodeAt(end.node).GetPort(message->ports()[0], &arrived.port), kPortsOk)
          << "end " << carried << " is not where its carrier arrived" << Shape(arrived_index);
      Note(arrived_index, "arrived on node " + std::to_string(end.node));
      if (hop && Pick(2) == 0) Move(arrived_index);
    }
    return any;
  }

  // Nothing a lost node sent ahead of order is still held anywhere.
  void CheckLostNodesHoldNothing() {
    for (size_t lost = 0; lost < num_nodes_; ++lost) {
      if (Live(lost)) continue;
      for (size_t node = 0; node < num_nodes_; ++node) {
        if (!Live(node)) continue;
        EXPECT_EQ(NodeAt(node).ParkedTotalsOf(NodeAt(lost).name()).events, 0u)
            << "node " << node << " holds events of lost node " << lost << LostNodes();
      }
    }
  }

  // Everything was delivered and read. Whether each held end's pipe
  // ended, by one more read; then each pipe between two held ends carries
  // a message both ways, or ended at both ends.
  void CheckEnds() {
    std::vector<bool> ended(ends_.size(), false);
    for (size_t i = 0; i < ends_.size(); ++i) {
      End& end = ends_[i];
      if (end.where != End::Where::kHeld) continue;
      PortStatus status;
      ASSERT_EQ(NodeAt(end.node).GetStatus(end.port, &status), kPortsOk);
      std::unique_ptr<UserMessageEvent> message;
      const int result = NodeAt(end.node).GetMessage(end.port, &message);
      EXPECT_EQ(message, nullptr) << "end " << i << " has a message after all was read" << Shape(i);
      ended[i] = result == kPeerClosed;
      if (!ended[i]) {
        EXPECT_EQ(result, kPortsOk) << "end " << i << Shape(i);
      }
      EXPECT_FALSE(status.peer_closed && !ended[i])
          << "end " << i << " is told its peer closed, but a read waits for more" << Shape(i);
    }
    std::vector<std::pair<size_t, size_t>> open_pipes;
    for (size_t i = 0; i < ends_.size(); ++i) {
      const End& end = ends_[i];
      if (end.where != End::Where::kHeld) continue;
      const size_t j = end.peer;
      const End& peer = ends_[j];
      const bool peer_held = peer.where == End::Where::kHeld;
      if (!peer_held && !ended[i]) {
        const bool readme_stall = IsReadmeStall(j);
        if (readme_stall && counts_readme_stall_) {
          ++readme_stalls_;
        } else {
          ADD_FAILURE() << "end " << i << " waits, but its peer end " << j << " is "
                        << NameOf(peer.where) << (readme_stall ? " (the README's stall)" : "")
                        << Shape(i);
        }
      }
      if (!lost_any_) {
        // Nothing is lost, and a pipe ends only when an end closes.
        EXPECT_EQ(end.read, peer.sent)
            << "end " << i << " read only part of what end " << j << " wrote" << Shape(i);
        EXPECT_EQ(ended[i], !peer_held) << "end " << i << ", peer " << j << Shape(i);
      }
      if (ended[i]) {
        std::unique_ptr<UserMessageEvent> message = MakeTestMessage("after the end");
        EXPECT_EQ(NodeAt(end.node).SendUserMessage(end.port, std::move(message)), kPeerClosed)
            << "end " << i << " reads peer-closed, but its writes succeed" << Shape(i);
      }
      if (!peer_held || j < i) continue;
      if (ended[i] != ended[j]) {
        ADD_FAILURE() << "the pipe between held ends " << i << " and " << j
                      << " ended at one end only: end " << (ended[i] ? i : j)
                      << " reads peer-closed, end " << (ended[i] ? j : i) << " waits" << Shape(i);
      } else if (!ended[i]) {
        EXPECT_EQ(end.read, peer.sent)
            << "end " << i << " read " << end.read << " of the " << peer.sent << " messages end "
            << j << " wrote, and waits" << Shape(i);
        EXPECT_EQ(peer.read, end.sent)
            << "end " << j << " read " << peer.read << " of the " << end.sent << " messages end "
            << i << " wrote, and waits" << Shape(j);
        open_pipes.emplace_back(i, j);
      }
    }
    if (Failed()) return;
    // Each open pipe carries one more message each way.
    for (const auto& [i, j] : open_pipes) {
      EXPECT_TRUE(Write(i, kNone)) << "end " << i << Shape(i);
      EXPECT_TRUE(Write(j, kNone)) << "end " << j << Shape(j);
    }
    DeliverAll();
    for (const auto& [i, j] : open_pipes) {
      for (size_t reader : {i, j}) {
        DrainReads(reader, SIZE_MAX, false);
        const End& writer = ends_[ends_[reader].peer];
        EXPECT_EQ(ends_[reader].read, writer.sent)
            << "the pipe carries nothing to end " << reader << " from end " << ends_[reader].peer
            << Shape(reader);
      }
    }
  }

  // Whether `index`, an end in a message nobody reads, rode in a message
  // that waits at a port for ever, for a sender that is gone: its reader
  // is held on a live node, has not read it, and its port parks events
  // for a previous peer that is on a lost node or no longer in its live
  // node's table. An end whose peer is such an end waits as the README
  // says, instead of reading peer-closed.
  bool IsReadmeStall(size_t index) {
    const End& end = ends_[index];
    if (end.where != End::Where::kInFlight || end.carrier == kNone) return false;
    const End& reader = ends_[ends_[end.carrier].peer];
    if (reader.where != End::Where::kHeld || reader.read >= end.carrier_number) return false;
    NodeName prev_node;
    PortName prev_port;
    {
      SinglePortLocker locker(&reader.port);
      const Port& port = *locker.port();
      if (port.state != Port::State::kReceiving || port.pending_event_count() == 0) return false;
      prev_node = port.prev_node_name;
      prev_port = port.prev_port_name;
    }
    const size_t prev_index = IndexOfLive(prev_node);
    return prev_index == num_nodes_ || !test::IsInTable(NodeAt(prev_index), prev_port);
  }

  // A port left behind that is the README's one known leak: a proxy whose
  // previous peer is a successor that a lost node named, in a message or
  // a merge for another, live node, which never made it, or a proxy that
  // such a proxy forwards to, waiting for it; nothing waits in it.
  bool IsKnownLeak(size_t node, PortName name) {
    // Each hop goes to another port of the network: more hops than ports
    // go round in a ring.
    size_t ports = 0;
    for (size_t i = 0; i < num_nodes_; ++i) {
      if (Live(i)) ports += NodeAt(i).GetPortNamesForTesting().size();
    }
    for (size_t hops = 0; hops < ports; ++hops) {
      PortRef port_ref;
      if (NodeAt(node).GetPort(name, &port_ref) != kPortsOk) return false;
      NodeName prev_node;
      {
        SinglePortLocker locker(&port_ref);
        const Port& port = *locker.port();
        if (port.state != Port::State::kProxying || port.pending_event_count() != 0 ||
            port.message_queue.queued_message_count() != 0) {
          return false;
        }
        prev_node = port.prev_node_name;
        name = port.prev_port_name;
      }
      node = IndexOfLive(prev_node);
      if (node == num_nodes_) return false;
      if (IsNeverMadeSuccessor(node, name)) return true;
    }
    return false;
  }

  // The index of `node` if it is a live node of the network, else
  // `num_nodes_`.
  size_t IndexOfLive(const NodeName& node) {
    size_t index = 0;
    while (index < num_nodes_ && node != TestNodeNetwork::NodeNameAt(index)) ++index;
    return index < num_nodes_ && Live(index) ? index : num_nodes_;
  }

  // Whether `port` on live node `holder` is a successor that a lost node
  // named and never made.
  bool IsNeverMadeSuccessor(size_t holder, const PortName& port) {
    const auto named = named_successors_.find({holder, port});
    if (named == named_successors_.end()) return false;
    const auto [namer, proxy] = named->second;
    return !Live(namer) && !accepted_.contains({namer, proxy}) &&
           !test::IsInTable(NodeAt(holder), port);
  }

  // Closes every end still held and delivers what that causes: no port is
  // left behind but the known leak, and no node is charged anything.
  void CloseEverything() {
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (ends_[i].where == End::Where::kHeld) Close(i);
    }
    DeliverAll();
    CheckNoRefusal();
    for (size_t node = 0; node < num_nodes_; ++node) {
      if (!Live(node)) continue;
      for (const PortName& name : NodeAt(node).GetPortNamesForTesting()) {
        if (IsKnownLeak(node, name)) continue;
        PortRef port;
        if (NodeAt(node).GetPort(name, &port) != kPortsOk) continue;
        SinglePortLocker locker(&port);
        const Port& left = *locker.port();
        std::ostringstream names;
        names << "port " << name << " (previous peer " << left.prev_port_name << ")";
        ADD_FAILURE() << "node " << node << " keeps " << names.str() << ": " << DescribePort(left)
                      << LostNodes();
      }
      for (size_t other = 0; other < num_nodes_; ++other) {
        const ParkedTotals::Totals totals = NodeAt(node).ParkedTotalsOf(NodeAt(other).name());
        EXPECT_EQ(totals.events, 0u)
            << "node " << node << " holds events of node " << other << LostNodes();
        EXPECT_EQ(totals.bytes, 0u)
            << "node " << node << " holds bytes of node " << other << LostNodes();
      }
    }
  }

  SeededPortNames names_;
  std::mt19937 random_;
  const size_t num_nodes_;
  TestNodeNetwork network_;
  const Mix mix_;
  size_t step_ = 0;
  // The last step is done: nothing stalls any more.
  bool settling_ = false;
  std::vector<End> ends_;
  // Links held back, with the step at which each goes again.
  std::map<Link, size_t, LinkLess> stalled_until_;
  std::vector<bool> lost_;
  bool lost_any_ = false;
  std::string loss_log_;
  // Each end handed on, with the node it left and the node it went to.
  struct HandOver {
    size_t end;
    size_t from;
    size_t to;
  };
  std::vector<HandOver> recent_hand_overs_;
  // The targets of merges sent from another node.
  struct AwaitedMerge {
    size_t from_node;
    size_t node;
    PortRef port;
  };
  std::vector<AwaitedMerge> awaited_merges_;
  // Successors named in user messages: (node to make it, its name) to
  // (naming node, its proxy there); and the proxies whose successor was
  // made, as (naming node, proxy).
  std::map<std::pair<size_t, PortName>, std::pair<size_t, PortName>> named_successors_;
  std::set<std::pair<size_t, PortName>> accepted_;
  const bool counts_readme_stall_;
  // Ends found waiting as the README says, when counted.
  size_t readme_stalls_ = 0;
  const int failures_at_start_;
};

// The seeds to run: `seeds`, unless QUIB_PORTS_MODEL_SEEDS names a range.
std::vector<uint32_t> SeedsToRun(std::vector<uint32_t> seeds) {
  const char* const range = std::getenv("QUIB_PORTS_MODEL_SEEDS");
  if (range == nullptr || *range == '\0') return seeds;
  unsigned long first = 0;
  unsigned long last = 0;
  char dash = '-';
  std::istringstream text(range);
  text >> first;
  if (!(text >> dash >> last)) last = first;
  EXPECT_TRUE(dash == '-' && first <= last) << "QUIB_PORTS_MODEL_SEEDS=" << range;
  seeds.clear();
  for (unsigned long seed = first; seed <= last; ++seed)
    seeds.push_back(static_cast<uint32_t>(seed));
  return seeds;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> seeds;
  for (uint32_t seed = first; seed <= last; ++seed) seeds.push_back(seed);
  return seeds;
}

// Runs every seed, each named in its failures, and names the failing ones
// at the end.
void RunSeeds(const std::vector<uint32_t>& ci_seeds, const Mix& mix) {
  const std::vector<uint32_t> seeds = SeedsToRun(ci_seeds);
  std::vector<uint32_t> failing;
  for (uint32_t seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const int failures = FailureCount();
    Model(seed, mix).Run();
    if (FailureCount() > failures) failing.push_back(seed);
  }
  if (failing.empty()) return;
  std::ostringstream text;
  for (uint32_t seed : failing) text << ' ' << seed;
  ADD_FAILURE() << failing.size() << " of " << seeds.size() << " seeds fail:" << text.str();
}

// The runs with lost nodes are suites of their own, so that none shares
// another's time limit: their thousands of seeds take minutes beside load.

TEST(PortsModelTest, HonestTrafficWithMovesAndHops) { RunSeeds(Range(1, 150), kTrafficMix); }

TEST(PortsModelTest, HonestChainsOfMerges) {
  // Beyond the first run, rare timings found far past those: a proxy at
  // its end while a pipe merged on behind it still sends it messages
  // carrying ports.
  std::vector<uint32_t> seeds = Range(1, 100);
  seeds.insert(seeds.end(), {7384u, 11867u});
  RunSeeds(seeds, kMergeMix);
}

// The control: the loop of the runs below, bursts and merges of ends
// handed on included, without the loss.
TEST(PortsModelTest, LossMixesWithoutLostNodes) {
  RunSeeds(Range(1, 60), WithoutLosses(kTrafficLossMix));
  RunSeeds(Range(1, 60), WithoutLosses(kMergeLossMix));
}

// Beyond the first runs, seeds found far past them where a proxy stayed
// behind a lost node, or an end waited for what was lost with it, for a
// writer nobody told, for its peer end, which rode in a message kept for
// ever at an end whose pipe the loss had ended, or, on its way, for a peer
// it took from an observation after the news that the peer had gone
// passed it.
TEST(PortsModelTrafficLossTest, TrafficWithLostNodes) {
  std::vector<uint32_t> seeds = Range(1, 1000);
  seeds.insert(seeds.end(), {1467u, 2017u, 2589u, 11497u, 68374u, 73266u, 114779u, 120043u, 122937u,
                             140748u, 159489u, 627793u});
  RunSeeds(seeds, kTrafficLossMix);
}

TEST(PortsModelMergeLossTest, MergesWithLostNodes) {
  std::vector<uint32_t> seeds = Range(1, 1000);
  seeds.insert(seeds.end(),
               {1323u, 1575u, 2390u, 3123u, 3284u, 66268u, 209201u, 244868u, 254942u});
  RunSeeds(seeds, kMergeLossMix);
}

// Seeds found far past the runs above on which an end still waits as the
// README says (its peer end rode in a message that waits at a port for
// ever, for a sender that is gone) and nothing else goes wrong. Each must
// still show that, and only that: a seed that no longer does was mended,
// or fails otherwise now, and the README and these seeds change with it.
TEST(PortsModelTest, SeedsThatStillStallAsTheReadmeSays) {
  if (SeedsToRun({}).size() != 0) GTEST_SKIP() << "QUIB_PORTS_MODEL_SEEDS names other seeds";
  const struct {
    const char* runs;
    uint32_t seed;
    Mix mix;
  } kSeeds[] = {
      {"traffic with lost nodes", 211107u, kTrafficLossMix},
  };
  for (const auto& s : kSeeds) {
    SCOPED_TRACE(testing::Message() << "seed " << s.seed << " of the " << s.runs);
    Model model(s.seed, s.mix, /*counts_readme_stall=*/true);
    model.Run();
    EXPECT_NE(model.readme_stalls(), 0u) << "no end waits as the README says any more";
  }
}

// Found by the runs with lost nodes, beyond the README's leak: x on node
// 0 and y on node 1 are a pipe; x is sent to node 2 while y is sent there
// too, and y's carrier never arrives. Node 1 told x, now a proxy, that y's
// successor sends to it next: x stays as the README says. x's successor
// x' on node 2 is sent on towards a port on node 0 that has closed; then
// node 1 is lost. x' forwards to a port that takes nothing on, and goes
// (the shape of seed 743 of the traffic runs with lost nodes).
TEST(PortsModelFoundTest, TheSuccessorOfAPortALostNodeToldDoesNotStay) {
  TestNodeNetwork network(3);
  Node& node0 = network.node(0);
  Node& node1 = network.node(1);
  Node& node2 = network.node(2);
  auto [x, y] = network.NewRemotePair(0, 1);
  auto [to_x, x_carrier_end] = network.NewRemotePair(0, 2);
  ASSERT_EQ(test::Send(node0, to_x, "x", {x.name()}), kPortsOk);
  // x' is made on node 2, and y is told of it.
  ASSERT_TRUE(network.DeliverFrontOf({0, 2, /*relayed=*/false}));
  ASSERT_TRUE(network.DeliverFrontOf({0, 1, /*relayed=*/false}));
  // y goes to node 2 by a carrier that never arrives.
  auto [to_y, y_carrier_end] = network.NewRemotePair(1, 2);
  ASSERT_EQ(test::Send(node1, to_y, "y", {y.name()}), kPortsOk);
  // x becomes a proxy; its observation reaches y through x'; x is told
  // that y's successor sends to it next.
  ASSERT_TRUE(network.DeliverFrontOf({2, 0, /*relayed=*/false}));
  ASSERT_TRUE(network.DeliverFrontOf({0, 2, /*relayed=*/false}));
  ASSERT_TRUE(network.DeliverFrontOf({2, 1, /*relayed=*/false}));
  ASSERT_TRUE(network.DeliverFrontOf({1, 0, /*relayed=*/false}));
  const PortRef x1 = test::TakeCarriedPort(node2, x_carrier_end);
  ASSERT_TRUE(x1.IsValid());
  // x' is sent on towards a port that has closed: its successor on node 0
  // is made and closed at once.
  auto [to_x1, x1_carrier_end] = network.NewRemotePair(2, 0);
  ASSERT_EQ(node0.ClosePort(x1_carrier_end), kPortsOk);
  ASSERT_EQ(test::Send(node2, to_x1, "x'", {x1.name()}), kPortsOk);
  // Everything but what goes to or from node 1, which is then lost.
  for (bool delivered = true; delivered;) {
    delivered = false;
    for (const TestNodeNetwork::Link& link : network.QueuedLinks()) {
      if (link.from != 1 && link.to != 1) delivered |= network.DeliverFrontOf(link);
    }
  }
  network.LoseNode(1);
  network.DeliverAll();
  ASSERT_EQ(node0.ClosePort(to_x), kPortsOk);
  ASSERT_EQ(node2.ClosePort(x_carrier_end), kPortsOk);
  ASSERT_EQ(node2.ClosePort(to_x1), kPortsOk);
  ASSERT_EQ(node2.ClosePort(y_carrier_end), kPortsOk);
  network.DeliverAll();

  EXPECT_FALSE(test::IsInTable(node2, x1.name())) << "x' stays on node 2";
  EXPECT_EQ(node2.GetPortNamesForTesting().size(), 0u);
  // The README's leak: x alone.
  EXPECT_LE(node0.GetPortNamesForTesting().size(), 1u);
}

}  // namespace
}  // namespace quib::ports
