// A peer process that misbehaves on purpose, for the tests that check that
// an inviter or the broker outlives whatever one peer sends it. It speaks
// the node protocol itself, or writes raw frames. The first argument names
// what it does; its first inherited handle is its end of the pipe. It exits
// with 0 when its part went as planned.
//
//   invitee ASYNC KIND [NAME [MARKER]]  accepts an invitation over its pipe (the
//       broker pipe when ASYNC is 0, the node-channel pipe when 1), waits
//       for AcceptInvitee, then does KIND and waits for the inviter to hang
//       up (1 when it does not in time):
//       bind-bogus   BindBrokerHost whose entry names nothing here;
//       bind-event   BindBrokerHost carrying an event, then answers with
//                    the name NAME and stays until the inviter hangs up;
//       claim        answers claiming the name NAME;
//       join         answers as NAME, as an honest invitee: keeps the
//                    broker channel that AcceptBrokerClient brings;
//       huge         a frame header announcing 4 GiB, then streams zeros;
//       introduce    answers as NAME's neighbour: with a fresh name, then,
//                    once accepted, asks the broker to introduce NAME, and
//                    leaves once refused (1 when the broker hangs up or
//                    hands it a pipe end instead).
//       park-sources answers with a fresh name and, once accepted as a
//                    client, sends the broker's port NAME early events
//                    from one made-up port more than may wait;
//       park-flood   the same with one early event more than may wait;
//       carry-same   answers with a fresh name and, once accepted as a
//                    client, sends the broker one message for no port of
//                    its, carrying as many ports as a message may, each
//                    with its peer on one made-up node; then one early
//                    event to the broker's port NAME, which parks there
//                    once the broker is done with the message;
//       carry-each   the same with a distinct made-up node for each port;
//       carry-over   the same with one port more than a message may carry;
//       names-random, names-colliding  answers with a fresh name and,
//                    once accepted as a client, sends the broker one
//                    message for no port of its carrying
//                    kHostileNamedPorts ports, each with its peer on one
//                    made-up node; the carried ports' names and their
//                    peers' are random, or all share one fixed hash
//                    (ports/name_test_support.h); then one early event to
//                    the broker's port NAME, as carry-same does;
//       queue-random, queue-colliding  answers with a fresh name and,
//                    once accepted as a client, sends the broker's port
//                    NAME, whose peer is its port (0xE1D, 1),
//                    kHostileQueuedCarriers messages in order, each
//                    carrying kHostilePortsPerQueuedCarrier ports whose
//                    peers are its own, named as above;
//       carry-closures  answers with a fresh name and, once accepted as a
//                    client, sends the broker messages for no port of its,
//                    each carrying ports whose descriptors name the
//                    broker's port NAME as their peer (the broker makes
//                    and closes each), then one early event to the
//                    broker's port MARKER behind them, from its previous
//                    peer (0xBAD, 0) here.
//   client KIND ARGS  accepts an asynchronous invitation over its pipe as
//       the node of its own name, waits for AcceptBrokerClient, then does KIND
//       on its broker channel (the inviter's, or the one the message
//       brings from another inviter) and exits with 16 plus what it
//       reports (1 when the broker answers wrongly or not in time):
//       add PROCESS NAME...  one AddBrokerClient per NAME ("self" is its
//                    own), each with PROCESS ("own", or "fresh": a process
//                    of its own that has no node), waiting for each answer;
//                    lets go of every channel the broker gave, then reports
//                    which answers carried one, as bits in NAME order;
//       storm PROCESS COUNT  COUNT AddBrokerClients with made-up names
//                    that no earlier storm used, all sent before any answer
//                    is read; reads answers until all came or the broker
//                    hung up, lets go of every channel given and reports
//                    how many were, plus kHostileClientDropped when the
//                    broker hung up;
//       squat RIGHTS STAY PID...  one AddBrokerClient per PID under the
//                    name SquatterName(own name, PID) with the process PID,
//                    opened as any same-user process can with RIGHTS
//                    ("query": the query right alone; "full": all),
//                    waiting for each answer; reports which answers carried
//                    a channel, as bits in PID order, and sets its second
//                    inherited handle (an event), when given, once they are
//                    in; with STAY "stay", keeps the channels and waits for
//                    the broker to hang up first;
//       offer BROKER_PID KIND...  one AddBrokerClient per KIND under the
//                    name {0x0FFE, position}, with a handle of this kind:
//                    a process of its own that has no node opened with
//                    "query" (the query right alone), "dup" (the duplicate
//                    right alone) or "least" (both); "thread", a handle of
//                    its own main thread with every right; "broker", the
//                    process BROKER_PID with every right. Reports the
//                    answers that carried a channel as bits in KIND order;
//       cycle PID ROUNDS [GONE]  ROUNDS times: one AddBrokerClient of the
//                    process PID ("self": its own, as any client holds),
//                    opened as for "squat ... full", under a name no
//                    earlier cycle used; when the answer carries a
//                    channel, speaks as that client: tells, with GONE
//                    broadcasts, that GONE ports of its own are gone, waits
//                    until the broker has taken them (it answers an
//                    introduction asked after them), then makes the broker
//                    drop the client (a frame no peer sends) and waits
//                    until the channel reads broken. Reports how many
//                    answers carried a channel, plus kHostileClientDropped
//                    when the broker hung up;
//       visit PREFIX ROUNDS LISTENER [LINGER]  ROUNDS times: one
//                    AddBrokerClient of its own process under the name
//                    {PREFIX, round} (PREFIX in hexadecimal); when the
//                    answer carries a channel, speaks as that client: waits
//                    for the broker to introduce it to the node LISTENER,
//                    answers the first message that comes over that pipe to
//                    its port kHostileVisitorEnd with one of its own, waits
//                    for a second, then lets go of that pipe (the listener
//                    loses it with its port still open) and has the broker
//                    drop it as "cycle" does; with LINGER "linger", only
//                    once the broker has introduced it to the listener
//                    again (as the listener asks when its port's closure is
//                    for the client). Reports how many rounds went so, plus
//                    kHostileClientDropped when the broker hung up;
//       handles COUNT  a frame carrying COUNT handles of its own; reports 0
//                    once the broker hung up with every one of them still
//                    open here (2 when some were taken).
//       relay NAME   asks the broker to relay to the node NAME an event
//                    message carrying an event of its own; reports 1 when
//                    the broker answers that it cannot introduce NAME, plus
//                    2 when the event is still open here (not taken).
//       foreign ROUTE NAME PORT VALUE  once its second inherited handle (an
//                    event) is set, writes from its port 0xF0E1:1 a message
//                    to the port PORT of the node NAME that carries one
//                    handle entry VALUE, a value of the broker's process,
//                    none of its own: straight to the broker with ROUTE
//                    "direct", through the broker's relay with "relay".
//                    Then reports as "await-lost" does;
//       await-lost   its port 0xF0E1:1 is the peer of a port beyond the
//                    broker; reads what comes until the broker hangs up and
//                    reports 1 when that port's closure came (0xF0E1:1
//                    reads peer-closed), plus 2 when a message with handles
//                    came (values of another process taken as its own).
//   idle           waits two minutes: a process without a node.
//   mutate         reads {case, pipe value} records from its pipe: each
//       names a pipe end the parent put into this process; writes the
//       damaged node message of that case into it and keeps it open until
//       the next record. Exits when the parent hangs up.
//
// NAME is two 64-bit halves in hexadecimal, "v1:v2". The node's own name
// (the "fresh name" above) is the one the switch kNameSwitch gives, or a
// random one. A child that fails writes to its standard error where, and
// what it got there.

#include <windows.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/random/random.h"
#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "quib/core/broker.h"
#include "quib/core/channel_test_support.h"
#include "quib/core/hostile_node_test_support.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_controller.h"
#include "quib/core/node_test_support.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/name_test_support.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/port.h"
#include "quib/core/user_message_impl.h"

namespace quib::test {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kReported = static_cast<int>(kHostileClientReported);

// Ends the child's part as given arguments it does not take.
int Usage(std::source_location where = std::source_location::current()) {
  return base::test::ReportChildFailure(kUsage, "arguments it does not take", where);
}

// Ends the child's part as failed, saying where and what it got instead.
int Failed(std::string_view got, std::source_location where = std::source_location::current()) {
  return base::test::ReportChildFailure(kFailed, got, where);
}

bool ParseName(const std::string& text, ports::NodeName* name) {
  unsigned long long v1 = 0;
  unsigned long long v2 = 0;
  if (std::sscanf(text.c_str(), "%llx:%llx", &v1, &v2) != 2) return false;
  *name = ports::NodeName{v1, v2};
  return true;
}

// The invitee's node channel over `pipe`, which it owns, and the raw handle
// for frames written past it.
class Invitee {
 public:
  explicit Invitee(PlatformChannelEndpoint endpoint)
      : pipe_(endpoint.platform_handle().GetHandle()) {
    channel_ =
        NodeChannel::Create(&delegate_, ConnectionParams(std::move(endpoint)),
                            ChannelHandlePolicy::kAcceptHandles, io_thread_.task_runner(), nullptr);
    channel_->Start();
  }
  ~Invitee() {
    channel_->ShutDown();
    channel_ = nullptr;
    io_thread_.Flush();
  }
  Invitee(const Invitee&) = delete;
  Invitee& operator=(const Invitee&) = delete;

  // The next call of the inviter's, or one of kind "none" on time-out.
  NodeCall Next() {
    if (pending_.empty()) {
      if (!delegate_.WaitForCalls(1)) {
        NodeCall none;
        none.kind = last_kind_ = "none";
        return none;
      }
      for (NodeCall& call : delegate_.TakeCalls()) pending_.push_back(std::move(call));
    }
    NodeCall call = std::move(pending_.front());
    pending_.pop_front();
    last_kind_ = call.kind;
    return call;
  }
  // The kind of the call Next() last returned.
  const std::string& last_kind() const { return last_kind_; }
  // True once the inviter has hung up. That may come behind a flood of
  // this node's own writes, which load stretches without bound: the test
  // bounds the wait by what it sees of the flood, and ends this process.
  bool WaitForHangUp() {
    while (Next().kind != "ChannelError") {
    }
    return true;
  }

  NodeChannel& channel() { return *channel_; }
  HANDLE pipe() const { return pipe_; }

 private:
  IOThread io_thread_;
  RecordingNodeDelegate delegate_;
  base::RefPtr<NodeChannel> channel_;
  const HANDLE pipe_;
  std::deque<NodeCall> pending_;
  std::string last_kind_;
};

// Writes `bytes` into a pipe that a channel of this process also uses:
// the low bit of the event keeps the completion off the channel's port,
// which would take it for one of its own.
bool WriteRaw(HANDLE pipe, const std::string& bytes) {
  base::OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped = {};
  overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event.get()) | 1);
  DWORD written = 0;
  if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  if (!base::test::WaitForObjectWhileTestRuns(event.get())) {
    ::CancelIoEx(pipe, &overlapped);
    ::GetOverlappedResult(pipe, &overlapped, &written, TRUE);
    return false;
  }
  return ::GetOverlappedResult(pipe, &overlapped, &written, FALSE) && written == bytes.size();
}

// A BindBrokerHost frame whose one entry is `value`.
bool WriteBindBrokerHost(HANDLE pipe, uint32_t value) {
  const uint32_t header[2] = {static_cast<uint32_t>(NodeMessageType::kBindBrokerHost), 0};
  std::string payload(reinterpret_cast<const char*>(header), sizeof(header));
  payload.append(8, '\0');
  return WriteRaw(pipe, NormalFrame(payload, {value}, 1));
}

// Sends `port`, over `channel`, an event from the made-up port `from`
// numbered `control`.
void SendEarlyEvent(NodeChannel& channel, const ports::PortName& port, uint64_t from,
                    uint64_t control) {
  const ports::UserMessageReadAckEvent event(port, ports::PortName{0xBAD, from}, control, 0);
  void* room = nullptr;
  Channel::MessagePtr message =
      NodeChannel::CreateEventMessage(0, event.GetSerializedSize(), 0, &room);
  event.Serialize(room);
  channel.SendChannelMessage(std::move(message));
}

// Many early events to `port`, from many sources or from one, and then
// one that no honest node sends: far ahead, or numbered zero.
void SendEarlyEvents(NodeChannel& channel, const std::string& kind, const ports::PortName& port) {
  if (kind == "park-sources") {
    for (uint64_t from = 0; from < kHostileParkedSources; ++from) {
      SendEarlyEvent(channel, port, from, 1);
    }
    SendEarlyEvent(channel, port, kHostileParkedSources, ports::Port::kMaxControlSequenceGap + 1);
    return;
  }
  for (uint64_t control = 1; control <= kHostileParkedFlood; ++control) {
    SendEarlyEvent(channel, port, 0, control);
  }
  SendEarlyEvent(channel, port, 1, 0);
}

// Sends the user message `event` with an empty body: a header with no
// dispatchers.
void SendWithEmptyBody(NodeChannel& channel, const ports::UserMessageEvent& event) {
  const internal::MessageHeader body = {0, sizeof(internal::MessageHeader)};
  const size_t event_size = event.GetSerializedSize();
  void* room = nullptr;
  Channel::MessagePtr message =
      NodeChannel::CreateEventMessage(0, event_size + sizeof(body), 0, &room);
  event.Serialize(room);
  std::memcpy(static_cast<char*>(room) + event_size, &body, sizeof(body));
  channel.SendChannelMessage(std::move(message));
}

// One message for no port of the broker's, carrying `num_ports` ports whose
// peers are on made-up nodes (a distinct one each when `distinct`), with
// an empty body.
void SendCarrier(NodeChannel& channel, const ports::NodeName& own_name, size_t num_ports,
                 bool distinct) {
  ports::UserMessageEvent event(num_ports);
  event.set_port_name(ports::PortName{0xD0E5, 1});
  event.set_from_port(ports::PortName{0xCA4E, 1});
  event.set_control_sequence_num(1);
  event.set_sequence_num(1);
  for (size_t i = 0; i < num_ports; ++i) {
    ports::PortDescriptor& descriptor = event.port_descriptors()[i];
    descriptor.peer_node_name = ports::NodeName{0xFA4E, distinct ? i + 1 : 1};
    descriptor.peer_port_name = ports::PortName{0xFA4E, i + 1};
    descriptor.referring_node_name = own_name;
    descriptor.referring_port_name = ports::PortName{0xCA4E, i + 2};
    descriptor.next_sequence_num_to_send = 1;
    descriptor.next_sequence_num_to_receive = 1;
    event.ports()[i] = ports::PortName{0xCA, i + 1};
  }
  SendWithEmptyBody(channel, event);
}

// Every carried port, and every peer, of those kinds has a name of its own.
static_assert(kHostileNamedPorts <= ports::test::kNamesPerFixedHashFamily &&
              kHostileQueuedCarriers * kHostilePortsPerQueuedCarrier <=
                  ports::test::kNamesPerFixedHashFamily);

// The `index`th name of the carried ports of a "names-" or "queue-" kind
// (`peers` for their peers'): random, or of one fixed hash.
ports::PortName ChosenName(bool colliding, bool peers, size_t index) {
  if (colliding) return ports::test::NameOfOneFixedHash<ports::PortName>(peers ? 1 : 0, index);
  return ports::PortName{base::RandomUint64(), base::RandomUint64()};
}

// Fills `event`'s ports with `count` ports named as `colliding` says, from
// `first` on: each with its peer at `peer_node`, sent by `own`'s port
// `referrer`.
void AddChosenPorts(ports::UserMessageEvent& event, bool colliding, size_t first,
                    const ports::NodeName& peer_node, const ports::NodeName& own,
                    const ports::PortName& referrer) {
  for (size_t i = 0; i < event.num_ports(); ++i) {
    ports::PortDescriptor& descriptor = event.port_descriptors()[i];
    descriptor.peer_node_name = peer_node;
    descriptor.peer_port_name = ChosenName(colliding, /*peers=*/true, first + i);
    descriptor.referring_node_name = own;
    descriptor.referring_port_name = referrer;
    descriptor.next_sequence_num_to_send = 1;
    descriptor.next_sequence_num_to_receive = 1;
    event.ports()[i] = ChosenName(colliding, /*peers=*/false, first + i);
  }
}

// What the "names-" kinds send, as `own`.
void SendNamedCarrier(NodeChannel& channel, const ports::NodeName& own, bool colliding) {
  ports::UserMessageEvent event(kHostileNamedPorts);
  event.set_port_name(ports::PortName{0xD0E5, 1});
  event.set_from_port(ports::PortName{0xCA4E, 1});
  event.set_control_sequence_num(1);
  event.set_sequence_num(1);
  AddChosenPorts(event, colliding, 0, ports::NodeName{0xFA4E, 1}, own, ports::PortName{0xCA4E, 1});
  SendWithEmptyBody(channel, event);
}

// What the "queue-" kinds send, as `own`, to the broker's port `target`.
void SendQueuedCarriers(NodeChannel& channel, const ports::NodeName& own,
                        const ports::PortName& target, bool colliding) {
  const ports::PortName sender{0xE1D, 1};
  for (uint64_t i = 0; i < kHostileQueuedCarriers; ++i) {
    ports::UserMessageEvent event(kHostilePortsPerQueuedCarrier);
    event.set_port_name(target);
    event.set_from_port(sender);
    event.set_control_sequence_num(i + 1);
    event.set_sequence_num(i + 1);
    AddChosenPorts(event, colliding, i * kHostilePortsPerQueuedCarrier, own, own, sender);
    SendWithEmptyBody(channel, event);
  }
}

// Sends, as `own` to `broker`, messages for no port of the broker's, each
// carrying ports whose descriptors name the broker's port `target` as
// their peer and this node as the one that sent them; then an early event
// to `marker`, whose previous peer is (0xBAD, 0) here, which shows that
// the broker has taken all before it.
void SendClosureCarriers(NodeChannel& channel, const ports::NodeName& own,
                         const ports::NodeName& broker, const ports::PortName& target,
                         const ports::PortName& marker) {
  const ports::PortName sender{0x5C0, 1};
  for (uint64_t i = 0; i < kHostileClosureCarriers; ++i) {
    ports::UserMessageEvent event(kHostilePortsPerCarrier);
    event.set_port_name(ports::PortName{0xDEAD, 1});
    event.set_from_port(sender);
    event.set_control_sequence_num(i + 1);
    event.set_sequence_num(i + 1);
    for (size_t j = 0; j < kHostilePortsPerCarrier; ++j) {
      event.ports()[j] = ports::PortName{0x5C, i * kHostilePortsPerCarrier + j + 1};
      ports::PortDescriptor& descriptor = event.port_descriptors()[j];
      descriptor.peer_node_name = broker;
      descriptor.peer_port_name = target;
      descriptor.referring_node_name = own;
      descriptor.referring_port_name = sender;
      descriptor.next_sequence_num_to_send = 1;
      descriptor.next_sequence_num_to_receive = 1;
    }
    SendWithEmptyBody(channel, event);
  }
  SendEarlyEvent(channel, marker, 0, 2);
}

uint32_t ValueOf(HANDLE handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

int RunInvitee(HANDLE pipe, bool is_async, const std::string& kind, const ports::NodeName& own,
               const ports::NodeName& name, const ports::NodeName& marker) {
  PlatformChannelEndpoint endpoint{PlatformHandle(base::OwnedHandle(pipe))};
  std::unique_ptr<Broker> broker;
  if (!is_async) {
    broker = std::make_unique<Broker>(endpoint.TakePlatformHandle(),
                                      /*wait_for_channel_handle=*/true);
    endpoint = broker->GetInviterEndpoint();
    if (!endpoint.is_valid()) return Failed("no endpoint from the broker pipe");
  }
  Invitee invitee(std::move(endpoint));
  const NodeCall accept_invitee = invitee.Next();
  if (accept_invitee.kind != "AcceptInvitee") return Failed(accept_invitee.kind);
  const ports::NodeName token = accept_invitee.names[1];

  if (kind == "bind-bogus") {
    if (!WriteBindBrokerHost(invitee.pipe(), kHostileNamesNothing)) return Failed("a write failed");
  } else if (kind == "bind-event") {
    // Taken out of this process by the inviter, which holds it.
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!WriteBindBrokerHost(invitee.pipe(), ValueOf(event))) return Failed("a write failed");
    invitee.channel().AcceptInvitation(token, name);
  } else if (kind == "claim") {
    invitee.channel().AcceptInvitation(token, name);
  } else if (kind == "join") {
    invitee.channel().AcceptInvitation(token, name);
    NodeCall accepted = invitee.Next();
    if (accepted.kind != "AcceptBrokerClient") return Failed(accepted.kind);
    // Held as a client holds its broker channel, until the inviter hangs up.
    PlatformHandle broker_channel = std::move(accepted.handle);
    return invitee.WaitForHangUp() ? kOk : Failed("no hang-up");
  } else if (kind == "huge") {
    const std::string header = NormalFrame("", {}, 0, 1, 0xFFFFFFF0, 16);
    if (!WriteRaw(invitee.pipe(), header)) return Failed("a write failed");
    // The inviter hangs up long before this ends.
    const std::string zeros(64 * 1024, '\0');
    for (int i = 0; i < 1024 && WriteRaw(invitee.pipe(), zeros); ++i) {
    }
  } else if (kind == "introduce") {
    invitee.channel().AcceptInvitation(token, own);
    const NodeCall accepted = invitee.Next();
    if (accepted.kind != "AcceptBrokerClient") {
      // An inviter that is not the broker hands over the broker's channel,
      // which fails on the way: the hang-up is all that comes.
      return accepted.kind == "ChannelError" ? kOk : Failed(accepted.kind);
    }
    invitee.channel().RequestIntroduction(name);
    // A broker that cannot hand it the pipe end refuses the introduction
    // and keeps it: it then leaves, and the broker sees it go.
    const NodeCall answer = invitee.Next();
    return answer.kind == "Introduce" && !answer.handle.is_valid()
               ? kOk
               : Failed(answer.kind + (answer.handle.is_valid() ? " with a pipe end" : ""));
  } else if (kind == "park-sources" || kind == "park-flood") {
    invitee.channel().AcceptInvitation(token, own);
    if (invitee.Next().kind != "AcceptBrokerClient") return Failed(invitee.last_kind());
    SendEarlyEvents(invitee.channel(), kind, ports::PortName{name.v1, name.v2});
  } else if (kind == "carry-same" || kind == "carry-each" || kind == "carry-over") {
    invitee.channel().AcceptInvitation(token, own);
    if (invitee.Next().kind != "AcceptBrokerClient") return Failed(invitee.last_kind());
    const size_t num_ports = ports::UserMessageEvent::kMaxPorts + (kind == "carry-over" ? 1 : 0);
    SendCarrier(invitee.channel(), own, num_ports, kind == "carry-each");
    SendEarlyEvent(invitee.channel(), ports::PortName{name.v1, name.v2}, 0, 2);
  } else if (kind == "names-random" || kind == "names-colliding") {
    invitee.channel().AcceptInvitation(token, own);
    if (invitee.Next().kind != "AcceptBrokerClient") return Failed(invitee.last_kind());
    SendNamedCarrier(invitee.channel(), own, kind == "names-colliding");
    SendEarlyEvent(invitee.channel(), ports::PortName{name.v1, name.v2}, 0, 2);
  } else if (kind == "queue-random" || kind == "queue-colliding") {
    invitee.channel().AcceptInvitation(token, own);
    if (invitee.Next().kind != "AcceptBrokerClient") return Failed(invitee.last_kind());
    SendQueuedCarriers(invitee.channel(), own, ports::PortName{name.v1, name.v2},
                       kind == "queue-colliding");
  } else if (kind == "carry-closures") {
    invitee.channel().AcceptInvitation(token, own);
    const NodeCall accepted = invitee.Next();
    if (accepted.kind != "AcceptBrokerClient") return Failed(accepted.kind);
    SendClosureCarriers(invitee.channel(), own, accepted.names[0],
                        ports::PortName{name.v1, name.v2}, ports::PortName{marker.v1, marker.v2});
  } else {
    return Usage();
  }
  return invitee.WaitForHangUp() ? kOk : Failed("no hang-up");
}

// The answer to each AddBrokerClient sent, in order: true when it carried
// a channel, which goes into `channels`. Empty when one did not come.
std::vector<bool> TakeBrokerClientAnswers(Invitee& invitee, size_t count,
                                          std::vector<PlatformHandle>* channels) {
  std::vector<bool> answers;
  while (answers.size() < count) {
    NodeCall call = invitee.Next();
    if (call.kind == "none" || call.kind == "ChannelError") return {};
    if (call.kind != "BrokerClientAdded") continue;
    answers.push_back(call.handle.is_valid());
    if (call.handle.is_valid()) channels->push_back(std::move(call.handle));
  }
  return answers;
}

// A process of this program's that has no node, ended with this object.
class IdleProcess {
 public:
  IdleProcess()
      : process_(base::test::StartChildProcess(L"\"" + base::test::CurrentExecutableDirectory() +
                                               L"\\quib_hostile_node_test_child.exe\" idle")) {}
  ~IdleProcess() {
    if (process_.IsValid()) base::test::TerminateChildProcess(process_, 0);
  }
  IdleProcess(const IdleProcess&) = delete;
  IdleProcess& operator=(const IdleProcess&) = delete;

  const base::OwnedProcess& process() const { return process_; }

 private:
  base::OwnedProcess process_;
};

// A new handle of `process` (the pseudo handle stands for this process).
base::OwnedProcess DuplicateProcess(HANDLE process) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &duplicate, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return base::OwnedProcess();
  }
  return base::OwnedProcess(duplicate);
}

// Sends a frame of COUNT events and reports whether the broker hung up and
// left all of them here.
int SendHandles(Invitee& invitee, size_t count) {
  std::vector<base::OwnedHandle> events;
  std::vector<uint32_t> entries;
  for (size_t i = 0; i < count; ++i) {
    events.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    entries.push_back(ValueOf(events.back().get()));
  }
  const uint32_t header[2] = {static_cast<uint32_t>(NodeMessageType::kEventMessage), 0};
  const std::string payload =
      std::string(reinterpret_cast<const char*>(header), sizeof(header)) + std::string(8, '\0');
  if (!WriteRaw(invitee.pipe(), NormalFrame(payload, entries, static_cast<uint16_t>(count)))) {
    return Failed("a write failed");
  }
  if (!invitee.WaitForHangUp()) return Failed("no hang-up");
  for (const base::OwnedHandle& event : events) {
    DWORD flags = 0;
    if (!::GetHandleInformation(event.get(), &flags)) return kReported + 2;
  }
  return kReported;
}

// Relays to `name` an event message carrying an event of this process's,
// then reads the broker's answer; see "relay".
int Relay(Invitee& invitee, const ports::NodeName& name) {
  const ports::UserMessageReadAckEvent event(ports::PortName{0x4E1A, 1}, ports::PortName{0x4E1A, 2},
                                             1, 0);
  void* room = nullptr;
  Channel::MessagePtr message =
      NodeChannel::CreateEventMessage(0, event.GetSerializedSize(), 1, &room);
  event.Serialize(room);
  const HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<PlatformHandle> handles;
  handles.emplace_back(base::OwnedHandle(handle));
  message->SetHandles(std::move(handles));
  invitee.channel().RelayEventMessage(name, std::move(message));
  int report = kReported;
  for (;;) {
    NodeCall call = invitee.Next();
    if (call.kind == "none" || call.kind == "ChannelError") break;
    if (call.kind != "Introduce") continue;
    if (call.names.size() == 1 && call.names[0] == name && !call.handle.is_valid()) report += 1;
    break;
  }
  DWORD flags = 0;
  if (::GetHandleInformation(handle, &flags)) report += 2;
  return report;
}

// The port of this node's end of the pipe in "foreign" and "await-lost".
constexpr ports::PortName kOwnEnd{0xF0E1, 1};

// Reads what the broker sends until it hangs up; see "await-lost".
int AwaitLost(Invitee& broker) {
  int seen = 0;
  for (NodeCall call = broker.Next(); call.kind != "ChannelError"; call = broker.Next()) {
    if (call.message == nullptr) continue;
    if (call.message->NumHandlesForTransit() != 0) seen |= 2;
    void* data = nullptr;
    size_t size = 0;
    if (!NodeChannel::GetEventMessageData(*call.message, &data, &size)) continue;
    const ports::ScopedEvent event = ports::Event::Deserialize(data, size);
    if (event != nullptr && event->type() == ports::EventType::kObserveClosure &&
        event->port_name() == kOwnEnd) {
      seen |= 1;
    }
  }
  return kReported + seen;
}

// Writes, once `go` is set, a message from kOwnEnd to `port` on `node`
// whose one handle entry is `value`; see "foreign".
int WriteForeign(Invitee& broker, HANDLE go, const std::string& route, const ports::NodeName& node,
                 const ports::PortName& port, uint32_t value) {
  if (go == nullptr || (route != "direct" && route != "relay")) return Usage();
  if (!base::test::WaitForObjectWhileTestRuns(go)) return Failed("the go event was never set");
  ports::UserMessageEvent event(0);
  event.set_port_name(port);
  event.set_from_port(kOwnEnd);
  event.set_control_sequence_num(1);
  event.set_sequence_num(1);
  const uint32_t event_header[2] = {static_cast<uint32_t>(NodeMessageType::kEventMessage), 0};
  std::string payload(reinterpret_cast<const char*>(event_header), sizeof(event_header));
  payload.resize(sizeof(event_header) + event.GetSerializedSize());
  event.Serialize(payload.data() + sizeof(event_header));
  const internal::MessageHeader body = {0, sizeof(internal::MessageHeader)};
  payload.append(reinterpret_cast<const char*>(&body), sizeof(body));
  std::string frame = NormalFrame(payload, {value}, 1);
  if (route == "relay") {
    const uint32_t relay_header[2] = {static_cast<uint32_t>(NodeMessageType::kRelayEventMessage),
                                      0};
    std::string relay(reinterpret_cast<const char*>(relay_header), sizeof(relay_header));
    relay.append(reinterpret_cast<const char*>(&node), sizeof(node));
    frame = NormalFrame(relay + frame);
  }
  if (!WriteRaw(broker.pipe(), frame)) return Failed("a write failed");
  return AwaitLost(broker);
}

// `process_id` opened with `rights` as named by "squat"; empty when the
// name is unknown or the process cannot be opened.
base::OwnedProcess OpenWithRights(DWORD process_id, const std::string& rights) {
  DWORD access = 0;
  if (rights == "query") access = PROCESS_QUERY_LIMITED_INFORMATION;
  if (rights == "full") access = PROCESS_ALL_ACCESS;
  if (access == 0) return base::OwnedProcess();
  return base::OwnedProcess(::OpenProcess(access, FALSE, process_id));
}

// Sends `announcements` one at a time, each answer read before the next
// goes; the answers that carried a channel as bits in order, -1 when one
// did not come. The channels given go into `channels`.
int AnnounceInTurn(Invitee& broker,
                   std::vector<std::pair<ports::NodeName, base::OwnedProcess>> announcements,
                   std::vector<PlatformHandle>* channels) {
  int bits = 0;
  for (size_t i = 0; i < announcements.size(); ++i) {
    broker.channel().AddBrokerClient(announcements[i].first, std::move(announcements[i].second));
    const std::vector<bool> answer = TakeBrokerClientAnswers(broker, 1, channels);
    if (answer.empty()) return -1;
    bits |= answer[0] ? 1 << i : 0;
  }
  return bits;
}

// Announces made-up clients in other processes; see "squat" above.
int Squat(Invitee& broker, const ports::NodeName& own_name, const std::string& rights, bool stay,
          const std::vector<DWORD>& target_pids, HANDLE answered) {
  std::vector<std::pair<ports::NodeName, base::OwnedProcess>> announcements;
  for (const DWORD target_pid : target_pids) {
    base::OwnedProcess target = OpenWithRights(target_pid, rights);
    if (!target.IsValid()) return Failed("the target process did not open");
    announcements.emplace_back(SquatterName(own_name, target_pid), std::move(target));
  }
  std::vector<PlatformHandle> channels;
  const int bits = AnnounceInTurn(broker, std::move(announcements), &channels);
  if (bits < 0) return Failed("an AddBrokerClient had no answer");
  if (answered != nullptr) ::SetEvent(answered);
  if (stay && !broker.WaitForHangUp()) return Failed("no hang-up");
  return kReported + bits;
}

// Announces one made-up client per handle kind; see "offer" above.
int Offer(Invitee& broker, DWORD broker_pid, const std::vector<std::string>& kinds) {
  IdleProcess idle;
  if (!idle.process().IsValid()) return Failed("no idle process");
  const DWORD idle_pid = ::GetProcessId(idle.process().Handle());
  std::vector<std::pair<ports::NodeName, base::OwnedProcess>> announcements;
  for (const std::string& kind : kinds) {
    HANDLE handle = nullptr;
    if (kind == "query") {
      handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, idle_pid);
    } else if (kind == "dup") {
      handle = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, idle_pid);
    } else if (kind == "least") {
      handle =
          ::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, idle_pid);
    } else if (kind == "thread") {
      handle = ::OpenThread(THREAD_ALL_ACCESS, FALSE, ::GetCurrentThreadId());
    } else if (kind == "broker") {
      handle = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, broker_pid);
    }
    if (handle == nullptr) return Usage();
    // A thread handle travels as a process handle would.
    announcements.emplace_back(ports::NodeName{0x0FFE, announcements.size() + 1},
                               base::OwnedProcess(handle));
  }
  std::vector<PlatformHandle> channels;
  const int bits = AnnounceInTurn(broker, std::move(announcements), &channels);
  return bits < 0 ? Failed("an AddBrokerClient had no answer") : kReported + bits;
}

// Speaks as the client `name` over `pipe`, its channel to the broker:
// tells that `gone` ports of its own are gone, waits until the broker has
// taken that news, then has the broker drop it; false when the broker did
// not answer as an honest broker does.
bool AnnounceGonePortsAndGo(PlatformHandle pipe, const ports::NodeName& name, size_t gone) {
  Invitee client(PlatformChannelEndpoint{std::move(pipe)});
  for (size_t i = 0; i < gone; ++i) {
    client.channel().Broadcast(NodeController::SerializeEventMessage(
        ports::Node::NewPortGoneNotice(name, ports::PortName{base::RandomUint64(), i + 1})));
  }
  // The broker answers in order, so its answer comes after it took the
  // news.
  const ports::NodeName nobody{0x0B0D, name.v2};
  client.channel().RequestIntroduction(nobody);
  for (NodeCall call = client.Next(); call.kind != "Introduce"; call = client.Next()) {
    if (call.kind == "none" || call.kind == "ChannelError") return false;
  }
  // The broker drops the client for a frame larger than any, as in
  // Cycle().
  return WriteRaw(client.pipe(), NormalFrame("", {}, 0, 1, 0xFFFFFFF0, 16)) &&
         client.WaitForHangUp();
}

// Announces the process `target_pid` again and again, letting each client
// given go before the next announcement; see "cycle" above.
int Cycle(Invitee& broker, DWORD target_pid, size_t rounds, size_t gone) {
  const base::OwnedProcess target = OpenWithRights(target_pid, "full");
  if (!target.IsValid()) return Failed("the target process did not open");
  // The broker refuses a name it dropped.
  const uint64_t prefix = base::RandomUint64();
  int given = 0;
  for (size_t i = 0; i < rounds; ++i) {
    const ports::NodeName name{prefix, i + 1};
    broker.channel().AddBrokerClient(name, target.Duplicate());
    std::vector<PlatformHandle> channels;
    const std::vector<bool> answer = TakeBrokerClientAnswers(broker, 1, &channels);
    if (answer.empty()) return kReported + static_cast<int>(kHostileClientDropped) + given;
    if (channels.empty()) continue;
    ++given;
    if (gone != 0) {
      if (!AnnounceGonePortsAndGo(std::move(channels[0]), name, gone)) {
        return Failed("the broker did not take the gone ports as an honest broker does");
      }
      continue;
    }
    // Larger than any frame: the broker drops the client, then closes its
    // end, so a broken read means the client is gone.
    const HANDLE pipe = channels[0].GetHandle();
    (void)WriteToPipe(pipe, NormalFrame("", {}, 0, 1, 0xFFFFFFF0, 16));
    while (ReadFromPipe(pipe, 1).has_value()) {
    }
  }
  return kReported + given;
}

// The next user message that `node` brings for kHostileVisitorEnd; null
// when the node hung up or said nothing in time.
std::unique_ptr<ports::UserMessageEvent> NextVisitorMessage(Invitee& node) {
  for (NodeCall call = node.Next(); call.kind != "none" && call.kind != "ChannelError";
       call = node.Next()) {
    if (call.message == nullptr) continue;
    void* data = nullptr;
    size_t size = 0;
    if (!NodeChannel::GetEventMessageData(*call.message, &data, &size)) continue;
    ports::ScopedEvent event = ports::Event::Deserialize(data, size);
    if (event == nullptr || event->type() != ports::EventType::kUserMessage ||
        event->port_name() != kHostileVisitorEnd) {
      continue;
    }
    return ports::Downcast<ports::UserMessageEvent>(std::move(event));
  }
  return nullptr;
}

// Waits for `broker` to introduce the client to `listener`; the pipe end
// it gives, invalid when none came.
PlatformHandle NextIntroductionTo(Invitee& broker, const ports::NodeName& listener) {
  for (NodeCall call = broker.Next(); call.kind != "none" && call.kind != "ChannelError";
       call = broker.Next()) {
    if (call.kind != "Introduce") continue;
    if (call.names.empty() || call.names[0] != listener) return PlatformHandle();
    return std::move(call.handle);
  }
  return PlatformHandle();
}

// Speaks as the client over `pipe`, its channel to the broker: uses a
// pipe of its own with `listener`, then leaves, after the listener asked
// for it again when `linger`; see "visit" above. False when a node did not
// answer as an honest one does.
bool VisitAndLeave(PlatformHandle pipe, const ports::NodeName& listener, bool linger) {
  Invitee client(PlatformChannelEndpoint{std::move(pipe)});
  PlatformHandle link_pipe = NextIntroductionTo(client, listener);
  if (!link_pipe.is_valid()) return false;
  {
    Invitee link(PlatformChannelEndpoint{std::move(link_pipe)});
    const std::unique_ptr<ports::UserMessageEvent> first = NextVisitorMessage(link);
    if (first == nullptr) return false;
    ports::UserMessageEvent answer(0);
    answer.set_port_name(first->from_port());
    answer.set_from_port(kHostileVisitorEnd);
    answer.set_control_sequence_num(1);
    answer.set_sequence_num(1);
    SendWithEmptyBody(link.channel(), answer);
    // The second comes once the listener read the answer.
    if (NextVisitorMessage(link) == nullptr) return false;
  }
  // The pipe end of the second introduction goes with the client.
  if (linger && !NextIntroductionTo(client, listener).is_valid()) return false;
  // The broker drops the client for a frame larger than any, as in
  // Cycle().
  return WriteRaw(client.pipe(), NormalFrame("", {}, 0, 1, 0xFFFFFFF0, 16)) &&
         client.WaitForHangUp();
}

// Announces this process again and again as clients that each use a pipe
// with `listener` and leave; see "visit" above.
int Visit(Invitee& broker, uint64_t prefix, size_t rounds, const ports::NodeName& listener,
          bool linger) {
  int visited = 0;
  for (size_t i = 0; i < rounds; ++i) {
    broker.channel().AddBrokerClient(ports::NodeName{prefix, i + 1},
                                     DuplicateProcess(::GetCurrentProcess()));
    std::vector<PlatformHandle> channels;
    const std::vector<bool> answer = TakeBrokerClientAnswers(broker, 1, &channels);
    if (answer.empty()) return kReported + static_cast<int>(kHostileClientDropped) + visited;
    if (channels.empty()) continue;
    if (!VisitAndLeave(std::move(channels[0]), listener, linger)) {
      return Failed("the visit did not go as an honest broker and listener make it");
    }
    ++visited;
  }
  return kReported + visited;
}

// Sends COUNT announcements at once and reads the answers; see "storm".
int Storm(Invitee& invitee, HANDLE process, size_t count) {
  // Names no earlier storm used: the broker refuses a name it dropped.
  const uint64_t prefix = base::RandomUint64();
  for (size_t i = 0; i < count; ++i) {
    invitee.channel().AddBrokerClient(ports::NodeName{prefix, i + 1}, DuplicateProcess(process));
  }
  std::vector<PlatformHandle> channels;
  for (size_t answers = 0; answers < count;) {
    NodeCall call = invitee.Next();
    if (call.kind == "none") return Failed(call.kind);
    if (call.kind == "ChannelError") {
      return kReported + static_cast<int>(kHostileClientDropped + channels.size());
    }
    if (call.kind != "BrokerClientAdded") continue;
    ++answers;
    if (call.handle.is_valid()) channels.push_back(std::move(call.handle));
  }
  return kReported + static_cast<int>(channels.size());
}

int RunClient(HANDLE pipe, HANDLE answered, const ports::NodeName& own_name,
              const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  const std::string& kind = args[1];
  if (args.size() < (kind == "await-lost" ? 2u : 3u)) return Usage();
  std::unique_ptr<IdleProcess> idle;
  HANDLE process = ::GetCurrentProcess();
  if (kind == "add" || kind == "storm") {
    if (args[2] == "fresh") {
      idle = std::make_unique<IdleProcess>();
      if (!idle->process().IsValid()) return Failed("no idle process");
      process = idle->process().Handle();
    } else if (args[2] != "own") {
      return Usage();
    }
  }
  Invitee inviter(PlatformChannelEndpoint{PlatformHandle(base::OwnedHandle(pipe))});
  const NodeCall accept_invitee = inviter.Next();
  if (accept_invitee.kind != "AcceptInvitee") return Failed(accept_invitee.kind);
  inviter.channel().AcceptInvitation(accept_invitee.names[1], own_name);
  NodeCall accepted = inviter.Next();
  if (accepted.kind != "AcceptBrokerClient") return Failed(accepted.kind);
  // An inviter that is not the broker hands over a channel to it.
  std::unique_ptr<Invitee> own_broker;
  if (accepted.handle.is_valid()) {
    own_broker = std::make_unique<Invitee>(PlatformChannelEndpoint{std::move(accepted.handle)});
  }
  Invitee& broker = own_broker != nullptr ? *own_broker : inviter;

  if (kind == "handles") return SendHandles(broker, std::strtoul(args[2].c_str(), nullptr, 10));
  if (kind == "relay") {
    ports::NodeName name;
    if (!ParseName(args[2], &name)) return Usage();
    return Relay(broker, name);
  }
  if (kind == "await-lost") return AwaitLost(broker);
  if (kind == "foreign") {
    ports::NodeName node;
    ports::NodeName port;
    if (args.size() < 6 || !ParseName(args[3], &node) || !ParseName(args[4], &port)) {
      return Usage();
    }
    return WriteForeign(broker, answered, args[2], node, ports::PortName{port.v1, port.v2},
                        static_cast<uint32_t>(std::strtoul(args[5].c_str(), nullptr, 10)));
  }
  if (kind == "squat") {
    if (args.size() < 5) return Usage();
    std::vector<DWORD> target_pids;
    for (size_t i = 4; i < args.size(); ++i) {
      target_pids.push_back(std::strtoul(args[i].c_str(), nullptr, 10));
    }
    return Squat(broker, own_name, args[2], args[3] == "stay", target_pids, answered);
  }
  if (kind == "offer") {
    return Offer(broker, std::strtoul(args[2].c_str(), nullptr, 10),
                 std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (kind == "cycle") {
    if (args.size() < 4) return Usage();
    return Cycle(broker,
                 args[2] == "self" ? ::GetCurrentProcessId()
                                   : std::strtoul(args[2].c_str(), nullptr, 10),
                 std::strtoul(args[3].c_str(), nullptr, 10),
                 args.size() > 4 ? std::strtoul(args[4].c_str(), nullptr, 10) : 0);
  }
  if (kind == "visit") {
    ports::NodeName listener;
    if (args.size() < 5 || !ParseName(args[4], &listener)) return Usage();
    return Visit(broker, std::strtoull(args[2].c_str(), nullptr, 16),
                 std::strtoul(args[3].c_str(), nullptr, 10), listener,
                 args.size() > 5 && args[5] == "linger");
  }
  if (kind == "storm") {
    if (args.size() < 4) return Usage();
    return Storm(broker, process, std::strtoul(args[3].c_str(), nullptr, 10));
  }
  if (kind != "add") return Usage();
  std::vector<std::pair<ports::NodeName, base::OwnedProcess>> announcements;
  for (size_t i = 3; i < args.size(); ++i) {
    ports::NodeName name = own_name;
    if (args[i] != "self" && !ParseName(args[i], &name)) return Usage();
    announcements.emplace_back(name, DuplicateProcess(process));
  }
  // Every channel given is kept until all answers are in: a client the
  // broker took stays its client until then.
  std::vector<PlatformHandle> channels;
  const int bits = AnnounceInTurn(broker, std::move(announcements), &channels);
  return bits < 0 ? Failed("an AddBrokerClient had no answer") : kReported + bits;
}

int RunMutate(HANDLE control) {
  base::OwnedHandle owned_control(control);
  base::OwnedHandle current;
  for (;;) {
    const std::optional<std::string> record = ReadFromPipe(control, 8);
    if (!record.has_value()) return kOk;
    uint32_t fields[2];
    std::memcpy(fields, record->data(), sizeof(fields));
    current = base::OwnedHandle(PlatformHandle::HandleFromValue32(fields[1]));
    const HostileFrame frame = MakeHostileFrame(fields[0]);
    std::vector<uint32_t> entries = frame.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      // A real handle of this process, for the parent to take out of it.
      if (entries[i] == kHostileRealHandle) {
        entries[i] = ValueOf(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      }
    }
    // The parent may hang up on it before it is all written.
    (void)WriteToPipe(current.get(), NormalFrame(frame.payload, entries, frame.num_handles, 1,
                                                 frame.num_bytes, frame.num_header_bytes));
    if (!WriteToPipe(control, "done")) return kOk;
  }
}

int Run(int argc, char** argv) {
  const std::vector<HANDLE> handles = base::test::InheritedHandlesFromCommandLine();
  // The arguments without the switches: the inherited handles' and the
  // name the test chose for this node. Without one, a random name: never
  // one an earlier child had, as a name built from a process id may be.
  std::vector<std::string> args;
  ports::NodeName own{base::RandomUint64(), base::RandomUint64()};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(kNameSwitch, 0) == 0 && !ParseName(arg.substr(kNameSwitch.size()), &own)) {
      return Usage();
    }
    if (arg.rfind("--", 0) != 0) args.emplace_back(arg);
  }
  if (!args.empty() && args[0] == "idle") {
    ::Sleep(120'000);
    return kOk;
  }
  if (args.empty() || handles.empty()) return Usage();
  if (args[0] == "mutate") return RunMutate(handles[0]);
  if (args[0] == "client") {
    return RunClient(handles[0], handles.size() > 1 ? handles[1] : nullptr, own, args);
  }
  if (args[0] != "invitee" || args.size() < 3) return Usage();
  ports::NodeName name;
  ports::NodeName marker;
  if (args.size() >= 4 && !ParseName(args[3], &name)) return Usage();
  if (args.size() >= 5 && !ParseName(args[4], &marker)) return Usage();
  return RunInvitee(handles[0], args[1] != "0", args[2], own, name, marker);
}

}  // namespace
}  // namespace quib::test

int main(int argc, char** argv) { return quib::test::Run(argc, argv); }
