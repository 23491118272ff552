// random.h
//
// 64-bit pseudo-random generators: `BasicGenerator64` combines eight small multiplicative
// congruential generators (one byte each) whose byte positions a linear congruential
// generator rotates; `Generator64` draws through a 119-value shuffle table in front of it.
// Either starts from a fixed state (repeatable) or from the clocks.
//
//   Random::Generator64 gen(true);   // seeded from the wall and monotonic clocks
//   uint64_t r = gen.Generate();
//
// No internal locking: an instance belongs to one thread at a time.
#pragma once

#include <cstdint>

namespace Random {

class BasicGenerator64 {
 public:
  explicit BasicGenerator64(bool randomized);

  void InitDefinite();    // the fixed start state
  void InitRandomized();  // a state derived from the clocks
  uint64_t Generate();

  // Seeds from given clock readings (wall-clock 100 ns ticks, monotonic ticks); the clocks
  // feed it in InitRandomized, tests feed it fixed readings.
  void _Seed(uint64_t wallTicks, uint64_t monotonic);

 private:
  uint32_t _s[8];
  uint32_t _position;
};

class Generator64 {
 public:
  static constexpr int kTankSize = 119;

  explicit Generator64(bool randomized);

  void InitDefinite();
  void InitRandomized();
  // Resets the selector and refills the table from the basic generator as it stands.
  void InitRandomTank();
  uint64_t Generate();

 private:
  BasicGenerator64 _basic;
  uint32_t _selector;
  uint64_t _tank[kTankSize];
};

}  // namespace Random
