// What the misbehaving peer of the hostile-peer tests sends, shared by the
// peer process and the tests: names, marker values and the damaged node
// messages of the mutation loop, one per case number.

#ifndef QUIB_CORE_HOSTILE_NODE_TEST_SUPPORT_H_
#define QUIB_CORE_HOSTILE_NODE_TEST_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quib/core/ports/name.h"

namespace quib::test {

// Not a pseudo handle and, far above anything a test process opens, no
// handle either.
inline constexpr uint32_t kHostileNamesNothing = 0x3FFFFFF0;
// An entry the peer replaces with a real handle of its own.
inline constexpr uint32_t kHostileRealHandle = 0x0BADF00C;

// What the peer that has the broker make and close ports sends: this many
// messages, each carrying this many ports (as few as a frame carries
// handles).
inline constexpr size_t kHostileClosureCarriers = 1563;
inline constexpr size_t kHostilePortsPerCarrier = 64;

// What the peer that names its ports to share one hash sends: one message
// for no port of the broker's carrying this many ports; or this many
// messages in order to a port of the broker's, each carrying this many.
inline constexpr size_t kHostileNamedPorts = 32'768;
inline constexpr size_t kHostileQueuedCarriers = 4;
inline constexpr size_t kHostilePortsPerQueuedCarrier = 16'384;

// A hostile client adds what it reports to this for its exit code.
inline constexpr uint32_t kHostileClientReported = 16;
// Part of a storming client's report: the broker hung up on it.
inline constexpr uint32_t kHostileClientDropped = 1024;

// How many made-up source ports, and how many early events of one, a
// client that parks at the broker sends before the one that is refused:
// far more than a pipe's far end passes through at once, and more events
// than a count would have held.
inline constexpr uint64_t kHostileParkedSources = 1'000;
inline constexpr uint64_t kHostileParkedFlood = 50'001;

// The port of each visiting client's end of its pipe to the listener.
inline constexpr ports::PortName kHostileVisitorEnd{0x7151, 1};

// The switch that gives the peer the node name it answers with
// ("--name=v1:v2"). Names come from the test, never from a process id:
// ids come back, and a node keeps the names it dropped.
inline constexpr std::string_view kNameSwitch = "--name=";

// The made-up client that the client named `squatter` announces in the
// process `target_pid`.
inline ports::NodeName SquatterName(const ports::NodeName& squatter, uint32_t target_pid) {
  return ports::NodeName{squatter.v2, target_pid};
}

// The kinds of handle entry each node message type is tried with.
enum class HostileEntry { kNone, kReal, kBogus, kZero, kPseudo };

// One damaged node message as a frame: `payload` under a header that
// announces `num_handles` and, when not 0, `num_bytes` and
// `num_header_bytes` of its own.
struct HostileFrame {
  std::string payload;
  std::vector<uint32_t> entries;
  uint16_t num_handles = 0;
  uint32_t num_bytes = 0;
  uint16_t num_header_bytes = 0;
};

// Every node message type (and one unknown), each with every kind of
// entry, each sent whole, cut short, with a byte changed, and under a
// header announcing far more bytes than come.
inline constexpr size_t kHostileTypes = 15;
inline constexpr size_t kHostileEntryKinds = 5;
inline constexpr size_t kHostileDamages = 4;
inline constexpr size_t kHostileCaseCount = kHostileTypes * kHostileEntryKinds * kHostileDamages;

// The frame of case `index` (below kHostileCaseCount): the same for the
// same index in every process.
HostileFrame MakeHostileFrame(size_t index);

// The node message type and entry kind of case `index`.
uint32_t HostileCaseType(size_t index);
HostileEntry HostileCaseEntry(size_t index);

}  // namespace quib::test

#endif  // QUIB_CORE_HOSTILE_NODE_TEST_SUPPORT_H_
