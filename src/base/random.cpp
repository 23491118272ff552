/*
 * Produces repeatable or clock-seeded 64-bit values in two stages. Eight small generators each
 * give one byte, and a rotating position decides where the bytes land. The second stage hands out
 * a table entry and puts a fresh value in its place, so the basic generator must be set before the
 * table is filled.
 */
#include "base/random.h"

#include "base/clocks.h"

namespace Random {

namespace {

// Multiplier and prime modulus of each byte generator.
constexpr uint32_t kMul[8] = {13297, 23563, 14303, 3301, 19661, 7027, 23339, 16057};
constexpr uint32_t kMod[8] = {32713, 32717, 32719, 32749, 32713, 32717, 32719, 32749};

constexpr uint32_t kSelectorMul = 17509;
constexpr uint32_t kSelectorMod = 32719;

}  // namespace

BasicGenerator64::BasicGenerator64(bool randomized) {
  if (randomized) InitRandomized();
  else InitDefinite();
}

void BasicGenerator64::InitDefinite() {
  for (uint32_t& s : _s) s = 1;
  _position = 0;
}

void BasicGenerator64::InitRandomized() {
  FileTimeVal wall;
  os::GetSystemTime(wall);
  _Seed(static_cast<uint64_t>(wall.ticks), hrt::GetClock());
}

void BasicGenerator64::_Seed(uint64_t wallTicks, uint64_t monotonic) {
  _position = static_cast<uint32_t>(monotonic) + static_cast<uint32_t>(monotonic >> 32);
  const uint64_t h = (wallTicks + monotonic) ^ 0xF0F0F0F0DEADBEEFull;
  for (int i = 0; i < 8; ++i) {
    const uint32_t byte = static_cast<uint32_t>(h >> (8 * i)) & 0xFF;
    // A multiplicative generator stuck at 0 would stay 0.
    _s[i] = byte == 0 ? 1 : byte;
  }
}

uint64_t BasicGenerator64::Generate() {
  _position = _position * 22695477u + 1u;
  const uint32_t p = _position >> 29;
  uint64_t result = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    _s[i] = _s[i] * kMul[i] % kMod[i];
    // The state lies in 1..modulus-1, so this scales to 0..255. From state 1, generator 0 steps to
    // 13297 and gives 13296 * 256 / 32712 = 104.
    const uint64_t byte = (_s[i] - 1) * 256 / (kMod[i] - 1);
    result |= byte << (8 * ((p + i) % 8));
  }
  return result;
}

Generator64::Generator64(bool randomized) : _basic(randomized) { InitRandomTank(); }

void Generator64::InitDefinite() {
  _basic.InitDefinite();
  InitRandomTank();
}

void Generator64::InitRandomized() {
  _basic.InitRandomized();
  InitRandomTank();
}

void Generator64::InitRandomTank() {
  _selector = 1;
  for (uint64_t& v : _tank) v = _basic.Generate();
}

uint64_t Generator64::Generate() {
  _selector = _selector * kSelectorMul % kSelectorMod;
  // The same scaling gives a slot in 0..118, since the selector stays below its modulus.
  const uint32_t k = (_selector - 1) * kTankSize / (kSelectorMod - 1);
  const uint64_t result = _tank[k];
  _tank[k] = _basic.Generate();
  return result;
}

}  // namespace Random
