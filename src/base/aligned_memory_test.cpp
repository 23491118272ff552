#include "base/aligned_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(AlignedMemoryTest, GivesAlignedBlocks) {
  for (std::uint64_t alignment : {8u, 16u, 64u, 4096u}) {
    void* p = os::aligned_malloc(1, alignment);
    ASSERT_NE(p, nullptr) << alignment;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << alignment;
    std::memset(p, 0xAB, 1);  // the block is usable
    os::aligned_free(p);
  }
}

TEST(AlignedMemoryTest, RefusesWhatItCannotGive) {
  EXPECT_EQ(os::aligned_malloc(0, 64), nullptr);   // size 0 is no block at all
  EXPECT_EQ(os::aligned_malloc(16, 3), nullptr);   // not a power of two
  EXPECT_EQ(os::aligned_malloc(16, 4), nullptr);   // below the pointer size
  os::aligned_free(nullptr);
}

}  // namespace
