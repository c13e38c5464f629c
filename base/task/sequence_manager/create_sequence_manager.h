// Creating the sequence manager of a thread that runs a message pump.
//
//   std::unique_ptr<SequenceManager> manager =
//       CreateSequenceManagerOnCurrentThread(settings);   // unbound
//   ...                                                  // on the thread:
//   manager->AttachMessagePump(MessagePump::Create(settings.message_pump_type));

#ifndef BASE_TASK_SEQUENCE_MANAGER_CREATE_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_CREATE_SEQUENCE_MANAGER_H_

#include <memory>

#include "base/message_loop/message_pump.h"
#include "base/task/sequence_manager/sequence_manager.h"

namespace base::sequence_manager {

// A manager over a message-pump thread controller reading the settings'
// clock, both unbound: queues can be made and posted to from here on, and
// the thread that will run the tasks attaches its pump.
std::unique_ptr<SequenceManager> CreateSequenceManagerOnCurrentThread(
    const SequenceManagerSettings& settings = SequenceManagerSettings());

// The same, bound at once to the calling thread with `pump`.
std::unique_ptr<SequenceManager> CreateSequenceManagerOnCurrentThreadWithPump(
    std::unique_ptr<MessagePump> pump,
    const SequenceManagerSettings& settings = SequenceManagerSettings());

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_CREATE_SEQUENCE_MANAGER_H_
