#include "base/memory/shared_memory/shared_memory_region.h"

#include <cwchar>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/memory/shared_memory/mapping_account.h"
#include "base/memory/shared_memory/section_mapper.h"
#include "base/random/random.h"
#include "base/win/ntdll_functions.h"

namespace base {
namespace {

constexpr uint64_t kSectionUnit = 65536;
constexpr uint64_t kSizeLimit = uint64_t{1} << 31;

HANDLE DuplicateInProcess(HANDLE handle, DWORD access) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &duplicate, access,
                         FALSE, 0)) {
    return nullptr;
  }
  return duplicate;
}

// Whether `section` is a data section (not a mapped image) of at least
// `size` bytes: a smaller one would be announced with more memory than it
// has. Without NtQuerySection there is nothing to ask, and the handle is
// taken on trust.
bool IsDataSectionOfSize(HANDLE section, size_t size) {
  const NtQuerySectionFunction query = GetNtQuerySection();
  if (query == nullptr) return true;
  SectionBasicInformation info = {};
  const NTSTATUS status =
      query(section, kSectionBasicInformationClass, &info, sizeof(info), nullptr);
  if (status < 0) return false;
  if ((info.attributes & kSectionImageAttribute) != 0) return false;
  return info.size.QuadPart >= 0 && static_cast<uint64_t>(info.size.QuadPart) >= size;
}

// Whether `section` was granted write access. The granted mask is what the
// handle may do; a duplication probe would ask the system to widen it, which
// Wine has been seen to allow for read-only section handles.
std::optional<bool> CanWrite(HANDLE section) {
  const std::optional<ACCESS_MASK> access = GetGrantedAccess(section);
  if (!access.has_value()) return std::nullopt;
  return (*access & FILE_MAP_WRITE) != 0;
}

// The checks that a received handle fails quietly whoever adopts it.
bool IsAdoptable(const OwnedHandle& handle, size_t size) {
  return handle.IsValid() && size != 0 && size < kSizeLimit &&
         IsDataSectionOfSize(handle.get(), size);
}

// Whether the handle's write access agrees with `mode`; none when it cannot
// be told.
std::optional<bool> AccessMatchesMode(HANDLE section, SharedMemoryMode mode) {
  const std::optional<bool> can_write = CanWrite(section);
  if (!can_write.has_value()) return std::nullopt;
  return *can_write == (mode != SharedMemoryMode::kReadOnly);
}

}  // namespace

namespace internal {

std::optional<std::wstring> SectionNameFor(WindowsVersion version) {
  // From Windows 8.1 on, unnamed sections can be duplicated into
  // sandboxed processes; before, only named ones could.
  if (version >= WindowsVersion::kWin8_1) return std::nullopt;
  uint64_t words[4];
  FillRandomBytes(words, sizeof(words));
  wchar_t name[80];
  std::swprintf(
      name, 80, L"VnSharedMem_%016llx%016llx%016llx%016llx",
      static_cast<unsigned long long>(words[0]), static_cast<unsigned long long>(words[1]),
      static_cast<unsigned long long>(words[2]), static_cast<unsigned long long>(words[3]));
  return std::wstring(name);
}

}  // namespace internal

SharedMemoryRegion::SharedMemoryRegion(OwnedHandle handle, SharedMemoryMode mode, size_t size,
                                       RandomToken guid)
    : handle_(std::move(handle)), mode_(mode), size_(size), guid_(guid) {}

SharedMemoryRegion::SharedMemoryRegion(SharedMemoryRegion&& other) noexcept
    : handle_(std::move(other.handle_)),
      mode_(std::exchange(other.mode_, SharedMemoryMode::kReadOnly)),
      size_(std::exchange(other.size_, 0)),
      guid_(std::exchange(other.guid_, RandomToken())) {}

SharedMemoryRegion& SharedMemoryRegion::operator=(SharedMemoryRegion&& other) noexcept {
  handle_ = std::move(other.handle_);
  mode_ = std::exchange(other.mode_, SharedMemoryMode::kReadOnly);
  size_ = std::exchange(other.size_, 0);
  guid_ = std::exchange(other.guid_, RandomToken());
  return *this;
}

SharedMemoryRegion SharedMemoryRegion::Create(SharedMemoryMode mode, size_t size) {
  if (size == 0) return {};
  const uint64_t requested = size;
  if (requested > UINT64_MAX - (kSectionUnit - 1) || requested + (kSectionUnit - 1) >= kSizeLimit) {
    return {};
  }
  const uint64_t rounded_size = (requested + kSectionUnit - 1) & ~(kSectionUnit - 1);
  CHECK(mode != SharedMemoryMode::kReadOnly);

  // An empty DACL: nobody can open the section by name; holders of our
  // handles are unaffected.
  alignas(DWORD) uint8_t acl_buffer[8];
  ACL* const acl = reinterpret_cast<ACL*>(acl_buffer);
  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeAcl(acl, sizeof(acl_buffer), ACL_REVISION) ||
      !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    return {};
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};

  const std::optional<std::wstring> name = internal::SectionNameFor(GetWindowsVersion());
  const HANDLE created =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                           static_cast<DWORD>(rounded_size), name ? name->c_str() : nullptr);
  if (created == nullptr) return {};
  // Read now: the duplication and the close below may change it.
  const bool name_taken = ::GetLastError() == ERROR_ALREADY_EXISTS;

  // The creator's handle has every right; holders get only these.
  OwnedHandle handle(DuplicateInProcess(created, FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY));
  ::CloseHandle(created);
  if (!handle.IsValid() || name_taken) return {};

  return SharedMemoryRegion(std::move(handle), mode, size, RandomToken::Create());
}

SharedMemoryRegion SharedMemoryRegion::TakeChecked(OwnedHandle handle, SharedMemoryMode mode,
                                                   size_t size, const RandomToken& guid) {
  if (!IsAdoptable(handle, size)) return {};
  CHECK(AccessMatchesMode(handle.get(), mode).value_or(false));
  return SharedMemoryRegion(std::move(handle), mode, size, guid);
}

SharedMemoryRegion SharedMemoryRegion::TakeFromPeer(OwnedHandle handle, SharedMemoryMode mode,
                                                    size_t size, const RandomToken& guid) {
  if (!IsAdoptable(handle, size)) return {};
  if (!AccessMatchesMode(handle.get(), mode).value_or(false)) return {};
  return SharedMemoryRegion(std::move(handle), mode, size, guid);
}

SharedMemoryRegion SharedMemoryRegion::Duplicate() const {
  if (!IsValid()) return {};
  CHECK(mode_ != SharedMemoryMode::kWritable);
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_.get(), ::GetCurrentProcess(), &duplicate, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return SharedMemoryRegion(OwnedHandle(duplicate), mode_, size_, guid_);
}

bool SharedMemoryRegion::ConvertToReadOnly() {
  if (!IsValid()) return false;
  CHECK(mode_ == SharedMemoryMode::kWritable);
  // Closed either way, so a failed conversion leaves no writable handle.
  OwnedHandle writable(handle_.Take());
  const HANDLE read_only = DuplicateInProcess(writable.get(), FILE_MAP_READ | SECTION_QUERY);
  if (read_only == nullptr) return false;
  handle_.Set(read_only);
  mode_ = SharedMemoryMode::kReadOnly;
  return true;
}

std::optional<std::span<uint8_t>> SharedMemoryRegion::MapAt(uint64_t offset, size_t size,
                                                            SectionMapper* mapper) const {
  if (!IsValid() || size == 0) return std::nullopt;
  if (offset > UINT64_MAX - size || offset + size > size_) return std::nullopt;
  if (!internal::ReserveMappingSpace(size)) return std::nullopt;
  if (mapper == nullptr) mapper = SectionMapper::GetDefault();

  const uint64_t granularity = AllocationGranularity();
  const uint64_t view_start = offset - offset % granularity;
  const size_t delta = static_cast<size_t>(offset - view_start);
  const std::optional<std::span<uint8_t>> view =
      mapper->Map(handle_.get(), mode_ != SharedMemoryMode::kReadOnly, view_start, size + delta);
  if (!view) {
    internal::ReleaseMappingSpace(size);
    return std::nullopt;
  }
  CHECK(view->size() >= delta);
  return view->subspan(delta);
}

OwnedHandle SharedMemoryRegion::PassHandle() { return OwnedHandle(handle_.Take()); }

}  // namespace base
