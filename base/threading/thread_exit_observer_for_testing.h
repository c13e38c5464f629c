// Watches one thread's end from an image TLS callback that runs after the
// thread's slot values were destroyed, so tests can see the state that
// later thread-exit code (the allocator's, say) finds.

#ifndef BASE_THREADING_THREAD_EXIT_OBSERVER_FOR_TESTING_H_
#define BASE_THREADING_THREAD_EXIT_OBSERVER_FOR_TESTING_H_

namespace base {

class ThreadLocalSlot;

namespace test {

// What the observer saw at the observed thread's end.
struct ThreadExitObservation {
  bool seen = false;
  bool slots_torn_down = false;
  // The observed slot's value, null when no slot was given.
  void* slot_value = nullptr;
  // GetThreadPriority.
  int priority = 0;
};

// Observes the calling thread's end, reading `slot` (may be null) then.
// Observes one thread at a time.
void ObserveCurrentThreadExit(const ThreadLocalSlot* slot);

// What the last observed thread showed; read it after the thread was joined.
ThreadExitObservation LastThreadExitObservation();

}  // namespace test
}  // namespace base

#endif  // BASE_THREADING_THREAD_EXIT_OBSERVER_FOR_TESTING_H_
