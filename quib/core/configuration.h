// The process-wide settings of the IPC system, filled by every start that is
// not load-only and read without a lock afterwards.

#ifndef QUIB_CORE_CONFIGURATION_H_
#define QUIB_CORE_CONFIGURATION_H_

#include <cstdint>

namespace quib {

struct Configuration {
  // This process's node is the broker.
  bool is_broker_process = false;
  // Shared memory is always created here, never asked of the broker.
  bool force_direct_shared_memory_allocation = false;
  uint64_t max_mapping_count = 1000000;
  uint64_t max_message_num_bytes = 256 * 1024 * 1024;
  uint64_t max_shared_memory_num_bytes = 1024 * 1024 * 1024;
};

const Configuration& GetConfiguration();

namespace internal {

// Written only while no other thread uses the IPC system.
void SetConfiguration(const Configuration& configuration);

}  // namespace internal

}  // namespace quib

#endif  // QUIB_CORE_CONFIGURATION_H_
