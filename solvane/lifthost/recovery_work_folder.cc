#include "solvane/lifthost/recovery_work_folder.h"

#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "crypto/streaming_hash.h"
#include "solvane/lifthost/last_error.h"
#include "zip/entry_writer.h"
#include "zip/unzip.h"

namespace lifthost {
namespace {

// Not declared by the mingw-w64 headers without ntstatus.h.
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr int kCreateTries = 50;
constexpr int32_t kReadBlockSize = 65536;

// Frees what LocalAlloc gave.
struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The NT name of a Windows path, freed with it.
class NtPathName {
 public:
  explicit NtPathName(const std::wstring& path)
      : valid_(::RtlDosPathNameToNtPathName_U(path.c_str(), &name_, nullptr, nullptr) != FALSE) {}
  NtPathName(const NtPathName&) = delete;
  NtPathName& operator=(const NtPathName&) = delete;
  ~NtPathName() {
    if (valid_) ::RtlFreeUnicodeString(&name_);
  }

  bool IsValid() const { return valid_; }
  UNICODE_STRING* get() { return &name_; }

 private:
  UNICODE_STRING name_ = {};
  bool valid_;
};

// Writes an entry through `inner` and takes the SHA-256 of its bytes into
// `digest` when it is done with an entry it did not abandon. (The reader
// sets no time for an entry without a valid date, so the end of the entry
// is known only here.)
class DigestingEntryWriter : public zip::EntryWriter {
 public:
  DigestingEntryWriter(std::unique_ptr<zip::EntryWriter> inner, std::vector<uint8_t>* digest)
      : inner_(std::move(inner)),
        hash_(crypto::StreamingHash::Create(crypto::StreamingHash::kSha256)),
        digest_(digest) {}
  ~DigestingEntryWriter() override {
    if (abandoned_) return;
    digest_->resize(hash_->GetHashLength());
    hash_->Finish(digest_->data(), digest_->size());
  }

  bool Prepare() override { return inner_->Prepare(); }
  bool Write(const char* data, int32_t count) override {
    if (count > 0) hash_->Update(data, static_cast<size_t>(count));
    return inner_->Write(data, count);
  }
  void SetModifiedTime(base::WallTime time) override { inner_->SetModifiedTime(time); }
  void SetPermissions(int32_t mode) override { inner_->SetPermissions(mode); }
  void Abandon() override {
    abandoned_ = true;
    inner_->Abandon();
  }

 private:
  const std::unique_ptr<zip::EntryWriter> inner_;
  const std::unique_ptr<crypto::StreamingHash> hash_;
  std::vector<uint8_t>* const digest_;
  bool abandoned_ = false;
};

// UnzipFile's writer, digesting the entry that becomes the program. Letter
// case does not tell file names apart.
std::unique_ptr<zip::EntryWriter> MakeWriter(const base::FsPath& folder,
                                             const std::wstring& program_name,
                                             std::vector<uint8_t>* program_digest,
                                             const base::FsPath& entry_path) {
  std::unique_ptr<zip::EntryWriter> writer = zip::MakePathEntryWriter(folder, entry_path);
  const std::wstring& name = entry_path.value();
  if (name.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), program_name.data(),
                             static_cast<int>(program_name.size()), TRUE) != CSTR_EQUAL) {
    return writer;
  }
  return std::make_unique<DigestingEntryWriter>(std::move(writer), program_digest);
}

}  // namespace

HRESULT CreateHeldWorkFolder(const base::FsPath& parent, base::FsPath* folder,
                             base::OwnedHandle* held) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kWorkFolderSecurity, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return LastErrorHresult();
  }
  const std::unique_ptr<void, LocalFreeDeleter> descriptor_owner(descriptor);
  NTSTATUS status = kStatusObjectNameCollision;
  for (int i = 0; i < kCreateTries && status == kStatusObjectNameCollision; ++i) {
    const base::FsPath candidate =
        parent.Append(L"scoped_dir" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                      std::to_wstring(base::RandInt(0, std::numeric_limits<int32_t>::max())));
    NtPathName name(candidate.value());
    if (!name.IsValid()) return E_INVALIDARG;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE, nullptr, descriptor);
    IO_STATUS_BLOCK io = {};
    HANDLE handle = nullptr;
    // Created, not opened: a name that exists already, link or folder, is
    // never taken for ours.
    status = ::NtCreateFile(
        &handle, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, &attributes, &io, nullptr, 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status >= 0) {
      held->Set(handle);
      *folder = candidate;
      return S_OK;
    }
  }
  ::SetLastError(::RtlNtStatusToDosError(status));
  return LastErrorHresult();
}

bool UnpackRecoveryArchive(HANDLE package, uint64_t archive_start, const base::FsPath& folder,
                           const std::wstring& program_name, std::vector<uint8_t>* program_digest) {
  program_digest->clear();
  // The archive is read from its own first byte: zip64 end records give
  // offsets from there, not from the package's.
  zip::UnzipOptions options;
  options.archive_start = archive_start;
  return zip::UnzipFromHandle(
      package, base::BindRepeating(&MakeWriter, folder, program_name, program_digest),
      base::BindRepeating(&zip::MakeEntryDirectory, folder), options);
}

HRESULT HoldUnpackedProgram(const base::FsPath& program, const std::vector<uint8_t>& digest,
                            HRESULT mismatch, base::File* held) {
  held->Initialize(program, base::File::kFileOpenExisting | base::File::kFileRead |
                                base::File::kFileDenyWrite | base::File::kFileSequentialScan);
  if (!held->IsValid()) return LastErrorHresult();
  // Whatever stood at the path before it was held (on a volume without
  // access lists anyone may have put it there) must be what was unpacked.
  const std::unique_ptr<crypto::StreamingHash> hash =
      crypto::StreamingHash::Create(crypto::StreamingHash::kSha256);
  std::vector<char> block(kReadBlockSize);
  for (;;) {
    const int32_t read = held->ReadAtCurrentPos(block.data(), kReadBlockSize);
    if (read < 0) {
      const HRESULT hr = LastErrorHresult();
      held->Close();
      return hr;
    }
    if (read == 0) break;
    hash->Update(block.data(), static_cast<size_t>(read));
  }
  std::vector<uint8_t> actual(hash->GetHashLength());
  hash->Finish(actual.data(), actual.size());
  if (actual != digest) {
    held->Close();
    return mismatch;
  }
  return S_OK;
}

}  // namespace lifthost
