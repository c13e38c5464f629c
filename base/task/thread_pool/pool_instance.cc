#include "base/task/thread_pool/pool_instance.h"

#include "base/process/process_command_line.h"

namespace base {

PoolInstance* PoolInstance::Get() { return nullptr; }

bool IsBackgroundThreadPoolEnabled() {
  static const bool enabled = [] {
    const ProcessCommandLine* const command_line = ProcessCommandLine::ForCurrentProcess();
    if (command_line != nullptr && command_line->HasSwitch("enable-background-thread-pool")) {
      return true;
    }
    // Without the switch the background group is on as well.
    return true;
  }();
  return enabled;
}

}  // namespace base
