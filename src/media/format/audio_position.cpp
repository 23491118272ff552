/*
 * Builds audio positions from seconds, milliseconds or microseconds and stores them as JSON.
 * Integer units go through one rational conversion that rounds down; seconds are multiplied in
 * long double and saturate. A zero rate gives the default position.
 */
#include "media/format/audio_position.h"

#include "media/internal/json_read.h"

namespace media {

namespace {
AudioPosition FromUnits(unsigned rate, long amount, const ratio::NaturalRatio32& unit) {
  if (rate == 0) return AudioPosition();
  int64_t count = 0;
  // Rounding down also holds below zero: -1 ms at 44100 Hz is -44.1 frames and becomes -45.
  if (!ratio::ResampleCounter(amount, unit, {1, rate}, count, ratio::RoundDown)) count = 0;
  return AudioPosition(count, rate);
}
}  // namespace

AudioPosition AudioPosition::FromSeconds(unsigned rate, double seconds) {
  if (rate == 0 || !impl::Finite(seconds)) return AudioPosition();
  return AudioPosition(impl::TruncSat(static_cast<long double>(rate) * seconds), rate);
}

AudioPosition AudioPosition::FromSecondsNearest(unsigned rate, double seconds) {
  if (rate == 0 || !impl::Finite(seconds)) return AudioPosition();
  // 0.29 s at rate 100 lies just under 29 in binary: this gives 29, FromSeconds 28.
  return AudioPosition(impl::TruncSat(std::round(static_cast<long double>(rate) * seconds)), rate);
}

AudioPosition AudioPosition::FromMillisecs(unsigned rate, long ms) {
  return FromUnits(rate, ms, {1, 1000});
}

AudioPosition AudioPosition::FromMicrosecs(unsigned rate, long us) {
  return FromUnits(rate, us, {1, 1000000});
}

void AudioPosition::GetToJson(JSON::Value& json) const {
  json.Clear();
  json.SetTypeObject();
  json[L"pos"] = static_cast<long>(_count);
  json[L"Fs"] = static_cast<unsigned int>(GetSampleRate());
}

bool AudioPosition::SetFromJson(const JSON::Value& json) {
  _count = impl::ReadMember<long>(json, L"pos");
  _base = {1, impl::ReadMember<unsigned int>(json, L"Fs")};
  return _base.denominator != 0;
}

}  // namespace media
