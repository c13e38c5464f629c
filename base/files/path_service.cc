/*
 * Resolves numbered keys to paths by walking a linked chain of provider functions and caching each
 * answer in a map guarded by one lock. Get reads the cache and the chain head under the lock, then
 * releases it while providers run, because providers may call Get for other keys. It takes the
 * lock again to store the result. The testing scope pushes one node onto the front of the chain
 * and empties the cache when it starts and when it ends.
 */
#include "base/files/path_service.h"

#include <atomic>
#include <unordered_map>

#include "base/check.h"
#include "base/files/base_paths.h"
#include "base/files/file_util.h"
#include "base/memory/lazy_global.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

struct ProviderNode {
  PathProviderFunction provider;
  const ProviderNode* next;
};

constexpr ProviderNode kCommonProvider = {&BasePathProviderCommon, nullptr};
// The default head of the chain: BasePathProvider is asked first, and BasePathProviderCommon only
// gets keys the first one declines.
constexpr ProviderNode kBaseProvider = {&BasePathProvider, &kCommonProvider};

struct PathData {
  Lock lock;
  // Guarded by `lock`.
  std::unordered_map<int, FsPath> cache;
  // Guarded by `lock`; the nodes themselves never change.
  const ProviderNode* providers = &kBaseProvider;
};

LazyGlobalState g_path_data_state{0};

PathData& GetPathData() {
  return *LazyGlobalGetOrCreate<PathData>(&g_path_data_state, [] { return new PathData; });
}

// Asks the providers in chain order; the lock is not held, since providers
// ask the service for other keys.
bool AskProviders(const ProviderNode* node, int key, FsPath* path) {
  for (; node != nullptr; node = node->next) {
    if (node->provider(key, path)) return true;
  }
  return false;
}

}  // namespace

// static
bool PathService::Get(int key, FsPath* path) {
  // The current folder skips both the cache and the providers, so a change of working folder is
  // seen on the next call.
  if (key == kDirCurrent) return GetCurrentDirectoryPath(path);

  PathData& data = GetPathData();
  const ProviderNode* providers = nullptr;
  {
    LockScope scope(data.lock);
    const auto it = data.cache.find(key);
    if (it != data.cache.end()) {
      *path = it->second;
      return true;
    }
    // The head is copied so the walk can go on after the lock is released.
    providers = data.providers;
  }

  FsPath found;
  // An empty answer counts as no answer and is not cached, so the next call asks the providers
  // again.
  if (!AskProviders(providers, key, &found) || found.empty()) return false;
  // For example, C:\a\..\b becomes C:\b. If resolving fails, nothing is cached and the call
  // returns false.
  if (found.ReferencesParent()) {
    found = MakeAbsoluteFilePath(found);
    if (found.empty()) return false;
  }

  // Two threads missing the cache for the same key may both ask the providers; the later store
  // overwrites the earlier one.
  LockScope scope(data.lock);
  data.cache[key] = found;
  *path = found;
  return true;
}

namespace internal {
namespace {

ProviderNode g_test_provider = {nullptr, nullptr};

}  // namespace

ScopedPathProviderForTesting::ScopedPathProviderForTesting(PathProviderFunction provider) {
  PathData& data = GetPathData();
  LockScope scope(data.lock);
  // Only one scope at a time; a nested second scope traps here.
  CHECK(g_test_provider.provider == nullptr);
  // The new node links to the current head, so keys the test provider declines still reach the
  // usual providers.
  g_test_provider = {provider, data.providers};
  data.providers = &g_test_provider;
  // Emptying the cache makes the next Get for every key reach the test provider.
  data.cache.clear();
}

ScopedPathProviderForTesting::~ScopedPathProviderForTesting() {
  PathData& data = GetPathData();
  LockScope scope(data.lock);
  // Puts back the head that was saved when the scope started.
  data.providers = g_test_provider.next;
  g_test_provider = {nullptr, nullptr};
  data.cache.clear();
}

}  // namespace internal
}  // namespace base
