#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(RandomTest, FixedStateSequences) {
  Random::BasicGenerator64 basic(false);
  EXPECT_EQ(basic.Generate(), 0x7DB63699196FB868u);
  EXPECT_EQ(basic.Generate(), 0xD417448DBB823AE4u);
  EXPECT_EQ(basic.Generate(), 0x5FD06C93905EEB2Eu);
  basic.InitDefinite();
  EXPECT_EQ(basic.Generate(), 0x7DB63699196FB868u);

  Random::Generator64 gen(false);
  const uint64_t first[] = {0x408190391AD82A44u, 0x7D52C51424ECB5D6u, 0x78374494A862BC2Bu};
  for (uint64_t v : first) EXPECT_EQ(gen.Generate(), v);
  gen.InitDefinite();
  for (uint64_t v : first) EXPECT_EQ(gen.Generate(), v);
}

TEST(RandomTest, RefillingTheTankKeepsTheBasicSequence) {
  Random::Generator64 gen(false);
  for (int i = 0; i < 5; ++i) gen.Generate();
  gen.InitRandomTank();

  // The basic generator has made 119 table values and 5 replacements; the refill continues
  // from there instead of restarting.
  Random::BasicGenerator64 shadow(false);
  for (int i = 0; i < Random::Generator64::kTankSize + 5; ++i) shadow.Generate();
  uint64_t tank[Random::Generator64::kTankSize];
  for (uint64_t& v : tank) v = shadow.Generate();
  // The selector restarts at 1, so the first slot drawn is (17509 - 1) * 119 / 32718.
  EXPECT_EQ(gen.Generate(), tank[(17509 - 1) * 119 / 32718]);
}

TEST(RandomTest, SeedBytesOfZeroBecomeOne) {
  // h = (wall + mono) ^ 0xF0F0F0F0DEADBEEF; pick readings that make h zero.
  Random::BasicGenerator64 zeroSeed(false);
  zeroSeed._Seed(0xF0F0F0F0DEADBEEFull, 0);
  Random::BasicGenerator64 definite(false);
  // All states 1 and position 0: the fixed sequence.
  EXPECT_EQ(zeroSeed.Generate(), definite.Generate());
  EXPECT_EQ(zeroSeed.Generate(), definite.Generate());
}

TEST(RandomTest, ClockSeedsDiffer) {
  std::set<uint64_t> firsts;
  for (int i = 0; i < 20; ++i) firsts.insert(Random::Generator64(true).Generate());
  EXPECT_GT(firsts.size(), 15u);

  Random::Generator64 gen(true);
  std::set<uint64_t> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(gen.Generate());
  EXPECT_GT(seen.size(), 9990u);
}

}  // namespace
