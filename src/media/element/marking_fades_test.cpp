/*
 * Measures what a marking does to audio by running it over buffers of constant samples, so that
 * each output sample shows the gain applied to it. The fixture builds a one-second buffer at a
 * chosen file position, applies its marking and compares chosen frames with gains worked out by
 * hand. Those tests run for float and double samples; separate ones cover 16-bit samples, where
 * rounding and saturation matter. A tolerance of 0 marks frames that no ramp may touch.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "media/element/elem_marking.h"

namespace media {
namespace {

constexpr unsigned kRate = 48000;
constexpr double kLeast = 0.0316;
constexpr double kMid = kLeast + (1 - kLeast) * 0.5;  // half-way up the fade-in, about 0.5158

// Each frame's gain comes from its index, so a ramp holds to rounding in either float type,
// whatever buffer sizes cut it.
template <class T>
struct SampleType;
template <>
struct SampleType<float> {
  static constexpr AudioCodecType codec = AudioCodecPCM32Float;
  static constexpr double ramp = 1e-6;
};
template <>
struct SampleType<double> {
  static constexpr AudioCodecType codec = AudioCodecPCM64Float;
  static constexpr double ramp = 1e-6;
};
template <>
struct SampleType<short> {
  // No ramp tolerance here: the 16-bit tests state their own, in whole sample steps.
  static constexpr AudioCodecType codec = AudioCodecPCM16Fixed;
};

// A stereo buffer of `frames` frames at `startSecond`, every sample 1 (or 1000 for integers).
template <class T>
AudioBufferPtr Ones(double startSecond, int64_t frames) {
  auto format = std::make_shared<AudioFormat>(SampleType<T>::codec, kRate, 2, nullptr);
  AudioBufferPtr buffer = AudioBuffer::Allocate(format, SampleCounter(frames));
  T* s = reinterpret_cast<T*>(buffer->GetMemoryPtr());
  for (int64_t i = 0; i < frames * 2; ++i) s[i] = std::is_floating_point_v<T> ? T(1) : T(1000);
  buffer->SetAudioPosition(AudioPosition::FromSeconds(kRate, startSecond));
  return buffer;
}

template <class T>
double GainAt(const AudioBufferPtr& buffer, int64_t frame) {
  const T* s = reinterpret_cast<const T*>(buffer->GetMemoryPtr());
  // A non-fatal check, because the fatal gtest assertions cannot be used in a function that
  // returns a value.
  EXPECT_EQ(s[frame * 2], s[frame * 2 + 1]) << "channels differ at " << frame;
  return static_cast<double>(s[frame * 2]);
}

std::shared_ptr<RubberGainList> Envelope(std::initializer_list<std::pair<double, double>> points) {
  auto list = std::make_shared<RubberGainList>();
  for (const auto& [position, gain] : points) list->AddPoint(position, gain, FadeTypeLinear);
  return list;
}

template <class T>
class MarkingFadesTest : public ::testing::Test {
 protected:
  // The gain at each of a buffer's checked frames after the marking ran over it.
  std::vector<double> Gains(double startSecond, std::initializer_list<int64_t> frames) {
    // kRate frames make exactly one second, so frame f lies at startSecond + f / 48000 and 47999
    // is the last frame.
    AudioBufferPtr buffer = Ones<T>(startSecond, kRate);
    marking.ApplyFadesRubberGain(*buffer);
    std::vector<double> gains;
    for (int64_t f : frames) gains.push_back(GainAt<T>(buffer, f));
    return gains;
  }
  void ExpectGains(double startSecond, std::initializer_list<int64_t> frames,
                   std::vector<double> expected, double tolerance) {
    const std::vector<double> gains = Gains(startSecond, frames);
    // The loop runs over the measured gains, so `expected` needs at least as many entries as
    // `frames`.
    for (size_t i = 0; i < gains.size(); ++i)
      EXPECT_NEAR(gains[i], expected[i], tolerance)
          << "buffer at " << startSecond << " s, check " << i;
  }
  MediaElemMarking marking;
};

using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MarkingFadesTest, FloatTypes);

// Without fade lengths both ramps start and end on the same sample and are skipped, although the
// least gain is set. The byte comparison would catch even a change in a sample's last bit.
TYPED_TEST(MarkingFadesTest, IdentityMarkingIsBitExact) {
  AudioBufferPtr buffer = Ones<TypeParam>(3.0, 4800);
  TypeParam* s = reinterpret_cast<TypeParam*>(buffer->GetMemoryPtr());
  for (int i = 0; i < 9600; ++i) s[i] = static_cast<TypeParam>(std::sin(i * 0.01) * 0.9);
  const std::vector<TypeParam> before(s, s + 9600);
  this->marking.SetDuration(10);
  this->marking.SetFadesLeastGain(kLeast);
  this->marking.ApplyFadesRubberGain(*buffer);
  EXPECT_EQ(std::memcmp(before.data(), s, sizeof(TypeParam) * 9600), 0);
}

TYPED_TEST(MarkingFadesTest, FadeInSpansBuffers) {
  this->marking.SetRollIn(1.0);
  this->marking.SetFadeIn(2.0);
  this->marking.SetDuration(10.0);
  this->marking.SetFadesLeastGain(kLeast);
  const double tolerance = SampleType<TypeParam>::ramp;
  // Gain added per frame: 0.9684 over 96000 frames, about 0.00001. The ramp covers samples 48000
  // to 144000.
  const double step = (1 - kLeast) / (2 * kRate);
  // The ramp starts at sample 48000, just past this buffer's last frame. The code still calls the
  // fade with that offset, and no frame may change.
  this->ExpectGains(0.0, {0, 47999}, {1.0, 1.0}, 0);
  // Frame 24000 is half a second into a two-second ramp, a quarter of the way: 0.0316 + 0.9684 / 4
  // = 0.2737.
  this->ExpectGains(1.0, {0, 24000, 47999}, {kLeast, (kLeast + kMid) / 2, kMid - step}, tolerance);
  this->ExpectGains(2.0, {0, 47999}, {kMid, 1.0 - step}, tolerance);
  // The ramp's end is exclusive: sample 144000 is already at full gain.
  this->ExpectGains(3.0, {0}, {1.0}, 0);

  this->marking.SetFadeIn(-1.0);  // a negative fade changes nothing
  this->ExpectGains(1.0, {0, 47999}, {1.0, 1.0}, 0);
}

TYPED_TEST(MarkingFadesTest, FadeOutEndsAtTheRange) {
  this->marking.SetDuration(10.0);
  this->marking.SetFadeOut(2.0);
  this->marking.SetFadesLeastGain(kLeast);
  this->marking.SetCommonGain(0.5);
  // Here the fade-out starts exactly at the buffer's end, so only the common gain shows.
  this->ExpectGains(7.0, {0, 47999}, {0.5, 0.5}, 0);
  const double tolerance = SampleType<TypeParam>::ramp;
  const double step = (1 - kLeast) / (2 * kRate);
  // The common gain multiplies the ramp. Frame 47999 is one step before the middle of the
  // fade-out, so the ramp's gain is still one step above 0.5158 and the product is about 0.2579.
  this->ExpectGains(8.0, {0, 47999}, {0.5, 0.5 * ((1 + kLeast) / 2 + step)}, tolerance);
  // The least gain itself would fall on sample 480000, one past this buffer, so the last frame is
  // one step above it.
  this->ExpectGains(9.0, {47999}, {0.5 * (kLeast + step)}, tolerance);
  this->ExpectGains(10.0, {0, 47999}, {0.5, 0.5}, 0);  // past the range: common gain only
}

TYPED_TEST(MarkingFadesTest, EnvelopeHoldsRampsAndJumps) {
  const double tolerance = SampleType<TypeParam>::ramp;
  this->marking.SetRubberGainList(Envelope({{2.0, 0.5}, {4.0, 1.0}}));
  this->ExpectGains(0.0, {0, 47999}, {0.5, 0.5}, 0);
  // The envelope rises by 0.25 per second: 0.75 at 3 s, 0.875 at 3.5 s, and one frame's share
  // below 1.0 at the end.
  this->ExpectGains(3.0, {0, 24000, 47999}, {0.75, 0.875, 1.0 - 0.25 / kRate}, tolerance);
  // A buffer that starts exactly on the last point finds no later point and takes that point's
  // gain throughout.
  this->ExpectGains(4.0, {0, 47999}, {1.0, 1.0}, 0);
  this->ExpectGains(6.0, {0, 47999}, {1.0, 1.0}, 0);

  // Two points on one sample: no ramp, the gain jumps there.
  this->marking.SetRubberGainList(Envelope({{1.5, 0.5}, {1.5, 0.25}, {3.0, 0.25}}));
  // 1.5 s is frame 24000 of this buffer. Frame 23999 still has the first point's gain, and the
  // next one has the second point's.
  this->ExpectGains(1.0, {0, 23999, 24000, 47999}, {0.5, 0.5, 0.25, 0.25}, 1e-6);

  // A single point inside the file's first sample still sets the gain of everything.
  this->marking.SetRubberGainList(Envelope({{0.00001, 0.5}}));
  // 0.00001 s is 0.48 of a sample and becomes sample 0, so there is no stretch before the point to
  // fill; the gain comes from the hold after the last point.
  this->ExpectGains(0.0, {0, 47999}, {0.5, 0.5}, 0);
}

TYPED_TEST(MarkingFadesTest, ClientNumbersOutOfRangeChangeNothingUnsafely) {
  // No gains are asserted below: the test passes when each call returns.
  const double odd[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300};
  for (double v : odd) {
    MediaElemMarking m;
    m.SetRollIn(v);
    m.SetFadeIn(v);
    m.SetDuration(v);
    m.SetFadeOut(1.0);
    // With a positive v the points are added in descending order, with a negative one in ascending
    // order.
    m.SetRubberGainList(Envelope({{v, 0.5}, {1.0, 1.0}, {-v, 0.25}}));
    AudioBufferPtr buffer = Ones<TypeParam>(0.5, 4800);
    m.ApplyFadesRubberGain(*buffer);
  }
}

// The same marking over any cut of one signal into buffers gives the same samples.
TYPED_TEST(MarkingFadesTest, BufferSizeDoesNotMatter) {
  // 20 s is longer than the marked range of 0.5 to 18.5 s, so the cuts also cover audio before and
  // after it.
  constexpr int64_t kFrames = 20 * kRate;
  MediaElemMarking& m = this->marking;
  m.SetRollIn(0.5);
  m.SetFadeIn(1.7);
  m.SetDuration(18.0);
  m.SetFadeOut(3.3);
  m.SetFadesLeastGain(kLeast);
  m.SetCommonGain(0.8);
  auto envelope = std::make_shared<RubberGainList>();
  // Positions advance by 0.66, 0.66 and 0.63 s in turn up to 19.17 s, with gains between 0.3 and
  // 1.3, so envelope corners fall inside both fades.
  for (int i = 0; i < 30; ++i)
    envelope->AddPoint(0.3 + i * 0.65 + (i % 3) * 0.01, 0.3 + (i * 7 % 11) / 10.0, FadeTypeLinear);
  m.SetRubberGainList(envelope);

  AudioBufferPtr whole = Ones<TypeParam>(0.0, kFrames);
  m.ApplyFadesRubberGain(*whole);
  const TypeParam* expected = reinterpret_cast<const TypeParam*>(whole->GetMemoryPtr());
  // Size 1 makes every frame compute its own place on the ramps. 997 does not divide the rate, so
  // its buffer edges keep shifting against the ramps.
  for (int64_t size : {int64_t{1}, int64_t{997}, int64_t{4800}, int64_t{48000}}) {
    double worst = 0;
    for (int64_t at = 0; at < kFrames; at += size) {
      // The last buffer may be shorter: with 997 it has 886 frames.
      const int64_t n = std::min(size, kFrames - at);
      AudioBufferPtr piece = Ones<TypeParam>(0.0, n);
      // The position is set as a sample count, so no rounding of seconds can move a buffer by a
      // frame.
      piece->SetAudioPositionCounter(SampleCounter(at));
      m.ApplyFadesRubberGain(*piece);
      const TypeParam* got = reinterpret_cast<const TypeParam*>(piece->GetMemoryPtr());
      for (int64_t i = 0; i < n * 2; ++i)
        worst = std::max(worst, std::fabs(double(got[i]) - double(expected[at * 2 + i])));
    }
    EXPECT_LT(worst, std::max(1e-6, 2 * SampleType<TypeParam>::ramp))
        << "buffers of " << size << " frames";
  }
}

// 16-bit PCM gets the gains of float PCM, each sample rounded to the nearest value.
TEST(MarkingFadesIntegerTest, SixteenBitPcmFollowsTheFloatGains) {
  MediaElemMarking m;
  m.SetCommonGain(0.5);
  m.SetFadeIn(0.25);
  m.SetDuration(1.0);
  m.SetFadeOut(0.5);
  m.SetFadesLeastGain(kLeast);
  // This ramp overlaps both fades, so many samples are rounded in several stages.
  m.SetRubberGainList(Envelope({{0.1, 1.0}, {0.9, 0.25}}));
  AudioBufferPtr ints = Ones<short>(0.0, kRate);
  AudioBufferPtr floats = Ones<double>(0.0, kRate);
  m.ApplyFadesRubberGain(*ints);
  m.ApplyFadesRubberGain(*floats);
  for (int64_t f = 0; f < kRate; f += 97) {
    // Four stages, each rounding by at most half a step of a gain no above 1.
    EXPECT_NEAR(GainAt<short>(ints, f), 1000 * GainAt<double>(floats, f), 2.0) << f;
  }
  // 1000 * 0.5 * 0.0316 = 15.8, which an integer sample can only approach. The envelope still
  // holds 1.0 here.
  EXPECT_NEAR(GainAt<short>(ints, 0), 1000 * 0.5 * kLeast, 1.0);

  MediaBuffer media;
  m.ApplyFadesRubberGain(media);  // no audio: nothing to do
  media.audio = Ones<float>(0.0, 10);
  m.ApplyFadesRubberGain(media);
  EXPECT_NEAR(GainAt<float>(media.audio, 0), 0.5 * kLeast, 1e-7);
}

// 30000 * 4 = 120000 must stop at 32767; plain wrapping to 16 bits would give -11072. The samples
// of 1001 show that values within range are multiplied exactly.
TEST(MarkingFadesIntegerTest, SixteenBitGainSaturates) {
  MediaElemMarking m;
  m.SetCommonGain(4.0);
  m.SetDuration(1.0);
  AudioBufferPtr buffer = Ones<short>(0.0, 4);
  auto* s = reinterpret_cast<short*>(buffer->GetMemoryPtr());
  const short in[] = {30000, 30000, -30000, -30000, 1001, 1001, -1001, -1001};
  std::copy(std::begin(in), std::end(in), s);
  m.ApplyFadesRubberGain(*buffer);
  const short out[] = {32767, 32767, -32768, -32768, 4004, 4004, -4004, -4004};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s[i], out[i]) << i;
}

}  // namespace
}  // namespace media
