// How long the broker's I/O thread is busy with messages for no port of
// its that carry many ports, written by one peer over a real pipe: the
// broker makes each carried port and, having nowhere to put it, closes it
// at once. Ours: each port's peer is on a node nobody knows (one made-up
// node for all, or a distinct one each), so each closure is for a node the
// broker takes for lost. The peer: the same messages with each port's peer
// on the sending node, so that each closure is an ordinary event for a
// known peer, the same job done as a user would want it. The time runs
// from the write until an early event written right behind the messages
// has been parked at a port of the broker's; a message carries at most
// 65535 ports, so larger counts come as several messages of 64,000.

#include <benchmark/benchmark.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/win/owned_handle.h"
#include "bench/broker_bench_support.h"
#include "bench/ipc_bench_support.h"
#include "bench/qpc_clock.h"
#include "quib/core/channel.h"
#include "quib/core/node_channel.h"
#include "quib/core/node_controller.h"
#include "quib/core/ports/event.h"
#include "quib/core/ports/node.h"
#include "quib/core/ports/port.h"
#include "quib/core/user_message_impl.h"

namespace {

constexpr size_t kPortsPerMessage = 64'000;
// Long enough for anything but a broker that never gets there.
constexpr double kGiveUpUs = 600e6;

enum class PeersOn { kSender, kOneMadeUpNode, kMadeUpNodeEach };

// The bytes of `message`'s whole frame.
std::string FrameBytes(const quib::Channel::Message& message) {
  return std::string(static_cast<const char*>(message.data()), message.data_num_bytes());
}

// Messages from `sender` for no port of the broker's, carrying `num_ports`
// ports in all, named apart by `round`, with an empty body; then an early
// event for `marker` from a made-up port.
std::string Frames(const quib::ports::NodeName& sender, uint64_t round, size_t num_ports,
                   PeersOn peers_on, const quib::ports::PortName& marker) {
  std::string frames;
  for (size_t first = 0; first < num_ports; first += kPortsPerMessage) {
    const size_t count = std::min(kPortsPerMessage, num_ports - first);
    quib::ports::UserMessageEvent event(count);
    event.set_port_name(quib::ports::PortName{0xD0E5, round});
    event.set_from_port(quib::ports::PortName{0xCA4E, round});
    event.set_control_sequence_num(1);
    event.set_sequence_num(1);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t n = first + i + 1;
      quib::ports::PortDescriptor& descriptor = event.port_descriptors()[i];
      switch (peers_on) {
        case PeersOn::kSender:
          descriptor.peer_node_name = sender;
          break;
        case PeersOn::kOneMadeUpNode:
          descriptor.peer_node_name = quib::ports::NodeName{0xFA4E0000 + round, 1};
          break;
        case PeersOn::kMadeUpNodeEach:
          descriptor.peer_node_name = quib::ports::NodeName{0xFA4E0000 + round, n};
          break;
      }
      descriptor.peer_port_name = quib::ports::PortName{0xFA4E0000 + round, n};
      descriptor.referring_node_name = sender;
      descriptor.referring_port_name = quib::ports::PortName{0xCA4E0000 + round, n};
      descriptor.next_sequence_num_to_send = 1;
      descriptor.next_sequence_num_to_receive = 1;
      event.ports()[i] = quib::ports::PortName{0xCA0000 + round, n};
    }
    const quib::internal::MessageHeader body = {0, sizeof(quib::internal::MessageHeader)};
    const size_t event_size = event.GetSerializedSize();
    void* room = nullptr;
    quib::Channel::MessagePtr message =
        quib::NodeChannel::CreateEventMessage(0, event_size + sizeof(body), 0, &room);
    event.Serialize(room);
    std::memcpy(static_cast<char*>(room) + event_size, &body, sizeof(body));
    frames += FrameBytes(*message);
  }
  const quib::ports::UserMessageReadAckEvent early(marker, quib::ports::PortName{0xBAD, round}, 2,
                                                   0);
  void* room = nullptr;
  quib::Channel::MessagePtr message =
      quib::NodeChannel::CreateEventMessage(0, early.GetSerializedSize(), 0, &room);
  early.Serialize(room);
  return frames + FrameBytes(*message);
}

size_t ParkedAt(const quib::ports::PortRef& port) {
  quib::ports::SinglePortLocker locker(&port);
  return locker.port()->pending_event_count();
}

// Polls every millisecond, so as to take little from the broker's thread,
// until `port` holds `count` parked events; the microseconds since `since`.
double WaitForParked(const quib::ports::PortRef& port, size_t count, int64_t since) {
  for (;;) {
    if (ParkedAt(port) == count) return bench::QpcToMicroseconds(bench::QpcNow() - since);
    CHECK_LT(bench::QpcToMicroseconds(bench::QpcNow() - since), kGiveUpUs);
    ::Sleep(1);
  }
}

// One round: a new sender writes the messages and the marker's event; the
// microseconds until the marker's event is parked. The sender is dropped
// at its end, and with it what the broker sent back and what it parked.
double Round(bench::Broker& broker, const quib::ports::PortRef& marker, size_t num_ports,
             PeersOn peers_on) {
  static uint64_t round = 0;
  const quib::ports::NodeName sender{0x5E4D, ++round};
  quib::PlatformHandle sender_end = broker.AddPeer(sender);
  const std::string frames = Frames(sender, round, num_ports, peers_on, marker.name());
  OVERLAPPED overlapped;
  const int64_t start = bench::QpcNow();
  base::OwnedHandle written = bench::StartWrite(sender_end.GetHandle(), frames, &overlapped);
  const double us = WaitForParked(marker, 1, start);
  CHECK_EQ(::WaitForSingleObject(written.get(), INFINITE), WAIT_OBJECT_0);
  sender_end = quib::PlatformHandle();
  WaitForParked(marker, 0, bench::QpcNow());
  return us;
}

void CarriedPorts(benchmark::State& state, size_t num_ports, PeersOn peers_on) {
  static bench::Broker* const broker = new bench::Broker(0);
  quib::ports::PortRef marker, marker_peer;
  CHECK_EQ(broker->controller()->node()->CreatePortPair(&marker, &marker_peer),
           quib::ports::kPortsOk);
  // Untimed, so that the first row does not pay alone for the memory the
  // process maps while it grows: a whole message's worth once, then a
  // round of each row's own.
  static const bool warmed_up = [&] {
    Round(*broker, marker, kPortsPerMessage, PeersOn::kSender);
    return true;
  }();
  (void)warmed_up;
  Round(*broker, marker, std::min<size_t>(num_ports, 8'000), peers_on);
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(Round(*broker, marker, num_ports, peers_on));
  bench::SetLatencyCounters(state, std::move(samples));
  broker->controller()->node()->ClosePort(marker);
  broker->controller()->node()->ClosePort(marker_peer);
}

// Fewer rounds for more ports, so that each size takes about as long.
void Register(size_t num_ports, int iterations) {
  const std::string name = "CarriedPortsForNoPort/" + std::to_string(num_ports);
  const struct {
    const char* suffix;
    PeersOn peers_on;
  } kRows[] = {
      {"_one_node/ours", PeersOn::kOneMadeUpNode},
      {"_node_each/ours", PeersOn::kMadeUpNodeEach},
      {"/known_peer", PeersOn::kSender},
  };
  for (const auto& row : kRows) {
    benchmark::RegisterBenchmark((name + row.suffix).c_str(), CarriedPorts, num_ports,
                                 row.peers_on)
        ->Iterations(iterations)
        ->UseRealTime();
  }
}

const bool registered = [] {
  Register(1'000, 20);
  Register(8'000, 10);
  Register(32'000, 5);
  Register(256'000, 3);
  return true;
}();

}  // namespace
