// A resource of the stub's own image, written out to a file.

#ifndef BOOTPACK_EMBEDDED_RESOURCE_H_
#define BOOTPACK_EMBEDDED_RESOURCE_H_

#include <windows.h>

#include "bootpack/held_folder.h"

namespace bootpack {

// One resource of a module, looked up by name and type.
class EmbeddedResource {
 public:
  EmbeddedResource(const wchar_t* name, const wchar_t* type, HMODULE module);
  EmbeddedResource(const EmbeddedResource&) = delete;
  EmbeddedResource& operator=(const EmbeddedResource&) = delete;

  bool IsFound() const { return resource_ != nullptr; }
  DWORD ByteSize() const;
  // Writes the resource's bytes to `path`, replacing what was there; with
  // `folder`, to the entry of that held folder the path's last component
  // names (ScopedOutputFile::Create). On failure no file remains and the
  // last error says why.
  bool SaveToFile(const wchar_t* path, const HeldFolder* folder = nullptr) const;

 private:
  HMODULE module_;
  HRSRC resource_;
};

}  // namespace bootpack

#endif  // BOOTPACK_EMBEDDED_RESOURCE_H_
