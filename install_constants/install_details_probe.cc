// Builds the install details for its own path, as a program's entry does,
// and prints them one item a line for the tests that run it from install
// folders:
//
//   mode <index>
//   system_level <0 or 1>
//   channel <text>
//   origin <0 or 1>
//   override <text, or "(none)">
//   extended <0 or 1>
//   ap <text>
//   cohort <text>

#include <cstdio>

#include "base/strings/utf_string_conversions.h"
#include "install_constants/install_details.h"

int main() {
  using install_constants::InstallDetails;
  install_constants::InitInstallDetailsFromModule();
  const InstallDetails* details = InstallDetails::Get();
  if (details == nullptr) return 2;
  const install_constants::InstallDetailsPayload& payload = details->payload();
  std::printf("mode %llu\n", static_cast<unsigned long long>(payload.mode->index));
  std::printf("system_level %d\n", payload.system_level ? 1 : 0);
  std::printf("channel %s\n", base::WideToUtf8(details->channel()).c_str());
  std::printf("origin %d\n", payload.channel_origin);
  std::printf("override %s\n", payload.channel_override != nullptr
                                   ? base::WideToUtf8(payload.channel_override).c_str()
                                   : "(none)");
  std::printf("extended %d\n", payload.is_extended_stable ? 1 : 0);
  std::printf("ap %s\n", base::WideToUtf8(payload.update_ap).c_str());
  std::printf("cohort %s\n", base::WideToUtf8(payload.update_cohort_name).c_str());
  return 0;
}
