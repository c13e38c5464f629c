/*
 * Defines the three mode records in the order of kStableIndex, kBetaIndex and kDevIndex, each with
 * its index field equal to its position, as the tests check. Designated initializers must follow
 * the struct's declaration order, so a new field has to go in the same place in all three records.
 * Each record stores sizeof(InstallMode) as its size, which the header fixes at 184 bytes. Only
 * the stable record reads its channel from the updater's value; beta and dev use the fixed
 * strategy with their default channel, and stable's empty default stands for the stable channel.
 */
#include "install_constants/install_modes.h"

namespace install_constants {

// The install_suffix values are what a path's mode folder is matched against: " Beta" and " Dev"
// with a leading blank, and the empty stable suffix that the tests show unmatched folders falling
// back to. Dev sets supports_system_level to false, so a dev folder under Program Files still
// gives a per-user install. Only stable has a legacy_execute_clsid; the GUID fields must keep the
// values whose braced text the mode tests list.
const InstallMode kInstallModes[kNumInstallModes] = {
    {
        .size = sizeof(InstallMode),
        .index = kStableIndex,
        .install_switch = "",
        .install_suffix = L"",
        .logo_suffix = L"",
        .app_guid = L"{7E5A19BB-47DD-46FF-A04D-7011A06486E1}",
        .app_name = L"Orvane",
        .app_display_name = L"Orvane",
        .app_id_base = L"Browser",
        .prog_id_prefix = L"VarnisHTM",
        .prog_id_description = L"Orvane HTML Document",
        .active_setup_guid = L"{7D2B3E1D-D096-4594-9D8F-A6667F12E0AC}",
        .legacy_execute_clsid = L"{DCB12465-CAB8-4C94-A337-108E2D778EB3}",
        .toast_activator_clsid =
            {0x8F03CB3C, 0xE473, 0x404E, {0x9C, 0xE1, 0x12, 0x27, 0xA4, 0x9F, 0xDE, 0x3D}},
        .elevator_clsid =
            {0x77358251, 0x489E, 0x46F6, {0xAA, 0xD6, 0x1D, 0x41, 0xB8, 0x9F, 0xEF, 0x01}},
        .elevator_iid =
            {0x0E9BCC98, 0x8138, 0x417A, {0x83, 0xC3, 0x4D, 0x4A, 0xAF, 0xED, 0x63, 0x16}},
        .default_channel = L"",
        .channel_strategy = kChannelFromRegistry,
        .supports_system_level = true,
        .extra_flag_1 = true,
        .extra_flag_2 = true,
        .extra_flag_3 = false,
        .icon_index = 0,
        .icon_id = 101,
        .app_container_sid_prefix = L"S-1-15-2-3251537155-1984446955-2931258699-841473695-"
                                    L"1938553385-924012153-",
    },
    {
        .size = sizeof(InstallMode),
        .index = kBetaIndex,
        .install_switch = "orvane-beta",
        .install_suffix = L" Beta",
        .logo_suffix = L"Beta",
        .app_guid = L"{BE20D92B-3A9F-4447-9F6F-A418C28B2B49}",
        .app_name = L"Orvane Beta",
        .app_display_name = L"Orvane Beta",
        .app_id_base = L"OrvaneBeta",
        .prog_id_prefix = L"OrvaneBHTML",
        .prog_id_description = L"Orvane (Beta) HTML Document",
        .active_setup_guid = L"{276B6376-3BC8-4F6B-A621-3865B5417702}",
        .legacy_execute_clsid = L"",
        .toast_activator_clsid =
            {0xAE9AD886, 0x3603, 0x44B4, {0xA5, 0x5B, 0x56, 0x4F, 0xAE, 0x06, 0x7A, 0x52}},
        .elevator_clsid =
            {0x541BACDD, 0x3F08, 0x41D6, {0xA0, 0x66, 0x9D, 0x8B, 0x92, 0x46, 0xE0, 0xF1}},
        .elevator_iid =
            {0xA2721D66, 0x376E, 0x4D2F, {0x9F, 0x0F, 0x90, 0x70, 0xE9, 0xA4, 0x2B, 0x5F}},
        .default_channel = L"beta",
        .channel_strategy = kChannelFixed,
        .supports_system_level = true,
        .extra_flag_1 = true,
        .extra_flag_2 = true,
        .extra_flag_3 = true,
        .icon_index = 3,
        .icon_id = 129,
        .app_container_sid_prefix = L"S-1-15-2-3251537155-1984446955-2931258699-841473695-"
                                    L"1938553385-924012156-",
    },
    {
        .size = sizeof(InstallMode),
        .index = kDevIndex,
        .install_switch = "orvane-dev",
        .install_suffix = L" Dev",
        .logo_suffix = L"Dev",
        .app_guid = L"{931514B7-A3A0-4EA1-8078-63C8EE6208F1}",
        .app_name = L"Orvane Dev",
        .app_display_name = L"Orvane Dev",
        .app_id_base = L"OrvaneDev",
        .prog_id_prefix = L"OrvaneDHTML",
        .prog_id_description = L"Orvane (Dev) HTML Document",
        .active_setup_guid = L"{6CF18DFC-F1A0-4069-95C3-4C3C59AF742A}",
        .legacy_execute_clsid = L"",
        // The same value as the active-setup GUID above.
        .toast_activator_clsid =
            {0x6CF18DFC, 0xF1A0, 0x4069, {0x95, 0xC3, 0x4C, 0x3C, 0x59, 0xAF, 0x74, 0x2A}},
        .elevator_clsid =
            {0xBDD421BB, 0xAAF9, 0x47E5, {0xAF, 0x55, 0xB5, 0x87, 0x3C, 0x60, 0xAF, 0xF8}},
        .elevator_iid =
            {0x60457EC2, 0x1619, 0x4E2D, {0x9A, 0x67, 0x0E, 0xBC, 0xE3, 0x92, 0x51, 0xF9}},
        .default_channel = L"dev",
        .channel_strategy = kChannelFixed,
        .supports_system_level = false,
        .extra_flag_1 = true,
        .extra_flag_2 = true,
        .extra_flag_3 = true,
        .icon_index = 4,
        .icon_id = 130,
        .app_container_sid_prefix = L"S-1-15-2-3251537155-1984446955-2931258699-841473695-"
                                    L"1938553385-924012158-",
    },
};

}  // namespace install_constants
