// Helpers of the programs that drive lifthost.exe from outside, as tests
// and the demo do: the test proxy/stub registration, the service
// installation, and connecting a COM client to a starting server.

#ifndef SOLVANE_LIFTHOST_ELEVATOR_TEST_SUPPORT_H_
#define SOLVANE_LIFTHOST_ELEVATOR_TEST_SUPPORT_H_

#include <windows.h>
#include <wrl/client.h>

#include <optional>
#include <string>

#include "base/files/fs_path.h"
#include "base/files/path_service.h"

#include "solvane/lifthost/caller_context.h"
#include "solvane/lifthost/elevator_interface.h"

namespace lifthost::test {

// The Elevator's four interfaces: IElevator and the per-channel ones.
inline const IID* const kElevatorInterfaces[] = {&IID_IElevator, &IID_IElevatorOrvane,
                                                 &IID_IElevatorOrvaneBeta, &IID_IElevatorOrvaneDev};

// How long the helpers wait for what no process of the test does: the
// service manager's deletion of a service, a host program's work.
inline constexpr DWORD kWaitMilliseconds = 30000;

// Runs `command_line` and waits for its end while the test's processes (it
// among them) work; true when it ended, with its exit code, and with what
// it wrote to standard output and standard error when `output` is given.
bool RunToEnd(std::wstring command_line, DWORD* exit_code, std::string* output);

// Registers (or, with `unregister`, removes) the proxy/stub DLL at
// `proxy_path` with regsvr32. True when regsvr32 succeeded.
bool RegisterProxyStub(const std::wstring& proxy_path, bool unregister);

// Creates an Elevator of `clsid` in another process, trying again while the
// server is still starting, as long as `server` (when given) runs and the
// test's processes work.
HRESULT ConnectElevator(const CLSID& clsid, HANDLE server,
                        Microsoft::WRL::ComPtr<IElevator>* elevator);

// A caller context for in-process calls: it impersonates the thread's own
// token (Wine cannot impersonate a COM caller) and opens no caller process.
class SelfCaller : public CallerContext {
 public:
  HRESULT Impersonate() override;
  void Revert() override;
  base::OwnedProcess OpenCallerProcess() override;
};

// The prefix's list of files to delete at the next reboot, as stored:
// "\??\" paths, each followed by its (empty) target, all ended by NULs.
std::wstring ReadPendingRenames();

// Makes `folder`\`name`, a directory symbolic link to `target` (relative to
// `folder`, "/"-separated), unless it is there already. Wine's
// CreateSymbolicLinkW reports success and makes nothing, but Wine runs host
// programs: the host's ln makes the link, which Wine shows as a directory
// reparse point and which no Wine program can remove. True when the link is
// in place (awaited up to kWaitMilliseconds: Wine does not wait for a host
// program).
bool MakeDirectoryLink(const base::FsPath& folder, const std::wstring& name,
                       const std::wstring& target);

// A tree root\X\Application\1.2.3.4 that the path service reports as the
// executable's folder while the object lives, so that the recovery
// directory is root\X\OrvaneRecovery. The pending-rename list is restored
// and the tree deleted when it goes. One at a time.
class ScopedRecoveryTree {
 public:
  explicit ScopedRecoveryTree(const base::FsPath& root);
  ScopedRecoveryTree(const ScopedRecoveryTree&) = delete;
  ScopedRecoveryTree& operator=(const ScopedRecoveryTree&) = delete;
  ~ScopedRecoveryTree();

  // The executable's folder was made.
  bool IsValid() const { return valid_; }
  // root\X.
  const base::FsPath& install() const { return install_; }
  const base::FsPath& exe_directory() const;
  base::FsPath recovery_directory() const;

 private:
  base::FsPath root_;
  base::FsPath install_;
  std::wstring pending_renames_;
  bool valid_ = false;
  std::optional<base::internal::ScopedPathProviderForTesting> provider_;
};

// `binary` installed as the service "SolvaneLifthost" for the object's
// lifetime; a service of that name left by an earlier run is replaced.
class InstalledService {
 public:
  explicit InstalledService(const std::wstring& binary);
  InstalledService(const InstalledService&) = delete;
  InstalledService& operator=(const InstalledService&) = delete;
  // Stops the service when it runs and deletes it.
  ~InstalledService();

  SC_HANDLE get() const { return service_; }
  SERVICE_STATUS_PROCESS QueryStatus() const;
  // Polls until the service reports `state`, while its process or the
  // test's work; false once they stood still first.
  bool WaitForState(DWORD state) const;

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

}  // namespace lifthost::test

#endif  // SOLVANE_LIFTHOST_ELEVATOR_TEST_SUPPORT_H_
