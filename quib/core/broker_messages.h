// The messages of the broker pipe of a synchronous invitation: normal
// frames whose payload begins with an 8-byte header {u32 type, u32 zero},
// little-endian.
//
//   0 BrokerInit            u32 pipe name length in UTF-16 units, then the
//                           name; one pipe handle instead when the length
//                           is 0.
//   1 BrokerBufferRequest   u32 size in bytes.
//   2 BrokerBufferResponse  u64 guid high half, u64 guid low half, and one
//                           section handle; no handle and a zero guid when
//                           no section was made.

#ifndef QUIB_CORE_BROKER_MESSAGES_H_
#define QUIB_CORE_BROKER_MESSAGES_H_

#include <cstdint>

namespace quib {

enum class BrokerMessageType : uint32_t {
  kInit = 0,
  kBufferRequest = 1,
  kBufferResponse = 2,
};

namespace internal {

struct BrokerMessageHeader {
  BrokerMessageType type;
  uint32_t padding;
};
// Followed by the name's UTF-16 units.
struct BrokerInitData {
  uint32_t pipe_name_length;
};
struct BufferRequestData {
  uint32_t size;
};
struct BufferResponseData {
  uint64_t guid_high;
  uint64_t guid_low;
};

static_assert(sizeof(BrokerMessageHeader) == 8);
static_assert(sizeof(BrokerMessageHeader) + sizeof(BufferRequestData) == 12);
static_assert(sizeof(BrokerMessageHeader) + sizeof(BufferResponseData) == 24);

}  // namespace internal

}  // namespace quib

#endif  // QUIB_CORE_BROKER_MESSAGES_H_
