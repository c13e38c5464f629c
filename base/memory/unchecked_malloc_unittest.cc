#include "base/memory/unchecked_malloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(UncheckedMallocTest, GivesMemoryOrReportsItsLack) {
  void* memory = nullptr;
  ASSERT_TRUE(UncheckedMalloc(1024 * 1024, &memory));
  ASSERT_NE(memory, nullptr);
  std::memset(memory, 0xAB, 1024 * 1024);
  std::free(memory);

  // Far beyond any address space: the process goes on.
  memory = reinterpret_cast<void*>(1);
  EXPECT_FALSE(UncheckedMalloc(SIZE_MAX / 2, &memory));
  EXPECT_EQ(memory, nullptr);
}

}  // namespace
}  // namespace base
