/*
 * Writes the interned-data entries of trace packets and hands out interning ids in order of first
 * use. Intern looks a value up in a per-sequence index and, only for a value not seen before,
 * assigns the next id and writes its entry. AddMapping relies on this to intern the build id and
 * path before writing the mapping that refers to their ids. The indexes must live as long as the
 * packet sequence, since later packets refer back to ids written earlier.
 */
#include "base/trace_event/trace_interned_data.h"

#include "base/strings/utf_string_conversions.h"
#include "base/trace_event/trace_packet_writer.h"

namespace base {
namespace {

// The iid of `value` in `index`: the one it has, or the next one, in which
// case `write_new` writes its entry.
template <typename WriteNew>
uint64_t Intern(std::map<std::string, uint64_t>& index, const std::string& value,
                WriteNew&& write_new) {
  // A known value returns its id and writes nothing.
  const auto it = index.find(value);
  if (it != index.end()) return it->second;
  // Ids start at 1 and grow with the index; e.g. with "a"->1 and "b"->2 stored, a new "c" gets 3,
  // because entries are only ever added here.
  const uint64_t iid = index.size() + 1;
  index.emplace(value, iid);
  // The entry is written only after the id is stored, and only for a new value.
  write_new(iid);
  return iid;
}

// An entry of an iid (1) and a text (2) under `field`.
void AddIidAndText(uint32_t field, uint64_t iid, const std::string& text,
                   TracePacketWriter* interned_data) {
  TracePacketWriter entry;
  // Field 1 holds the id and field 2 the text.
  entry.AppendVarInt(1, iid);
  entry.AppendBytes(2, text);
  interned_data->AppendNested(field, entry);
}

}  // namespace

TraceInterningIndexes::TraceInterningIndexes() = default;
TraceInterningIndexes::~TraceInterningIndexes() = default;

void TraceInternedData::AddSourceLocation(uint64_t iid, const char* file_name,
                                          const char* function_name,
                                          TracePacketWriter* interned_data) {
  TracePacketWriter entry;
  entry.AppendVarInt(1, iid);
  // A null name leaves its field out entirely rather than writing an empty one.
  if (file_name != nullptr) entry.AppendBytes(2, file_name);
  if (function_name != nullptr) entry.AppendBytes(3, function_name);
  interned_data->AppendNested(kSourceLocationsField, entry);
}

void TraceInternedData::AddBuildId(uint64_t iid, const std::string& build_id,
                                   TracePacketWriter* interned_data) {
  AddIidAndText(kBuildIdsField, iid, build_id, interned_data);
}

void TraceInternedData::AddMappingPath(uint64_t iid, const std::string& path,
                                       TracePacketWriter* interned_data) {
  AddIidAndText(kMappingPathsField, iid, path, interned_data);
}

void TraceInternedData::AddMapping(uint64_t iid, const ModuleCache::Module& module,
                                   TraceInterningIndexes* indexes,
                                   TracePacketWriter* interned_data) {
  // Interning the build id first puts its entry ahead of the mapping that names it; two modules
  // with one build id share one id and one entry.
  const uint64_t build_id_iid = Intern(indexes->build_ids, module.GetId(), [&](uint64_t new_iid) {
    AddBuildId(new_iid, module.GetId(), interned_data);
  });
  // The wide debug basename is turned into UTF-8 so it can key the string index and be written as
  // bytes.
  const std::string path = WideToUtf8(module.GetDebugBasename());
  const uint64_t path_iid = Intern(indexes->mapping_paths, path, [&](uint64_t new_iid) {
    AddMappingPath(new_iid, path, interned_data);
  });
  TracePacketWriter entry;
  // The mapping refers to its build id and path only by their ids.
  entry.AppendVarInt(1, iid);
  entry.AppendVarInt(2, build_id_iid);
  entry.AppendVarInt(7, path_iid);
  interned_data->AppendNested(kMappingsField, entry);
}

void TraceInternedData::AddUnsymbolizedSourceLocation(uint64_t iid, uint64_t mapping_id,
                                                      uint64_t relative_pc,
                                                      TracePacketWriter* interned_data) {
  TracePacketWriter entry;
  entry.AppendVarInt(1, iid);
  entry.AppendVarInt(2, mapping_id);
  entry.AppendVarInt(3, relative_pc);
  interned_data->AppendNested(kUnsymbolizedSourceLocationsField, entry);
}

}  // namespace base
