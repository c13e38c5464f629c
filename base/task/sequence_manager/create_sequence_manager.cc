/*
 * Builds sequence managers over a message-pump thread controller. The pump variant creates the
 * unbound manager first, then attaches the pump on the calling thread.
 */
#include "base/task/sequence_manager/create_sequence_manager.h"

#include <utility>

#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/thread_controller_with_message_pump_impl.h"

namespace base::sequence_manager {

std::unique_ptr<SequenceManager> CreateSequenceManagerOnCurrentThread(
    const SequenceManagerSettings& settings) {
  // The controller takes its time from settings.clock.
  return internal::CreateUnboundSequenceManagerImpl(
      std::make_unique<internal::ThreadControllerWithMessagePumpImpl>(settings.clock), settings);
}

std::unique_ptr<SequenceManager> CreateSequenceManagerOnCurrentThreadWithPump(
    std::unique_ptr<MessagePump> pump, const SequenceManagerSettings& settings) {
  std::unique_ptr<SequenceManager> manager = CreateSequenceManagerOnCurrentThread(settings);
  // Attaching is what ties the manager to the calling thread.
  manager->AttachMessagePump(std::move(pump));
  return manager;
}

}  // namespace base::sequence_manager
