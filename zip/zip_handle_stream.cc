#include "zip/zip_handle_stream.h"

#include <minizip/ioapi.h>
#include <minizip/iowin32.h>

#include <new>

namespace zip {
namespace {

// The stream record minizip's Win32 read, write, seek, tell and error
// functions cast their stream argument to; the layout must match theirs.
struct HandleStream {
  HANDLE handle;
  int error;
};

// The handle travels as the functions' opaque value; the file name is unused.
voidpf ZCALLBACK OpenBorrowedHandle(voidpf opaque, const void* /*file_name*/, int /*mode*/) {
  HANDLE handle = static_cast<HANDLE>(opaque);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return new (std::nothrow) HandleStream{handle, 0};
}

int ZCALLBACK CloseStreamOnly(voidpf /*opaque*/, voidpf stream) {
  delete static_cast<HandleStream*>(stream);
  return 0;
}

}  // namespace

unzFile OpenZipOverHandle(HANDLE handle) {
  zlib_filefunc64_def functions;
  fill_win32_filefunc64W(&functions);
  functions.zopen64_file = &OpenBorrowedHandle;
  functions.zclose_file = &CloseStreamOnly;
  functions.opaque = handle;
  return unzOpen2_64("fd", &functions);
}

}  // namespace zip
