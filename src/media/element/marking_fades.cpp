// Playing a marking: the common gain, the fade ramps and the gain envelope laid over one
// buffer by its position in the file. Nothing is kept between buffers: each buffer computes
// the part of every ramp that falls into it, so ramps continue seamlessly across buffers.
#include <algorithm>

#include "media/element/elem_marking.h"
#include "media/format/position_math.h"

namespace media {

namespace {

// The buffer's stretch of the file in samples at its own rate.
struct Span {
  unsigned rate;
  int64_t p0;  // first frame
  int64_t p1;  // one past the last frame

  int64_t S(double seconds) const { return AudioPosition::FromSeconds(rate, seconds).GetCount(); }
  // Frame offset inside the buffer; saturated for ramps far outside it.
  SampleCounter Offset(int64_t at) const { return SampleCounter(impl::SatSub(at, p0)); }
};

SampleCounter Length(int64_t from, int64_t to) { return SampleCounter(impl::SatSub(to, from)); }

void ApplyEnvelope(AudioBuffer& buffer, const Span& span, const std::vector<GainPoint>& points) {
  const GainPoint& first = points.front();
  const GainPoint& last = points.back();
  if (first.position > AudioPosition(span.p1, span.rate).GetSeconds()) {
    buffer.ApplyGain(first.gain, SampleCounter(0), SampleCounter(0));
    return;
  }
  const double t0 = AudioPosition(span.p0, span.rate).GetSeconds();
  auto p = std::upper_bound(points.begin(), points.end(), t0,
                            [](double t, const GainPoint& point) { return t < point.position; });
  if (p == points.end()) {
    buffer.ApplyGain(last.gain, SampleCounter(0), SampleCounter(0));
    return;
  }
  int64_t e = span.S(p->position);
  if (p == points.begin()) {
    // Before the first point the envelope holds the first point's gain.
    if (e > span.p0) buffer.ApplyGain(p->gain, SampleCounter(0), span.Offset(e));
  } else {
    const int64_t f = span.S(std::prev(p)->position);
    if (e != f) buffer.ApplyGainFade(std::prev(p)->gain, p->gain, span.Offset(f), Length(f, e));
  }
  for (auto q = std::next(p); q != points.end(); ++q) {
    const int64_t d = span.S(q->position);
    // Points on one sample make no zero-length ramp: the gain jumps.
    if (d != e) buffer.ApplyGainFade(std::prev(q)->gain, q->gain, span.Offset(e), Length(e, d));
    if (d > span.p1) return;
    e = d;
  }
  // A last point inside the first sample of the file still holds its gain to the end.
  if (e < span.p1) buffer.ApplyGain(last.gain, span.Offset(e), SampleCounter(0));
}

}  // namespace

void MediaElemMarking::ApplyFadesRubberGain(AudioBuffer& buffer) const {
  const unsigned rate = buffer.GetSampleFrequency();
  if (rate == 0) return;
  AudioPosition start(0L, rate);
  start.Set(buffer.GetAudioPosition());
  const Span span{rate, start.GetCount(),
                  impl::SatAdd(start.GetCount(), buffer.GetNumPcmSamples())};

  if (_commonGain != 1.0) buffer.ApplyGain(_commonGain, SampleCounter(0), SampleCounter(0));

  int64_t a = span.S(_rollIn);
  int64_t e = span.S(_rollIn + _fadeIn);
  if (a <= span.p1 && e > span.p0 && e > a)
    buffer.ApplyGainFade(_fadesLeastGain, 1.0, span.Offset(a), Length(a, e));

  a = span.S(_rollIn + _duration - _fadeOut);
  e = span.S(_rollIn + _duration);
  if (e > span.p0 && a <= span.p1 && e > a)
    buffer.ApplyGainFade(1.0, _fadesLeastGain, span.Offset(a), Length(a, e));

  if (_gainList && _gainList->GetNumPoints() > 0)
    ApplyEnvelope(buffer, span, _gainList->GetPoints());
}

}  // namespace media
