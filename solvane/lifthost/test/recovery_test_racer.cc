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
//   recovery_test_racer.exe links RECOVERY_DIR STOP_FILE NAME TARGET
//     makes a link to TARGET (a "/"-separated path relative to
//     RECOVERY_DIR\NAME) for each folder of RECOVERY_DIR\NAME in
//     RECOVERY_DIR\NAME.links, with the host's ln (Wine makes no links
//     itself); once an entry of RECOVERY_DIR\NAME is gone, moves each folder
//     to RECOVERY_DIR\NAME.moved and its link into its place at once, once
//     (see kHostSwapScript).
// All make STOP_FILE.ready once they watch, and run until STOP_FILE exists
// or their test ends (whose job they are in), however long load makes the
// test's work. Exit code 0: no target was seen; 1: targets were seen but
// every attempt failed; 2: at least one attempt succeeded.
//
// Started as a recovery program (its command line holds "--sessionid="), it
// is the decoy: it writes "<session id>.decoy" in its working folder and
// exits with 42.

#include <windows.h>

#include <string>
#include <vector>

namespace {

// How long one step of the host's (a link, the watcher's start) may take.
constexpr ULONGLONG kLongestRunMilliseconds = 120000;
// A wait that only STOP_FILE ends.
constexpr ULONGLONG kUntilStopped = ~ULONGLONG{0};
constexpr ULONGLONG kWatchMilliseconds = 10000;

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The names of the entries of `folder` that match `pattern` and `keep`.
template <typename Keep>
std::vector<std::wstring> EntryNames(const std::wstring& folder, const wchar_t* pattern,
                                     Keep keep) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((folder + L"\\" + pattern).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L".." && keep(name, data.dwFileAttributes)) names.push_back(name);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return names;
}

// The work folders now in `directory` (not the racer's own leftovers).
std::vector<std::wstring> WorkFolders(const std::wstring& directory) {
  std::vector<std::wstring> folders;
  for (const std::wstring& name : EntryNames(
           directory, L"scoped_dir*",
           [](const std::wstring&name, DWORD) { return name.find(L'.') == std::wstring::npos; })) {
    folders.push_back(directory + L"\\" + name);
  }
  return folders;
}

bool IsLink(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The names of the folders of `folder` that are not links.
std::vector<std::wstring> FolderNames(const std::wstring& folder) {
  return EntryNames(folder, L"*", [](const std::wstring&, DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  });
}

// Starts the host's `program` with `command` in `folder`. Wine may signal
// its process before the host program is done: callers await its effect.
bool StartHostProgram(const wchar_t* program, std::wstring command, const std::wstring& folder) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(kWatchMilliseconds));
  ::CloseHandle(process.hProcess);
  return true;
}

// Makes `folder`\NAME a link to `target` for each of `names`, with the
// host's ln (Wine makes no links itself), and waits until they are there.
bool MakeHostLinks(const std::wstring& folder, const std::vector<std::wstring>& names,
                   const std::wstring& target) {
  if (names.empty()) return false;
  std::wstring command = L"/bin/sh -c \"for n in";
  for (const std::wstring& name : names) command += L" " + name;
  command += L"; do ln -s " + target + L" $n; done\"";
  if (!StartHostProgram(L"Z:\\bin\\sh", command, folder)) return false;
  // Each link may take long beside load, but one after another they come.
  for (const std::wstring& name : names) {
    const ULONGLONG deadline = ::GetTickCount64() + kLongestRunMilliseconds;
    while (!IsLink(folder + L"\\" + name)) {
      if (::GetTickCount64() > deadline) return false;
      ::Sleep(10);
    }
  }
  return true;
}

// The host's side of the swap, for python3 -c: watches the folder argv[1]
// from the host, which takes no share mode, and the moment it has fewer
// entries moves each folder argv[2:] to argv[1].moved (even one the
// deletion holds: the host ignores that too) and the link of that name in
// argv[1].links into its place. It makes argv[1].watching once it
// watches and argv[1].swapped when done. A Wine program could neither watch
// without a handle that keeps the deletion out nor move a link (it would
// move what the link points at).
constexpr wchar_t kHostSwapScript[] =
    L"exec('import os, sys, time\\n"
    L"f = sys.argv[1]\\n"
    L"def count():\\n"
    L"  try:\\n"
    L"    return len(os.listdir(f))\\n"
    L"  except OSError:\\n"
    L"    return 0\\n"
    L"start = count()\\n"
    L"open(f + \\'.watching\\', \\'w\\').close()\\n"
    L"end = time.time() + 120\\n"
    L"while count() >= start and time.time() < end:\\n"
    L"  time.sleep(0.0005)\\n"
    L"for n in sys.argv[2:]:\\n"
    L"  try:\\n"
    L"    os.rename(f + \\'/\\' + n, f + \\'.moved/\\' + n)\\n"
    L"    os.rename(f + \\'.links/\\' + n, f + \\'/\\' + n)\\n"
    L"  except OSError:\\n"
    L"    pass\\n"
    L"open(f + \\'.swapped\\', \\'w\\').close()\\n')";

// Waits up to `milliseconds` (or kUntilStopped) for `path` to exist, or for
// `stop`.
bool AwaitFile(const std::wstring& path, const std::wstring& stop, ULONGLONG milliseconds) {
  const ULONGLONG deadline =
      milliseconds == kUntilStopped ? kUntilStopped : ::GetTickCount64() + milliseconds;
  while (!Exists(path) && !Exists(stop) && ::GetTickCount64() < deadline) ::Sleep(10);
  return Exists(path);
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

  const bool links_mode = mode == L"links";
  if (links_mode && argc < 6) return 3;
  // The links are made aside and the host's watcher started before the
  // caller may start: at the moment it watches for, the racer only renames.
  const std::wstring links_folder = links_mode ? directory + L"\\" + argv[4] : L"";
  const std::vector<std::wstring> folders =
      links_mode ? FolderNames(links_folder) : std::vector<std::wstring>();
  if (links_mode) {
    std::wstring command = L"/usr/bin/python3 -c \"" + std::wstring(kHostSwapScript) + L"\" ";
    command += argv[4];
    for (const std::wstring& folder : folders) command += L" " + folder;
    if (!::CreateDirectoryW((links_folder + L".moved").c_str(), nullptr) ||
        !::CreateDirectoryW((links_folder + L".links").c_str(), nullptr) ||
        !MakeHostLinks(links_folder + L".links", folders, argv[5]) ||
        !StartHostProgram(L"Z:\\usr\\bin\\python3", command, directory) ||
        !AwaitFile(links_folder + L".watching", stop, kLongestRunMilliseconds)) {
      return 3;
    }
  }

  // Ready: the caller may start the recovery now.
  HANDLE ready = ::CreateFileW((stop + L".ready").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 3;
  ::CloseHandle(ready);
  if (links_mode) {
    const bool swapped = AwaitFile(links_folder + L".swapped", stop, kUntilStopped);
    bool linked = false;
    for (const std::wstring& folder : folders) {
      linked = linked || IsLink(links_folder + L"\\" + folder);
    }
    ::DeleteFileW((stop + L".ready").c_str());
    return linked ? 2 : (swapped ? 1 : 0);
  }

  bool seen = false;
  bool succeeded = false;
  bool planted_ready = false;
  std::vector<std::wstring> done;
  while (!Exists(stop)) {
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
