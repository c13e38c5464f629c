// The process-wide thread pool, and whether its background groups are on.
//
// This library never creates a pool: `PoolInstance::Get` stays null, and
// only an embedder that builds one from the thread pool's parts has one.

#ifndef BASE_TASK_THREAD_POOL_POOL_INSTANCE_H_
#define BASE_TASK_THREAD_POOL_POOL_INSTANCE_H_

namespace base {

class PoolInstance {
 public:
  PoolInstance(const PoolInstance&) = delete;
  PoolInstance& operator=(const PoolInstance&) = delete;

  // The process's pool: always null in this library.
  static PoolInstance* Get();

 protected:
  PoolInstance() = default;
  virtual ~PoolInstance() = default;
};

// Whether best-effort work runs in a background thread group. Computed once
// per process; true with or without the switch
// "enable-background-thread-pool".
bool IsBackgroundThreadPoolEnabled();

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOL_INSTANCE_H_
