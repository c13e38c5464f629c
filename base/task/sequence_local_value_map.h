// Values that live as long as a sequence.
//
// Each thread controller and each thread-pool sequence owns a map; while one
// of its tasks runs the map is the thread's current one, so code can keep
// per-sequence state without knowing which thread runs the sequence.

#ifndef BASE_TASK_SEQUENCE_LOCAL_VALUE_MAP_H_
#define BASE_TASK_SEQUENCE_LOCAL_VALUE_MAP_H_

#include <cstdint>
#include <vector>

namespace base {

class SequenceLocalValueMap {
 public:
  using DestroyFunction = void (*)(void* value);

  SequenceLocalValueMap();
  // Destroys the values, the last one stored first.
  ~SequenceLocalValueMap();

  SequenceLocalValueMap(const SequenceLocalValueMap&) = delete;
  SequenceLocalValueMap& operator=(const SequenceLocalValueMap&) = delete;

  // The map of the sequence whose task runs on the calling thread, or null.
  static SequenceLocalValueMap* GetCurrent();

  // The value stored under `key`, or null.
  void* Get(uint64_t key) const;
  // Stores `value` under `key`, destroying any previous value first;
  // `destroy` runs on it when it is replaced or the map dies.
  void Set(uint64_t key, void* value, DestroyFunction destroy);

 private:
  struct Entry {
    uint64_t key;
    void* value;
    DestroyFunction destroy;
  };

  std::vector<Entry> entries_;
};

// Makes `map` the calling thread's current map while it lives; exit clears
// it rather than restoring an outer map.
class SequenceLocalValueScope {
 public:
  explicit SequenceLocalValueScope(SequenceLocalValueMap* map);
  ~SequenceLocalValueScope();

  SequenceLocalValueScope(const SequenceLocalValueScope&) = delete;
  SequenceLocalValueScope& operator=(const SequenceLocalValueScope&) = delete;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_LOCAL_VALUE_MAP_H_
