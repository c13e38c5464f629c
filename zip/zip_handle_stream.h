// Opens a zip archive over a Windows file handle that the caller keeps.
//
// minizip reads every header field with its own small read, a byte or a
// few at a time; straight onto the handle each of those is a system call.
// The stream therefore reads the archive in pieces into a buffer and hands
// minizip its reads, seeks and tells from there. The handle is neither
// duplicated nor closed.

#ifndef ZIP_ZIP_HANDLE_STREAM_H_
#define ZIP_ZIP_HANDLE_STREAM_H_

#include <windows.h>

#include <minizip/ioapi.h>
#include <minizip/unzip.h>

#include <cstdint>

namespace zip {

// The archive in `handle`, or null when minizip cannot read one there (or
// the handle is INVALID_HANDLE_VALUE). The handle must stay open until the
// archive is closed with unzClose, and stays the caller's afterwards.
unzFile OpenZipOverHandle(HANDLE handle);

namespace internal {

// How much of the archive one read of the handle asks for.
inline constexpr uint32_t kArchiveReadPiece = 64 * 1024;

// The file functions OpenZipOverHandle gives minizip, over `handle`.
zlib_filefunc64_def HandleFileFunctions(HANDLE handle);

// The ReadFile calls all archive streams of this process made, for tests.
uint64_t ArchiveReadCallsForTesting();

}  // namespace internal

}  // namespace zip

#endif  // ZIP_ZIP_HANDLE_STREAM_H_
