/*
 * Checks the sample readers, the decibel conversions and the peak meter against fixed expected
 * values. Inputs are raw bit patterns passed with a format (bits, isFloat), so a case can also
 * name a format that does not match its variable. Exact equality is used where the arithmetic is
 * exact or saturates, and a tolerance where logarithms or powers round.
 */
#include "dsp/sample_manip.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/sample_types.h"

namespace dsp {
namespace {

TEST(SampleReadTest, AsShortSaturatesFloatsAndShiftsIntegers) {
  struct Case {
    double value;
    short expected;
  };
  // Floats scale by 32767 and truncate toward zero: 0.5 gives 16383.5, hence 16383, and -1.0 gives
  // -32767. Only values beyond that, such as -1.5, reach -32768.
  const Case floats[] = {
      {1.0, 32767}, {-1.0, -32767}, {0.5, 16383},
      {1.5, 32767},  // saturated: a wrapped product would read as -16386
      {-1.5, -32768}, {1e20, 32767}, {-1e20, -32768},
      {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 32767},
  };
  for (const auto& c : floats) {
    const float f = static_cast<float>(c.value);
    EXPECT_EQ(GetSampleAsShort(&f, 32, true), c.expected) << c.value;
    EXPECT_EQ(GetSampleAsShort(&c.value, 64, true), c.expected) << c.value;
  }
  // An arithmetic shift keeps -1 at -1, where a division truncating toward zero would give 0.
  const int minusOne = -1;
  EXPECT_EQ(GetSampleAsShort(&minusOne, 32, false), -1);
  const unsigned char zero = 0;
  EXPECT_EQ(GetSampleAsShort(&zero, 8, false), -32768);
  // The low byte comes first, so this is 0x801234; dropping 0x34 leaves 0x8012, which is -32750.
  const Sample24 s24{{0x34, 0x12, 0x80}};
  EXPECT_EQ(GetSampleAsShort(&s24, 24, false), static_cast<short>(0x8012));
  const short s16 = -1234;
  EXPECT_EQ(GetSampleAsShort(&s16, 16, false), -1234);
  // A 16-bit float is no supported format, so the result is 0 whatever the bytes hold.
  EXPECT_EQ(GetSampleAsShort(&s16, 16, true), 0);
}

TEST(SampleReadTest, AsFloatAndDouble) {
  const unsigned char silence = 128;
  EXPECT_EQ(GetSampleAsFloat(&silence, 8, false), 0.0f);
  EXPECT_EQ(GetSampleAsDouble(&silence, 8, false), 0.0);
  EXPECT_EQ(GetSampleAsFloat(&silence, 12, false), 0.0f);
  EXPECT_EQ(GetSampleAsDouble(&silence, 12, false), 0.0);
  // A float has 24 significant bits, so 2147483647 / 2^31 rounds up to 1.0f, while a double holds
  // the quotient exactly.
  const int top = 2147483647;
  EXPECT_EQ(GetSampleAsFloat(&top, 32, false), 1.0f);
  EXPECT_EQ(GetSampleAsDouble(&top, 32, false), 2147483647.0 / 2147483648.0);
  const Sample24 low{{0, 0, 0x80}};
  EXPECT_EQ(GetSampleAsDouble(&low, 24, false), -1.0);
  const double tenth = 0.1;
  EXPECT_EQ(GetSampleAsFloat(&tenth, 64, true), 0.1f);
}

TEST(DecibelTest, ValueToDbAndBack) {
  EXPECT_EQ(ValueToDb(1.0), 0.0);
  EXPECT_DOUBLE_EQ(ValueToDb(0.5), -6.020599913279624);
  EXPECT_EQ(ValueToDb(0.0), -6140.0);
  EXPECT_EQ(ValueToDb(-1.0), -6140.0);
  EXPECT_EQ(ValueToDb(0.0f), -740.0f);
  EXPECT_FLOAT_EQ(ValueToDb(0.5f), -6.0206f);
  EXPECT_EQ(DbToValue(0.0), 1.0);
  // Allows one ulp of 0.5, since both the product 0.05 * db and the power may round.
  EXPECT_LE(std::fabs(DbToValue(-6.020599913279624) - 0.5), std::nextafter(0.5, 1.0) - 0.5);
  EXPECT_FLOAT_EQ(DbToValue(-6.0206f), 0.5f);
}

TEST(PeakSearchTest, PeaksPerChannel) {
  std::vector<double> peaks;
  // Channel 0 holds -32768 and 16384, so its peak is 32768 / 32768, or 0 dB; channel 1 peaks at
  // 100 / 32768.
  const short stereo[4] = {-32768, 100, 16384, -100};
  ASSERT_TRUE(PlainPeakSearch(peaks, stereo, 2, 2, 16, false));
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_EQ(peaks[0], 0.0);
  EXPECT_DOUBLE_EQ(peaks[1], -50.30899869919436);

  // The 24-bit peak counts a negative x as -x - 1.
  const Sample24 minusOnes[3] = {{{0xFF, 0xFF, 0xFF}}, {{0xFF, 0xFF, 0xFF}}, {{0xFF, 0xFF, 0xFF}}};
  ASSERT_TRUE(PlainPeakSearch(peaks, minusOnes, 3, 1, 24, false));
  EXPECT_EQ(peaks, std::vector<double>{-6140.0});
  // The lowest value, -2, counts as 1, giving 20 log10(1 / 8388608).
  const Sample24 minusTwo[2] = {{{0xFF, 0xFF, 0xFF}}, {{0xFE, 0xFF, 0xFF}}};
  ASSERT_TRUE(PlainPeakSearch(peaks, minusTwo, 2, 1, 24, false));
  EXPECT_DOUBLE_EQ(peaks[0], -138.47379800543135);

  // The minimum int has no positive int counterpart, so the peak must be negated in 64 bits to
  // reach 2^31.
  const int fullScale[3] = {0, -2147483647 - 1, 0};
  ASSERT_TRUE(PlainPeakSearch(peaks, fullScale, 3, 1, 32, false));
  EXPECT_EQ(peaks[0], 0.0);

  // The NaN sits between the numbers to show that it neither replaces the 0.25 before it nor hides
  // the 0.5 after it.
  const float withNaN[3] = {0.25f, std::numeric_limits<float>::quiet_NaN(), -0.5f};
  ASSERT_TRUE(PlainPeakSearch(peaks, withNaN, 3, 1, 32, true));
  EXPECT_DOUBLE_EQ(peaks[0], -6.020599913279624);
}

TEST(PeakSearchTest, EmptyBlocksAndUnsupportedFormats) {
  std::vector<double> peaks = {1.0, 2.0};
  ASSERT_TRUE(PlainPeakSearch(peaks, nullptr, 0, 3, 16, false));
  EXPECT_EQ(peaks, (std::vector<double>{-6140.0, -6140.0, -6140.0}));
  ASSERT_TRUE(PlainPeakSearch(peaks, nullptr, 10, 0, 16, false));
  EXPECT_TRUE(peaks.empty());
  peaks = {1.0};
  // The vector is resized before the format is rejected: the old 1.0 stays and only the two added
  // channels get the silence value.
  EXPECT_FALSE(PlainPeakSearch(peaks, nullptr, 10, 3, 64, false));
  EXPECT_EQ(peaks, (std::vector<double>{1.0, -6140.0, -6140.0}));
}

// A channel of 2^30 + 16 int samples is 4 GiB + 64 bytes: 4096 views of one zeroed 1 MiB memfd
// side by side (small enough to stay in cache), then a private page whose last sample is 2^30. Byte arithmetic in 32 bits
// would see only 64 bytes of zeros.
TEST(PeakSearchTest, BlocksOfFourGibibytesAndMore) {
  constexpr std::size_t kPiece = 1u << 20, kPieces = 4096, kPage = 4096;
  const std::size_t reserved = kPiece * kPieces + kPage;
  // Reserving the whole range first lets the MAP_FIXED calls below replace only pages this test
  // owns.
  void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(base, MAP_FAILED) << "cannot reserve 4 GiB of address space";
  const int fd = memfd_create("peak_search_test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kPiece), 0);
  auto* bytes = static_cast<unsigned char*>(base);
  for (std::size_t i = 0; i < kPieces; ++i)
    ASSERT_NE(mmap(bytes + i * kPiece, kPiece, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0), MAP_FAILED);
  // The mappings keep the memfd's memory alive after the descriptor is closed.
  close(fd);
  void* tail = mmap(bytes + kPieces * kPiece, kPage, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  ASSERT_NE(tail, MAP_FAILED);
  auto* lastSamples = static_cast<int*>(tail);
  // Index 15 is the last of the 16 samples past 4 GiB; 2^30 / 2^31 is 0.5, hence the -6.02 dB
  // expected below.
  lastSamples[15] = 1 << 30;

  std::vector<double> peaks;
  const unsigned frames = (1u << 30) + 16;
  EXPECT_TRUE(PlainPeakSearch(peaks, base, frames, 1, 32, false));
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_DOUBLE_EQ(peaks[0], -6.020599913279624);
  munmap(base, reserved);
}

}  // namespace
}  // namespace dsp
