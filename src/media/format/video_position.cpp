#include "media/format/video_position.h"

#include "media/internal/json_read.h"
#include "media/format/internal/position_math.h"

namespace media {

using impl::SatAdd;
using impl::SatSub;
using Wide = __int128;

namespace {
constexpr ratio::NaturalRatio32 kMillisecond{1, 1000};
constexpr ratio::NaturalRatio32 kMicrosecond{1, 1000000};

bool SameTerms(const ratio::NaturalRatio32& a, const ratio::NaturalRatio32& b) {
  return a.numerator == b.numerator && a.denominator == b.denominator;
}

// count1 x num1 / den1 against count2 x num2 / den2, cross-multiplied (< 2^127).
int Compare(const VideoPosition& a, const VideoPosition& b) {
  const ratio::NaturalRatio32& p = a.GetFramePeriod();
  const ratio::NaturalRatio32& q = b.GetFramePeriod();
  const Wide x = Wide{a.GetCount()} * p.numerator * q.denominator;
  const Wide y = Wide{b.GetCount()} * q.numerator * p.denominator;
  return x < y ? -1 : (x > y ? 1 : 0);
}
}  // namespace

bool VideoPosition::_Convert(const VideoPosition& other, ratio::Rounding mode, int64_t& result) const {
  if (other._period == _period) {
    result = other._count;
    return true;
  }
  return ratio::ResampleCounter(other._count, other._period, _period, result, mode);
}

bool VideoPosition::_Convert(const AudioPosition& audio, ratio::Rounding mode, int64_t& result) const {
  return ratio::ResampleCounter(audio.GetCount(), {1, audio.GetSampleRate()}, _period, result, mode);
}

double VideoPosition::GetSeconds() const {
  if (!IsValid()) return 0.0;
  return static_cast<double>(static_cast<long double>(_count) * _period.numerator /
                             _period.denominator);
}

int64_t VideoPosition::GetMillisecs() const {
  int64_t ms = 0;
  if (!IsValid() || !ratio::ResampleCounter(_count, _period, kMillisecond, ms, ratio::RoundUp)) return 0;
  return ms;
}

int64_t VideoPosition::GetMicrosecs() const {
  int64_t us = 0;
  if (!IsValid() || !ratio::ResampleCounter(_count, _period, kMicrosecond, us, ratio::RoundUp)) return 0;
  return us;
}

bool VideoPosition::SetSeconds(double seconds) {
  if (!IsValid() || !impl::Finite(seconds)) return false;
  _count = impl::TruncSat(static_cast<long double>(seconds) * _period.denominator / _period.numerator);
  return true;
}

bool VideoPosition::SetMillisecs(long ms) {
  int64_t count = 0;
  if (!IsValid() || !ratio::ResampleCounter(ms, kMillisecond, _period, count, ratio::RoundDown))
    return false;
  _count = count;
  return true;
}

bool VideoPosition::SetMicrosecs(long us) {
  int64_t count = 0;
  if (!IsValid() || !ratio::ResampleCounter(us, kMicrosecond, _period, count, ratio::RoundDown))
    return false;
  _count = count;
  return true;
}

bool VideoPosition::Set(const AudioPosition& audio) {
  int64_t count = 0;
  if (!IsValid() || !audio.IsValid() || !_Convert(audio, ratio::RoundDown, count)) return false;
  _count = count;
  return true;
}

bool VideoPosition::Set(const VideoPosition& other) {
  int64_t count = 0;
  if (!IsValid() || !other.IsValid() || !_Convert(other, ratio::RoundDown, count)) return false;
  _count = count;
  return true;
}

bool VideoPosition::Quantify(unsigned n) {
  if (n == 0) return false;
  if (n > 1) _count = impl::QuantifyCount(_count, n);
  return true;
}

VideoPosition& VideoPosition::operator+=(const VideoPosition& other) {
  int64_t n = 0;
  if (IsValid() && other.IsValid() && other._count && _Convert(other, ratio::RoundDown, n))
    _count = SatAdd(_count, n);
  return *this;
}

VideoPosition& VideoPosition::operator-=(const VideoPosition& other) {
  int64_t n = 0;
  if (IsValid() && other.IsValid() && other._count && _Convert(other, ratio::RoundUp, n))
    _count = SatSub(_count, n);
  return *this;
}

VideoPosition& VideoPosition::operator+=(const AudioPosition& audio) {
  int64_t n = 0;
  if (IsValid() && audio.IsValid() && audio.GetCount() && _Convert(audio, ratio::RoundDown, n))
    _count = SatAdd(_count, n);
  return *this;
}

VideoPosition& VideoPosition::operator-=(const AudioPosition& audio) {
  int64_t n = 0;
  if (IsValid() && audio.IsValid() && audio.GetCount() && _Convert(audio, ratio::RoundUp, n))
    _count = SatSub(_count, n);
  return *this;
}

VideoPosition VideoPosition::operator+(const FrameCounter& n) const {
  return VideoPosition(SatAdd(_count, n), _period);
}

VideoPosition VideoPosition::operator-(const FrameCounter& n) const {
  return VideoPosition(SatSub(_count, n), _period);
}

VideoPosition VideoPosition::operator+(const VideoPosition& other) const {
  if (!IsValid() || !other.IsValid()) return VideoPosition();
  if (other._count == 0) return *this;
  int64_t n = 0;
  if (!_Convert(other, ratio::RoundDown, n)) return VideoPosition();
  return VideoPosition(SatAdd(_count, n), _period);
}

VideoPosition VideoPosition::operator-(const VideoPosition& other) const {
  if (!IsValid() || !other.IsValid()) return VideoPosition();
  if (other._count == 0) return *this;
  int64_t n = 0;
  if (!_Convert(other, ratio::RoundUp, n)) return VideoPosition();
  return VideoPosition(SatSub(_count, n), _period);
}

VideoPosition VideoPosition::operator+(const AudioPosition& audio) const {
  if (!IsValid() || !audio.IsValid()) return VideoPosition();
  if (audio.GetCount() == 0) return *this;
  int64_t n = 0;
  if (!_Convert(audio, ratio::RoundDown, n)) return VideoPosition();
  return VideoPosition(SatAdd(_count, n), _period);
}

VideoPosition VideoPosition::operator-(const AudioPosition& audio) const {
  if (!IsValid() || !audio.IsValid()) return VideoPosition();
  if (audio.GetCount() == 0) return *this;
  int64_t n = 0;
  if (!_Convert(audio, ratio::RoundUp, n)) return VideoPosition();
  return VideoPosition(SatSub(_count, n), _period);
}

VideoPosition& VideoPosition::AddSeconds(double seconds) {
  if (IsValid() && impl::Finite(seconds))
    _count = SatAdd(_count, impl::TruncSat(static_cast<long double>(_period.denominator) /
                                           _period.numerator * seconds));
  return *this;
}

VideoPosition& VideoPosition::SubtractSeconds(double seconds) {
  if (IsValid() && impl::Finite(seconds))
    _count = SatSub(_count, impl::TruncSat(static_cast<long double>(_period.denominator) /
                                           _period.numerator * seconds));
  return *this;
}

bool VideoPosition::operator==(const VideoPosition& other) const {
  if (!IsValid()) return !other.IsValid();
  if (!other.IsValid()) return false;
  if (SameTerms(_period, other._period)) return _count == other._count;
  return Compare(*this, other) == 0;
}

bool VideoPosition::operator<(const VideoPosition& other) const {
  if (!IsValid() || !other.IsValid()) return false;
  if (SameTerms(_period, other._period)) return _count < other._count;
  return Compare(*this, other) < 0;
}

bool VideoPosition::operator>(const VideoPosition& other) const {
  if (!IsValid() || !other.IsValid()) return false;
  if (SameTerms(_period, other._period)) return _count > other._count;
  return Compare(*this, other) > 0;
}

void VideoPosition::GetToJson(JSON::Value& json) const {
  json.Clear();
  json.SetTypeObject();
  json[L"pos"] = static_cast<long>(_count);
  _period.GetToJson(json[L"FP"]);
}

bool VideoPosition::SetFromJson(const JSON::Value& json) {
  _count = impl::ReadMember<long>(json, L"pos");
  const JSON::Value* period = json.Find(L"FP");
  return period != nullptr && _period.SetFromJson(*period);
}

FrameCounter FrameCountDifference(const VideoPosition& a, const VideoPosition& b) {
  return FrameCounter(SatSub(a.GetCount(), b.GetCount()));
}

}  // namespace media
