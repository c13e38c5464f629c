/*
 * Gathers ERROR log messages into one process-wide list, guarded by one lock, through a
 * log-message handler that keeps only the text after the prefix. Constructing ErrorLines clears
 * the list and installs that handler. Destroying it puts back the handler saved at construction.
 */
#include "base/test/error_lines.h"

#include "base/synchronization/lock.h"

namespace base::test {
namespace {

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

Lock& LinesLock() {
  static Lock lock;
  return lock;
}

bool Handle(int severity, const char* /*file*/, int /*line*/, size_t message_start,
            const std::string& text) {
  if (severity != kLogError) return false;
  std::string message = text.substr(message_start);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  LockScope lock(LinesLock());
  Lines().push_back(std::move(message));
  return true;
}

}  // namespace

ErrorLines::ErrorLines() : saved_(GetLogMessageHandler()) {
  {
    LockScope lock(LinesLock());
    Lines().clear();
  }
  SetLogMessageHandler(&Handle);
}

ErrorLines::~ErrorLines() { SetLogMessageHandler(saved_); }

std::vector<std::string> ErrorLines::lines() const {
  LockScope lock(LinesLock());
  // Returns a copy made under the lock, so the caller can read it while the handler goes on
  // appending.
  return Lines();
}

}  // namespace base::test
