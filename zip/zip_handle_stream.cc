#include "zip/zip_handle_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace zip {
namespace {

std::atomic<uint64_t> g_read_calls{0};

// One open archive: the borrowed handle, the position minizip reads at
// next, and the piece of the file read last.
struct HandleStream {
  HANDLE handle = nullptr;
  // The Windows error of the last failed read or seek, 0 when none failed.
  int error = 0;
  uint64_t position = 0;
  uint64_t buffer_start = 0;
  uint32_t buffered = 0;
  std::unique_ptr<char[]> buffer;
};

// Reads up to `size` bytes at `at` into `out`; the count read, 0 at the end
// of the file or on failure (then `error` is set).
uint32_t ReadAt(HandleStream& stream, uint64_t at, char* out, uint32_t size) {
  LARGE_INTEGER offset;
  offset.QuadPart = static_cast<LONGLONG>(at);
  if (!::SetFilePointerEx(stream.handle, offset, nullptr, FILE_BEGIN)) {
    stream.error = static_cast<int>(::GetLastError());
    return 0;
  }
  DWORD read = 0;
  g_read_calls.fetch_add(1, std::memory_order_relaxed);
  if (!::ReadFile(stream.handle, out, size, &read, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_HANDLE_EOF) stream.error = static_cast<int>(error);
    return 0;
  }
  return read;
}

// The buffered bytes at the stream's position, or none.
uint32_t BufferedAtPosition(const HandleStream& stream) {
  if (stream.position < stream.buffer_start) return 0;
  const uint64_t skip = stream.position - stream.buffer_start;
  return skip >= stream.buffered ? 0 : stream.buffered - static_cast<uint32_t>(skip);
}

// The handle travels as the functions' opaque value; the file name is unused.
voidpf ZCALLBACK OpenBorrowedHandle(voidpf opaque, const void* /*file_name*/, int /*mode*/) {
  HANDLE handle = static_cast<HANDLE>(opaque);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* stream = new (std::nothrow) HandleStream();
  if (stream == nullptr) return nullptr;
  stream->handle = handle;
  stream->buffer.reset(new (std::nothrow) char[internal::kArchiveReadPiece]);
  if (stream->buffer == nullptr) {
    delete stream;
    return nullptr;
  }
  return stream;
}

uLong ZCALLBACK ReadStream(voidpf /*opaque*/, voidpf opaque_stream, void* out, uLong size) {
  HandleStream& stream = *static_cast<HandleStream*>(opaque_stream);
  char* next = static_cast<char*>(out);
  uLong done = 0;
  while (done < size) {
    const uint32_t wanted =
        static_cast<uint32_t>(std::min<uLong>(size - done, std::numeric_limits<uint32_t>::max()));
    uint32_t available = BufferedAtPosition(stream);
    if (available == 0 && wanted >= internal::kArchiveReadPiece) {
      // A large read goes straight into the caller's memory.
      const uint32_t read = ReadAt(stream, stream.position, next, wanted);
      if (read == 0) break;
      stream.position += read;
      next += read;
      done += read;
      continue;
    }
    if (available == 0) {
      uint64_t start = stream.position;
      if (stream.buffered != 0 && stream.position < stream.buffer_start) {
        // Reading backwards, as the search for the directory at the end
        // does: the piece ends with the wanted bytes.
        const uint64_t end = stream.position + wanted;
        start = end > internal::kArchiveReadPiece ? end - internal::kArchiveReadPiece : 0;
      }
      stream.buffer_start = start;
      stream.buffered = ReadAt(stream, start, stream.buffer.get(), internal::kArchiveReadPiece);
      available = BufferedAtPosition(stream);
      if (available == 0) break;
    }
    const uint32_t count = std::min(available, wanted);
    std::memcpy(next, stream.buffer.get() + (stream.position - stream.buffer_start), count);
    stream.position += count;
    next += count;
    done += count;
  }
  return done;
}

uLong ZCALLBACK WriteStream(voidpf /*opaque*/, voidpf opaque_stream, const void* /*data*/,
                            uLong /*size*/) {
  // Archives are only read.
  static_cast<HandleStream*>(opaque_stream)->error = ERROR_ACCESS_DENIED;
  return 0;
}

ZPOS64_T ZCALLBACK TellStream(voidpf /*opaque*/, voidpf opaque_stream) {
  return static_cast<HandleStream*>(opaque_stream)->position;
}

// Moves the position like SetFilePointerEx would: an offset from the end
// needs the file's length; a position past the largest signed value fails.
long ZCALLBACK SeekStream(voidpf /*opaque*/, voidpf opaque_stream, ZPOS64_T offset, int origin) {
  HandleStream& stream = *static_cast<HandleStream*>(opaque_stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = stream.position;
      break;
    case ZLIB_FILEFUNC_SEEK_END: {
      LARGE_INTEGER length;
      if (!::GetFileSizeEx(stream.handle, &length)) {
        stream.error = static_cast<int>(::GetLastError());
        return -1;
      }
      base = static_cast<uint64_t>(length.QuadPart);
      break;
    }
    default:
      return -1;
  }
  // Offsets wrap as the signed ones of SetFilePointerEx do.
  const uint64_t target = base + offset;
  if (target > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    stream.error = ERROR_NEGATIVE_SEEK;
    return -1;
  }
  stream.position = target;
  return 0;
}

int ZCALLBACK CloseStreamOnly(voidpf /*opaque*/, voidpf stream) {
  delete static_cast<HandleStream*>(stream);
  return 0;
}

int ZCALLBACK StreamError(voidpf /*opaque*/, voidpf stream) {
  return static_cast<HandleStream*>(stream)->error;
}

}  // namespace

unzFile OpenZipOverHandle(HANDLE handle) {
  zlib_filefunc64_def functions = internal::HandleFileFunctions(handle);
  return unzOpen2_64("fd", &functions);
}

namespace internal {

zlib_filefunc64_def HandleFileFunctions(HANDLE handle) {
  zlib_filefunc64_def functions = {};
  functions.zopen64_file = &OpenBorrowedHandle;
  functions.zread_file = &ReadStream;
  functions.zwrite_file = &WriteStream;
  functions.ztell64_file = &TellStream;
  functions.zseek64_file = &SeekStream;
  functions.zclose_file = &CloseStreamOnly;
  functions.zerror_file = &StreamError;
  functions.opaque = handle;
  return functions;
}

uint64_t ArchiveReadCallsForTesting() { return g_read_calls.load(std::memory_order_relaxed); }

}  // namespace internal

}  // namespace zip
