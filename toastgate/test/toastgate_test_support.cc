/*
 * Helpers for toastgate tests. InstallLayout builds an Application folder with a version subfolder
 * holding a copy of toastgate.exe, and can drop browser.exe copies into either folder. Browser
 * starts are read back from a records folder and split with the shell's rules. Metrics files are
 * found by their stamped names and their histograms read from memory. A local COM server can be
 * started and then connected to through the stable install mode's activator class id.
 */
#include "toastgate/test/toastgate_test_support.h"

#include <shellapi.h>

#include <cstdint>
#include <cstring>

#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/child_process.h"
#include "base/test/wait_while_progressing.h"
#include "install_constants/install_modes.h"

namespace toastgate::test {

InstallLayout::InstallLayout(const std::wstring& root, const std::wstring& build_folder)
    : build_folder_(build_folder),
      application_folder_(root + L"\\Application"),
      version_folder_(application_folder_ + L"\\1.2.3.4") {
  // The application folder may already exist, but the version folder must be new. The copy refuses
  // to overwrite, so a reused root leaves valid_ false.
  valid_ = (::CreateDirectoryW(application_folder_.c_str(), nullptr) ||
            ::GetLastError() == ERROR_ALREADY_EXISTS) &&
           ::CreateDirectoryW(version_folder_.c_str(), nullptr) &&
           ::CopyFileW((build_folder_ + L"\\toastgate.exe").c_str(), toastgate().c_str(), TRUE);
}

bool InstallLayout::AddBrowser(const std::wstring& folder) const {
  // Refuses to overwrite, so adding a browser twice to one folder returns false.
  return ::CopyFileW((build_folder_ + L"\\stand_in_browser\\browser.exe").c_str(),
                     (folder + L"\\browser.exe").c_str(), TRUE);
}

std::vector<BrowserStart> WaitForReadableStarts(const std::wstring& folder, size_t count) {
  std::vector<BrowserStart> starts;
  base::test::WaitWhileTestRuns(
      [&] {
        starts = ReadBrowserStarts(base::FsPath(folder));
        size_t readable = 0;
        // Polls every 20 ms until at least count records have a non-empty command line. The starts
        // from the last read are returned even when the wait ends first.
        for (const BrowserStart& start : starts) readable += start.command_line.empty() ? 0 : 1;
        return readable >= count;
      },
      base::test::kStandstill, nullptr, base::Duration::FromMilliseconds(20));
  return starts;
}

bool IsCrashHandlerStart(const BrowserStart& start) {
  for (const std::string& arg : start.args) {
    // Only the exact argument "--type=crashpad-handler" marks a crash-handler start.
    if (arg == "--type=crashpad-handler") return true;
  }
  return false;
}

std::vector<std::wstring> Argv(const BrowserStart& start) {
  const std::wstring command_line = base::Utf8ToWide(start.command_line);
  int count = 0;
  LPWSTR* arguments = ::CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::wstring> argv;
  if (arguments == nullptr) return argv;
  argv.assign(arguments, arguments + count);
  ::LocalFree(arguments);
  return argv;
}

std::vector<std::wstring> MetricsFiles(const std::wstring& user_data_folder) {
  std::vector<std::wstring> files;
  const base::FsPath folder = base::FsPath(user_data_folder).Append(L"ToastgateMetrics");
  for (const std::wstring& name : base::test::FolderEntries(folder)) {
    // A stamped name is 18 units, 14 digits and then ".pma", such as 12345678901234.pma; any other
    // name is skipped.
    bool stamped = name.size() == 18 && name.ends_with(L".pma");
    for (size_t i = 0; stamped && i < 14; ++i) stamped = name[i] >= L'0' && name[i] <= L'9';
    if (stamped) files.push_back(folder.Append(base::WideSpan(name)).value());
  }
  return files;
}

std::unique_ptr<base::HistogramSamples> MetricsFileSamples(const std::wstring& path,
                                                           const std::string& name) {
  const std::string bytes = base::test::ReadFileToString(base::FsPath(path));
  if (bytes.empty()) return nullptr;
  // The allocator wants aligned memory that outlives it.
  std::vector<uint64_t> memory((bytes.size() + 7) / 8);
  std::memcpy(memory.data(), bytes.data(), bytes.size());
  base::PersistentHistogramAllocator allocator(std::make_unique<base::PersistentMemoryAllocator>(
      memory.data(), bytes.size(), 0, 0, "", true));
  base::PersistentMemoryAllocator::Iterator iterator(allocator.memory_allocator());
  // Walks only histogram records and returns the samples of the first one with the given name. An
  // empty file or no match gives null.
  while (const auto ref = iterator.GetNextOfType(base::kTypeIdHistogram)) {
    std::unique_ptr<base::HistogramBase> histogram = allocator.GetHistogram(ref);
    if (histogram != nullptr && name == histogram->histogram_name()) {
      return histogram->SnapshotSamples();
    }
  }
  return nullptr;
}

std::wstring ProxyStubPath(const std::wstring& build_folder) {
  return build_folder + L"\\notification_activation_test_proxy.dll";
}

base::OwnedProcess StartServer(const std::wstring& program, const std::wstring& arguments) {
  // The program is quoted so a path with blanks stays one argument.
  std::wstring command_line = L"\"" + program + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  return base::test::StartChildProcess(command_line);
}

HRESULT ConnectActivator(HANDLE server,
                         Microsoft::WRL::ComPtr<INotificationActivationCallback>* activator) {
  HRESULT hr = E_FAIL;
  base::test::WaitWhileTestRuns(
      [&] {
        // Retries every 50 ms while creation fails. It stops early once the server process has
        // exited, so a dead server does not stall the test, and returns the last HRESULT.
        hr = ::CoCreateInstance(StableToastActivatorClsid(), nullptr, CLSCTX_LOCAL_SERVER,
                                IID_PPV_ARGS(&*activator));
        return SUCCEEDED(hr) ||
               (server != nullptr && ::WaitForSingleObject(server, 0) == WAIT_OBJECT_0);
      },
      base::test::kStandstill, nullptr, base::Duration::FromMilliseconds(50));
  return hr;
}

const CLSID& StableToastActivatorClsid() {
  // The class id of the install mode at kStableIndex, the one the test server is reached under.
  return install_constants::kInstallModes[install_constants::kStableIndex].toast_activator_clsid;
}

}  // namespace toastgate::test
