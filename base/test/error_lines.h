// Collects the ERROR lines logged while it exists and keeps them off the
// outputs; lines of other severities go on as usual.

#ifndef BASE_TEST_ERROR_LINES_H_
#define BASE_TEST_ERROR_LINES_H_

#include <string>
#include <vector>

#include "base/logging/log_settings.h"

namespace base::test {

// One at a time: it installs the process's log-message handler.
class ErrorLines {
 public:
  ErrorLines();
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;
  ~ErrorLines();

  // Each line's message so far, without the prefix and the line end.
  std::vector<std::string> lines() const;

 private:
  const LogMessageHandler saved_;
};

}  // namespace base::test

#endif  // BASE_TEST_ERROR_LINES_H_
