// What a test can read of this process's memory as Wine reports it truly
// (Wine reports the process's own PrivateUsage as 0): its committed private
// memory, by a walk over its address space, which sees each commit of the
// heap and of everything else.

#ifndef BASE_TEST_COMMITTED_MEMORY_H_
#define BASE_TEST_COMMITTED_MEMORY_H_

#include <cstddef>

namespace base::test {

// The committed private memory of this process, in bytes.
size_t CommittedPrivateBytes();

// How far CommittedPrivateBytes() moves while twice `bytes` more is held on
// the heap: a test that bounds memory by `bytes` expects at least `bytes`
// here, to show that its measure can fail. (Twice, so that what the
// process's other threads give back meanwhile cannot hide it.)
size_t CommittedGrowthWhileHolding(size_t bytes);

}  // namespace base::test

#endif  // BASE_TEST_COMMITTED_MEMORY_H_
