/*
 * Maps a pump type to a new pump of the matching built-in class.
 */
#include "base/message_loop/message_pump.h"

#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_for_io.h"
#include "base/message_loop/message_pump_for_ui.h"

namespace base {

std::unique_ptr<MessagePump> MessagePump::Create(MessagePumpType type) {
  switch (type) {
    case MessagePumpType::kDefault:
      return std::make_unique<MessagePumpDefault>();
    case MessagePumpType::kUi:
      return std::make_unique<MessagePumpForUI>();
    case MessagePumpType::kIo:
      return std::make_unique<MessagePumpForIO>();
    // kCustom breaks out so that it shares the null return with any value outside the enum.
    case MessagePumpType::kCustom:
      break;
  }
  // Custom pumps come from their own factory.
  return nullptr;
}

}  // namespace base
