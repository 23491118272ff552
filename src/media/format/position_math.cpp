/*
 * Carries position counts between time bases and to and from seconds, milliseconds and
 * microseconds. Integer conversions go through ratio::ResampleCounter, while seconds go through
 * long double and TruncSat. Setters and steps work out the new count first and store it only on
 * success, so a refused call leaves the position as it was.
 */
#include "media/format/position_math.h"

namespace media::impl {

namespace {
constexpr ratio::NaturalRatio32 kMillisecond{1, 1000};
constexpr ratio::NaturalRatio32 kMicrosecond{1, 1000000};

// Units of base per second x seconds, as the positions have always computed it.
long double UnitsIn(const ratio::NaturalRatio32& base, double seconds) {
  // Divides before multiplying, the reverse of SetSeconds. Swapping the order could move a result
  // across a whole unit before truncation.
  return static_cast<long double>(base.denominator) / base.numerator * seconds;
}
}  // namespace

bool TimeCount::_Convert(const TimeCount& other, ratio::Rounding mode, int64_t& result) const {
  if (other._base == _base) {
    result = other._count;
    return true;
  }
  return ratio::ResampleCounter(other._count, other._base, _base, result, mode);
}

double TimeCount::GetSeconds() const {
  if (!IsValid()) return 0.0;
  return static_cast<double>(static_cast<long double>(_count) * _base.numerator / _base.denominator);
}

int64_t TimeCount::GetMillisecs() const {
  int64_t ms = 0;
  if (!IsValid() || !ratio::ResampleCounter(_count, _base, kMillisecond, ms, ratio::RoundUp)) return 0;
  return ms;
}

int64_t TimeCount::GetMicrosecs() const {
  // Every audio unit's start and end pass through here: plain rounding up wherever count x 10^6
  // fits in a base of 1/n; the general rescaling (the same result) only beyond.
  constexpr int64_t kPlainLimit = kMaxCount / 1000000;
  // Negative counts are left out because adding denominator - 1 rounds up only for counts from 0.
  // One sample at 48000 gives (1000000 + 47999) / 48000 = 21. The unsigned sum has room for the
  // added term even at the limit.
  if (_base.numerator == 1 && _base.denominator != 0 && _count >= 0 && _count <= kPlainLimit)
    return int64_t((uint64_t(_count) * 1000000 + _base.denominator - 1) / _base.denominator);
  int64_t us = 0;
  if (!IsValid() || !ratio::ResampleCounter(_count, _base, kMicrosecond, us, ratio::RoundUp)) return 0;
  return us;
}

bool TimeCount::SetSeconds(double seconds) {
  if (!IsValid() || !Finite(seconds)) return false;
  // A finite value too large for the count saturates here instead of failing.
  _count = TruncSat(static_cast<long double>(seconds) * _base.denominator / _base.numerator);
  return true;
}

bool TimeCount::SetMillisecs(long ms) {
  int64_t count = 0;
  // Rounds toward minus infinity: -1 ms at 44100 is -44.1 samples and becomes -45.
  if (!IsValid() || !ratio::ResampleCounter(ms, kMillisecond, _base, count, ratio::RoundDown)) return false;
  _count = count;
  return true;
}

bool TimeCount::SetMicrosecs(long us) {
  int64_t count = 0;
  if (!IsValid() || !ratio::ResampleCounter(us, kMicrosecond, _base, count, ratio::RoundDown)) return false;
  _count = count;
  return true;
}

bool TimeCount::Set(const TimeCount& other) {
  int64_t count = 0;
  if (!IsValid() || !other.IsValid() || !_Convert(other, ratio::RoundDown, count)) return false;
  _count = count;
  return true;
}

bool TimeCount::Quantify(unsigned q) {
  if (q == 0) return false;
  if (q > 1) _count = QuantifyCount(_count, q);
  return true;
}

bool TimeCount::_Step(const TimeCount& other, int sign) {
  if (!IsValid() || !other.IsValid()) return false;
  if (other._count == 0) return true;
  int64_t n = 0;
  // The opposite roundings make both results the floor of the exact one: 10 - 1.088 takes off 2
  // and gives 8.
  if (!_Convert(other, sign > 0 ? ratio::RoundDown : ratio::RoundUp, n)) return false;
  _count = sign > 0 ? SatAdd(_count, n) : SatSub(_count, n);
  return true;
}

void TimeCount::_StepSeconds(double seconds, int sign) {
  if (!IsValid() || !Finite(seconds)) return;
  const int64_t n = TruncSat(UnitsIn(_base, seconds));
  _count = sign > 0 ? SatAdd(_count, n) : SatSub(_count, n);
}

}  // namespace media::impl
