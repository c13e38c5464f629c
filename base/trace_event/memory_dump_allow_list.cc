// The allow-lists of background memory dumps: which providers take part at
// the background level of detail, and which allocator dump names they may
// write then. Names the system's own dumps do not use stand for the dumps
// of the browser's other components.

#include "base/trace_event/memory_dump_allow_list.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace base {
namespace {

// Sorted in byte order, for binary search.
constexpr std::string_view kMemoryDumpProviderAllowList[] = {
    "AutocompleteController",
    "BlobStorageContext",
    "Canvas",
    "ClientDiscardableSharedMemoryManager",
    "Corvel",
    "Corvel.AddressSpace",
    "DOMStorage",
    "DevTools",
    "DiscardableSharedMemoryManager",
    "DownloadService",
    "ExtensionFunctions",
    "FontCaches",
    "GrShaderCache",
    "HistoryReport",
    "IPCChannel",
    "InMemoryURLIndex",
    "IndexedDBBackingStore",
    "IndexedDBFactoryImpl",
    "JavaHeap",
    "KelvoIsolate",
    "LevelDB",
    "LeveldbValueStore",
    "LocalStorage",
    "MadvFreeDiscardableMemoryAllocator",
    "Malloc",
    "ManualFillingCache",
    "MemoryCache",
    "ProcessMemoryMetrics",
    "QuibHandleTable",
    "QuibLevelDB",
    "QuibMessages",
    "SharedContextState",
    "SharedMemoryTracker",
    "Skia",
    "Sql",
    "TabRestoreServiceHelper",
    "TarselGC",
    "TarselObjectCounters",
    "URLRequestContext",
    "WebMediaPlayer_MainThread",
    "WebMediaPlayer_MediaThread",
    "android::ResourceManagerImpl",
    "cc::ResourcePool",
    "gpu::BufferManager",
    "gpu::RenderbufferManager",
    "gpu::ServiceDiscardableManager",
    "gpu::ServiceTransferCache",
    "gpu::SharedImageStub",
    "gpu::TextureManager",
};

// Sorted in byte order. "0x?" stands for a run of hexadecimal digits.
constexpr std::string_view kMemoryAllocatorDumpNameAllowList[] = {
    "corvel/address_space",
    "corvel/allocated_objects",
    "corvel/partitions",
    "malloc",
    "malloc/allocated_objects",
    "malloc/metadata_fragmentation_caches",
    "malloc/partitions",
    "malloc/partitions/aligned",
    "malloc/partitions/allocator",
    "malloc/partitions/allocator/thread_cache",
    "malloc/partitions/allocator/thread_cache/main_thread",
    "malloc/partitions/nonquarantinable",
    "malloc/partitions/nonscannable",
    "malloc/partitions/original",
    "malloc/sys_malloc",
    "malloc/win_heap",
    "orvane/bookmarks",
    "orvane/bookmarks/buffers",
    "orvane/bookmarks/entries",
    "orvane/bookmarks/index",
    "orvane/bookmarks/item_0x?",
    "orvane/bookmarks/objects",
    "orvane/bookmarks/pending",
    "orvane/bookmarks/strings",
    "orvane/bookmarks/tables",
    "orvane/cache",
    "orvane/cache/buffers",
    "orvane/cache/entries",
    "orvane/cache/index",
    "orvane/cache/item_0x?",
    "orvane/cache/objects",
    "orvane/cache/pending",
    "orvane/cache/strings",
    "orvane/cache/tables",
    "orvane/clipboard",
    "orvane/clipboard/buffers",
    "orvane/clipboard/entries",
    "orvane/clipboard/index",
    "orvane/clipboard/item_0x?",
    "orvane/clipboard/objects",
    "orvane/clipboard/pending",
    "orvane/clipboard/strings",
    "orvane/clipboard/tables",
    "orvane/downloads",
    "orvane/downloads/buffers",
    "orvane/downloads/entries",
    "orvane/downloads/index",
    "orvane/downloads/item_0x?",
    "orvane/downloads/objects",
    "orvane/downloads/pending",
    "orvane/downloads/strings",
    "orvane/downloads/tables",
    "orvane/fonts",
    "orvane/fonts/buffers",
    "orvane/fonts/entries",
    "orvane/fonts/index",
    "orvane/fonts/item_0x?",
    "orvane/fonts/objects",
    "orvane/fonts/pending",
    "orvane/fonts/strings",
    "orvane/fonts/tables",
    "orvane/history",
    "orvane/history/buffers",
    "orvane/history/entries",
    "orvane/history/index",
    "orvane/history/item_0x?",
    "orvane/history/objects",
    "orvane/history/pending",
    "orvane/history/strings",
    "orvane/history/tables",
    "orvane/input",
    "orvane/input/buffers",
    "orvane/input/entries",
    "orvane/input/index",
    "orvane/input/item_0x?",
    "orvane/input/objects",
    "orvane/input/pending",
    "orvane/input/strings",
    "orvane/input/tables",
    "orvane/layout",
    "orvane/layout/buffers",
    "orvane/layout/entries",
    "orvane/layout/index",
    "orvane/layout/item_0x?",
    "orvane/layout/objects",
    "orvane/layout/pending",
    "orvane/layout/strings",
    "orvane/layout/tables",
    "orvane/media",
    "orvane/media/buffers",
    "orvane/media/entries",
    "orvane/media/index",
    "orvane/media/item_0x?",
    "orvane/media/objects",
    "orvane/media/pending",
    "orvane/media/strings",
    "orvane/media/tables",
    "orvane/navigation",
    "orvane/navigation/buffers",
    "orvane/navigation/entries",
    "orvane/navigation/index",
    "orvane/navigation/item_0x?",
    "orvane/navigation/objects",
    "orvane/navigation/pending",
    "orvane/navigation/strings",
    "orvane/navigation/tables",
    "orvane/network",
    "orvane/network/buffers",
    "orvane/network/entries",
    "orvane/network/index",
    "orvane/network/item_0x?",
    "orvane/network/objects",
    "orvane/network/pending",
    "orvane/network/strings",
    "orvane/network/tables",
    "orvane/paint",
    "orvane/paint/buffers",
    "orvane/paint/entries",
    "orvane/paint/index",
    "orvane/paint/item_0x?",
    "orvane/paint/objects",
    "orvane/paint/pending",
    "orvane/paint/strings",
    "orvane/paint/tables",
    "orvane/printing",
    "orvane/printing/buffers",
    "orvane/printing/entries",
    "orvane/printing/index",
    "orvane/printing/item_0x?",
    "orvane/printing/objects",
    "orvane/printing/pending",
    "orvane/printing/strings",
    "orvane/printing/tables",
    "orvane/profile",
    "orvane/profile/buffers",
    "orvane/profile/entries",
    "orvane/profile/index",
    "orvane/profile/item_0x?",
    "orvane/profile/objects",
    "orvane/profile/pending",
    "orvane/profile/strings",
    "orvane/profile/tables",
    "orvane/session",
    "orvane/session/buffers",
    "orvane/session/entries",
    "orvane/session/index",
    "orvane/session/item_0x?",
    "orvane/session/objects",
    "orvane/session/pending",
    "orvane/session/strings",
    "orvane/session/tables",
    "orvane/storage",
    "orvane/storage/buffers",
    "orvane/storage/entries",
    "orvane/storage/index",
    "orvane/storage/item_0x?",
    "orvane/storage/objects",
    "orvane/storage/pending",
    "orvane/storage/strings",
    "orvane/storage/tables",
    "orvane/tabs",
    "orvane/tabs/buffers",
    "orvane/tabs/entries",
    "orvane/tabs/index",
    "orvane/tabs/item_0x?",
    "orvane/tabs/objects",
    "orvane/tabs/pending",
    "orvane/tabs/strings",
    "orvane/tabs/tables",
    "orvane/themes",
    "orvane/themes/entries",
    "orvane/themes/index",
    "quib",
    "quib/data_pipe_consumer",
    "quib/data_pipe_producer",
    "quib/invitation",
    "quib/message_pipe",
    "quib/messages",
    "quib/platform_handle",
    "quib/queued_ipc_channel_message/0x?",
    "quib/shared_buffer",
    "quib/unknown",
    "quib/watcher",
};

// Pins the list sizes, so adding or removing an entry also means changing its count here.
static_assert(std::size(kMemoryDumpProviderAllowList) == 49);
static_assert(std::size(kMemoryAllocatorDumpNameAllowList) == 183);

// Requires each entry to be strictly greater than the one before it, which rules out duplicates as
// well as misordering; std::binary_search in Contains can give wrong answers on an unsorted list.
template <size_t N>
constexpr bool IsSorted(const std::string_view (&list)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (!(list[i - 1] < list[i])) return false;
  }
  return true;
}
// Evaluated at compile time, so a misplaced entry fails the build rather than a lookup.
static_assert(IsSorted(kMemoryDumpProviderAllowList));
static_assert(IsSorted(kMemoryAllocatorDumpNameAllowList));

template <size_t N>
bool Contains(const std::string_view (&list)[N], std::string_view name) {
  // Exact and case-sensitive, in O(log N): "malloc" is in the dump name list, while "Malloc" is
  // only in the provider list.
  return std::binary_search(std::begin(list), std::end(list), name);
}

// std::isxdigit needs a value that fits unsigned char or is EOF; casting first keeps bytes above
// 0x7F from arriving as negative values. Upper- and lower-case A to F both count.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether `name` is `prefix` followed only by hexadecimal digits.
bool IsPrefixAndHex(std::string_view name, std::string_view prefix, bool* matched_prefix) {
  *matched_prefix = name.substr(0, prefix.size()) == prefix;
  // A miss leaves *matched_prefix false, so the caller goes on to the next prefix.
  if (!*matched_prefix) return false;
  const std::string_view rest = name.substr(prefix.size());
  // An empty remainder counts as all hex, so "global/" alone passes; "global/1a2B" passes and
  // "global/1g" fails.
  return std::all_of(rest.begin(), rest.end(), IsHexDigit);
}

// The name with each "0x" that something follows, and the hexadecimal
// digits after it, replaced by "0x?".
std::string ToPattern(std::string_view name) {
  std::string pattern;
  size_t i = 0;
  while (i < name.size()) {
    if (name.compare(i, 2, "0x") == 0 && i + 2 < name.size()) {
      pattern += "0x?";
      // Skips the whole digit run, so "orvane/cache/item_0x1f3" becomes "orvane/cache/item_0x?",
      // which is in the list.
      i += 2;
      while (i < name.size() && IsHexDigit(name[i])) ++i;
      continue;
    }
    // Other characters are copied one at a time, so a name without "0x" is looked up unchanged.
    pattern += name[i++];
  }
  return pattern;
}

}  // namespace

// Provider names get no pattern rewriting, only an exact lookup.
bool IsMemoryDumpProviderInAllowList(std::string_view name) {
  return Contains(kMemoryDumpProviderAllowList, name);
}

bool IsMemoryAllocatorDumpNameAllowed(std::string_view name) {
  bool matched_prefix = false;
  // Names under "global/" are decided by the hex test alone and never reach the list:
  // "global/abc123" is allowed and "global/xyz" is rejected.
  const bool global = IsPrefixAndHex(name, "global/", &matched_prefix);
  if (matched_prefix) return global;
  // "shared_memory/" follows the same rule; a name matching neither prefix falls through to the
  // list.
  const bool shared = IsPrefixAndHex(name, "shared_memory/", &matched_prefix);
  if (matched_prefix) return shared;
  // Rewriting first lets one entry cover every address: "quib/queued_ipc_channel_message/0xAB12"
  // becomes "quib/queued_ipc_channel_message/0x?" and matches. Hex digits without a leading "0x"
  // are not rewritten and must match literally.
  return Contains(kMemoryAllocatorDumpNameAllowList, ToPattern(name));
}

}  // namespace base
