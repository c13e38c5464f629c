// The interned-data entries of trace packets: the first use of a source
// location, build id, mapping path or mapping writes an entry with its
// interning id (iid); later uses name only the iid.

#ifndef BASE_TRACE_EVENT_TRACE_INTERNED_DATA_H_
#define BASE_TRACE_EVENT_TRACE_INTERNED_DATA_H_

#include <cstdint>
#include <map>
#include <string>

#include "base/trace_event/module_cache.h"

namespace base {

class TracePacketWriter;

// The interning indexes of one packet sequence: value -> iid.
struct TraceInterningIndexes {
  TraceInterningIndexes();
  ~TraceInterningIndexes();

  std::map<std::string, uint64_t> build_ids;
  std::map<std::string, uint64_t> mapping_paths;
};

class TraceInternedData {
 public:
  // Fields of the interned-data message.
  static constexpr uint32_t kSourceLocationsField = 4;
  static constexpr uint32_t kBuildIdsField = 16;
  static constexpr uint32_t kMappingPathsField = 17;
  static constexpr uint32_t kMappingsField = 19;
  static constexpr uint32_t kUnsymbolizedSourceLocationsField = 28;

  TraceInternedData() = delete;

  // Each appends one entry to `interned_data`, the packet's interned-data
  // message. Null texts are left out.
  static void AddSourceLocation(uint64_t iid, const char* file_name, const char* function_name,
                                TracePacketWriter* interned_data);
  static void AddBuildId(uint64_t iid, const std::string& build_id,
                         TracePacketWriter* interned_data);
  static void AddMappingPath(uint64_t iid, const std::string& path,
                             TracePacketWriter* interned_data);
  // Interns the module's build id and debug basename in `indexes` (writing
  // the entries of new ones), then writes the mapping.
  static void AddMapping(uint64_t iid, const ModuleCache::Module& module,
                         TraceInterningIndexes* indexes, TracePacketWriter* interned_data);
  static void AddUnsymbolizedSourceLocation(uint64_t iid, uint64_t mapping_id, uint64_t relative_pc,
                                            TracePacketWriter* interned_data);
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_INTERNED_DATA_H_
