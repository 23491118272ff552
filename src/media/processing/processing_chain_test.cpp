/*
 * Checks which stages a chain is built from, what type its decoder settles on, and that the pulled
 * output has the target's form. The first test walks a finished chain from its head to the source
 * and compares the stage names with a table. The last one builds chains for random format pairs,
 * feeds those with PCM input and checks each unit that is not an end unit. The video test needs no
 * stages, since a video chain is either the source itself or a failure.
 */
#include "media/processing/processing_chain.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "media/testing/scripted_source.h"

namespace {

using namespace media;

// The null last argument leaves the format without extra data; type, rate and channel count are
// what the chain builder reads.
std::shared_ptr<const AudioFormat> F(AudioCodecType t, unsigned rate, unsigned channels) {
  return std::make_shared<const AudioFormat>(t, rate, channels, nullptr);
}

// The stages from the head down to the source, by the interface each answers.
std::string Stages(std::shared_ptr<IMediaSource> head, const IMediaSource* source) {
  // Each name is put in front of those found so far, so the walk from the head yields a string in
  // the order the data flows: "copy " first, then "res copy ", and at last "dec mix res copy ".
  std::string out;
  // When no stage was needed the head is the source itself, the loop never runs and the string
  // stays empty.
  while (head && head.get() != source) {
    IMediaSource* s = head.get();
    if (QueryInterface<IAudioStreamDecoder>(s))
      out = "dec " + out;
    else if (QueryInterface<IAudioStreamChannelMixer>(s))
      out = "mix " + out;
    else if (QueryInterface<IAudioStreamResampler>(s))
      out = "res " + out;
    else if (QueryInterface<IAudioStreamEncoder>(s))
      out = "enc " + out;
    else
      out = "copy " + out;
    auto processor = Cast<IMediaProcessor>(head);
    if (!processor) break;
    head = processor->QueryMediaSource();
  }
  return out;
}

TEST(ProcessingChainTest, StagesFollowTheFormats) {
  struct Case {
    std::shared_ptr<const AudioFormat> from, to;
    bool ok;
    const char* stages;
  };
  // Order matters in the expected strings. From stereo to mono the mixer comes before the
  // resampler, from mono to stereo after it, so the resampler works on one channel either way. The
  // mixer and resampler hand on float samples, hence the copier at the end for a 16-bit target.
  // MP3 has no sample rate of 44000, so that row must fail.
  const Case cases[] = {
      {F(AudioCodecPCM16Fixed, 44100, 2), F(AudioCodecPCM16Fixed, 44100, 2), true, ""},
      {F(AudioCodecPCM16Fixed, 44100, 2), F(AudioCodecPCM32Float, 44100, 2), true, "copy "},
      {F(AudioCodecMP3, 44100, 2), F(AudioCodecPCM16Fixed, 44100, 2), true, "dec "},
      {F(AudioCodecMP3, 44100, 2), F(AudioCodecPCM16Fixed, 48000, 1), true, "dec mix res copy "},
      {F(AudioCodecPCM16Fixed, 48000, 1), F(AudioCodecPCM16Fixed, 48000, 2), true, "mix copy "},
      {F(AudioCodecPCM16Fixed, 48000, 1), F(AudioCodecPCM16Fixed, 44100, 2), true, "res mix copy "},
      {F(AudioCodecPCM16Fixed, 44100, 2), F(AudioCodecMP3, 44100, 2), true, "enc "},
      {F(AudioCodecPCM16Fixed, 44100, 2), F(AudioCodecMP3, 44000, 2), false, ""},
      {F(AudioCodecUndefined, 44100, 2), F(AudioCodecPCM16Fixed, 44100, 2), false, ""},
      {F(AudioCodecPCM16Fixed, 44100, 2), F(AudioCodecUndefined, 44100, 2), false, ""},
      {nullptr, F(AudioCodecPCM16Fixed, 44100, 2), false, ""},
      // No stage converts layout or byte order: the copier would hand out silence.
      {F(AudioCodecPCM16Fixed, 44100, 2), F(AudioCodecPCM16FixedP, 44100, 2), false, ""},
      {F(AudioCodecPCM16Fixed, 44100, 2), F(AudioCodecPCM16FixedM, 44100, 2), false, ""},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<media_testing::ScriptedSource>();
    const auto [head, ok] = CreateAudioProcessingChain(c.from, c.to, MediaStreamID(L"s"), source);
    const std::string what = (c.from ? std::to_string(c.from->GetCodecType()) : "null") + " -> " +
                             std::to_string(c.to->GetCodecType()) + " " + c.stages;
    ASSERT_EQ(ok, c.ok) << what;
    if (!ok) {
      // A failure must leave the head empty as well, so that a caller cannot pull from a
      // half-built chain.
      EXPECT_FALSE(head) << what;
      continue;
    }
    EXPECT_EQ(Stages(head, source.get()), c.stages) << what;
  }

  // The decoder is asked for the target's type when only the type differs, else 64-bit float.
  struct Asked {
    std::shared_ptr<const AudioFormat> to;
    AudioCodecType decoded;
  };
  // Rows in turn: same rate and channels, so the decoder delivers 16-bit directly; another rate
  // needs the resampler, so 64-bit float; only the channel count differs, so 32-bit float for the
  // mixer; a coded target, so 64-bit float for the encoder.
  const Asked asked[] = {{F(AudioCodecPCM16Fixed, 44100, 2), AudioCodecPCM16Fixed},
                         {F(AudioCodecPCM16Fixed, 48000, 1), AudioCodecPCM64Float},
                         {F(AudioCodecPCM16Fixed, 44100, 1), AudioCodecPCM32Float},
                         {F(AudioCodecMP2, 44100, 2), AudioCodecPCM64Float}};
  for (const auto& a : asked) {
    auto source = std::make_shared<media_testing::ScriptedSource>();
    auto head = CreateAudioProcessingChain(F(AudioCodecMP3, 44100, 2), a.to, MediaStreamID(L"s"), source).first;
    std::shared_ptr<IMediaSource> decoder = head;
    // The decoder sits next to the source, so the search goes down from the head past the other
    // stages.
    while (decoder && !QueryInterface<IAudioStreamDecoder>(decoder.get()))
      decoder = Cast<IMediaProcessor>(decoder)->QueryMediaSource();
    ASSERT_TRUE(decoder) << a.to->GetCodecType();
    // Suggesting the undefined type works as a question: the answer must be the type agreed on
    // while the chain was built.
    EXPECT_EQ(decoder->SuggestAudioFormat(AudioCodecUndefined, MediaStreamID(L"s")), a.decoded)
        << a.to->GetCodecType();
  }
}

TEST(ProcessingChainTest, VideoPassesOnlyAMatchingSource) {
  auto v25 = std::make_shared<VideoFormat>(), v50 = std::make_shared<VideoFormat>();
  v25->Setup(VideoCodecBGR24, {1, 25}, 16, 16, ColorSpaceRGB);
  v50->Setup(VideoCodecBGR24, {1, 50}, 16, 16, ColorSpaceRGB);
  auto source = std::make_shared<media_testing::ScriptedSource>();
  const auto same = CreateVideoProcessingChain(v25, v25, MediaStreamID(L"v"), source);
  EXPECT_TRUE(same.second);
  EXPECT_EQ(same.first, source);
  // Codec and picture size agree here; the frame rates of 25 and 50 alone make it fail.
  EXPECT_FALSE(CreateVideoProcessingChain(v25, v50, MediaStreamID(L"v"), source).second);
  // Equal formats are not enough: a cleared stream identity is refused as well.
  EXPECT_FALSE(CreateVideoProcessingChain(v25, v25, MediaStreamID(), source).second);
}

// Any pair of formats gives a failure or a chain whose output has the target's form.
TEST(ProcessingChainTest, RandomPairsDeliverTheTarget) {
  // The fixed seed repeats the same pairs on each run of one build. The order in which the
  // arguments of F draw their numbers is up to the compiler, so another one may test other pairs.
  std::mt19937 rng(40);
  // The 0 here and the channel counts of 0 from rng() % 9 bring in formats that the builder must
  // refuse.
  const unsigned rates[] = {0, 8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};
  const MediaStreamID id(L"r");
  int built = 0;
  for (int i = 0; i < 150; ++i) {
    const auto from = F(AudioCodecType(rng() % 29), rates[rng() % 9], rng() % 9);
    const auto to = F(AudioCodecType(rng() % 29), rates[rng() % 9], rng() % 9);
    auto source = std::make_shared<media_testing::ScriptedSource>();
    const auto [head, ok] = CreateAudioProcessingChain(from, to, id, source);
    if (!ok) {
      EXPECT_FALSE(head);
      continue;
    }
    // Input blocks are made from plain sample values, so a chain that starts with a decoder is
    // built but not driven.
    if (!IsPcmAudioType(from->GetCodecType()) || from->GetSampleFrequency() == 0 ||
        from->GetNumberOfChannels() == 0)
      continue;
    ++built;
    const unsigned rate = from->GetSampleFrequency(), channels = from->GetNumberOfChannels();
    const int64_t frames = rate / 5;
    for (int64_t at = 0; at < frames; at += 1000) {
      // The last block may be shorter: 44100 / 5 = 8820 frames make eight blocks of 1000 and one
      // of 820.
      const int64_t n = std::min<int64_t>(1000, frames - at);
      source->units.push_back(media_testing::Pcm(from->GetCodecType(), rate, channels,
                                                 std::vector<double>(size_t(n * channels), 0.25), at, id));
    }
    source->units.push_back(MakeStreamEndUnit(from, id));
    const std::string what = std::to_string(from->GetCodecType()) + "/" + std::to_string(rate) + "/" +
                             std::to_string(channels) + " -> " + std::to_string(to->GetCodecType()) + "/" +
                             std::to_string(to->GetSampleFrequency()) + "/" +
                             std::to_string(to->GetNumberOfChannels());
    int units = 0;
    // The limit of 1000 units ends the test if a chain never runs empty; the longest input, 19200
    // frames, is just 20 blocks and an end unit.
    for (MediaBuffer u = head->GetMediaData(); !u.IsEmpty() && units < 1000;
         u = head->GetMediaData(), ++units) {
      ASSERT_TRUE(u.audio) << what;
      if (IsStreamEndUnit(u)) continue;  // stages pass end units in the form they came in
      EXPECT_EQ(u.audio->GetAudioCodecType(), to->GetCodecType()) << what;
      EXPECT_EQ(u.audio->GetSampleFrequency(), to->GetSampleFrequency()) << what;
      EXPECT_EQ(u.audio->GetNumChannels(), to->GetNumberOfChannels()) << what;
    }
    EXPECT_GT(units, 0) << what;
  }
  // Without this the test would pass even if every random pair were refused.
  EXPECT_GT(built, 0);
}

}  // namespace
