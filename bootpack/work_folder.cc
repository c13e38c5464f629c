// The installer stub's work folder.

#include "bootpack/work_folder.h"

#include "bootpack/bounded_text.h"
#include "bootpack/scoped_handle.h"
#include "bootpack/system_functions.h"

namespace bootpack {
namespace {

constexpr wchar_t kWorkFolderPrefix[] = L"CR_";
// Five digits, ".tmp", the backslash and the terminator.
constexpr size_t kWorkFolderNameUnits = 11;
constexpr size_t kRandomDigits = 5;
constexpr int kCreateTries = 10;
constexpr size_t kSecurityTextUnits = 300;
constexpr DWORD kSddlRevision1 = 1;

// Full access on the folder for administrators, the system and the default
// owner; generic-all, inherited by files and subfolders only, for
// administrators, the system and the creator owner. Protected from
// inheritance; the owner's SID and ")" follow.
constexpr wchar_t kSecurityTextPrefix[] =
    L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)(A;OIIOCI;GA;;;CO)(A;;FA;;;";

// A block of LocalAlloc memory, freed with its owner.
class ScopedLocalMemory {
 public:
  explicit ScopedLocalMemory(void* memory = nullptr) : memory_(memory) {}
  ScopedLocalMemory(const ScopedLocalMemory&) = delete;
  ScopedLocalMemory& operator=(const ScopedLocalMemory&) = delete;
  ~ScopedLocalMemory() {
    if (memory_ != nullptr) ::LocalFree(memory_);
  }
  void* get() const { return memory_; }

 private:
  void* memory_;
};

// False only when the volume of `path` says it keeps no access lists. A
// volume that cannot be asked may keep them: the descriptor is passed then,
// and a volume without access lists ignores it.
bool VolumeMayKeepAccessLists(const wchar_t* path) {
  wchar_t volume[kMaxPathUnits];
  DWORD flags = 0;
  if (!::GetVolumePathNameW(path, volume, kMaxPathUnits) ||
      !::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return true;
  }
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The default owner of the process token as SID text, freed with LocalFree.
wchar_t* TokenOwnerSidText(const AdvapiFunctions& advapi) {
  ScopedHandle token;
  if (!advapi.open_process_token(::GetCurrentProcess(), TOKEN_QUERY, token.Receive())) {
    return nullptr;
  }
  DWORD size = 0;
  if (advapi.get_token_information(token.get(), TokenOwner, nullptr, 0, &size) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return nullptr;
  }
  ScopedLocalMemory owner(::LocalAlloc(LPTR, size));
  if (owner.get() == nullptr ||
      !advapi.get_token_information(token.get(), TokenOwner, owner.get(), size, &size)) {
    return nullptr;
  }
  wchar_t* text = nullptr;
  if (!advapi.convert_sid_to_string_sid(static_cast<TOKEN_OWNER*>(owner.get())->Owner, &text)) {
    return nullptr;
  }
  return text;
}

}  // namespace

bool BuildWorkDirSecurityDescriptor(const wchar_t* path, PSECURITY_DESCRIPTOR* descriptor) {
  *descriptor = nullptr;
  if (!VolumeMayKeepAccessLists(path)) return true;
  const AdvapiFunctions* advapi = Advapi();
  if (advapi == nullptr) return false;
  ScopedLocalMemory owner_sid(TokenOwnerSidText(*advapi));
  if (owner_sid.get() == nullptr) return false;
  wchar_t text[kSecurityTextUnits];
  if (!BoundedStrCopy(text, kSecurityTextUnits, kSecurityTextPrefix) ||
      !BoundedStrAppend(text, kSecurityTextUnits, static_cast<wchar_t*>(owner_sid.get())) ||
      !BoundedStrAppend(text, kSecurityTextUnits, L")")) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return advapi->convert_string_security_descriptor(text, kSddlRevision1, descriptor, nullptr) !=
         FALSE;
}

bool MakeWorkDirectory(const wchar_t* installer_directory, wchar_t* work_folder, HeldFolder* held,
                       ExitOutcome* outcome, const WorkFolderHooks* hooks) {
  *outcome = {kPathTooLong, 0};
  if (!BoundedStrCopy(work_folder, kMaxPathUnits, installer_directory) ||
      !BoundedStrAppend(work_folder, kMaxPathUnits, kWorkFolderPrefix)) {
    return false;
  }
  const size_t name_start = BoundedStrLen(work_folder, kMaxPathUnits);
  if (kMaxPathUnits - name_start < kWorkFolderNameUnits) return false;

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!BuildWorkDirSecurityDescriptor(installer_directory, &descriptor)) {
    *outcome = {kWorkDirSecurityFailed, ::GetLastError()};
    return false;
  }
  ScopedLocalMemory descriptor_owner(descriptor);

  *outcome = {kWorkDirCreateFailed, 0};
  const AdvapiFunctions* advapi = Advapi();
  for (int attempt = 0; attempt < kCreateTries && advapi != nullptr; ++attempt) {
    uint8_t random[4];
    if (!advapi->gen_random(random, sizeof(random))) continue;
    wchar_t* name = work_folder + name_start;
    BytesToUpperHex(random, sizeof(random), name, kMaxPathUnits - name_start);
    name[kRandomDigits] = L'\0';
    BoundedStrAppend(work_folder, kMaxPathUnits, L".tmp");
    // Made and held in one step: no folder put in its place can be taken
    // for it.
    if (!held->Create(work_folder, descriptor)) continue;
    if (hooks != nullptr && hooks->on_named != nullptr) {
      hooks->on_named(work_folder, hooks->context);
    }
    BoundedStrAppend(work_folder, kMaxPathUnits, L"\\");
    *outcome = {0, 0};
    break;
  }
  return outcome->succeeded();
}

}  // namespace bootpack
