/*
 * Runs the resampling stage against a scripted source and checks sample values, positions, buffer
 * sizes and format negotiation. The Stage fixture connects the two and sets up stereo 44100 to
 * 48000 Hz; a test queues units with Feed or directly, then collects the results with Drain or
 * single GetMediaData calls. Expected positions follow from the ratio 48000 / 44100. Expected
 * frame counts are mostly lower bounds, because the resampler holds back some frames until an end
 * unit flushes it.
 */
#include "media/processing/audio_stream_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "media/testing/scripted_source.h"

namespace media {
namespace {

using media_testing::Pcm;
using media_testing::Samples;
using media_testing::ScriptedSource;

// Stereo blocks of a 997 Hz sine at 44100 Hz.
std::vector<double> Sine(size_t first, size_t frames) {
  // Two interleaved channels with the same value. The phase comes from first + i, so consecutive
  // blocks join without a jump.
  std::vector<double> v(frames * 2);
  for (size_t i = 0; i < frames; ++i)
    v[2 * i] = v[2 * i + 1] = 0.5 * std::sin(2 * M_PI * 997 * double(first + i) / 44100);
  return v;
}

// The members are initialised before the constructor body runs, so source, rs and id are ready for
// the calls there although they are declared last.
struct Stage {
  explicit Stage(AudioCodecType type = AudioCodecPCM64Float) {
    rs->ConnectMediaSource(source);
    rs->SelectStreamToProcess(id, MediaTypeAudio);
    EXPECT_EQ(rs->SuggestAudioFormat(type, id), type);
    EXPECT_TRUE(rs->SetupResampling(2, 44100, 48000));
  }
  // Positions count input frames from the given start. The type describes the fed units and may
  // differ from the one negotiated in the constructor, which makes the stage convert.
  void Feed(size_t blocks, size_t frames, int64_t position, AudioCodecType type = AudioCodecPCM64Float) {
    for (size_t b = 0; b < blocks; ++b)
      source->units.push_back(Pcm(type, 44100, 2, Sine(b * frames, frames), position + int64_t(b * frames), id));
  }
  // Every unit until the source runs dry.
  std::vector<MediaBuffer> Drain() {
    std::vector<MediaBuffer> out;
    // An end unit is not empty, so it is collected like the others and does not stop the loop.
    for (MediaBuffer u = rs->GetMediaData(); !u.IsEmpty(); u = rs->GetMediaData()) out.push_back(u);
    return out;
  }

  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<IAudioStreamResampler> rs = CreateAudioStreamResampler();
  MediaStreamID id{L"rs"};
};

TEST(AudioStreamResamplerTest, FixedBuffersAtContinuousPositionsEqualTheResampler) {
  Stage s;
  s.Feed(40, 1024, 44100);  // starts at 1 s
  const auto out = s.Drain();
  // 40 * 1024 = 40960 input frames make about 44582 output frames, at most 43 full buffers.
  // Without an end unit the remainder stays inside, so the bound is loose.
  ASSERT_GT(out.size(), 30u);
  auto ref = dsp::CreateAudioResamplerSoX();
  ASSERT_TRUE(ref->SetPcmInFormat(44100, 2, 64, true) && ref->SetPcmOutFormat(48000, 2, 64, true));
  // The comparison is byte for byte, so the reference gets the same formats, start arguments and
  // block size as the stage.
  ASSERT_TRUE(ref->Start(0, false, 2.0));
  for (size_t b = 0; b < 40; ++b) ref->Put(Sine(b * 1024, 1024).data(), 1024);
  ASSERT_GE(ref->GetAvailableOutputSamples(), out.size() * 1024);
  const auto* expected = reinterpret_cast<const double*>(ref->GetPtrToOutSamples(out.size() * 1024));
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].audio->GetNumPcmSamples(), SampleCounter(1024));
    EXPECT_EQ(out[i].audio->GetAudioCodecType(), AudioCodecPCM64Float);
    EXPECT_EQ(out[i].audio->GetSampleFrequency(), 48000u);
    EXPECT_EQ(out[i].audio->GetAudioPositionCounter(), SampleCounter(48000 + int64_t(i) * 1024));
    // One buffer is 1024 frames of two channels, hence steps of 2048 doubles.
    EXPECT_EQ(std::memcmp(out[i].audio->GetMemoryPtr(), expected + i * 2048, 2048 * sizeof(double)), 0) << i;
  }
}

TEST(AudioStreamResamplerTest, EndUnitFlushesEveryFrame) {
  Stage s(AudioCodecPCM32Float);
  ASSERT_EQ(s.rs->SuggestAudioBufferSampleSize(SampleCounter(1000), s.id), SampleCounter(1000));
  // One input unit larger than the buffer size has to leave as many buffers, without another read
  // between them.
  s.Feed(1, 44100, 0, AudioCodecPCM32Float);  // 1 s in one block
  s.source->units.push_back(MakeStreamEndUnit(s.source->units.back().audio->GetAudioFormatPtr(), s.id));
  const auto out = s.Drain();
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(IsStreamEndUnit(out.back()));
  int64_t frames = 0;
  // The last unit is the end unit, which is checked separately below.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_LE(out[i].audio->GetNumPcmSamples(), SampleCounter(1000));
    EXPECT_EQ(out[i].audio->GetAudioPositionCounter(), SampleCounter(frames));
    frames += int64_t(out[i].audio->GetNumPcmSamples());
  }
  EXPECT_NEAR(double(frames), 48000.0, 2.0);
  EXPECT_EQ(out.back().audio->GetAudioPositionCounter(), SampleCounter(frames));
  EXPECT_TRUE(out.back().streamId == s.id);
  // The next stream of units starts a new run, anchored afresh.
  s.Feed(3, 1024, 441000, AudioCodecPCM32Float);
  const auto next = s.Drain();
  ASSERT_FALSE(next.empty());
  // 441000 / 44100 is 10 s, which is 480000 at the output rate. A position carried over from the
  // first run would be near 48000.
  EXPECT_EQ(next[0].audio->GetAudioPositionCounter(), SampleCounter(480000));
}

TEST(AudioStreamResamplerTest, NegotiationAndBufferSize) {
  Stage s;
  EXPECT_FALSE(s.rs->SetupResampling(0, 44100, 48000));
  EXPECT_FALSE(s.rs->SetupResampling(2, 0, 48000));
  EXPECT_FALSE(s.rs->SetupResampling(2, 44100, 0));
  struct Size { int64_t asked, kept; };
  // The order matters: each refused size must report the 2048 accepted before it. 2^20 itself is
  // still accepted, and the last entry restores 2048 for the checks below.
  for (const Size& z : {Size{2048, 2048}, Size{0, 2048}, Size{-5, 2048}, Size{(1 << 20) + 1, 2048}, Size{1 << 20, 1 << 20}, Size{2048, 2048}})
    EXPECT_EQ(s.rs->SuggestAudioBufferSampleSize(SampleCounter(z.asked), s.id), SampleCounter(z.kept)) << z.asked;
  // A request for another stream reports the size in use and leaves it alone.
  EXPECT_EQ(s.rs->SuggestAudioBufferSampleSize(SampleCounter(64), MediaStreamID(L"x")), SampleCounter(2048));
  s.Feed(10, 1024, 0);
  const auto out = s.Drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].audio->GetNumPcmSamples(), SampleCounter(2048));
  // The refused SetupResampling calls above did not disturb the constructor's set-up.
  EXPECT_EQ(out[0].audio->GetSampleFrequency(), 48000u);

  for (AudioCodecType refused : {AudioCodecPCM16FixedP, AudioCodecPCM16FixedM}) {
    Stage r;
    EXPECT_EQ(r.rs->SuggestAudioFormat(refused, r.id), AudioCodecUndefined);
    // The refusal also cleared the type agreed in the constructor, so the query reports none.
    EXPECT_EQ(r.rs->SuggestAudioFormat(AudioCodecUndefined, r.id), AudioCodecUndefined);
  }
}

TEST(AudioStreamResamplerTest, NarrowIntegerTypesWorkInThirtyTwoBits) {
  for (AudioCodecType type : {AudioCodecPCM24Fixed, AudioCodecPCM8FixedU, AudioCodecPCM16Fixed}) {
    Stage s(type);
    s.Feed(20, 1024, 0, AudioCodecPCM64Float);  // converted on the way in
    const auto out = s.Drain();
    ASSERT_GT(out.size(), 10u) << type;
    // The sixth buffer lies well past the start of the signal, so its peak shows the full
    // amplitude.
    EXPECT_EQ(out[5].audio->GetAudioCodecType(), type);
    double peak = 0;
    for (double v : Samples(out[5])) peak = std::max(peak, std::abs(v));
    // The tolerance leaves room for coarse samples: one 8-bit step is 1/128, about 0.008.
    EXPECT_NEAR(peak, 0.5, 0.02) << type;
  }
}

TEST(AudioStreamResamplerTest, OtherUnitsPassWithoutDisturbingOutput) {
  Stage s;
  s.Feed(2, 1000, 0);
  const MediaBuffer other = Pcm(AudioCodecPCM16Fixed, 8000, 1, {0.5}, 0, MediaStreamID(L"other"));
  MediaBuffer video;
  video.video = VideoBuffer::Allocate();
  // The video unit carries the stage's own stream id, so the id alone must not make the stage take
  // it.
  video.streamId = s.id;
  s.source->units.insert(s.source->units.begin() + 1, other);
  s.source->units.insert(s.source->units.begin() + 2, video);
  s.Feed(2, 1000, 2000);
  // The source order is sine, other, video, sine. The first 1000 frames correspond to 1088 at the
  // output rate, but fewer than 1024 are ready yet, so the foreign unit comes out first. Comparing
  // pointers shows it is the same buffer, not a copy.
  EXPECT_EQ(s.rs->GetMediaData().audio.get(), other.audio.get());
  EXPECT_EQ(s.rs->GetMediaData().video.get(), video.video.get());
  const auto out = s.Drain();
  ASSERT_EQ(out.size(), 3u);  // 4000 frames in, 4353 out so far: three full buffers
  // Third buffer, 2 * 1024: the units passed through did not move the position.
  EXPECT_EQ(out[2].audio->GetAudioPositionCounter(), SampleCounter(2048));
}

}  // namespace
}  // namespace media
