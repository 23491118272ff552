#include "base/memory_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

// A buffer holding "hello" (5 bytes) in an owned block of capacity 8.
MemoryBuffer FiveOfEight() {
  MemoryBuffer buf;
  unsigned char* p = buf.Allocate(8);
  std::memcpy(p, "hello", 5);
  buf.SetDataSize(5);
  return buf;
}

TEST(MemoryBufferTest, EnsureFreeSpace) {
  MemoryBuffer empty;
  EXPECT_EQ(empty.EnsureFreeSpace(0), nullptr);
  EXPECT_EQ(empty.Capacity(), 0u);
  unsigned char* p = empty.EnsureFreeSpace(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, empty.Data());
  EXPECT_EQ(empty.Capacity(), 10u);
  EXPECT_EQ(empty.DataSize(), 0u);

  MemoryBuffer buf = FiveOfEight();
  unsigned char* block = buf.Data();
  EXPECT_EQ(buf.EnsureFreeSpace(3), block + 5);  // fits: no new block
  EXPECT_EQ(buf.Capacity(), 8u);
  p = buf.EnsureFreeSpace(4);
  EXPECT_EQ(buf.Capacity(), 9u);  // exactly what was asked, no headroom
  EXPECT_EQ(p, buf.Data() + 5);
  EXPECT_EQ(buf.DataSize(), 5u);
  EXPECT_EQ(std::memcmp(buf.Data(), "hello", 5), 0);
}

TEST(MemoryBufferTest, SetDataSize) {
  MemoryBuffer buf = FiveOfEight();
  unsigned char* block = buf.Data();
  EXPECT_EQ(buf.SetDataSize(2), 2u);
  EXPECT_EQ(buf.Data(), block);
  EXPECT_EQ(buf.Capacity(), 8u);
  EXPECT_EQ(buf.SetDataSize(20), 20u);
  EXPECT_EQ(buf.Capacity(), 20u);
  EXPECT_EQ(std::memcmp(buf.Data(), "he", 2), 0);
  MemoryBuffer empty;
  EXPECT_EQ(empty.SetDataSize(0), 0u);
  EXPECT_EQ(empty.Data(), nullptr);
}

TEST(MemoryBufferTest, CopyFrom) {
  MemoryBuffer source = FiveOfEight();
  MemoryBuffer copy;
  copy.CopyFrom(source);
  EXPECT_EQ(copy.DataSize(), 5u);
  EXPECT_EQ(copy.Capacity(), 5u);
  EXPECT_NE(copy.Data(), source.Data());
  EXPECT_EQ(std::memcmp(copy.Data(), "hello", 5), 0);

  copy.CopyFrom(copy);  // copying onto itself keeps the data
  EXPECT_EQ(copy.DataSize(), 5u);

  unsigned char* block = copy.Data();
  copy.CopyFrom(MemoryBuffer());  // an empty source empties the copy but keeps its storage
  EXPECT_EQ(copy.DataSize(), 0u);
  EXPECT_EQ(copy.Data(), block);
  EXPECT_EQ(copy.Capacity(), 5u);
}

TEST(MemoryBufferTest, AllocateAndFree) {
  MemoryBuffer buf = FiveOfEight();
  unsigned char* block = buf.Data();
  EXPECT_EQ(buf.Allocate(6), block);
  EXPECT_EQ(buf.DataSize(), 0u);
  unsigned char* bigger = buf.Allocate(100);
  EXPECT_EQ(buf.Capacity(), 100u);
  EXPECT_EQ(bigger, buf.Data());
  buf.Free();
  EXPECT_EQ(buf.Data(), nullptr);
  EXPECT_EQ(buf.Capacity(), 0u);
  EXPECT_EQ(buf.DataSize(), 0u);
}

TEST(MemoryBufferTest, AttachedForeignStorageIsNeverFreed) {
  // free() of a stack block would abort the test: the buffer must leave it alone.
  unsigned char foreign[4] = {'a', 'b', 'c', 'd'};
  {
    MemoryBuffer buf;
    buf.Attach(foreign, sizeof foreign, 3, false);
    EXPECT_EQ(buf.EnsureFreeSpace(1), foreign + 3);
    unsigned char* p = buf.EnsureFreeSpace(5);  // grows into an owned block
    EXPECT_NE(buf.Data(), foreign);
    EXPECT_TRUE(buf.Owned());
    EXPECT_EQ(p, buf.Data() + 3);
    EXPECT_EQ(std::memcmp(buf.Data(), "abc", 3), 0);
    buf.Attach(foreign, sizeof foreign, 4, false);  // frees the owned block, wraps again
    buf.Allocate(2);
    buf.Free();
    buf.Attach(foreign, sizeof foreign, 4, false);
  }
  EXPECT_EQ(foreign[0], 'a');
}

TEST(MemoryBufferTest, AttachTakesOwnershipAndMoves) {
  auto* block = static_cast<unsigned char*>(std::malloc(16));
  MemoryBuffer buf;
  buf.Attach(block, 16, 16, true);
  buf.Attach(block, 16, 4, true);  // the same block again must survive
  EXPECT_EQ(buf.DataSize(), 4u);
  MemoryBuffer moved(std::move(buf));
  EXPECT_EQ(moved.Data(), block);
  EXPECT_EQ(buf.Data(), nullptr);
  MemoryBuffer assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.Data(), block);
  EXPECT_EQ(assigned.Capacity(), 16u);
}

TEST(MemoryBufferTest, AttachedSizeBeyondCapacityDoesNotOverrun) {
  unsigned char foreign[4] = {1, 2, 3, 4};
  MemoryBuffer buf;
  buf.Attach(foreign, sizeof foreign, 10, false);
  EXPECT_EQ(buf.SetDataSize(6), 6u);
  EXPECT_EQ(buf.Capacity(), 6u);
  EXPECT_EQ(std::memcmp(buf.Data(), foreign, 4), 0);
}

}  // namespace

// A size sum that wraps used to leave capacity 2 and return a pointer past the block.
TEST(MemoryBufferTest, SizeSumThatOverflowsIsRefused) {
  MemoryBuffer buf;
  std::memcpy(buf.EnsureFreeSpace(5), "hello", 5);
  buf.SetDataSize(5);
  for (unsigned long n : {~0ul - 2, ~0ul - 4, ~0ul}) {  // 2^64 - 3; a sum of exactly 2^64
    EXPECT_THROW(buf.EnsureFreeSpace(n), std::length_error) << n;
    EXPECT_EQ(5u, buf.DataSize());
    EXPECT_EQ(5u, buf.Capacity());
    EXPECT_EQ(0, std::memcmp(buf.Data(), "hello", 5));
  }
  EXPECT_NE(nullptr, buf.EnsureFreeSpace(3));
  EXPECT_EQ(8u, buf.Capacity());
}
