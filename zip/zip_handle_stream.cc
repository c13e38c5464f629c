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

// A piece of the archive read with one call.
struct Piece {
  uint64_t start = 0;
  uint32_t size = 0;
  std::unique_ptr<char[]> bytes;

  // How many of its bytes lie at and after `position`.
  uint32_t AvailableAt(uint64_t position) const {
    if (position < start || position - start >= size) return 0;
    return size - static_cast<uint32_t>(position - start);
  }
};

// One open archive: the borrowed handle, the position minizip reads at
// next, and two pieces of the file: walking the entries goes back and forth
// between the directory at the end and each entry's header and data.
// Every position of the stream counts from the archive's first byte.
struct HandleStream {
  HANDLE handle = nullptr;
  // The Windows error of the last failed read or seek, 0 when none failed.
  int error = 0;
  // The file offset of the archive's first byte.
  uint64_t start = 0;
  // The stream's length: up to the end of the archive's end record, or the
  // whole archive when none was found. Nothing after it is read.
  uint64_t length = 0;
  // Where a read met the end of the file: nothing at or after it is asked
  // of the handle again (the pieces too take the archive for unchanging).
  uint64_t end = std::numeric_limits<uint64_t>::max();
  uint64_t position = 0;
  Piece pieces[2];
  // The piece used last; a miss refills the other.
  int recent = 0;
};

// Reads up to `size` bytes at `at` into `out`; the count read, 0 at the end
// of the file or on failure (then `error` is set).
uint32_t ReadAt(HandleStream& stream, uint64_t at, char* out, uint32_t size) {
  if (at >= stream.end || at >= stream.length) return 0;
  size = static_cast<uint32_t>(std::min<uint64_t>(size, stream.length - at));
  LARGE_INTEGER offset;
  // No overflow: start + length is at most the file's length.
  offset.QuadPart = static_cast<LONGLONG>(stream.start + at);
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
  // A short read of a file ends at the file's end.
  if (read < size) stream.end = at + read;
  return read;
}

// The piece holding the stream's position, made the recent one; null when
// neither does.
const Piece* PieceAtPosition(HandleStream& stream) {
  for (int which : {stream.recent, 1 - stream.recent}) {
    if (stream.pieces[which].AvailableAt(stream.position) == 0) continue;
    stream.recent = which;
    return &stream.pieces[which];
  }
  return nullptr;
}

// Reads the piece for a read of `wanted` bytes at the stream's position
// into the piece not used last; null at the end of the file or on failure.
const Piece* FillPiece(HandleStream& stream, uint32_t wanted) {
  const Piece& recent = stream.pieces[stream.recent];
  uint64_t start = stream.position;
  if (recent.size != 0 && stream.position < recent.start) {
    // Reading backwards, as the search for the directory at the end does:
    // the piece ends with the wanted bytes.
    const uint64_t end = stream.position + wanted;
    start = end > internal::kArchiveReadPiece ? end - internal::kArchiveReadPiece : 0;
  }
  stream.recent = 1 - stream.recent;
  Piece& piece = stream.pieces[stream.recent];
  piece.start = start;
  piece.size = ReadAt(stream, start, piece.bytes.get(), internal::kArchiveReadPiece);
  return piece.AvailableAt(stream.position) == 0 ? nullptr : &piece;
}

// Ends the stream with the archive's end record, found in the archive's
// last kEndRecordSpan bytes; the stream's length stays the archive's when
// there is none or the bytes cannot be read (minizip then fails as it
// would). The tail's last piece stays for minizip's own search.
void EndWithEndRecord(HandleStream& stream) {
  const uint64_t tail_start =
      stream.length > internal::kEndRecordSpan ? stream.length - internal::kEndRecordSpan : 0;
  const uint32_t tail_size = static_cast<uint32_t>(stream.length - tail_start);
  std::unique_ptr<char[]> tail(new (std::nothrow) char[tail_size]);
  if (tail == nullptr) return;
  const uint32_t read = ReadAt(stream, tail_start, tail.get(), tail_size);
  const int error = stream.error;
  stream.error = 0;
  if (read != tail_size || error != 0) return;
  const std::optional<size_t> record =
      internal::FindEndRecord(std::string_view(tail.get(), tail_size));
  if (!record.has_value()) return;
  stream.length = tail_start + *record + internal::kEndRecordSize;
  Piece& piece = stream.pieces[stream.recent];
  piece.start = stream.length > internal::kArchiveReadPiece
                    ? std::max(tail_start, stream.length - internal::kArchiveReadPiece)
                    : tail_start;
  piece.size = static_cast<uint32_t>(stream.length - piece.start);
  std::memcpy(piece.bytes.get(), tail.get() + (piece.start - tail_start), piece.size);
}

// The archive's location travels as the functions' opaque value; the file
// name is unused.
voidpf ZCALLBACK OpenBorrowedHandle(voidpf opaque, const void* /*file_name*/, int /*mode*/) {
  const auto* location = static_cast<const internal::ArchiveLocation*>(opaque);
  if (location->handle == INVALID_HANDLE_VALUE) return nullptr;
  std::unique_ptr<HandleStream> stream(new (std::nothrow) HandleStream());
  if (stream == nullptr) return nullptr;
  stream->handle = location->handle;
  for (Piece& piece : stream->pieces) {
    piece.bytes.reset(new (std::nothrow) char[internal::kArchiveReadPiece]);
    if (piece.bytes == nullptr) return nullptr;
  }
  LARGE_INTEGER file_length;
  if (!::GetFileSizeEx(location->handle, &file_length) ||
      static_cast<uint64_t>(file_length.QuadPart) < location->start) {
    return nullptr;
  }
  stream->start = location->start;
  stream->length = static_cast<uint64_t>(file_length.QuadPart) - location->start;
  EndWithEndRecord(*stream);
  return stream.release();
}

uLong ZCALLBACK ReadStream(voidpf /*opaque*/, voidpf opaque_stream, void* out, uLong size) {
  HandleStream& stream = *static_cast<HandleStream*>(opaque_stream);
  char* next = static_cast<char*>(out);
  uLong done = 0;
  while (done < size) {
    const uint32_t wanted =
        static_cast<uint32_t>(std::min<uLong>(size - done, std::numeric_limits<uint32_t>::max()));
    const Piece* piece = PieceAtPosition(stream);
    if (piece == nullptr && wanted >= internal::kArchiveReadPiece) {
      // A large read goes straight into the caller's memory.
      const uint32_t read = ReadAt(stream, stream.position, next, wanted);
      if (read == 0) break;
      stream.position += read;
      next += read;
      done += read;
      continue;
    }
    if (piece == nullptr) piece = FillPiece(stream, wanted);
    if (piece == nullptr) break;
    const uint32_t count = std::min(piece->AvailableAt(stream.position), wanted);
    std::memcpy(next, piece->bytes.get() + (stream.position - piece->start), count);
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

// Moves the position like SetFilePointerEx would, the end being the
// stream's; a position past the largest signed value fails.
long ZCALLBACK SeekStream(voidpf /*opaque*/, voidpf opaque_stream, ZPOS64_T offset, int origin) {
  HandleStream& stream = *static_cast<HandleStream*>(opaque_stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = stream.position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = stream.length;
      break;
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

unzFile OpenZipOverHandle(HANDLE handle, uint64_t archive_start) {
  const internal::ArchiveLocation location = {handle, archive_start};
  zlib_filefunc64_def functions = internal::HandleFileFunctions(&location);
  return unzOpen2_64("fd", &functions);
}

namespace internal {

std::optional<size_t> FindEndRecord(std::string_view tail) {
  static constexpr char kSignature[] = {'P', 'K', 5, 6};
  std::optional<size_t> last_that_fits;
  if (tail.size() < kEndRecordSize) return std::nullopt;
  for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
    if (std::memcmp(tail.data() + at, kSignature, sizeof(kSignature)) != 0) continue;
    const auto comment_length = static_cast<size_t>(static_cast<uint8_t>(tail[at + 20]) |
                                                    static_cast<uint8_t>(tail[at + 21]) << 8);
    if (at + kEndRecordSize + comment_length == tail.size()) return at;
    if (!last_that_fits.has_value()) last_that_fits = at;
  }
  return last_that_fits;
}

zlib_filefunc64_def HandleFileFunctions(const ArchiveLocation* location) {
  zlib_filefunc64_def functions = {};
  functions.zopen64_file = &OpenBorrowedHandle;
  functions.zread_file = &ReadStream;
  functions.zwrite_file = &WriteStream;
  functions.ztell64_file = &TellStream;
  functions.zseek64_file = &SeekStream;
  functions.zclose_file = &CloseStreamOnly;
  functions.zerror_file = &StreamError;
  functions.opaque = const_cast<ArchiveLocation*>(location);
  return functions;
}

uint64_t ArchiveReadCallsForTesting() { return g_read_calls.load(std::memory_order_relaxed); }

}  // namespace internal

}  // namespace zip
