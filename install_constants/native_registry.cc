/*
 * Reads registry string values through ntdll's native key functions, doing the WOW64 redirection
 * those calls skip. LoadNativeRegistryApi fills one shared state once, under a lock: the function
 * table, the current user's key path and SID, whether the command line begins in a Program Files
 * folder, and whether the process runs under WOW64. Readers then test the release-published loaded
 * flag without the lock. QueryNativeStringValue opens a key through OpenNativeKey, which resolves
 * the root, normalises the subkey, inserts WOW6432Node from a static tree and adds the root
 * prefix. It then reads the value with QueryNativeValue, closes the key and turns the bytes into a
 * NUL-ended UTF-16 string.
 */
#include "install_constants/native_registry.h"

#include <winternl.h>

#include <cstring>
#include <iterator>
#include <span>

#include "base/synchronization/lock.h"
#include "base/win/ntdll_functions.h"

namespace install_constants {
namespace internal {
namespace {

// Both this status and the next mean the buffer was too small; the loop in QueryNativeValue grows
// the buffer to result_length and calls again on either.
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr ULONG kObjectCaseInsensitive = 0x40;
// KeyValueFullInformation of NtQueryValueKey.
constexpr int kKeyValueFullInformation = 1;
// Caps the grow-and-retry calls in QueryNativeValue; if the fifth call still answers too small,
// the read fails.
constexpr int kMaxQueryCalls = 5;
// The 20-byte header leaves 4 bytes here, so most values need a second call sized from the
// reported result_length.
constexpr size_t kInitialQueryBufferSize = 24;
// The current user's key path keeps at most this many characters.
constexpr size_t kMaxUserPathLength = 255;
// Environment values of Program Files folders are shorter than this.
constexpr DWORD kEnvironmentBufferLength = 260;

// The fixed part of KEY_VALUE_FULL_INFORMATION; the name follows it.
struct KeyValueFullInformationHeader {
  ULONG title_index;
  ULONG type;
  // Byte offset of the value's data from the start of the record; QueryNativeValue checks it
  // against the buffer before copying.
  ULONG data_offset;
  ULONG data_length;
  ULONG name_length;
};

// What the loader found. Written under `g_load_lock` before `loaded` is set;
// read afterwards without the lock.
struct NativeRegistryState {
  // Filled by base::LoadNativeRegistryFunctions; each use goes through LoadNativeRegistryApi or
  // IsLoaded first.
  base::NativeRegistryFunctions functions;
  // With its trailing "\"; NUL-terminated.
  wchar_t user_path[kMaxUserPathLength + 2];
  // The last component of the user path, copied out before the trailing "\" is appended; it has
  // room for all 255 characters the path may keep.
  wchar_t user_sid[kMaxUserPathLength + 1];
  // Chooses the root for NativeRoot::kByInstallLocation in OpenNativeKey: true gives the machine,
  // false the current user.
  bool command_line_in_program_files;
  bool is_wow64;
  // Set last with a release store; IsLoaded reads it with an acquire load, so a reader that sees
  // true also sees every other field written.
  bool loaded;
};

// constinit makes both objects zero- or constant-initialised before any dynamic initialisation, so
// the loader can run at any point of start-up.
constinit base::Lock g_load_lock;
constinit NativeRegistryState g_state = {};

// Acquire load paired with the release store at the end of LoadNativeRegistryApi.
bool IsLoaded() { return __atomic_load_n(&g_state.loaded, __ATOMIC_ACQUIRE); }

// The kinds of redirection table nodes.
enum Wow64NodeKind {
  // Shared between both views: no change.
  kShared = 0,
  // "WOW6432Node\" goes in front of the node's name.
  kRedirectedBefore = 1,
  // "\WOW6432Node" goes right after the node's name.
  kRedirectedAfter = 2,
};

// One level of the redirection tree walked by InsertWow64Node. The name may span several path
// components, is compared ignoring case, and must end at a "\" or at the end of the path; after a
// match, children is the next level searched.
struct Wow64Node {
  const wchar_t* name;
  Wow64NodeKind kind;
  std::span<const Wow64Node> children;
};

// Subkeys of the user's SOFTWARE\Classes that the 32-bit view redirects, with "WOW6432Node\"
// placed in front of the matched name.
constexpr Wow64Node kUserClassesChildren[] = {
    {L"CLSID", kRedirectedBefore, {}},           {L"DirectShow", kRedirectedBefore, {}},
    {L"Interface", kRedirectedBefore, {}},       {L"Media Type", kRedirectedBefore, {}},
    {L"MediaFoundation", kRedirectedBefore, {}},
};

// Microsoft's documented list of keys redirected and shared under WOW64.
// Order matters: the first match of a level wins, so the redirected Classes
// subkeys come before the shared Classes key.
constexpr Wow64Node kMachineSoftwareChildren[] = {
    {L"Classes\\CLSID", kRedirectedBefore, {}},
    {L"Classes\\DirectShow", kRedirectedBefore, {}},
    {L"Classes\\Interface", kRedirectedBefore, {}},
    {L"Classes\\Media Type", kRedirectedBefore, {}},
    {L"Classes\\MediaFoundation", kRedirectedBefore, {}},
    {L"Classes", kShared, {}},
    {L"Clients", kShared, {}},
    {L"Microsoft\\COM3", kShared, {}},
    {L"Microsoft\\Cryptography\\Calais\\Current", kShared, {}},
    {L"Microsoft\\Cryptography\\Calais\\Readers", kShared, {}},
    {L"Microsoft\\Cryptography\\Services", kShared, {}},
    {L"Microsoft\\CTF\\SystemShared", kShared, {}},
    {L"Microsoft\\CTF\\TIP", kShared, {}},
    {L"Microsoft\\DFS", kShared, {}},
    {L"Microsoft\\Driver Signing", kShared, {}},
    {L"Microsoft\\EnterpriseCertificates", kShared, {}},
    {L"Microsoft\\EventSystem", kShared, {}},
    {L"Microsoft\\MSMQ", kShared, {}},
    {L"Microsoft\\Non-Driver Signing", kShared, {}},
    {L"Microsoft\\Notepad\\DefaultFonts", kShared, {}},
    {L"Microsoft\\OLE", kShared, {}},
    {L"Microsoft\\RAS", kShared, {}},
    {L"Microsoft\\RPC", kShared, {}},
    {L"Microsoft\\SOFTWARE\\Microsoft\\Shared Tools\\MSInfo", kShared, {}},
    {L"Microsoft\\SystemCertificates", kShared, {}},
    {L"Microsoft\\TermServLicensing", kShared, {}},
    {L"Microsoft\\Transaction Server", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\App Paths", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cursors\\Schemes", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\Group Policy", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\Policies", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\PreviewHandlers", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\Setup", kShared, {}},
    {L"Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\Console", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\FontDpi", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\FontLink", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\FontMapper", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\Fonts", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\Gre_Initialize", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\LanguagePack", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\NetworkCards", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\Perflib", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\Ports", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\Print", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\ProfileList", kShared, {}},
    {L"Microsoft\\Windows NT\\CurrentVersion\\Time Zones", kShared, {}},
    {L"Policies", kShared, {}},
    {L"RegisteredApplications", kShared, {}},
};
// Fails the build if an entry is added to or removed from the table above without this count
// changing too.
static_assert(std::size(kMachineSoftwareChildren) == 54);

// User tree: only SOFTWARE\Classes is looked at, and it is shared, so a user path changes only
// when a child such as CLSID matches below it.
constexpr Wow64Node kUserTop[] = {{L"SOFTWARE\\Classes", kShared, kUserClassesChildren}};
// Machine tree: SOFTWARE itself redirects after its name, so any path under SOFTWARE whose next
// level matches no table entry gets "\WOW6432Node" after "SOFTWARE".
constexpr Wow64Node kMachineTop[] = {{L"SOFTWARE", kRedirectedAfter, kMachineSoftwareChildren}};

// Ordinal comparison, ignoring case, of exactly `length` characters of each side; neither string
// needs a NUL at that point.
bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b, size_t length) {
  return ::CompareStringOrdinal(a, static_cast<int>(length), b, static_cast<int>(length), TRUE) ==
         CSTR_EQUAL;
}

// Whether the environment variable `name` holds 1 to 259 characters that
// begin `text`, letter case included.
bool BeginsWithEnvironmentValue(const wchar_t* name, const wchar_t* text) {
  wchar_t value[kEnvironmentBufferLength];
  const DWORD length = ::GetEnvironmentVariableW(name, value, kEnvironmentBufferLength);
  // A result of 0 means unset or empty. A result of 260 or more is the size the buffer would need,
  // so the value was not read. Both count as no match.
  if (length == 0 || length >= kEnvironmentBufferLength) return false;
  // Compares only the value's own length against the start of `text`, so the rest of the command
  // line after the folder is ignored.
  return std::wcsncmp(text, value, length) == 0;
}

// Looks the function up at run time; a missing kernel32 handle, a missing export or a failed call
// all give false, as does a process not under WOW64.
bool QueryIsWow64Process() {
  using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return false;
  const auto is_wow64_process = reinterpret_cast<IsWow64ProcessFunction>(
      reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "IsWow64Process")));
  BOOL is_wow64 = FALSE;
  return is_wow64_process != nullptr && is_wow64_process(::GetCurrentProcess(), &is_wow64) &&
         is_wow64;
}

// Copies `count` characters of `source` into `destination` and ends it.
void CopyTerminated(wchar_t* destination, const wchar_t* source, size_t count) {
  // `destination` must hold count + 1 characters for the NUL written after the copy.
  std::wmemcpy(destination, source, count);
  destination[count] = L'\0';
}

}  // namespace

// Double-checked loading: a lock-free test first, then a second test under g_load_lock, so
// concurrent first callers fill the state only once.
bool LoadNativeRegistryApi() {
  if (IsLoaded()) return true;
  base::AutoLock lock(g_load_lock);
  // Another thread may have finished loading while this one waited for the lock.
  if (g_state.loaded) return true;
  // Returning here leaves `loaded` false, so a later call starts the whole load again.
  if (!base::LoadNativeRegistryFunctions(&g_state.functions)) return false;

  UNICODE_STRING user_path = {};
  // A negative NTSTATUS means failure; nothing has been published yet.
  if (g_state.functions.rtl_format_current_user_key_path(&user_path) < 0) return false;
  // UNICODE_STRING lengths are in bytes; dividing gives characters.
  size_t length = user_path.Length / sizeof(wchar_t);
  // Keeps at most 255 characters, so the buffer of 257 still has room for the "\" and NUL added
  // below.
  if (length > kMaxUserPathLength) length = kMaxUserPathLength;
  // The characters are copied before rtl_free_unicode_string releases the buffer they live in.
  CopyTerminated(g_state.user_path, user_path.Buffer, length);
  g_state.functions.rtl_free_unicode_string(&user_path);
  // The SID is the part after the last "\": "\Registry\User\S-1-5-x" gives "S-1-5-x". With no "\",
  // the whole path is used.
  const wchar_t* last_separator = std::wcsrchr(g_state.user_path, L'\\');
  const wchar_t* sid = last_separator != nullptr ? last_separator + 1 : g_state.user_path;
  // The SID lies inside the at most 255 characters just copied, so it fits user_sid's 256 slots.
  CopyTerminated(g_state.user_sid, sid, std::wcslen(sid));
  // Appended only after the SID was taken, so the SID carries no trailing "\"; index length + 1 is
  // at most 256, the buffer's last slot.
  g_state.user_path[length] = L'\\';
  g_state.user_path[length + 1] = L'\0';

  const wchar_t* command_line = ::GetCommandLineW();
  g_state.command_line_in_program_files =
      BeginsWithEnvironmentValue(L"PROGRAMFILES", command_line) ||
      BeginsWithEnvironmentValue(L"PROGRAMFILES(X86)", command_line);
  // Stored before the release store below, so any reader that sees `loaded` also sees this.
  g_state.is_wow64 = QueryIsWow64Process();
  // Published last; every field above is complete before any lock-free reader can see true.
  __atomic_store_n(&g_state.loaded, true, __ATOMIC_RELEASE);
  return true;
}

// Example: "\\a\\\\b\\" loses its trailing and leading separators to give "a\\\\b", then the inner
// run collapses, giving "a\\b". Empty or all-"\" input ends empty.
void NormalizeSubkeyPath(std::wstring* path) {
  while (!path->empty() && path->back() == L'\\') path->pop_back();
  size_t leading = 0;
  while (leading < path->size() && (*path)[leading] == L'\\') ++leading;
  path->erase(0, leading);
  std::wstring collapsed;
  collapsed.reserve(path->size());
  for (const wchar_t c : *path) {
    // Skips a "\" that follows another, so each run keeps only its first separator.
    if (c == L'\\' && !collapsed.empty() && collapsed.back() == L'\\') continue;
    collapsed.push_back(c);
  }
  path->swap(collapsed);
}

// Only the 32-bit view on a 64-bit Windows is rewritten. That means an explicit KEY_WOW64_32KEY,
// or no view flag in a loaded WOW64 process. Both flags, the 64-bit flag, an x86 native processor,
// or no flag outside WOW64 leave the path as it is.
void InsertWow64Node(NativeRoot root, ACCESS_MASK access, std::wstring* path) {
  if (path->empty()) return;
  const bool wants_32 = (access & KEY_WOW64_32KEY) != 0;
  const bool wants_64 = (access & KEY_WOW64_64KEY) != 0;
  if (wants_32 && wants_64) return;
  SYSTEM_INFO system_info = {};
  ::GetNativeSystemInfo(&system_info);
  if (system_info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL) return;
  if (wants_64) return;
  const bool is_wow64 = IsLoaded() && g_state.is_wow64;
  // Not loaded counts as not WOW64, so only an explicit KEY_WOW64_32KEY redirects then.
  if (!is_wow64 && !wants_32) return;

  // Walks the tree one level at a time. At each level the first node that matches at `position`
  // wins, and the walk stops when a level has no match. Example, machine,
  // "SOFTWARE\Classes\CLSID\{x}": SOFTWARE matches at 0 and position moves to 9. "Classes\CLSID"
  // matches there; it has no children, so the walk ends. Its kRedirectedBefore then gives
  // "SOFTWARE\WOW6432Node\Classes\CLSID\{x}".
  std::span<const Wow64Node> level = root == NativeRoot::kLocalMachine
                                         ? std::span<const Wow64Node>(kMachineTop)
                                         : std::span<const Wow64Node>(kUserTop);
  const Wow64Node* last_match = nullptr;
  size_t last_match_position = 0;
  size_t position = 0;
  bool matched = true;
  while (matched) {
    matched = false;
    for (const Wow64Node& node : level) {
      const size_t name_length = std::wcslen(node.name);
      // Skips names longer than the rest of the path; position never passes size, so the
      // subtraction stays in range.
      if (path->size() - position < name_length) continue;
      if (!EqualsIgnoringCase(path->data() + position, node.name, name_length)) continue;
      const size_t end = position + name_length;
      // The match must end at a component boundary, so "CLSIDX" does not match "CLSID".
      if (end != path->size() && (*path)[end] != L'\\') continue;
      last_match = &node;
      last_match_position = position;
      position = end;
      while (position < path->size() && (*path)[position] == L'\\') ++position;
      level = node.children;
      matched = true;
      break;
    }
  }
  // Nothing matched at the top, as for "SYSTEM\CurrentControlSet", so the path is left alone.
  if (last_match == nullptr) return;
  // Only the deepest match decides. A shared child under SOFTWARE, such as Microsoft\...\Fonts,
  // overrides SOFTWARE's redirection.
  switch (last_match->kind) {
    case kShared:
      return;
    case kRedirectedBefore:
      // User example: CLSID matches at 17 in "SOFTWARE\Classes\CLSID\x", giving
      // "SOFTWARE\Classes\WOW6432Node\CLSID\x".
      path->insert(last_match_position, L"WOW6432Node\\");
      return;
    case kRedirectedAfter:
      // Example: "SOFTWARE\a" becomes "SOFTWARE\WOW6432Node\a", and "SOFTWARE" alone becomes
      // "SOFTWARE\WOW6432Node".
      path->insert(last_match_position + std::wcslen(last_match->name), L"\\WOW6432Node");
      return;
  }
}

std::wstring RootKeyPrefix(NativeRoot root) {
  if (root == NativeRoot::kLocalMachine) return L"\\Registry\\Machine\\";
  // Before loading there is no user path, so the full path would be the bare subkey.
  if (!IsLoaded()) return std::wstring();
  return g_state.user_path;
}

bool OpenNativeKey(NativeRoot root, const wchar_t* subkey, ACCESS_MASK access, HANDLE* key,
                   NTSTATUS* status) {
  // Checked on the raw input before loading and before `status` is touched, so a long subkey
  // leaves `status` as the caller set it.
  if (std::wcslen(subkey) > kMaxSubkeyLength) return false;
  if (!LoadNativeRegistryApi()) return false;
  // Resolved here because InsertWow64Node and RootKeyPrefix both need a concrete root.
  if (root == NativeRoot::kByInstallLocation) {
    root = g_state.command_line_in_program_files ? NativeRoot::kLocalMachine
                                                 : NativeRoot::kCurrentUser;
  }
  std::wstring path = subkey;
  NormalizeSubkeyPath(&path);
  InsertWow64Node(root, access, &path);
  // For example "\Registry\Machine\SOFTWARE\WOW6432Node\a".
  const std::wstring full_path = RootKeyPrefix(root) + path;

  UNICODE_STRING name = {};
  // `name` points into full_path, which stays alive until after the open call below.
  g_state.functions.rtl_init_unicode_string(&name, full_path.c_str());
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof(attributes);
  attributes.ObjectName = &name;
  // Case-insensitive lookup, matching how Win32 registry paths behave.
  attributes.Attributes = kObjectCaseInsensitive;
  static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
  const NTSTATUS result = g_state.functions.nt_open_key_ex(key, access, &attributes, 0);
  if (status != nullptr) *status = result;
  // Non-negative NTSTATUS values are success.
  return result >= 0;
}

void CloseNativeKey(HANDLE key) {
  // Nothing is called while the interface is not loaded; OpenNativeKey loads it before any key can
  // be opened.
  if (IsLoaded()) g_state.functions.nt_close(key);
}

bool QueryNativeValue(HANDLE key, const wchar_t* value_name, ULONG* type,
                      std::vector<uint8_t>* bytes) {
  if (!LoadNativeRegistryApi()) return false;
  UNICODE_STRING name = {};
  g_state.functions.rtl_init_unicode_string(&name, value_name);
  std::vector<uint8_t> buffer(kInitialQueryBufferSize);
  ULONG result_length = 0;
  NTSTATUS status = kStatusBufferTooSmall;
  // Each call reports the full size it needs in result_length. The buffer is resized to that and
  // the call repeated, up to five times.
  for (int call = 0; call < kMaxQueryCalls; ++call) {
    result_length = 0;
    status =
        g_state.functions.nt_query_value_key(key, &name, kKeyValueFullInformation, buffer.data(),
                                             static_cast<ULONG>(buffer.size()), &result_length);
    // Success, or any error other than a too-small buffer, ends the loop.
    if (status != kStatusBufferOverflow && status != kStatusBufferTooSmall) break;
    buffer.resize(result_length);
  }
  // Fails on errors, and also when the last allowed call still came back cut short.
  if (status < 0 || status == kStatusBufferOverflow) return false;

  KeyValueFullInformationHeader header;
  // A resize to a small reported length could leave less than a header.
  if (buffer.size() < sizeof(header)) return false;
  std::memcpy(&header, buffer.data(), sizeof(header));
  // The record must hold the data it points at.
  if (header.data_offset > buffer.size() ||
      header.data_length > buffer.size() - header.data_offset) {
    return false;
  }
  *type = header.type;
  // Only the data is kept; the header and the value's name are dropped.
  bytes->assign(buffer.begin() + header.data_offset,
                buffer.begin() + header.data_offset + header.data_length);
  return true;
}

// Examples: {'a'} is padded to {'a',0}; its last unit is not NUL, so two zero bytes follow, giving
// {'a',0,0,0}. {} becomes {0,0}. {0,0} stays as it is.
void NormalizeWideValueBuffer(std::vector<uint8_t>* buffer) {
  if (buffer->size() % 2 != 0) buffer->push_back(0);
  // After padding, an empty buffer becomes one NUL unit, so the size - 2 index below always has
  // two bytes to read.
  if (buffer->empty()) buffer->assign(2, 0);
  const size_t size = buffer->size();
  if ((*buffer)[size - 2] != 0 || (*buffer)[size - 1] != 0) buffer->insert(buffer->end(), 2, 0);
}

std::wstring CurrentUserSidForTesting() {
  return IsLoaded() ? std::wstring(g_state.user_sid) : std::wstring();
}

bool CommandLineInProgramFilesForTesting() {
  return IsLoaded() && g_state.command_line_in_program_files;
}

}  // namespace internal

bool QueryNativeStringValue(NativeRoot root, ACCESS_MASK access, const wchar_t* subkey,
                            const wchar_t* value_name, std::wstring* value) {
  HANDLE key = nullptr;
  // KEY_QUERY_VALUE is added to the caller's view flags, which InsertWow64Node reads.
  if (!internal::OpenNativeKey(root, subkey, access | KEY_QUERY_VALUE, &key, nullptr)) {
    return false;
  }
  ULONG type = REG_NONE;
  std::vector<uint8_t> bytes;
  const bool read = internal::QueryNativeValue(key, value_name, &type, &bytes);
  // Closed before the result is examined, so every path after a successful open closes the key.
  internal::CloseNativeKey(key);
  // Other types, such as REG_DWORD or REG_BINARY, return false and leave `value` as it was.
  if (!read || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  internal::NormalizeWideValueBuffer(&bytes);
  const auto* text = reinterpret_cast<const wchar_t*>(bytes.data());
  // wcslen stops at the first NUL: the bytes of "ab\0cd" give "ab", and an empty value gives "".
  value->assign(text, std::wcslen(text));
  return true;
}

}  // namespace install_constants
