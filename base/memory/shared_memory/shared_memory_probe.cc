// A child process for the shared-memory tests: adopts an inherited section
// handle as an unsafe region, prints the text it finds at an offset and
// writes its reply there.
//
//   shared_memory_probe.exe HANDLE SIZE GUID_HIGH GUID_LOW OFFSET
//
// Numbers are hexadecimal. Exit codes: 0 done, 2 bad arguments, 3 the
// handle was refused, 4 the map failed.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory/shared_memory/unsafe_shared_region.h"
#include "base/win/owned_handle.h"

namespace {

constexpr char kReply[] = "reply from child";

uint64_t ParseHex(const char* text) { return std::strtoull(text, nullptr, 16); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ParseHex(argv[1])));
  const size_t size = static_cast<size_t>(ParseHex(argv[2]));
  const base::RandomToken guid(ParseHex(argv[3]), ParseHex(argv[4]));
  const uint64_t offset = ParseHex(argv[5]);
  if (offset >= size) return 2;

  base::UnsafeSharedRegion region =
      base::UnsafeSharedRegion::FromPlatformRegion(base::SharedMemoryRegion::TakeChecked(
          base::OwnedHandle(handle), base::SharedMemoryMode::kUnsafe, size, guid));
  if (!region.IsValid()) return 3;
  const base::WritableSharedMapping mapping =
      region.MapAt(offset, static_cast<size_t>(size - offset));
  if (!mapping.IsValid()) return 4;

  char* const text = static_cast<char*>(mapping.memory());
  std::printf("guid: %s\n", mapping.guid().ToString().c_str());
  std::printf("read: %.*s\n", static_cast<int>(strnlen(text, mapping.size())), text);
  std::fflush(stdout);
  std::memcpy(text, kReply, sizeof(kReply));
  return 0;
}
