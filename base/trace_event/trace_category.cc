#include "base/trace_event/trace_category.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/synchronization/lock.h"

namespace base {

namespace {

struct CategoryEntry {
  explicit CategoryEntry(std::string_view category_name)
      : name(category_name), record(name.c_str()) {}

  const std::string name;
  TraceCategory record;
};

// Records are never freed, so the pointers handed out stay valid.
using CategoryTable = std::map<std::string_view, std::unique_ptr<CategoryEntry>>;

constinit Lock g_category_lock;

}  // namespace

const TraceCategory* GetTraceCategory(const char* name) {
  static CategoryTable* const table = new CategoryTable;
  LockScope scope(g_category_lock);
  const std::string_view key(name);
  auto it = table->find(key);
  if (it == table->end()) {
    auto entry = std::make_unique<CategoryEntry>(key);
    const std::string_view stored_key = entry->name;
    it = table->emplace(stored_key, std::move(entry)).first;
  }
  return &it->second->record;
}

}  // namespace base
