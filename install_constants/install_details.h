// The process-wide details of the running install: its mode, whether it is
// a per-machine install, its update channel and what the updater last wrote
// about it. Built once at the very start of a program's entry from the
// program's own path.

#ifndef INSTALL_CONSTANTS_INSTALL_DETAILS_H_
#define INSTALL_CONSTANTS_INSTALL_DETAILS_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "install_constants/install_modes.h"

namespace install_constants {

// Where the channel came from.
enum ChannelOrigin : int32_t {
  kChannelOriginDefault = 0,
  // The updater's "channel" value.
  kChannelOriginRegistry = 1,
};

// The details as plain data, 80 bytes; its text pointers belong to the
// `InstallDetails` that holds it.
struct InstallDetailsPayload {
  int32_t size;
  const char* product_version;
  const InstallMode* mode;
  const wchar_t* channel;
  uint64_t channel_length;
  int32_t channel_origin;
  // The raw "channel" value; only with kChannelOriginRegistry, else null.
  const wchar_t* channel_override;
  const wchar_t* update_ap;
  const wchar_t* update_cohort_name;
  bool system_level;
  bool is_extended_stable;
};

static_assert(sizeof(InstallDetailsPayload) == 80);
static_assert(offsetof(InstallDetailsPayload, product_version) == 8);
static_assert(offsetof(InstallDetailsPayload, mode) == 16);
static_assert(offsetof(InstallDetailsPayload, channel) == 24);
static_assert(offsetof(InstallDetailsPayload, channel_length) == 32);
static_assert(offsetof(InstallDetailsPayload, channel_origin) == 40);
static_assert(offsetof(InstallDetailsPayload, channel_override) == 48);
static_assert(offsetof(InstallDetailsPayload, update_ap) == 56);
static_assert(offsetof(InstallDetailsPayload, update_cohort_name) == 64);
static_assert(offsetof(InstallDetailsPayload, system_level) == 72);
static_assert(offsetof(InstallDetailsPayload, is_extended_stable) == 73);

// The details of the running install, read through its payload.
class InstallDetails {
 public:
  InstallDetails(const InstallDetails&) = delete;
  InstallDetails& operator=(const InstallDetails&) = delete;
  virtual ~InstallDetails();

  // Makes `details` the process-wide instance, destroying the previous one.
  // Called once during start-up, before other threads read `Get`.
  static void SetForProcess(std::unique_ptr<InstallDetails> details);
  // The process-wide instance; null before `SetForProcess`.
  static const InstallDetails* Get();

  const InstallDetailsPayload& payload() const { return *payload_; }
  const InstallMode& mode() const { return *payload_->mode; }
  std::wstring_view channel() const {
    return std::wstring_view(payload_->channel, payload_->channel_length);
  }
  bool system_level() const { return payload_->system_level; }
  // The updater's "ClientState" and "ClientStateMedium" keys of the mode's
  // app GUID.
  std::wstring ClientStateKeyPath() const;
  std::wstring ClientStateMediumKeyPath() const;

 protected:
  explicit InstallDetails(const InstallDetailsPayload* payload) : payload_(payload) {}

 private:
  const InstallDetailsPayload* payload_;
};

// The details that own their texts; the payload points into them, so the
// object never moves.
class PrimaryInstallDetails : public InstallDetails {
 public:
  // Empty texts, no mode, payload size 80 and this build's version.
  PrimaryInstallDetails();
  ~PrimaryInstallDetails() override;

  void set_mode(const InstallMode* mode) { payload_.mode = mode; }
  void set_system_level(bool system_level) { payload_.system_level = system_level; }
  void set_channel(std::wstring channel);
  void set_channel_origin(ChannelOrigin origin) { payload_.channel_origin = origin; }
  void set_channel_override(std::wstring channel_override);
  void set_update_ap(std::wstring update_ap);
  void set_update_cohort_name(std::wstring cohort_name);
  void set_is_extended_stable(bool is_extended_stable) {
    payload_.is_extended_stable = is_extended_stable;
  }

 private:
  std::wstring channel_;
  std::wstring channel_override_;
  std::wstring update_ap_;
  std::wstring update_cohort_name_;
  InstallDetailsPayload payload_;
};

// The version of this build, four dot-separated numbers.
extern const char kProductVersion[];

// Builds the details from the running executable's path (an empty path when
// it cannot be read) and makes them the process-wide instance.
void InitInstallDetailsFromModule();

// The details of an executable at `exe_path`, reading the updater's values.
std::unique_ptr<PrimaryInstallDetails> BuildInstallDetails(const std::wstring& exe_path);

// The current mode's elevator class id. The details must be set.
const GUID* GetElevatorClsid();

// The mode suffix named by the folder in front of "\Application" in
// `exe_path`: " Beta" for ...\Browser Beta\Application\..., else empty.
std::wstring ExtractInstallSuffix(const std::wstring& exe_path);

// Whether `path` lies in the folder that PROGRAMFILES, PROGRAMFILES(X86) or
// PROGRAMW6432 names.
bool IsInProgramFilesDirectory(const std::wstring& path);

// "Software\Orvane\Update\Clients\", "...\ClientState\" and
// "...\ClientStateMedium\" + `app_guid`.
std::wstring ClientsKeyPathFor(const wchar_t* app_guid);
std::wstring ClientStateKeyPathFor(const wchar_t* app_guid);
std::wstring ClientStateMediumKeyPathFor(const wchar_t* app_guid);

// The outcome of `ResolveChannel`.
struct ResolvedChannel {
  std::wstring channel;
  ChannelOrigin origin = kChannelOriginDefault;
  bool is_extended_stable = false;
};

// The channel of `mode` given the updater's "channel" value (none when it
// could not be read). Reads "ap" and the cohort "name" into `update_ap` and
// `update_cohort_name` when they are given (empty when a read fails), from
// HKLM when `system_level`, else the current user, in the 32-bit view.
ResolvedChannel ResolveChannel(const InstallMode& mode, bool system_level,
                               const std::optional<std::wstring>& channel_value,
                               std::wstring* update_ap, std::wstring* update_cohort_name);

}  // namespace install_constants

#endif  // INSTALL_CONSTANTS_INSTALL_DETAILS_H_
