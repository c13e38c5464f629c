/*
 * Checks event records end to end: each kind's size, that every kind round-trips to identical
 * bytes, where the user-message fields sit, and which events may be broadcast. Most tests are
 * driven by a table with one sample per kind, each built fresh through its make function. Samples
 * use valid names and descriptors whose padding is filled with 0xEE, so byte comparisons also show
 * that padding is zeroed on the wire. Parsing is then tested with handmade short, out-of-range and
 * over-count records, and with randomly damaged copies of the samples.
 */
#include "quib/core/ports/event.h"

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "quib/core/ports/test_node_network.h"

namespace quib::ports {
namespace {

using test::MakeTestMessage;

// Distinct valid names used as the address and source of every sample, so a parsed header can be
// matched against them.
const PortName kPortA(0xA1, 0xA2);
const PortName kPortB(0xB1, 0xB2);
const PortName kPortC(0xC1, 0xC2);
const NodeName kNodeX(0x11, 0x12);
const NodeName kNodeY(0x21, 0x22);

// Each field is derived from the seed in a different way, so swapped or misplaced fields show up.
// Example: seed 9 gives referring_port_name PortName(9, 4) and last_sequence_num_to_receive 9 + 7
// = 16, the values KindFieldsSurvive checks.
PortDescriptor MakeDescriptor(uint64_t seed) {
  PortDescriptor descriptor;
  descriptor.peer_node_name = NodeName(seed, 1);
  descriptor.peer_port_name = PortName(seed, 2);
  descriptor.referring_node_name = NodeName(seed, 3);
  descriptor.referring_port_name = PortName(seed, 4);
  descriptor.next_sequence_num_to_send = seed + 5;
  descriptor.next_sequence_num_to_receive = seed + 6;
  descriptor.last_sequence_num_to_receive = seed + 7;
  descriptor.peer_closed = 1;
  // Callers may leave junk here; it must not reach the wire.
  std::memset(descriptor.padding, 0xEE, sizeof(descriptor.padding));
  return descriptor;
}

// Descriptor i is seeded with i + 1, and name i is PortName(0x1000 + i, 0x2000 + i). With two
// ports, the second descriptor's peer_port_name is PortName(2, 2).
std::unique_ptr<UserMessageEvent> MakeUserMessageEvent(size_t num_ports) {
  auto event = std::make_unique<UserMessageEvent>(num_ports);
  event->set_port_name(kPortA);
  event->set_from_port(kPortB);
  event->set_control_sequence_num(77);
  event->set_sequence_num(99);
  for (size_t i = 0; i < num_ports; ++i) {
    event->port_descriptors()[i] = MakeDescriptor(i + 1);
    event->ports()[i] = PortName(0x1000 + i, 0x2000 + i);
  }
  return event;
}

// One event of each kind (two user messages: with no ports and with two).
struct KindCase {
  const char* name;
  std::function<ScopedEvent()> make;
  // The expected total record size: 48 header bytes plus the kind's data.
  size_t size;
};

std::vector<KindCase> KindCases() {
  // Expected sizes: a user message is 48 + 16 + 112 per port (64 and 288), port accepted is the
  // header alone (48), observe proxy adds four 16-byte names (112), each sequence-number kind adds
  // 8 (56), merge port adds a name plus a descriptor (160), and update previous peer adds two
  // names (80).
  return {
      {"UserMessage0", [] { return MakeUserMessageEvent(0); }, 64},
      {"UserMessage2", [] { return MakeUserMessageEvent(2); }, 288},
      {"PortAccepted", [] { return std::make_unique<PortAcceptedEvent>(kPortA, kPortB, 5); }, 48},
      {"ObserveProxy",
       [] {
         return std::make_unique<ObserveProxyEvent>(kPortA, kPortB, 5, kNodeX, kPortC, kNodeY,
                                                    PortName(0xD1, 0xD2));
       },
       112},
      {"ObserveProxyAck",
       [] { return std::make_unique<ObserveProxyAckEvent>(kPortA, kPortB, 5, 1234); }, 56},
      {"ObserveClosure",
       [] { return std::make_unique<ObserveClosureEvent>(kPortA, kPortB, 5, 1234); }, 56},
      {"MergePort",
       [] {
         return std::make_unique<MergePortEvent>(kPortA, kPortB, 5, kPortC, MakeDescriptor(9));
       },
       160},
      {"ReadAckRequest",
       [] { return std::make_unique<UserMessageReadAckRequestEvent>(kPortA, kPortB, 5, 1234); },
       56},
      {"ReadAck", [] { return std::make_unique<UserMessageReadAckEvent>(kPortA, kPortB, 5, 1234); },
       56},
      {"UpdatePreviousPeer",
       [] { return std::make_unique<UpdatePreviousPeerEvent>(kPortA, kPortB, 5, kNodeY, kPortC); },
       80},
  };
}

// The buffer starts filled with 0xCC, so any byte Serialize skips stays 0xCC and fails the
// zero-padding and byte-equality checks.
std::vector<uint8_t> SerializeToBytes(const Event& event) {
  std::vector<uint8_t> bytes(event.GetSerializedSize(), 0xCC);
  event.Serialize(bytes.data());
  return bytes;
}

TEST(EventTest, SerializedSizes) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make()->GetSerializedSize(), c.size);
  }
  // One port: 64 + 112 = 176.
  EXPECT_EQ(MakeUserMessageEvent(1)->GetSerializedSize(), 176u);
  EXPECT_EQ(MakeUserMessageEvent(5)->GetSerializedSize(), 64u + 112u * 5u);
}

// Serializing and parsing again gives the same bytes, so every field
// survives; padding goes out as zero.
TEST(EventTest, EveryKindRoundTrips) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    const ScopedEvent original = c.make();
    const std::vector<uint8_t> bytes = SerializeToBytes(*original);
    // Bytes 4 to 7 are the header's padding word.
    EXPECT_EQ(bytes[4] | bytes[5] | bytes[6] | bytes[7], 0) << "header padding";
    const ScopedEvent parsed = Event::Deserialize(bytes.data(), bytes.size());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->type(), original->type());
    EXPECT_EQ(parsed->port_name(), kPortA);
    EXPECT_EQ(parsed->from_port(), kPortB);
    EXPECT_EQ(parsed->control_sequence_num(), original->control_sequence_num());
    // Equal bytes mean nothing was lost in parsing. The samples carried 0xEE padding, so this
    // holds only because both serializations write it as zero.
    EXPECT_EQ(SerializeToBytes(*parsed), bytes);
  }
}

TEST(EventTest, KindFieldsSurvive) {
  const std::vector<uint8_t> proxy_bytes = SerializeToBytes(
      ObserveProxyEvent(kPortA, kPortB, 5, kNodeX, kPortC, kNodeY, PortName(0xD1, 0xD2)));
  // Downcast does no check, so it is used only where the serialized kind is known.
  const auto proxy =
      Downcast<ObserveProxyEvent>(Event::Deserialize(proxy_bytes.data(), proxy_bytes.size()));
  EXPECT_EQ(proxy->proxy_node_name(), kNodeX);
  EXPECT_EQ(proxy->proxy_port_name(), kPortC);
  EXPECT_EQ(proxy->proxy_target_node_name(), kNodeY);
  EXPECT_EQ(proxy->proxy_target_port_name(), PortName(0xD1, 0xD2));

  const std::vector<uint8_t> merge_bytes =
      SerializeToBytes(MergePortEvent(kPortA, kPortB, 5, kPortC, MakeDescriptor(9)));
  const auto merge =
      Downcast<MergePortEvent>(Event::Deserialize(merge_bytes.data(), merge_bytes.size()));
  EXPECT_EQ(merge->new_port_name(), kPortC);
  EXPECT_EQ(merge->port_descriptor().referring_port_name, PortName(9, 4));
  EXPECT_EQ(merge->port_descriptor().last_sequence_num_to_receive, 16u);
  EXPECT_EQ(merge->port_descriptor().peer_closed, 1);
  // The sample was built with 0xEE padding, and after the round trip it reads as zero.
  for (uint8_t byte : merge->port_descriptor().padding) EXPECT_EQ(byte, 0);

  const std::vector<uint8_t> update_bytes =
      SerializeToBytes(UpdatePreviousPeerEvent(kPortA, kPortB, 5, kNodeY, kPortC));
  const auto update = Downcast<UpdatePreviousPeerEvent>(
      Event::Deserialize(update_bytes.data(), update_bytes.size()));
  EXPECT_EQ(update->new_node_name(), kNodeY);
  EXPECT_EQ(update->new_port_name(), kPortC);

  const std::vector<uint8_t> ack_bytes =
      SerializeToBytes(UserMessageReadAckEvent(kPortA, kPortB, 5, 1234));
  EXPECT_EQ(
      Downcast<UserMessageReadAckEvent>(Event::Deserialize(ack_bytes.data(), ack_bytes.size()))
          ->sequence_num_acknowledged(),
      1234u);
}

TEST(EventTest, UserMessageLayout) {
  const auto event = MakeUserMessageEvent(2);
  const std::vector<uint8_t> bytes = SerializeToBytes(*event);
  ASSERT_EQ(bytes.size(), 288u);
  uint64_t sequence_num;
  uint32_t num_ports;
  uint32_t padding;
  // The sequence number follows the 48-byte header, the count sits at byte 56, and its padding at
  // byte 60.
  std::memcpy(&sequence_num, &bytes[48], 8);
  std::memcpy(&num_ports, &bytes[56], 4);
  std::memcpy(&padding, &bytes[60], 4);
  EXPECT_EQ(sequence_num, 99u);
  EXPECT_EQ(num_ports, 2u);
  EXPECT_EQ(padding, 0u);
  // Descriptors at 64 and 160 with zeroed padding, then the names at 256.
  PortDescriptor second;
  // The second descriptor starts at 64 + 96 = 160. The names start after both descriptors, at 64 +
  // 2 × 96 = 256.
  std::memcpy(&second, &bytes[160], sizeof(second));
  EXPECT_EQ(second.peer_port_name, PortName(2, 2));
  for (uint8_t byte : second.padding) EXPECT_EQ(byte, 0);
  PortName names[2];
  std::memcpy(names, &bytes[256], sizeof(names));
  EXPECT_EQ(names[0], PortName(0x1000, 0x2000));
  EXPECT_EQ(names[1], PortName(0x1001, 0x2001));

  const auto parsed = Downcast<UserMessageEvent>(Event::Deserialize(bytes.data(), bytes.size()));
  EXPECT_EQ(parsed->sequence_num(), 99u);
  ASSERT_EQ(parsed->num_ports(), 2u);
  EXPECT_EQ(parsed->ports()[1], PortName(0x1001, 0x2001));
  // Descriptor 0 was seeded with 1, so this field is 1 + 6 = 7.
  EXPECT_EQ(parsed->port_descriptors()[0].next_sequence_num_to_receive, 7u);
  // The body is never part of the record, so a parsed user message has none.
  EXPECT_EQ(parsed->message(), nullptr);
}

// Records that are short, of unknown kind, claim more ports than they
// hold or carry more than any message may.
TEST(EventTest, HostileRecords) {
  // A zero-filled record of `size` bytes with only the 32-bit type written at offset 0.
  auto header = [](uint32_t type, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), &type, sizeof(type));
    return bytes;
  };
  // A type-0 record with the port count written at byte 56, when the record is long enough to hold
  // it.
  auto user_message = [&](uint32_t num_ports, size_t size) {
    std::vector<uint8_t> bytes = header(0, size);
    if (size >= 60) std::memcpy(&bytes[56], &num_ports, sizeof(num_ports));
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool parses;
  };
  // Boundary pairs show each length check is exact: 47 vs 48 bytes for the header, 63 vs 64 for
  // the user-message fields, 175 vs 176 for one port. The huge counts fail the kMaxPorts check,
  // and the last over-count case is refused even with every byte present. Type 1 needs only the
  // header, so a set padding byte still parses.
  const Case cases[] = {
      {"empty", {}, false},
      {"47 bytes", header(1, 47), false},
      {"48 bytes of type 1", header(1, 48), true},
      {"type 9", header(9, 200), false},
      {"type 0xFFFFFFFF", header(0xFFFFFFFFu, 200), false},
      {"user message of 63 bytes", user_message(0, 63), false},
      {"user message of 64 bytes, no ports", user_message(0, 64), true},
      {"one port in 175 bytes", user_message(1, 175), false},
      {"one port in 176 bytes", user_message(1, 176), true},
      {"2^32-1 ports in 4 KiB", user_message(0xFFFFFFFFu, 4096), false},
      {"2^31 ports in 4 KiB", user_message(0x80000000u, 4096), false},
      {"as many ports as a message carries",
       user_message(UserMessageEvent::kMaxPorts, 64 + 112 * size_t{UserMessageEvent::kMaxPorts}),
       true},
      {"one port more than a message carries, all there",
       user_message(UserMessageEvent::kMaxPorts + 1,
                    64 + 112 * (size_t{UserMessageEvent::kMaxPorts} + 1)),
       false},
      {"observe proxy of 111 bytes", header(2, 111), false},
      {"merge port of 159 bytes", header(5, 159), false},
      {"update of 79 bytes", header(8, 79), false},
      {"read ack of 55 bytes", header(7, 55), false},
      {"padding word set",
       [&] {
         std::vector<uint8_t> bytes = header(1, 48);
         bytes[5] = 0xFF;
         return bytes;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEvent event = Event::Deserialize(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(event != nullptr, c.parses);
  }
  // The temporary vector lives until the end of this statement, so its data stays valid during the
  // call.
  const ScopedEvent accepted = Event::Deserialize(header(1, 48).data(), 48);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->type(), EventType::kPortAccepted);
}

// Every kind cut one byte short of its data gives nothing; bytes past it
// are ignored.
TEST(EventTest, OneByteShortGivesNothing) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = SerializeToBytes(*c.make());
    // One byte short fails whichever length check covers the kind's data, or the 48-byte header
    // check for PortAccepted.
    EXPECT_EQ(Event::Deserialize(bytes.data(), bytes.size() - 1), nullptr);
    // Trailing bytes are ignored, just as a user message's body would be.
    bytes.resize(bytes.size() + 10, 0x5A);
    EXPECT_NE(Event::Deserialize(bytes.data(), bytes.size()), nullptr);
  }
}

TEST(EventTest, OnlyAPortlessObserveProxyIsBroadcast) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    // Every sample is addressed to kPortA, a valid name, so none is cloned.
    EXPECT_EQ(c.make()->CloneForBroadcast(), nullptr);
  }
  // An ObserveProxyEvent with an invalid target port is the one case that is cloned.
  const ObserveProxyEvent broadcast(kInvalidPortName, kInvalidPortName, kInvalidSequenceNum, kNodeX,
                                    kPortC, kInvalidNodeName, kInvalidPortName);
  const ScopedEvent clone = broadcast.CloneForBroadcast();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(SerializeToBytes(*clone), SerializeToBytes(broadcast));
}

TEST(EventTest, UserMessageEventPortsAndBody) {
  UserMessageEvent event(1);
  EXPECT_EQ(event.type(), EventType::kUserMessage);
  EXPECT_EQ(event.sequence_num(), 0u);
  // A fresh event has invalid addressing and no control sequence number.
  EXPECT_EQ(event.control_sequence_num(), kInvalidSequenceNum);
  EXPECT_FALSE(event.port_name().IsValid());
  EXPECT_FALSE(event.ports()[0].IsValid());
  EXPECT_EQ(event.GetSizeIfSerialized(), 0u);
  // With no body attached, this answers true.
  EXPECT_TRUE(event.NotifyWillBeRoutedExternally());

  event.ports()[0] = kPortA;
  // Growing keeps port 0 and adds invalid names and zeroed descriptors.
  event.ReservePorts(3);
  EXPECT_EQ(event.num_ports(), 3u);
  EXPECT_EQ(event.ports()[0], kPortA);
  EXPECT_FALSE(event.ports()[2].IsValid());
  EXPECT_FALSE(event.port_descriptors()[2].peer_node_name.IsValid());

  event.AttachMessage(std::make_unique<test::TestMessage>("hello", /*may_leave_node=*/false));
  // With a body, these calls defer to it. The test expects 5 bytes for "hello", and false for a
  // body that may not leave the node.
  EXPECT_EQ(event.GetSizeIfSerialized(), 5u);
  EXPECT_FALSE(event.NotifyWillBeRoutedExternally());
  EXPECT_NE(event.GetMessageAs<test::TestMessage>(), nullptr);
}

// Random damage to valid records: whatever parses must describe no more
// than the bytes it came from, and must serialize again.
TEST(EventTest, MutatedRecordsParseSafely) {
  std::vector<std::vector<uint8_t>> seeds;
  for (const KindCase& c : KindCases()) seeds.push_back(SerializeToBytes(*c.make()));
  // A fixed seed damages the records the same way on every run, so a failure can be reproduced.
  std::mt19937 random(20261212);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
    const int mutations = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < mutations; ++m) {
      switch (random() % 4) {
        case 0:  // flip a byte
          if (!bytes.empty())
            bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1 + random() % 255);
          break;
        case 1:  // cut
          // Cuts to any length from 0 up to the current size.
          bytes.resize(random() % (bytes.size() + 1));
          break;
        case 2:  // grow
          bytes.resize(bytes.size() + random() % 64, static_cast<uint8_t>(random()));
          break;
        case 3:  // set the type or the port count to something large
          if (bytes.size() >= 60) {
            const uint32_t value = static_cast<uint32_t>(random());
            // Offset 0 is the type and offset 56 the user-message port count; in other kinds, byte
            // 56 is ordinary data.
            std::memcpy(&bytes[random() % 2 ? 0 : 56], &value, sizeof(value));
          }
          break;
      }
    }
    const ScopedEvent event = Event::Deserialize(bytes.data(), bytes.size());
    if (event == nullptr) continue;
    // Parsing ignores trailing bytes and rejects short ones, so a parsed event never describes
    // more bytes than it was given.
    ASSERT_LE(event->GetSerializedSize(), bytes.size());
    std::vector<uint8_t> again(event->GetSerializedSize());
    event->Serialize(again.data());
    // Re-parsing the event's own serialization must succeed and give the same kind.
    ASSERT_EQ(Event::Deserialize(again.data(), again.size())->type(), event->type());
  }
}

}  // namespace
}  // namespace quib::ports
