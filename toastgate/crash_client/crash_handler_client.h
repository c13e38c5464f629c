// Starts the crash handler process for this process and holds what a crash
// needs of it: the name of the pipe the handler serves, and how much memory
// referenced from the stack a dump gathers.
//
// The handler is started once and never again (no restart when it dies),
// and the client returns as soon as the process runs: it does not wait for
// the handler to answer on its pipe.
//
// The handler's command line is the handler, then the client's own
// switches, then the caller's arguments in their order:
//   [--database=<folder>] [--metrics-dir=<folder>] --url=<address>
//   [--annotation=<name>=<value> ...] --pipe-name=<pipe> <arguments...>

#ifndef TOASTGATE_CRASH_CLIENT_CRASH_HANDLER_CLIENT_H_
#define TOASTGATE_CRASH_CLIENT_CRASH_HANDLER_CLIENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/files/fs_path.h"

namespace crash_client {

class CrashHandlerClient {
 public:
  CrashHandlerClient() = default;
  CrashHandlerClient(const CrashHandlerClient&) = delete;
  CrashHandlerClient& operator=(const CrashHandlerClient&) = delete;

  // Starts `handler` with the switches above and `arguments` (UTF-8); an
  // empty `database` or `metrics_dir` leaves its switch out. True
  // once the process was created; false when it could not be, or when a
  // handler was started already.
  bool StartHandler(const base::FsPath& handler, const base::FsPath& database,
                    const base::FsPath& metrics_dir, const std::string& url,
                    const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments);

  // The pipe the started handler serves; empty before a start.
  const std::wstring& GetHandlerIpcPipe() const { return pipe_name_; }

  // Dumps gather at most `limit` bytes of memory that the stack refers to.
  void SetIndirectMemoryLimit(uint32_t limit) { indirect_memory_limit_ = limit; }
  uint32_t indirect_memory_limit() const { return indirect_memory_limit_; }

 private:
  std::wstring pipe_name_;
  uint32_t indirect_memory_limit_ = 0;
};

}  // namespace crash_client

#endif  // TOASTGATE_CRASH_CLIENT_CRASH_HANDLER_CLIENT_H_
