// Reference-counted objects that must die on their own sequence.
//
// The last reference may be dropped on any thread, for example by a task
// that finishes elsewhere. The object is then deleted at once when the
// releasing code already runs on the owning sequence, and otherwise handed
// to that sequence as a non-nestable deletion task, so its destructor always
// runs there. Should the owning runner refuse the task, the object is leaked
// rather than destroyed on the wrong sequence.
//
//   class Watcher : public RefCountedDeleteOnSequence<Watcher> {
//    public:
//     explicit Watcher(RefPtr<SequencedTaskRunner> runner)
//         : RefCountedDeleteOnSequence(std::move(runner)) {}
//    private:
//     friend class RefCountedDeleteOnSequence<Watcher>;
//     ~Watcher();
//   };

#ifndef BASE_MEMORY_REF_COUNTED_DELETE_ON_SEQUENCE_H_
#define BASE_MEMORY_REF_COUNTED_DELETE_ON_SEQUENCE_H_

#include <utility>

#include "base/check.h"
#include "base/location/code_location.h"
#include "base/memory/ref_counted.h"
#include "base/task/post_delete_task.h"
#include "base/task/task_runner.h"

namespace base {

template <typename T>
class RefCountedDeleteOnSequence;

namespace internal {

template <typename T>
struct DeleteOnSequenceTraits {
  static void Destruct(const T* object) {
    static_cast<const RefCountedDeleteOnSequence<T>*>(object)->DestructOnSequence();
  }
};

}  // namespace internal

template <typename T>
class RefCountedDeleteOnSequence : public AtomicRefCounted<T, internal::DeleteOnSequenceTraits<T>> {
 public:
  SequencedTaskRunner* owning_task_runner() const { return owning_task_runner_.get(); }

 protected:
  explicit RefCountedDeleteOnSequence(RefPtr<SequencedTaskRunner> owning_task_runner)
      : owning_task_runner_(std::move(owning_task_runner)) {
    CHECK(owning_task_runner_);
  }
  ~RefCountedDeleteOnSequence() = default;

 private:
  friend struct internal::DeleteOnSequenceTraits<T>;

  // The deleter of the deletion task; null does nothing.
  static void DestructOnSequenceDeleter(void* object) { delete static_cast<const T*>(object); }

  // The last release.
  void DestructOnSequence() const {
    const T* const object = static_cast<const T*>(this);
    // A reference of our own: a deletion task that runs at once on the other
    // sequence may drop the object's reference while the post still runs.
    const RefPtr<SequencedTaskRunner> runner = owning_task_runner_;
    if (runner->RunsTasksInCurrentSequence()) {
      delete object;
      return;
    }
    PostDeleteTask(
        runner.get(),
        CodeLocation::Make("DestructOnSequence", internal::StripSourceRoot(__FILE__), __LINE__),
        &DestructOnSequenceDeleter, const_cast<T*>(object));
  }

  const RefPtr<SequencedTaskRunner> owning_task_runner_;
};

}  // namespace base

#endif  // BASE_MEMORY_REF_COUNTED_DELETE_ON_SEQUENCE_H_
