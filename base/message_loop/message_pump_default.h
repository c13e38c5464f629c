// The pump of a thread that only runs tasks: it sleeps on an event that
// `ScheduleWork` signals, or until the next delayed task is due.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_

#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"

namespace base {

class MessagePumpDefault : public MessagePump {
 public:
  MessagePumpDefault();
  ~MessagePumpDefault() override;

  // Nested runs each end at their own `Quit`.
  void Run(Delegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;
  // The loop's own wait already carries the time.
  void ScheduleWakeAt(const NextWorkDue& next_work) override;

 private:
  bool keep_running_ = true;
  WaitableEvent event_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
