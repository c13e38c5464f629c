// A resource of the stub's own image, written out to a file.

#include "bootpack/embedded_resource.h"

#include "bootpack/scoped_output_file.h"

namespace bootpack {
namespace {

// Large payloads are written in pieces of this size.
constexpr DWORD kWritePieceBytes = 8 * 1024 * 1024;

}  // namespace

EmbeddedResource::EmbeddedResource(const wchar_t* name, const wchar_t* type, HMODULE module)
    : module_(module), resource_(::FindResourceW(module, name, type)) {}

DWORD EmbeddedResource::ByteSize() const {
  return resource_ != nullptr ? ::SizeofResource(module_, resource_) : 0;
}

bool EmbeddedResource::SaveToFile(const wchar_t* path, const HeldFolder* folder) const {
  if (resource_ == nullptr) return false;
  const HGLOBAL loaded = ::LoadResource(module_, resource_);
  const auto* bytes =
      static_cast<const uint8_t*>(loaded != nullptr ? ::LockResource(loaded) : nullptr);
  if (bytes == nullptr) return false;
  ScopedOutputFile file;
  if (!file.Create(path, folder)) return false;
  DWORD remaining = ::SizeofResource(module_, resource_);
  while (remaining > 0) {
    const DWORD piece = remaining < kWritePieceBytes ? remaining : kWritePieceBytes;
    DWORD written = 0;
    if (!::WriteFile(file.handle(), bytes, piece, &written, nullptr) || written == 0) {
      const DWORD error =
          written == 0 && ::GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT : ::GetLastError();
      // No half-written payload may stay behind.
      file.MarkDeleteOnClose();
      file.Close();
      ::SetLastError(error);
      return false;
    }
    bytes += written;
    remaining -= written;
  }
  file.Close();
  return true;
}

}  // namespace bootpack
