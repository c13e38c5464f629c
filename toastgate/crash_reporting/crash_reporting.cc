/*
 * Starts crash reporting for a process. It launches a crash handler process through a process-wide
 * CrashHandlerClient, then sets up crash keys, process annotations and an abort hook for Abseil's
 * raw logging. Every step reads its settings from the installed CrashReportingDelegate.
 * SetUpToastgateCrashReporting installs that delegate before its first start, and
 * StartCrashpadHandler requires it. Only the initial client opens the report database and records
 * whether uploads are allowed, keeping it in g_initial_client for GetCrashReportDatabase.
 */
#include "toastgate/crash_reporting/crash_reporting.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "absl/base/internal/raw_logging.h"

#include "base/files/file_util.h"
#include "base/logging/log_message.h"
#include "base/logging/log_settings.h"
#include "base/process/environment.h"
#include "base/strings/utf_string_conversions.h"
#include "toastgate/crash_reporting/crash_keys.h"
#include "toastgate/crash_reporting/toastgate_crash_reporting_delegate.h"
#include "toastgate/install_util.h"
#include "toastgate/user_data_dir.h"

namespace toastgate {
namespace {

constexpr char kHandlerProcessType[] = "crashpad-handler";
// Dumps gather 16 KiB (16384 bytes) of indirect memory normally, and 4 MiB (4194304 bytes) when
// the delegate wants larger ones.
constexpr uint32_t kSmallIndirectMemoryLimit = 16 * 1024;
constexpr uint32_t kLargeIndirectMemoryLimit = 4 * 1024 * 1024;

// What the initial client keeps for the rest of the process: the report
// database's folder and the database itself.
struct InitialClientState {
  base::FsPath database_path;
  std::unique_ptr<crash_client::CrashReportDatabase> database;
};

// Null until an initial client starts, and GetCrashReportDatabase returns null until then.
InitialClientState* g_initial_client = nullptr;

// The running program's path; empty when it cannot be read.
std::wstring OwnExecutablePath() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A length of MAX_PATH or more means the path was cut off, so it is treated as unreadable.
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return std::wstring(path, length);
}

// Turns an abort that Abseil's raw logging reports into a fatal check
// failure of ours at the reported place, so that it ends the process the way
// every other fatal error does (fatal handlers, crash key, trap).
void RawLogAbortHook(const char* file, int line, const char* /*buf_start*/, const char* prefix_end,
                     const char* buf_end) {
  // strnlen stops at a terminator before buf_end, so the message holds only the text after the
  // prefix.
  std::string message(prefix_end, strnlen(prefix_end, static_cast<size_t>(buf_end - prefix_end)));
  // Raw logging ends its line with a newline; ours adds its own.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  // The line a failed CHECK(false) with the message streamed would make.
  base::LogMessage(file, line, base::kLogFatal).stream() << "Check failed: false. " << message;
}

}  // namespace

void SetUpToastgateCrashReporting(const base::FsPath& browser_exe) {
  // An installed delegate means setup already ran, so later calls do nothing.
  if (CrashReportingDelegate::Get() != nullptr) return;
  CrashReportingDelegate::Install(std::make_unique<ToastgateCrashReportingDelegate>());
  std::wstring user_data_dir;
  std::wstring invalid_folder;
  // An unknown folder is empty: the handler then gets no "--user-data-dir=".
  CachedUserDataDirectory(&user_data_dir, &invalid_folder);
  // The browser executable serves as the handler, started as the initial client with the process
  // type toastgate.
  StartCrashReportingClientEmbedded(true, "toastgate", WideToUtf8Text(user_data_dir), browser_exe);
}

bool StartCrashReportingClientEmbedded(bool initial_client, const std::string& process_type,
                                       const std::string& user_data_dir,
                                       const base::FsPath& handler_exe) {
  return StartCrashReportingClient(initial_client, process_type, user_data_dir, handler_exe, {});
}

bool StartCrashReportingClient(bool initial_client, const std::string& process_type,
                               const std::string& user_data_dir,
                               const base::FsPath& handler_exe,
                               const std::vector<std::string>& extra_arguments) {
  base::FsPath database_path;
  // When the handler cannot start, nothing else is set up: no crash keys, annotations or abort
  // hook.
  if (!StartCrashpadHandler(user_data_dir, handler_exe, extra_arguments, &database_path)) {
    return false;
  }
  RegisterCrashKeySupport();
  SetProcessAnnotations(process_type);
  // Keeps a hook that is installed already: registering is a single
  // compare-and-swap from "none".
  absl::raw_logging_internal::RegisterAbortHook(&RawLogAbortHook);
  if (!initial_client) return true;

  // The database may stay null when its folder cannot be made; the state is kept anyway, with the
  // folder's path.
  g_initial_client = new InitialClientState{database_path, nullptr};
  g_initial_client->database = crash_client::CrashReportDatabase::Initialize(database_path);
  if (g_initial_client->database != nullptr) {
    g_initial_client->database->SetUploadsEnabled(
        internal::UploadsEnabled(CrashReportingDelegate::Get()));
  }
  return true;
}

bool StartCrashpadHandler(const std::string& user_data_dir, const base::FsPath& handler_exe,
                          const std::vector<std::string>& extra_arguments,
                          base::FsPath* database) {
  std::unique_ptr<base::Environment> environment = base::Environment::Create();
  CrashReportingDelegate* const delegate = CrashReportingDelegate::Get();

  std::wstring folder;
  *database = delegate->DumpDirectory(&folder) ? base::FsPath(folder) : base::FsPath();
  base::FsPath metrics_dir;
  if (delegate->MetricsDirectory(&folder)) {
    metrics_dir = base::FsPath(folder);
    // Created before the handler is started with this folder.
    base::CreateDirectory(metrics_dir);
  }

  const std::map<std::string, std::string> annotations = CollectCrashAnnotations(delegate);
  std::string url = delegate->UploadEndpoint();
  std::string url_override;
  // When the environment variable is set, it replaces the delegate's endpoint, even if its value
  // is empty.
  if (environment->GetVar("SOLVANE_CRASHPAD_SERVER_URL", &url_override)) url = url_override;

  // With no handler given, this same executable is started as the handler.
  const base::FsPath handler = handler_exe.empty() ? base::FsPath(OwnExecutablePath()) : handler_exe;
  // The caller's arguments come first, then the handler process type, the user data folder when
  // known, and the fixed switches. The client puts its own switches ahead of all of these.
  std::vector<std::string> arguments = extra_arguments;
  arguments.push_back(std::string("--type=") + kHandlerProcessType);
  if (!user_data_dir.empty()) arguments.push_back("--user-data-dir=" + user_data_dir);
  arguments.push_back("/prefetch:7");
  arguments.push_back("--no-upload-gzip");
  arguments.push_back(std::string("--monitor-self-annotation=ptype=") + kHandlerProcessType);

  crash_client::CrashHandlerClient& client = CrashHandlerClientInstance();
  // The client starts a handler only once per process, so a second call here returns false.
  if (!client.StartHandler(handler, *database, metrics_dir, url, annotations, arguments)) {
    return false;
  }
  // The pipe name goes into this process's environment, which processes it starts afterwards
  // inherit by default.
  environment->SetVar("SOLVANE_CRASHPAD_PIPE_NAME", base::WideToUtf8(client.GetHandlerIpcPipe()));
  client.SetIndirectMemoryLimit(delegate->WantsLargerDumps() ? kLargeIndirectMemoryLimit
                                                             : kSmallIndirectMemoryLimit);
  return true;
}

std::map<std::string, std::string> CollectCrashAnnotations(CrashReportingDelegate* delegate) {
  std::wstring product;
  std::wstring version;
  std::wstring special_build;
  std::wstring channel;
  delegate->DescribeProduct(OwnExecutablePath(), &product, &version, &special_build, &channel);

  std::map<std::string, std::string> annotations;
  annotations["prod"] = base::WideToUtf8(product);
  annotations["ver"] = base::WideToUtf8(version);
  // The extended channel is reported as an empty channel plus extended_stable_channel=true.
  if (channel == L"extended") {
    annotations["channel"] = "";
    annotations["extended_stable_channel"] = "true";
  } else {
    annotations["channel"] = base::WideToUtf8(channel);
  }
  if (!special_build.empty()) annotations["special"] = base::WideToUtf8(special_build);
  annotations["plat"] = "Win64";
  const std::string user_id = delegate->UserId();
  if (!user_id.empty()) annotations["user_id"] = user_id;
  // This is a std::map, so the handler receives the annotations sorted by name, for example
  // channel, plat, prod, ver.
  return annotations;
}

crash_client::CrashHandlerClient& CrashHandlerClientInstance() {
  // Allocated once and never destroyed, so the same client stays reachable for the rest of the
  // process.
  static crash_client::CrashHandlerClient* const client = new crash_client::CrashHandlerClient;
  return *client;
}

crash_client::CrashReportDatabase* GetCrashReportDatabase() {
  return g_initial_client == nullptr ? nullptr : g_initial_client->database.get();
}

namespace internal {

bool UploadsEnabled(CrashReportingDelegate* delegate) {
  bool enabled = false;
  // A policy, when one is set, replaces consent. Without one, consent counts only when the session
  // is not unattended.
  if (!delegate->ReportingPolicy(&enabled)) {
    enabled = delegate->HasStatsConsent() && !delegate->IsUnattended();
  }
  // Either way the stats sample decides last: a policy of true outside the sample still gives
  // false.
  return enabled && delegate->IsInStatsSample();
}

}  // namespace internal
}  // namespace toastgate
