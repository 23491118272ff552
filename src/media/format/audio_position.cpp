#include "media/format/audio_position.h"

#include <cmath>
#include <limits>

#include "media/internal/json_read.h"
#include "media/format/internal/position_math.h"
#include "media/format/video_position.h"

namespace media {

using impl::SatAdd;
using impl::SatSub;
using Wide = __int128;

namespace {
constexpr ratio::NaturalRatio32 Base(unsigned rate) { return {1, rate}; }
constexpr ratio::NaturalRatio32 kMillisecond{1, 1000};
constexpr ratio::NaturalRatio32 kMicrosecond{1, 1000000};

AudioPosition FromUnits(unsigned rate, long amount, const ratio::NaturalRatio32& unit) {
  if (rate == 0) return AudioPosition();
  int64_t count = 0;
  if (!ratio::ResampleCounter(amount, unit, Base(rate), count, ratio::RoundDown)) count = 0;
  return AudioPosition(count, rate);
}
}  // namespace

bool AudioPosition::_Convert(const AudioPosition& other, ratio::Rounding mode, int64_t& result) const {
  if (other._rate == _rate) {
    result = other._count;
    return true;
  }
  return ratio::ResampleCounter(other._count, Base(other._rate), Base(_rate), result, mode);
}

bool AudioPosition::_Convert(const VideoPosition& video, ratio::Rounding mode, int64_t& result) const {
  return ratio::ResampleCounter(video.GetCount(), video.GetFramePeriod(), Base(_rate), result, mode);
}

AudioPosition AudioPosition::FromSeconds(unsigned rate, double seconds) {
  if (rate == 0 || !impl::Finite(seconds)) return AudioPosition();
  return AudioPosition(impl::TruncSat(static_cast<long double>(rate) * seconds), rate);
}

AudioPosition AudioPosition::FromSecondsNearest(unsigned rate, double seconds) {
  if (rate == 0 || !impl::Finite(seconds)) return AudioPosition();
  return AudioPosition(impl::TruncSat(std::round(static_cast<long double>(rate) * seconds)), rate);
}

AudioPosition AudioPosition::FromMillisecs(unsigned rate, long ms) {
  return FromUnits(rate, ms, kMillisecond);
}

AudioPosition AudioPosition::FromMicrosecs(unsigned rate, long us) {
  return FromUnits(rate, us, kMicrosecond);
}

double AudioPosition::GetSeconds() const {
  if (_rate == 0) return 0.0;
  return static_cast<double>(static_cast<long double>(_count) / _rate);
}

int64_t AudioPosition::GetMillisecs() const {
  int64_t ms = 0;
  if (_rate == 0 || !ratio::ResampleCounter(_count, Base(_rate), kMillisecond, ms, ratio::RoundUp)) return 0;
  return ms;
}

int64_t AudioPosition::GetMicrosecs() const {
  // Every unit's start and end pass through here: plain rounding up wherever count x 10^6
  // fits; the general rescaling (the same result) only beyond.
  constexpr int64_t kPlainLimit = std::numeric_limits<int64_t>::max() / 1000000;
  if (_rate != 0 && _count >= 0 && _count <= kPlainLimit)
    return int64_t((uint64_t(_count) * 1000000 + _rate - 1) / _rate);
  int64_t us = 0;
  if (_rate == 0 || !ratio::ResampleCounter(_count, Base(_rate), kMicrosecond, us, ratio::RoundUp)) return 0;
  return us;
}

bool AudioPosition::SetSeconds(double seconds) {
  if (_rate == 0 || !impl::Finite(seconds)) return false;
  _count = impl::TruncSat(static_cast<long double>(_rate) * seconds);
  return true;
}

bool AudioPosition::SetMillisecs(long ms) {
  int64_t count = 0;
  if (_rate == 0 || !ratio::ResampleCounter(ms, kMillisecond, Base(_rate), count, ratio::RoundDown))
    return false;
  _count = count;
  return true;
}

bool AudioPosition::SetMicrosecs(long us) {
  int64_t count = 0;
  if (_rate == 0 || !ratio::ResampleCounter(us, kMicrosecond, Base(_rate), count, ratio::RoundDown))
    return false;
  _count = count;
  return true;
}

bool AudioPosition::Set(const AudioPosition& other) {
  int64_t count = 0;
  if (_rate == 0 || other._rate == 0 || !_Convert(other, ratio::RoundDown, count)) return false;
  _count = count;
  return true;
}

bool AudioPosition::Set(const VideoPosition& video) {
  int64_t count = 0;
  if (_rate == 0 || !video.IsValid() || !_Convert(video, ratio::RoundDown, count)) return false;
  _count = count;
  return true;
}

bool AudioPosition::Quantify(unsigned q) {
  if (q == 0) return false;
  if (q > 1) _count = impl::QuantifyCount(_count, q);
  return true;
}

AudioPosition& AudioPosition::operator+=(const AudioPosition& other) {
  int64_t n = 0;
  if (_rate && other._rate && other._count && _Convert(other, ratio::RoundDown, n))
    _count = SatAdd(_count, n);
  return *this;
}

AudioPosition& AudioPosition::operator-=(const AudioPosition& other) {
  int64_t n = 0;
  if (_rate && other._rate && other._count && _Convert(other, ratio::RoundUp, n))
    _count = SatSub(_count, n);
  return *this;
}

AudioPosition& AudioPosition::operator+=(const VideoPosition& video) {
  int64_t n = 0;
  if (_rate && video.IsValid() && video.GetCount() && _Convert(video, ratio::RoundDown, n))
    _count = SatAdd(_count, n);
  return *this;
}

AudioPosition& AudioPosition::operator-=(const VideoPosition& video) {
  int64_t n = 0;
  if (_rate && video.IsValid() && video.GetCount() && _Convert(video, ratio::RoundUp, n))
    _count = SatSub(_count, n);
  return *this;
}

AudioPosition AudioPosition::operator+(const AudioPosition& other) const {
  if (!_rate || !other._rate) return AudioPosition();
  if (other._count == 0) return *this;
  int64_t n = 0;
  if (!_Convert(other, ratio::RoundDown, n)) return AudioPosition();
  return AudioPosition(SatAdd(_count, n), _rate);
}

AudioPosition AudioPosition::operator-(const AudioPosition& other) const {
  if (!_rate || !other._rate) return AudioPosition();
  if (other._count == 0) return *this;
  int64_t n = 0;
  if (!_Convert(other, ratio::RoundUp, n)) return AudioPosition();
  return AudioPosition(SatSub(_count, n), _rate);
}

AudioPosition AudioPosition::operator+(const VideoPosition& video) const {
  if (!_rate || !video.IsValid()) return AudioPosition();
  if (video.GetCount() == 0) return *this;
  int64_t n = 0;
  if (!_Convert(video, ratio::RoundDown, n)) return AudioPosition();
  return AudioPosition(SatAdd(_count, n), _rate);
}

AudioPosition AudioPosition::operator-(const VideoPosition& video) const {
  if (!_rate || !video.IsValid()) return AudioPosition();
  if (video.GetCount() == 0) return *this;
  int64_t n = 0;
  if (!_Convert(video, ratio::RoundUp, n)) return AudioPosition();
  return AudioPosition(SatSub(_count, n), _rate);
}

AudioPosition AudioPosition::operator+(const SampleCounter& n) const {
  return AudioPosition(SatAdd(_count, n), _rate);
}

AudioPosition AudioPosition::operator-(const SampleCounter& n) const {
  return AudioPosition(SatSub(_count, n), _rate);
}

AudioPosition& AudioPosition::AddSeconds(double seconds) {
  if (_rate && impl::Finite(seconds))
    _count = SatAdd(_count, impl::TruncSat(static_cast<long double>(_rate) * seconds));
  return *this;
}

AudioPosition& AudioPosition::SubtractSeconds(double seconds) {
  if (_rate && impl::Finite(seconds))
    _count = SatSub(_count, impl::TruncSat(static_cast<long double>(_rate) * seconds));
  return *this;
}

// Exact: count1 / rate1 against count2 / rate2 as 128-bit cross products.
bool AudioPosition::operator==(const AudioPosition& other) const {
  if (!_rate || !other._rate) return !_rate && !other._rate;
  if (_rate == other._rate) return _count == other._count;
  return Wide{_count} * other._rate == Wide{other._count} * _rate;
}

bool AudioPosition::operator<(const AudioPosition& other) const {
  if (!_rate || !other._rate) return false;
  return Wide{_count} * other._rate < Wide{other._count} * _rate;
}

bool AudioPosition::operator>(const AudioPosition& other) const {
  if (!_rate || !other._rate) return false;
  return Wide{_count} * other._rate > Wide{other._count} * _rate;
}

namespace {
// count / rate against frames x num / den: count x den against frames x num x rate (< 2^127).
int CompareWithVideo(int64_t count, unsigned rate, const VideoPosition& video) {
  const ratio::NaturalRatio32& p = video.GetFramePeriod();
  const Wide a = Wide{count} * p.denominator;
  const Wide b = Wide{video.GetCount()} * p.numerator * rate;
  return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace

bool AudioPosition::operator==(const VideoPosition& video) const {
  if (!video.IsValid()) return _rate == 0;
  if (_rate == 0) return false;
  return CompareWithVideo(_count, _rate, video) == 0;
}

bool AudioPosition::operator<(const VideoPosition& video) const {
  return _rate && video.IsValid() && CompareWithVideo(_count, _rate, video) < 0;
}

bool AudioPosition::operator>(const VideoPosition& video) const {
  return _rate && video.IsValid() && CompareWithVideo(_count, _rate, video) > 0;
}

void AudioPosition::GetToJson(JSON::Value& json) const {
  json.Clear();
  json.SetTypeObject();
  json[L"pos"] = static_cast<long>(_count);
  json[L"Fs"] = static_cast<unsigned int>(_rate);
}

bool AudioPosition::SetFromJson(const JSON::Value& json) {
  _count = impl::ReadMember<long>(json, L"pos");
  _rate = impl::ReadMember<unsigned int>(json, L"Fs");
  return _rate != 0;
}

}  // namespace media
