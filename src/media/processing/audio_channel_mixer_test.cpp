/*
 * Sends scripted units through the standard mixer and compares the samples with values worked out
 * by hand. The Mixer helper connects a source, selects the stream, agrees the type and sets the
 * counts, in that order; its Run pushes one unit, pulls one and checks that position and frame
 * count came through. Tests that need more than samples, such as the buffer's type or identity,
 * push and pull units themselves.
 */
#include "media/processing/audio_channel_mixer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "media/testing/scripted_source.h"

namespace media {
namespace {

using media_testing::Pcm;
using media_testing::Samples;
using media_testing::ScriptedSource;

struct Mixer {
  explicit Mixer(unsigned in, unsigned out, AudioCodecType type = AudioCodecPCM32Float) : _out(out) {
    mixer->ConnectMediaSource(source);
    mixer->SelectStreamToProcess(id, MediaTypeAudio);
    EXPECT_EQ(mixer->SuggestAudioFormat(type, id), type);
    // With no output channels the rate is held back as well, so the mixer starts without a setup
    // and SetupChannelMixing must return false.
    EXPECT_EQ(mixer->SetupChannelMixing(in, out, out ? 48000 : 0), out != 0);
  }
  // One unit through the mixer; its samples as doubles.
  std::vector<double> Run(unsigned in, const std::vector<double>& samples, AudioCodecType type = AudioCodecPCM32Float) {
    source->units.push_back(Pcm(type, 48000, in, samples, 4242, id));
    // Done just before the pull, so that an output buffer taking up used memory would show old
    // values in any sample the mixer fails to write.
    media_testing::DirtyTheHeap(AudioCodecPCM32Float, 48000, _out, int64_t(samples.size() / in));
    const MediaBuffer out = mixer->GetMediaData();
    EXPECT_TRUE(out.audio);
    if (!out.audio) return {};
    // A position other than 0 shows that it was copied from the input and not left at a default.
    EXPECT_EQ(out.audio->GetAudioPositionCounter(), SampleCounter(4242));
    EXPECT_EQ(out.audio->GetNumPcmSamples(), SampleCounter(int64_t(samples.size() / in)));
    return Samples(out);
  }

  // These initialisers run before the constructor's body, which already uses all three.
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<IAudioStreamChannelMixer> mixer = CreateAudioStreamChannelMixer(ChannelMixerStandard);
  MediaStreamID id{L"mix"};
  unsigned _out;
};

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, const char* name) {
  // Stops this function on a length mismatch, before the loop could index past the end of `want`.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << name << " at " << i;
}

TEST(AudioChannelMixerTest, FixedRules) {
  struct Case { const char* name; unsigned in, out; std::vector<double> input, output; };
  // Samples are interleaved by frame: the first case holds the frames (0.5, 0.25) and (-1, 0),
  // which average to 0.375 and -0.5.
  const Case cases[] = {
      {"stereo to mono averages", 2, 1, {0.5, 0.25, -1.0, 0.0}, {0.375, -0.5}},
      {"4 to 2 keeps 0 and 1", 4, 2, {0.1, 0.2, 0.3, 0.4}, {0.1, 0.2}},
      {"mono to 5.1 copies", 1, 6, {0.25, -0.5}, {0.25, 0.25, 0.25, 0.25, 0.25, 0.25, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5}},
      {"2 to 4 leaves 2 and 3 silent", 2, 4, {0.1, 0.2, 0.3, 0.4}, {0.1, 0.2, 0, 0, 0.3, 0.4, 0, 0}},
      {"equal counts copy", 3, 3, {0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}},
  };
  for (const auto& c : cases) {
    // A new mixer for each case, so no counts or formats carry over from the one before.
    Mixer m(c.in, c.out);
    ExpectNear(m.Run(c.in, c.input), c.output, c.name);
  }
}

TEST(AudioChannelMixerTest, UnwrittenChannelsAreSilentOverDirtyMemory) {
  Mixer m(2, 4);
  // 4096 frames of four float channels make an output of 65536 bytes, far larger than the one or
  // two frames of the table above.
  std::vector<double> in(2 * 4096, 0.25), want;
  for (int i = 0; i < 4096; ++i) want.insert(want.end(), {0.25, 0.25, 0.0, 0.0});
  ExpectNear(m.Run(2, in), want, "2 to 4");
}

TEST(AudioChannelMixerTest, FiveOneFoldsEachSurroundToItsOwnSide) {
  // One channel at a time: FL, FR, C, LFE, SL, SR.
  const double g = 0.707;
  // Left and right gain for each input channel: the centre goes to both sides, the LFE to neither,
  // and a surround only to its own.
  const std::pair<double, double> gains[6] = {{1, 0}, {0, 1}, {g, g}, {0, 0}, {g, 0}, {0, g}};
  for (unsigned ch = 0; ch < 6; ++ch) {
    Mixer m(6, 2);
    std::vector<double> probe(6, 0.0);
    probe[ch] = 0.5;
    ExpectNear(m.Run(6, probe), {0.5 * gains[ch].first, 0.5 * gains[ch].second}, "probe");
  }
  Mixer m(6, 2);
  // Centre and each surround add 0.707 x 0.3 to their side; the LFE adds nothing.
  ExpectNear(m.Run(6, {0, 0, 0.3, 0.3, 0.3, 0.3}), {0.4242, 0.4242}, "C, LFE and surrounds at 0.3");
}

TEST(AudioChannelMixerTest, IntegerOutputsMixInFloat) {
  Mixer wide(2, 1, AudioCodecPCM32Fixed);
  // 32-bit integers do not fit a 32-bit float exactly, so the mixer must report the 64-bit one;
  // the 16-bit output further down gets by with 32 bits.
  EXPECT_EQ(wide.mixer->SuggestAudioFormat(AudioCodecUndefined, wide.id), AudioCodecPCM64Float);
  {
    // Pushed by hand, because Run returns only the samples and the type of the output buffer is
    // checked here too.
    wide.source->units.push_back(Pcm(AudioCodecPCM32Fixed, 48000, 2, {0.5, 0.25}, 0, wide.id));
    const MediaBuffer out = wide.mixer->GetMediaData();
    ASSERT_TRUE(out.audio);
    EXPECT_EQ(out.audio->GetAudioCodecType(), AudioCodecPCM32Fixed);
    ExpectNear(Samples(out), {0.375}, "PCM32Fixed");
  }
  Mixer narrow(6, 2, AudioCodecPCM16Fixed);
  EXPECT_EQ(narrow.mixer->SuggestAudioFormat(AudioCodecUndefined, narrow.id), AudioCodecPCM32Float);
  const auto out = narrow.Run(6, {0.5, 0, 0, 0, 0.5, 0}, AudioCodecPCM16Fixed);
  ASSERT_EQ(out.size(), 2u);
  // Front left 0.5 plus 0.707 x 0.5 from surround left is 0.8535; conversion to 16 bits may move
  // it by up to one step.
  EXPECT_NEAR(out[0], 0.8535, 1.0 / 32768);
}

TEST(AudioChannelMixerTest, RefusalsAndPassThrough) {
  EXPECT_FALSE(CreateAudioStreamChannelMixer(ChannelMixerType(2)));
  EXPECT_FALSE(CreateAudioStreamChannelMixer(ChannelMixerUndefined));
  Mixer m(2, 1);
  EXPECT_EQ(m.mixer->SuggestAudioFormat(AudioCodecPCM16FixedP, m.id), AudioCodecUndefined);
  // The refused planar type has also cleared the types agreed in the constructor.
  EXPECT_EQ(m.mixer->SuggestAudioFormat(AudioCodecUndefined, m.id), AudioCodecUndefined);

  // Three kinds of unit the mixer must not touch: audio of another stream, video under the right
  // stream id, and the stream's own end unit.
  const MediaBuffer other = Pcm(AudioCodecPCM16Fixed, 8000, 2, {0.5, 0.5}, 0, MediaStreamID(L"other"));
  MediaBuffer video;
  video.video = VideoBuffer::Allocate();
  video.streamId = m.id;
  const MediaBuffer end = MakeStreamEndUnit(other.audio->GetAudioFormatPtr(), m.id);
  for (const MediaBuffer& unit : {other, video, end}) {
    m.source->units.push_back(unit);
    const MediaBuffer out = m.mixer->GetMediaData();
    // Pointers are compared, so the very same buffers have to come out, not equal copies.
    EXPECT_EQ(out.audio.get(), unit.audio.get());
    EXPECT_EQ(out.video.get(), unit.video.get());
  }
}

TEST(AudioChannelMixerTest, ConfiguresFromTheFirstUnit) {
  Mixer m(0, 0);
  // Only the output count is given; the rate of 22050 and the single input channel must come from
  // the unit below.
  EXPECT_TRUE(m.mixer->SetupChannelMixing(0, 2, 0));
  m.source->units.push_back(Pcm(AudioCodecPCM32Float, 22050, 1, {0.5}, 9, m.id));
  const MediaBuffer out = m.mixer->GetMediaData();
  ASSERT_TRUE(out.audio);
  EXPECT_EQ(out.audio->GetSampleFrequency(), 22050u);
  ExpectNear(Samples(out), {0.5, 0.5}, "mono to stereo");
}

}  // namespace
}  // namespace media
