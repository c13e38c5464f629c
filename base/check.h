// Checks of invariants that end the process when broken.
//
// Ordinary checks trap at once, without a message: they guard bounds, states
// and null pointers, where a message would cost code size on every call site
// and tell nothing that the crash address does not.

#ifndef BASE_CHECK_H_
#define BASE_CHECK_H_

#include "base/immediate_crash.h"

#define CHECK(condition)                                             \
  do {                                                               \
    if (__builtin_expect(!(condition), 0)) ::base::ImmediateCrash(); \
  } while (0)

#define CHECK_EQ(a, b) CHECK((a) == (b))
#define CHECK_NE(a, b) CHECK((a) != (b))
#define CHECK_LE(a, b) CHECK((a) <= (b))
#define CHECK_LT(a, b) CHECK((a) < (b))
#define CHECK_GE(a, b) CHECK((a) >= (b))
#define CHECK_GT(a, b) CHECK((a) > (b))

#define NOTREACHED() ::base::ImmediateCrash()

#endif  // BASE_CHECK_H_
