#include "base/threading/thread_name_registry.h"

#include <string_view>

#include "base/threading/thread_local_slot.h"

namespace base {
namespace {

// The calling thread's interned name.
ThreadLocalSlot& CurrentNameSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

}  // namespace

ThreadNameRegistry& ThreadNameRegistry::Instance() {
  static ThreadNameRegistry* const registry = new ThreadNameRegistry();
  return *registry;
}

ThreadNameRegistry::ThreadNameRegistry() {
  LockScope lock(lock_);
  empty_name_ = Intern("");
}

const char* ThreadNameRegistry::Intern(StringSpan name) {
  const std::string_view text(name.data(), name.size());
  auto found = interned_names_.find(text);
  if (found == interned_names_.end()) found = interned_names_.emplace(text).first;
  return found->c_str();
}

void ThreadNameRegistry::RegisterThread(HANDLE handle, uint32_t id) {
  LockScope lock(lock_);
  id_to_handle_[id] = handle;
  handle_to_name_[handle] = empty_name_;
}

void ThreadNameRegistry::RemoveThread(HANDLE handle, uint32_t id) {
  LockScope lock(lock_);
  handle_to_name_.erase(handle);
  // A thread that ended before this one may have left its id to a newer
  // thread.
  const auto entry = id_to_handle_.find(id);
  if (entry != id_to_handle_.end() && entry->second == handle) id_to_handle_.erase(entry);
}

void ThreadNameRegistry::SetName(StringSpan name) {
  // Claimed before the registry lock: claiming takes the slot table's lock.
  ThreadLocalSlot& name_slot = CurrentNameSlot();
  const uint32_t id = ::GetCurrentThreadId();
  {
    LockScope lock(lock_);
    const char* const interned = Intern(name);
    name_slot.Set(const_cast<char*>(interned));
    const auto entry = id_to_handle_.find(id);
    if (entry == id_to_handle_.end()) {
      main_thread_name_ = interned;
      main_thread_id_ = id;
      return;
    }
    handle_to_name_[entry->second] = interned;
  }
  // A heap profiler's context tracker would learn the name here, outside the
  // lock; this library installs none.
}

const char* ThreadNameRegistry::GetName(uint32_t id) {
  LockScope lock(lock_);
  if (main_thread_name_ != nullptr && id == main_thread_id_) return main_thread_name_;
  const auto entry = id_to_handle_.find(id);
  if (entry == id_to_handle_.end()) return empty_name_;
  const auto name = handle_to_name_.find(entry->second);
  return name != handle_to_name_.end() ? name->second : empty_name_;
}

const char* ThreadNameRegistry::CurrentThreadName() {
  const char* const name = static_cast<const char*>(CurrentNameSlot().Get());
  return name != nullptr ? name : "";
}

const char* ThreadNameRegistry::NameForCurrentThreadId() { return GetName(::GetCurrentThreadId()); }

}  // namespace base
