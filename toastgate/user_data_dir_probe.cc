// Determines the user data folder the way toastgate does, for its own
// command line and environment, and prints "ok", "folder" and "invalid"
// lines in UTF-8; asks twice to show that the answer is kept.

#include <windows.h>

#include <cstdio>
#include <string>

#include "install_constants/install_details.h"
#include "toastgate/install_util.h"
#include "toastgate/user_data_dir.h"

int main() {
  install_constants::InitInstallDetailsFromModule();
  std::wstring folder;
  std::wstring invalid_folder;
  const bool ok = toastgate::CachedUserDataDirectory(&folder, &invalid_folder);
  std::wstring again;
  const bool ok_again = toastgate::CachedUserDataDirectory(&again, nullptr);
  std::printf("ok=%d\nfolder=%s\ninvalid=%s\nkept=%d\n", ok ? 1 : 0,
              toastgate::WideToUtf8Text(folder).c_str(),
              toastgate::WideToUtf8Text(invalid_folder).c_str(),
              ok_again == ok && again == folder ? 1 : 0);
  return 0;
}
