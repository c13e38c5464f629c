// Opens a zip archive over a Windows file handle that the caller keeps.
//
// minizip reads every header field with its own small read, a byte or a
// few at a time; straight onto the handle each of those is a system call.
// The stream therefore reads the archive in pieces into a buffer and hands
// minizip its reads, seeks and tells from there. The handle is neither
// duplicated nor closed.
//
// The stream starts at the archive's first byte, which in a package follows
// a signed header: zip64 end records give offsets from there. It ends with
// the archive's end record: the stream itself finds that record across the
// whole range an archive comment may take (minizip looks less far back),
// and leaves the comment, which nothing here reads, out of the stream.

#ifndef ZIP_ZIP_HANDLE_STREAM_H_
#define ZIP_ZIP_HANDLE_STREAM_H_

#include <windows.h>

#include <minizip/ioapi.h>
#include <minizip/unzip.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zip {

// The archive that begins `archive_start` bytes into the file `handle` and
// runs to its end, or null when minizip cannot read one there (or the
// handle is INVALID_HANDLE_VALUE). The handle must stay open until the
// archive is closed with unzClose, and stays the caller's afterwards.
unzFile OpenZipOverHandle(HANDLE handle, uint64_t archive_start = 0);

namespace internal {

// How much of the archive one read of the handle asks for.
inline constexpr uint32_t kArchiveReadPiece = 64 * 1024;

// The end record's fixed part, and the most it and the longest archive
// comment take at the end of an archive.
inline constexpr uint32_t kEndRecordSize = 22;
inline constexpr uint32_t kEndRecordSpan = kEndRecordSize + 0xFFFF;

// Where an archive lies: in the file `handle`, from `start` on.
struct ArchiveLocation {
  HANDLE handle = INVALID_HANDLE_VALUE;
  uint64_t start = 0;
};

// The file functions OpenZipOverHandle gives minizip, over the archive at
// `location`, which must outlive the open call.
zlib_filefunc64_def HandleFileFunctions(const ArchiveLocation* location);

// The offset, within `tail` (the last bytes of an archive), of the
// archive's end record: the last one whose comment ends where the archive
// does, else the last one whose fixed part fits; none when there is none.
std::optional<size_t> FindEndRecord(std::string_view tail);

// The ReadFile calls all archive streams of this process made, for tests.
uint64_t ArchiveReadCallsForTesting();

}  // namespace internal

}  // namespace zip

#endif  // ZIP_ZIP_HANDLE_STREAM_H_
