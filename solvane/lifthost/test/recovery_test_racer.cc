// The second process of the recovery race tests: someone who can write the
// recovery directory and acts the moment a work folder or a file in one
// appears.
//
//   recovery_test_racer.exe folder RECOVERY_DIR STOP_FILE
//     renames each new work folder away and makes a folder of its own in
//     its place;
//   recovery_test_racer.exe file RECOVERY_DIR STOP_FILE NAME REPLACEMENT
//     replaces NAME in each new work folder by a copy of REPLACEMENT, again
//     and again while the folder lasts (at most ten seconds).
//   recovery_test_racer.exe parent RECOVERY_DIR STOP_FILE NAME
//     once NAME appears in a work folder, renames RECOVERY_DIR itself away
//     (to RECOVERY_DIR.moved) and puts a file in its place, once.
// All make STOP_FILE.ready once they watch, and run until STOP_FILE exists
// (at most two minutes). Exit code 0: no
// target was seen; 1: targets were seen but every attempt failed; 2: at
// least one attempt succeeded.
//
// Started as a recovery program (its command line holds "--sessionid="), it
// is the decoy: it writes "<session id>.decoy" in its working folder and
// exits with 42.

#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr ULONGLONG kLongestRunMilliseconds = 120000;
constexpr ULONGLONG kWatchMilliseconds = 10000;

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The work folders now in `directory` (not the racer's own leftovers).
std::vector<std::wstring> WorkFolders(const std::wstring& directory) {
  std::vector<std::wstring> folders;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((directory + L"\\scoped_dir*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return folders;
  do {
    const std::wstring name = data.cFileName;
    if (name.find(L'.') == std::wstring::npos) folders.push_back(directory + L"\\" + name);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return folders;
}

int RunDecoy(const std::wstring& command_line, size_t at) {
  const size_t start = at + wcslen(L"--sessionid=");
  const size_t end = command_line.find(L' ', start);
  const std::wstring session =
      command_line.substr(start, end == std::wstring::npos ? end : end - start);
  HANDLE file = ::CreateFileW((session + L".decoy").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  return 42;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command_line = ::GetCommandLineW();
  const size_t session = command_line.find(L"--sessionid=");
  if (session != std::wstring::npos) return RunDecoy(command_line, session);
  if (argc < 4) return 3;
  const std::wstring mode = argv[1];
  const std::wstring directory = argv[2];
  const std::wstring stop = argv[3];
  const bool file_mode = mode == L"file";
  const bool parent_mode = mode == L"parent";
  if ((file_mode && argc < 6) || (parent_mode && argc < 5)) return 3;
  const std::wstring name = file_mode || parent_mode ? argv[4] : L"";
  const std::wstring planted = directory + L"\\racer.planted";

  // Ready: the caller may start the recovery now.
  HANDLE ready = ::CreateFileW((stop + L".ready").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 3;
  ::CloseHandle(ready);

  bool seen = false;
  bool succeeded = false;
  bool planted_ready = false;
  std::vector<std::wstring> done;
  const ULONGLONG deadline = ::GetTickCount64() + kLongestRunMilliseconds;
  while (!Exists(stop) && ::GetTickCount64() < deadline) {
    for (const std::wstring& folder : WorkFolders(directory)) {
      bool attacked = false;
      for (const std::wstring& old : done) attacked = attacked || old == folder;
      if (attacked) continue;
      done.push_back(folder);
      if (parent_mode) {
        const std::wstring target = folder + L"\\" + name;
        const ULONGLONG watch_end = ::GetTickCount64() + kWatchMilliseconds;
        while (::GetTickCount64() < watch_end && !Exists(stop) && !Exists(target)) {
        }
        if (!Exists(target)) continue;
        seen = true;
        if (::MoveFileW(directory.c_str(), (directory + L".moved").c_str())) {
          HANDLE file =
              ::CreateFileW(directory.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
          if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
          succeeded = true;
        }
        break;
      }
      if (!file_mode) {
        seen = true;
        if (::MoveFileW(folder.c_str(), (folder + L".stolen").c_str())) {
          ::CreateDirectoryW(folder.c_str(), nullptr);
          succeeded = true;
        }
        continue;
      }
      // Watched closely while it lasts: a file in it may come and go within
      // milliseconds.
      const std::wstring target = folder + L"\\" + name;
      const ULONGLONG watch_end = ::GetTickCount64() + kWatchMilliseconds;
      while (::GetTickCount64() < watch_end && !Exists(stop) && Exists(folder)) {
        if (!Exists(target)) continue;
        seen = true;
        if (!planted_ready) planted_ready = ::CopyFileW(argv[5], planted.c_str(), FALSE) != FALSE;
        if (planted_ready &&
            ::MoveFileExW(planted.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
          succeeded = true;
          planted_ready = false;
        }
      }
    }
    ::Sleep(0);
  }
  ::DeleteFileW(planted.c_str());
  ::DeleteFileW((stop + L".ready").c_str());
  return succeeded ? 2 : (seen ? 1 : 0);
}
