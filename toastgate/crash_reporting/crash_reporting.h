// Crash reporting for toastgate: it starts the browser executable as its
// crash handler, with the command line and environment fixed here, and
// configures the client side (report database and its upload choice,
// process annotations, crash keys, how much memory dumps gather).
//
//   // Early in the program's entry, on the main thread, before COM starts:
//   if (!browser.empty()) SetUpToastgateCrashReporting(browser);
//
// Nothing is torn down: the handler, the pipe name in the environment
// ("SOLVANE_CRASHPAD_PIPE_NAME", inherited by the browser that toastgate
// starts) and the annotations last as long as the process.

#ifndef TOASTGATE_CRASH_REPORTING_CRASH_REPORTING_H_
#define TOASTGATE_CRASH_REPORTING_CRASH_REPORTING_H_

#include <map>
#include <string>
#include <vector>

#include "base/files/fs_path.h"
#include "toastgate/crash_client/crash_handler_client.h"
#include "toastgate/crash_client/crash_report_database.h"
#include "toastgate/crash_reporting/crash_reporting_delegate.h"

namespace toastgate {

// Installs toastgate's delegate and starts crash reporting with
// `browser_exe` as the handler, for the process type "toastgate". Does
// nothing when a delegate is installed already.
void SetUpToastgateCrashReporting(const base::FsPath& browser_exe);

// `StartCrashReportingClient` without extra handler arguments.
bool StartCrashReportingClientEmbedded(bool initial_client, const std::string& process_type,
                                       const std::string& user_data_dir,
                                       const base::FsPath& handler_exe);

// Starts the handler; on success installs the crash keys, fills the process
// annotations, makes Abseil's raw-logging aborts fatal check failures (unless
// an abort hook is installed already) and, for the initial client, opens the
// report database and records whether uploads are allowed. False when the handler did not
// start; nothing else is set up then.
bool StartCrashReportingClient(bool initial_client, const std::string& process_type,
                               const std::string& user_data_dir,
                               const base::FsPath& handler_exe,
                               const std::vector<std::string>& extra_arguments);

// Starts the handler (the running program when `handler_exe` is empty) with
// the delegate's folders, the process annotations, the upload address (or
// "SOLVANE_CRASHPAD_SERVER_URL" when set) and the handler arguments;
// publishes its pipe name and sets the indirect-memory limit. The report
// database's folder (empty when there is none) goes to `database`.
bool StartCrashpadHandler(const std::string& user_data_dir, const base::FsPath& handler_exe,
                          const std::vector<std::string>& extra_arguments,
                          base::FsPath* database);

// The process annotations of the running program as `delegate` describes
// it: "prod", "ver", "channel" (with "extended_stable_channel" for the
// extended stable channel), "special", "plat", "user_id".
std::map<std::string, std::string> CollectCrashAnnotations(CrashReportingDelegate* delegate);

// The process's handler client, created on first use.
crash_client::CrashHandlerClient& CrashHandlerClientInstance();

// The report database opened by the initial client; null before, or when
// it did not open.
crash_client::CrashReportDatabase* GetCrashReportDatabase();

namespace internal {

// Whether uploads are allowed: the policy when one decides, else consent
// without an unattended run; and in either case only inside the sample.
bool UploadsEnabled(CrashReportingDelegate* delegate);

}  // namespace internal
}  // namespace toastgate

#endif  // TOASTGATE_CRASH_REPORTING_CRASH_REPORTING_H_
