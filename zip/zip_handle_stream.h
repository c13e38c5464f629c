// Opens a zip archive over a Windows file handle that the caller keeps.
//
// The archive is read through minizip's Win32 file functions; only opening
// and closing are ours, so the handle is neither duplicated nor closed.

#ifndef ZIP_ZIP_HANDLE_STREAM_H_
#define ZIP_ZIP_HANDLE_STREAM_H_

#include <windows.h>

#include <minizip/unzip.h>

namespace zip {

// The archive in `handle`, or null when minizip cannot read one there (or
// the handle is INVALID_HANDLE_VALUE). The handle must stay open until the
// archive is closed with unzClose, and stays the caller's afterwards.
unzFile OpenZipOverHandle(HANDLE handle);

}  // namespace zip

#endif  // ZIP_ZIP_HANDLE_STREAM_H_
