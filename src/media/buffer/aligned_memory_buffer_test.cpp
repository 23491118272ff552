/*
 * Exercises the media memory block through its public interface and compares what it holds, what
 * it reports and what it writes to the process log. The tests build buffers with Holding, edit or
 * resize them, then check Bytes and Records. Two pieces of state reach beyond a single buffer: the
 * run of failed allocations counted in mem_assert_flag, and the number of failures armed by
 * FailNextAllocationsForTesting. The fixture resets both around each test. Guard checks happen on
 * release, so a test that expects a guard record must let its buffer die before it reads the log.
 */
#include "media/buffer/aligned_memory_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "base/testing/recording_debug_log.h"

namespace media {
namespace {

class AlignedMemoryBufferTest : public ::testing::Test {
 protected:
  // A run left over from an earlier test would swallow the first failure record expected here.
  void SetUp() override { mem_assert_flag = 0; }
  // Armed failures are static, so any that were not used up would hit the next test's allocations.
  void TearDown() override { AlignedMemoryBuffer::FailNextAllocationsForTesting(0); }

  static AlignedMemoryBuffer Holding(std::vector<unsigned char> bytes) {
    AlignedMemoryBuffer b;
    EXPECT_TRUE(b.PushBack(bytes.data(), bytes.size()));
    return b;
  }
  static std::vector<unsigned char> Bytes(const AlignedMemoryBuffer& b) {
    return {b.GetMemoryPtr(), b.GetMemoryPtr() + b.GetDataSize()};
  }
  std::vector<std::wstring> Records() const { return log->Records(); }

  // A fixture member, so it exists before the test body's first buffer and outlives its last one.
  testing_log::ScopedProcessLog log;
};

TEST_F(AlignedMemoryBufferTest, GrowthRoundsToWholeAlignedUnitsWithZeroGuards) {
  struct Case { std::uint64_t request, memory; };
  // Both sides of a 32-byte boundary: 32 fits one unit, while 33 needs two and 65 needs three.
  const Case cases[] = {{1, 32}, {32, 32}, {33, 64}, {65, 96}};
  for (const auto& c : cases) {
    AlignedMemoryBuffer b;
    ASSERT_TRUE(b.SetMemorySize(c.request, false)) << c.request;
    EXPECT_EQ(c.memory, b.GetMemorySize()) << c.request;
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(b.GetMemoryPtr()) % 32) << c.request;
    EXPECT_EQ(0u, b.GetDataSize());
    EXPECT_FALSE(b.IsMemoryAttached());
  }
  // Released without a guard record: the guards stayed zero.
  EXPECT_TRUE(Records().empty());
}

TEST_F(AlignedMemoryBufferTest, EditsKeepTheBytesTheyShould) {
  AlignedMemoryBuffer front = Holding({3, 4});
  const unsigned char head[] = {1, 2};
  EXPECT_TRUE(front.PushFront(head, 2));
  EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4}), Bytes(front));

  AlignedMemoryBuffer put = Holding({0, 1, 2, 3, 4});
  const unsigned char tail[] = {8, 9};
  // The write ends the data: offset 2 plus 2 bytes gives size 4, so the old fifth byte is cut off.
  EXPECT_TRUE(put.PutDataToBuffer(2, tail, 2));
  EXPECT_EQ((std::vector<unsigned char>{0, 1, 8, 9}), Bytes(put));

  // Extending past the data reaches the offset first.
  AlignedMemoryBuffer extend = Holding({7});
  // Offset 40 lies past both the single data byte and the 32 bytes of memory, so this also covers
  // growth. The new size is 40 + 2 = 42.
  EXPECT_TRUE(extend.PutDataToBuffer(40, tail, 2));
  EXPECT_EQ(42u, extend.GetDataSize());
  EXPECT_EQ(7, extend.GetMemoryPtr()[0]);
  EXPECT_EQ(9, extend.GetMemoryPtr()[41]);

  AlignedMemoryBuffer pop = Holding({1, 2, 3});
  EXPECT_TRUE(pop.PopFront(1));
  EXPECT_EQ((std::vector<unsigned char>{2, 3}), Bytes(pop));
  EXPECT_TRUE(pop.PopFront(2));
  EXPECT_EQ(0u, pop.GetDataSize());
  EXPECT_TRUE(Records().empty());
}

TEST_F(AlignedMemoryBufferTest, PopBackBeyondTheDataLogsAndEmpties) {
  AlignedMemoryBuffer b = Holding({1, 2, 3});
  EXPECT_TRUE(b.PopBack(0));
  // Asking for 4 of 3 bytes returns false, yet the buffer still ends up empty.
  EXPECT_FALSE(b.PopBack(4));
  EXPECT_EQ(0u, b.GetDataSize());
  ASSERT_EQ(1u, Records().size());
  EXPECT_NE(std::wstring::npos,
            Records()[0].find(L"AlignedMemoryBuffer::PopBack byte_size > _DataSize"));
}

TEST_F(AlignedMemoryBufferTest, SetMemorySizeZeroFreesOnlyWhenExact) {
  AlignedMemoryBuffer b = Holding({1, 2});
  EXPECT_TRUE(b.SetMemorySize(0, false));
  EXPECT_EQ(32u, b.GetMemorySize());
  EXPECT_TRUE(b.SetMemorySize(0, true));
  EXPECT_EQ(nullptr, b.GetMemoryPtr());
  EXPECT_EQ(0u, b.GetMemorySize());
  EXPECT_EQ(0u, b.GetDataSize());

  // An exact shrink keeps what fits.
  AlignedMemoryBuffer s;
  std::vector<unsigned char> many(100, 5);
  ASSERT_TRUE(s.PushBack(many.data(), many.size()));
  // 40 rounds up to 64 bytes of memory, and the data is cut to that rounded size, so 64 of the 100
  // bytes stay rather than 40.
  EXPECT_TRUE(s.SetMemorySize(40, true));
  EXPECT_EQ(64u, s.GetMemorySize());
  EXPECT_EQ(64u, s.GetDataSize());
}

TEST_F(AlignedMemoryBufferTest, FailuresAreLoggedOncePerRun) {
  const std::wstring text =
      L"AlignedMemoryBuffer::_AllocateBufferMemory - aligned_malloc() has failed to allocate "
      L"1000 (0x3E8) bytes";
  AlignedMemoryBuffer b;
  AlignedMemoryBuffer::FailNextAllocationsForTesting(2);
  EXPECT_FALSE(b.SetMemorySize(1000, false));
  EXPECT_FALSE(b.SetMemorySize(1000, false));
  ASSERT_EQ(1u, Records().size());
  EXPECT_NE(std::wstring::npos, Records()[0].find(text));
  EXPECT_EQ(2u, mem_assert_flag.load());

  // This is the third failure of the same run, so it adds no record.
  AlignedMemoryBuffer::FailNextAllocationsForTesting(1);
  EXPECT_FALSE(b.SetMemorySize(1000, false));
  EXPECT_TRUE(b.SetMemorySize(1000, false));  // resets the run
  EXPECT_EQ(0u, mem_assert_flag.load());
  AlignedMemoryBuffer other;
  // The run is counted across buffers: the success above ended it, so this failure of a different
  // buffer writes the second record.
  AlignedMemoryBuffer::FailNextAllocationsForTesting(1);
  EXPECT_FALSE(other.SetMemorySize(1000, false));
  EXPECT_EQ(2u, Records().size());
}

TEST_F(AlignedMemoryBufferTest, HugeSizesFailInsteadOfWrapping) {
  // One byte above the limit, then two sizes near the top of the 64-bit range, where rounding up
  // or adding the lead and guard bytes would wrap to a small number.
  const std::uint64_t sizes[] = {(std::uint64_t{1} << 62) + 1, ~std::uint64_t{0},
                                 ~std::uint64_t{0} - 40};
  for (std::uint64_t n : sizes) {
    mem_assert_flag = 0;
    AlignedMemoryBuffer b = Holding({1, 2});
    EXPECT_FALSE(b.SetMemorySize(n, false)) << n;
    EXPECT_FALSE(b.SetDataSize(n)) << n;
    const unsigned char x = 1;
    EXPECT_FALSE(b.PutDataToBuffer(n, &x, 1)) << n;
    // The old memory and data survive the failed growth.
    EXPECT_EQ(32u, b.GetMemorySize());
  }
  // One record per size: the refusals that follow the first in a pass belong to the same run.
  EXPECT_EQ(3u, Records().size());
  for (const auto& r : Records())
    EXPECT_NE(std::wstring::npos, r.find(L"aligned_malloc() has failed to allocate")) << r;
}

TEST_F(AlignedMemoryBufferTest, FailedGrowthWritesNothing) {
  AlignedMemoryBuffer b = Holding({1, 2, 3});
  unsigned char* before = b.GetMemoryPtr();
  std::vector<unsigned char> big(64, 9);
  // One failure for each call below. They need 67, 67 and 65 bytes, more than the 32 held, so each
  // has to allocate.
  AlignedMemoryBuffer::FailNextAllocationsForTesting(3);
  EXPECT_FALSE(b.PushBack(big.data(), big.size()));
  EXPECT_FALSE(b.PushFront(big.data(), big.size()));
  EXPECT_FALSE(b.PutDataToBuffer(1, big.data(), big.size()));
  EXPECT_EQ(before, b.GetMemoryPtr());
  EXPECT_EQ((std::vector<unsigned char>{1}), Bytes(b));  // put set the size to its offset first

  AlignedMemoryBuffer target;
  AlignedMemoryBuffer source = Holding({4, 5});
  // The same shortage shows in three ways: assignment throws, CopyDataFromAnotherBuffer returns
  // false and the copy constructor leaves an empty buffer. Each is armed for a single failure,
  // after the source has its memory.
  AlignedMemoryBuffer::FailNextAllocationsForTesting(1);
  EXPECT_THROW(target = source, std::bad_alloc);
  AlignedMemoryBuffer::FailNextAllocationsForTesting(1);
  EXPECT_FALSE(target.CopyDataFromAnotherBuffer(source));
  AlignedMemoryBuffer::FailNextAllocationsForTesting(1);
  AlignedMemoryBuffer copy(source);
  EXPECT_EQ(nullptr, copy.GetMemoryPtr());
}

TEST_F(AlignedMemoryBufferTest, AttachedMemoryIsNeverGrownOrFreed) {
  alignas(32) unsigned char outside[64] = {1, 2, 3};
  AlignedMemoryBuffer b;
  b.AttachMemoryToBuffer(outside, 64, 1000);  // data above capacity is cut to it
  EXPECT_TRUE(b.IsMemoryAttached());
  EXPECT_EQ(64u, b.GetDataSize());
  EXPECT_FALSE(b.SetMemorySize(65, false));
  EXPECT_FALSE(b.SetMemorySize(65, true));
  // A smaller exact size succeeds on attached memory but changes nothing; the capacity stays 64.
  EXPECT_TRUE(b.SetMemorySize(10, true));
  EXPECT_EQ(64u, b.GetMemorySize());
  EXPECT_FALSE(b.SetDataSize(65));
  const unsigned char x = 7;
  EXPECT_FALSE(b.PushBack(&x, 1));

  AlignedMemoryBuffer moved;
  // Attached bytes are copied into owned memory instead of handing over the outside pointer, and
  // the source lets go of it.
  EXPECT_TRUE(moved.MoveDataFromAnotherBuffer(b));
  EXPECT_FALSE(moved.IsMemoryAttached());
  EXPECT_NE(outside, moved.GetMemoryPtr());
  EXPECT_EQ(3, moved.GetMemoryPtr()[2]);
  EXPECT_EQ(nullptr, b.GetMemoryPtr());
}

TEST_F(AlignedMemoryBufferTest, CopiesAndMoves) {
  AlignedMemoryBuffer source = Holding({1, 2, 3});
  AlignedMemoryBuffer copy(source);
  EXPECT_EQ(Bytes(source), Bytes(copy));
  EXPECT_NE(source.GetMemoryPtr(), copy.GetMemoryPtr());

  AlignedMemoryBuffer assigned = Holding({9, 9, 9, 9, 9});
  assigned = source;
  EXPECT_EQ(Bytes(source), Bytes(assigned));

  unsigned char* at = source.GetMemoryPtr();
  AlignedMemoryBuffer moved;
  EXPECT_TRUE(moved.MoveDataFromAnotherBuffer(source));
  // Owned memory changes hands by pointer, so the address is the same and no bytes are copied.
  EXPECT_EQ(at, moved.GetMemoryPtr());
  EXPECT_EQ(nullptr, source.GetMemoryPtr());
  EXPECT_EQ(0u, source.GetDataSize());

  unsigned char out[8] = {};
  // An offset equal to the data size yields 0 bytes. From offset 1 only 2 of the 8 requested bytes
  // exist.
  EXPECT_EQ(0u, moved.GetDataFromBuffer(3, out, 8));
  EXPECT_EQ(2u, moved.GetDataFromBuffer(1, out, 8));
  EXPECT_EQ(3, out[1]);
}

TEST_F(AlignedMemoryBufferTest, OverwrittenGuardIsLoggedOnRelease) {
  {
    // The inner scope destroys the buffer, and so runs the guard check, before the log is read.
    AlignedMemoryBuffer b = Holding({1, 2});
    b.CorruptGuardByteForTesting();
  }
  ASSERT_EQ(1u, Records().size());
  EXPECT_NE(std::wstring::npos, Records()[0].find(L"AlignedMemoryBuffer: guard bytes overwritten"));
}

}  // namespace
}  // namespace media
