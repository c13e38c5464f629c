// The three install modes of the browser (stable, beta, dev) and the
// identifiers each one fixes: the updater's app GUID, COM class ids, names
// and the default update channel.
//
// The records are read-only data shared byte for byte by every program that
// carries this library; their layout is fixed.

#ifndef INSTALL_CONSTANTS_INSTALL_MODES_H_
#define INSTALL_CONSTANTS_INSTALL_MODES_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace install_constants {

// How a mode picks its update channel.
enum ChannelStrategy : int32_t {
  // The updater's "channel" value may choose stable, extended, beta or dev.
  kChannelFromRegistry = 0,
  // Always the mode's default channel.
  kChannelFixed = 1,
};

// One install mode, 184 bytes.
struct InstallMode {
  uint64_t size;
  uint64_t index;
  const char* install_switch;
  const wchar_t* install_suffix;
  const wchar_t* logo_suffix;
  const wchar_t* app_guid;
  const wchar_t* app_name;
  const wchar_t* app_display_name;
  const wchar_t* app_id_base;
  const wchar_t* prog_id_prefix;
  const wchar_t* prog_id_description;
  const wchar_t* active_setup_guid;
  const wchar_t* legacy_execute_clsid;
  GUID toast_activator_clsid;
  GUID elevator_clsid;
  GUID elevator_iid;
  const wchar_t* default_channel;
  int32_t channel_strategy;
  bool supports_system_level;
  bool extra_flag_1;
  bool extra_flag_2;
  bool extra_flag_3;
  int32_t icon_index;
  int32_t icon_id;
  const wchar_t* app_container_sid_prefix;
};

static_assert(sizeof(InstallMode) == 184);
static_assert(offsetof(InstallMode, install_switch) == 16);
static_assert(offsetof(InstallMode, legacy_execute_clsid) == 96);
static_assert(offsetof(InstallMode, toast_activator_clsid) == 104);
static_assert(offsetof(InstallMode, elevator_clsid) == 120);
static_assert(offsetof(InstallMode, elevator_iid) == 136);
static_assert(offsetof(InstallMode, default_channel) == 152);
static_assert(offsetof(InstallMode, channel_strategy) == 160);
static_assert(offsetof(InstallMode, supports_system_level) == 164);
static_assert(offsetof(InstallMode, extra_flag_3) == 167);
static_assert(offsetof(InstallMode, icon_index) == 168);
static_assert(offsetof(InstallMode, icon_id) == 172);
static_assert(offsetof(InstallMode, app_container_sid_prefix) == 176);

// Indices into `kInstallModes`.
inline constexpr size_t kStableIndex = 0;
inline constexpr size_t kBetaIndex = 1;
inline constexpr size_t kDevIndex = 2;
inline constexpr size_t kNumInstallModes = 3;

// Stable, beta, dev, in this order; `index` equals the position.
extern const InstallMode kInstallModes[kNumInstallModes];

}  // namespace install_constants

#endif  // INSTALL_CONSTANTS_INSTALL_MODES_H_
