/*
 * Tests the encoder from its setup choices to the finished stream. Target builds the format to
 * encode to, EncodeTone runs a whole tone through a scripted source and gathers the coded bytes,
 * and CountFrames walks their headers, so that positions and totals are checked against the bytes
 * themselves and not against the encoder's own count. The MP3 and MP2 streams are also decoded by
 * ffmpeg to compare length and pitch. The remaining tests cover input that must yield no frames:
 * wrong channel counts or rates, repeated end units, and a stage that is not set up or was reset.
 */
#include "media/processing/audio_encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/format/mpeg1_codec_params.h"
#include "media/mpeg/mpeg_frame_parser.h"
#include "media/testing/media_tools.h"
#include "media/testing/scripted_source.h"
#include "media/testing/tone_check.h"

namespace {

using namespace media;

// With kbps at -1 the format carries no codec parameters and the encoder's defaults apply; 0 is a
// real request for bit rate 0.
std::shared_ptr<const AudioFormat> Target(AudioCodecType type, unsigned rate, unsigned channels,
                                          int kbps = -1, Mpeg1AudioMode mode = Mpeg1JointStereo) {
  std::shared_ptr<CodecParameters> pars;
  if (kbps >= 0) {
    auto p = AudioFormat::CreateCodecParameters(type);
    // The parameters must be cast to the class of their own type first; only then can both be
    // handled through the common base.
    Mpeg1AudioCodecParameters* mpeg =
        type == AudioCodecMP2
            ? static_cast<Mpeg1AudioCodecParameters*>(static_cast<Mp2AudioCodecParameters*>(*p))
            : static_cast<Mp3AudioCodecParameters*>(*p);
    mpeg->bit_rate = uint32_t(kbps);
    mpeg->mode = mode;
    pars = p;
  }
  return std::make_shared<const AudioFormat>(type, rate, channels, pars);
}

TEST(AudioEncoderFactoryTest, OnlyMpegTypes) {
  for (uint32_t t = 0; t <= AudioCodecOther; ++t)
    EXPECT_EQ(CreateAudioStreamEncoder(AudioCodecType(t)) != nullptr,
              t == AudioCodecMP2 || t == AudioCodecMP3)
        << t;
}

TEST(AudioEncoderTest, SetupChoosesTheCodecSettings) {
  // The last three fields are compared only when ok is true; in refused cases they are fillers.
  struct Case {
    const char* what;
    std::shared_ptr<const AudioFormat> target;
    bool ok;
    uint32_t bitRate, mode, frameSize;
  };
  // The mode column holds MPEG header values: 0 stereo, 1 joint stereo, 3 mono. At 22.05 kHz layer
  // III goes up to 160 kbit/s and has 576 samples per frame, hence 160 for the default of 192. The
  // refused MP2 rates of 8000, 11025 and 12000 Hz exist for layer III only.
  const Case cases[] = {
      {"mp3 default", Target(AudioCodecMP3, 44100, 2), true, 192, 1, 1152},
      {"mp3 22.05 kHz", Target(AudioCodecMP3, 22050, 2), true, 160, 1, 576},
      {"mp3 200 kbit/s", Target(AudioCodecMP3, 44100, 2, 200, Mpeg1Stereo), true, 224, 0, 1152},
      {"mp3 500 kbit/s", Target(AudioCodecMP3, 44100, 2, 500), true, 320, 1, 1152},
      {"mp3 44000 Hz", Target(AudioCodecMP3, 44000, 2), false, 0, 0, 0},
      {"mp3 dual channel", Target(AudioCodecMP3, 44100, 2, 128, Mpeg1DualChannel), false, 0, 0, 0},
      // Bit rate 0 rounds to 32 kbit/s, which layer II forbids for two channels.
      {"mp2 rate 0 stereo", Target(AudioCodecMP2, 44100, 2, 0), false, 0, 0, 0},
      {"mp2 rate 0 mono", Target(AudioCodecMP2, 44100, 1, 0), true, 32, 3, 1152},
      {"mp2 8000 Hz", Target(AudioCodecMP2, 8000, 1), false, 0, 0, 0},
      {"mp2 11025 Hz", Target(AudioCodecMP2, 11025, 1), false, 0, 0, 0},
      {"mp2 12000 Hz", Target(AudioCodecMP2, 12000, 1), false, 0, 0, 0},
      {"pcm", Target(AudioCodecPCM16Fixed, 44100, 2), false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    AudioEncoderMpeg1 enc;
    ASSERT_EQ(enc.SetupAudioEncoder(c.target), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_FALSE(enc.QueryEncoderAudioFormat()) << c.what;
      continue;
    }
    ASSERT_TRUE(enc.GetCodec()) << c.what;
    EXPECT_EQ(enc.GetCodec()->GetSettings().bitRate, c.bitRate) << c.what;
    EXPECT_EQ(enc.GetCodec()->GetSettings().mode, c.mode) << c.what;
    EXPECT_EQ(enc.GetFrameSize(), c.frameSize) << c.what;
    // The query returns a clone, so the formats are compared by value and not by pointer.
    EXPECT_EQ(*enc.QueryEncoderAudioFormat(), *c.target) << c.what;
  }
  EXPECT_FALSE(AudioEncoderMpeg1().SetupAudioEncoder(nullptr));
}

TEST(AudioEncoderTest, InputTypeChoice) {
  // suggested is the answer of the negotiation, input is the type in force after setup.
  struct Case {
    AudioCodecType requested, suggested, input;
  };
  // Big-endian 16-bit is not a codec type but has the same 16 bits, so 16-bit is chosen for it. A
  // 32-bit float counts as 24 bits, too many for 16-bit input, and goes to 64-bit float. Refused
  // requests leave the choice at the most precise type.
  const Case cases[] = {
      {AudioCodecUndefined, AudioCodecUndefined, AudioCodecPCM64Float},
      {AudioCodecPCM8FixedU, AudioCodecPCM8FixedU, AudioCodecPCM16Fixed},
      {AudioCodecPCM16Fixed, AudioCodecPCM16Fixed, AudioCodecPCM16Fixed},
      {AudioCodecPCM16FixedM, AudioCodecPCM16FixedM, AudioCodecPCM16Fixed},
      {AudioCodecPCM24Fixed, AudioCodecPCM24Fixed, AudioCodecPCM64Float},
      {AudioCodecPCM32Float, AudioCodecPCM32Float, AudioCodecPCM64Float},
      // Planar input would be copied as nothing and encoded as silence.
      {AudioCodecPCM16FixedP, AudioCodecUndefined, AudioCodecPCM64Float},
      {AudioCodecMP3, AudioCodecUndefined, AudioCodecPCM64Float},
  };
  for (const auto& c : cases) {
    AudioEncoderMpeg1 enc;
    // Must come before the setup, where the choice is made. No stream is selected yet, so the id
    // is accepted.
    EXPECT_EQ(enc.SuggestAudioFormat(c.requested, MediaStreamID(L"a")), c.suggested) << c.requested;
    ASSERT_TRUE(enc.SetupAudioEncoder(Target(AudioCodecMP3, 44100, 2)));
    EXPECT_EQ(enc.GetEncoderInputType(), c.input) << c.requested;
  }
  AudioEncoderMpeg1 enc;
  // Once a stream is selected, requests for another id are refused.
  enc.SelectStreamToProcess(MediaStreamID(L"a"), MediaTypeAudio);
  EXPECT_EQ(enc.SuggestAudioFormat(AudioCodecPCM16Fixed, MediaStreamID(L"b")), AudioCodecUndefined);
  EXPECT_EQ(enc.SuggestAudioBufferSampleSize(SampleCounter(100), MediaStreamID(L"a")), SampleCounter(0));
}

// Stops at the first place without a header, so garbage or a gap between frames shows up as too
// low a count. A frame counts as soon as its header is there, even when its body continues in a
// later buffer.
size_t CountFrames(const std::vector<uint8_t>& bytes) {
  size_t frames = 0;
  MPEG::FrameHeader h;
  for (size_t at = 0; at + 4 <= bytes.size() && MPEG::ParseFrameHeader(&bytes[at], h); at += h.frameBytes)
    ++frames;
  return frames;
}

// bytes joins the coded buffers of the encoded stream; passedThrough counts units of the other
// stream that came out.
struct Encoded {
  std::vector<uint8_t> bytes;
  bool endUnitLast = false;
  size_t passedThrough = 0;
};

// Encodes a 2 s stereo tone given in 1000-frame units, with another stream's unit in between
// and the end unit after, checking every buffer's position against the frames before it.
Encoded EncodeTone(AudioCodecType codec, AudioCodecType pcm, uint64_t frameSize) {
  const MediaStreamID id(L"enc"), other(L"other");
  auto src = std::make_shared<media_testing::ScriptedSource>();
  const std::vector<double> tone = media_testing::Sine(440, 44100, 2, 2.0);
  // The samples are interleaved, so 2000 values are 1000 frames. The tone of 88200 frames gives 89
  // units, the last with 200 frames; none matches the codec's 1152, so frames span units.
  for (size_t at = 0; at < tone.size(); at += 2000) {
    const std::vector<double> part(tone.begin() + at, tone.begin() + std::min(tone.size(), at + 2000));
    src->units.push_back(media_testing::Pcm(pcm, 44100, 2, part, 0, id));
    // Another rate and channel count on purpose: a unit of another stream must come back whatever
    // its shape.
    if (at == 20000) src->units.push_back(media_testing::Pcm(pcm, 8000, 1, {0.1}, 0, other));
  }
  src->units.push_back(MakeStreamEndUnit(std::make_shared<const AudioFormat>(pcm, 44100, 2, nullptr), id));

  auto enc = CreateAudioStreamEncoder(codec);
  enc->ConnectMediaSource(src);
  // The suggestion has to precede the setup, or the codec would be fed 64-bit float in every case.
  EXPECT_EQ(enc->SuggestAudioFormat(pcm, id), pcm);
  EXPECT_TRUE(enc->SetupAudioEncoder(Target(codec, 44100, 2)));
  Encoded run;
  for (MediaBuffer out = enc->GetMediaData(); !out.IsEmpty(); out = enc->GetMediaData()) {
    if (out.streamId == other) {
      ++run.passedThrough;
      continue;
    }
    EXPECT_FALSE(run.endUnitLast) << "nothing after the end unit";
    EXPECT_EQ(out.audio->GetAudioCodecType(), codec);
    // Checked before this buffer's bytes are added, so it compares with the frames that came
    // earlier. For the end unit, that is the total of the run.
    EXPECT_EQ(int64_t(out.audio->GetAudioPositionCounter()), int64_t(CountFrames(run.bytes) * frameSize));
    if (IsStreamEndUnit(out)) {
      run.endUnitLast = true;
      continue;
    }
    const unsigned char* p = out.audio->GetMemoryPtr();
    run.bytes.insert(run.bytes.end(), p, p + out.audio->GetDataSize());
  }
  return run;
}

TEST(AudioEncoderTest, EncodedStreamHoldsEveryInputSample) {
  struct Case {
    AudioCodecType codec, pcm;
    const char* ext;
  };
  const Case cases[] = {
      {AudioCodecMP3, AudioCodecPCM16Fixed, "mp3"},
      {AudioCodecMP3, AudioCodecPCM32Float, "mp3"},  // through a 64-bit float interim buffer
      {AudioCodecMP2, AudioCodecPCM16Fixed, "mp2"},
  };
  for (const auto& c : cases) {
    // 1152 samples is the frame size of both layers at 44100 Hz.
    const Encoded run = EncodeTone(c.codec, c.pcm, 1152);
    EXPECT_TRUE(run.endUnitLast) << c.ext;
    EXPECT_EQ(run.passedThrough, 1u) << c.ext;
    // 88200 / 1152 is 76.6, so at least 77 frames are needed; fewer would mean that the flush lost
    // the tail.
    EXPECT_GE(CountFrames(run.bytes) * 1152, 88200u) << c.ext;
    testing_fs::TempFolder tmp;
    const std::string coded = tmp.Path(std::string("t.") + c.ext), raw = tmp.Path("t.raw");
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before ffmpeg opens it.
    std::ofstream(coded, std::ios::binary)
        .write(reinterpret_cast<const char*>(run.bytes.data()), run.bytes.size());
    ASSERT_TRUE(media_testing::Tool("ffmpeg -loglevel error -y -i " + coded + " -f s16le -ac 2 " + raw));
    const std::vector<int16_t> decoded = media_testing::ReadPcm16(raw);
    // ffmpeg may take a bare stream's first frame for junk: one frame of allowance.
    EXPECT_GE(decoded.size() / 2 + 1152, 88200u) << c.ext;
    EXPECT_NEAR(media_testing::ToneFrequency(decoded, 44100, 2), 440.0, 1.0) << c.ext;
  }
}

// A mono buffer fed to a stereo codec would be read past its end.
TEST(AudioEncoderTest, InputOfAnotherShapeIsNotEncoded) {
  auto src = std::make_shared<media_testing::ScriptedSource>();
  const MediaStreamID id(L"x");
  // Four units, of which only 44100 Hz with two channels matches the target; the others must
  // vanish without a trace in the output.
  for (unsigned rate : {44100u, 48000u})
    for (unsigned channels : {1u, 2u})
      src->units.push_back(media_testing::Pcm(AudioCodecPCM16Fixed, rate, channels,
                                              std::vector<double>(20000 * channels, 0.1), 0, id));
  src->units.push_back(
      MakeStreamEndUnit(std::make_shared<const AudioFormat>(AudioCodecPCM16Fixed, 44100, 2, nullptr), id));
  auto enc = CreateAudioStreamEncoder(AudioCodecMP3);
  enc->ConnectMediaSource(src);
  ASSERT_TRUE(enc->SetupAudioEncoder(Target(AudioCodecMP3, 44100, 2)));
  // The expected count works out as (20000 + 1152 + 575) / 1152 = 18 in whole numbers, plus 1, so
  // 19 frames. One more accepted unit of 20000 frames would add about 17.
  std::vector<uint8_t> bytes;
  for (MediaBuffer out = enc->GetMediaData(); !out.IsEmpty(); out = enc->GetMediaData())
    bytes.insert(bytes.end(), out.audio->GetMemoryPtr(),
                 out.audio->GetMemoryPtr() + out.audio->GetDataSize());
  // Only the one 44.1 kHz stereo buffer: 20000 frames and the codec's delay, flushed.
  EXPECT_EQ(CountFrames(bytes), (20000u + 1152 + 575) / 1152 + 1);
}

// An end unit with nothing encoded since the last one (a repeated end, a stream without
// samples) makes no frame: it passes on alone.
TEST(AudioEncoderTest, EndWithoutSamplesMakesNoFrame) {
  const MediaStreamID id(L"x");
  const auto pcm = std::make_shared<const AudioFormat>(AudioCodecPCM16Fixed, 44100, 2, nullptr);
  for (AudioCodecType codec : {AudioCodecMP3, AudioCodecMP2}) {
    // With samples, the unit holds 4000 values, which are 2000 stereo frames; without, the first
    // end unit meets a codec that was given nothing.
    for (bool samples : {true, false}) {
      SCOPED_TRACE(std::string(codec == AudioCodecMP3 ? "MP3" : "MP2") + (samples ? " after samples" : " alone"));
      auto src = std::make_shared<media_testing::ScriptedSource>();
      if (samples)
        src->units.push_back(media_testing::Pcm(AudioCodecPCM16Fixed, 44100, 2, std::vector<double>(4000, 0.1), 0, id));
      // Three ends in a row: the first closes the run, the other two find nothing fed since.
      for (int i = 0; i < 3; ++i) src->units.push_back(MakeStreamEndUnit(pcm, id));
      auto enc = CreateAudioStreamEncoder(codec);
      enc->ConnectMediaSource(src);
      ASSERT_TRUE(enc->SetupAudioEncoder(Target(codec, 44100, 2)));
      std::vector<size_t> framesBeforeEachEnd;
      std::vector<uint8_t> bytes;
      for (MediaBuffer out = enc->GetMediaData(); !out.IsEmpty(); out = enc->GetMediaData()) {
        if (IsStreamEndUnit(out)) {
          // Frames are counted for each run separately, so a silent frame flushed by a repeated
          // end would show up in its own entry.
          framesBeforeEachEnd.push_back(CountFrames(bytes));
          bytes.clear();
          continue;
        }
        const unsigned char* p = out.audio->GetMemoryPtr();
        bytes.insert(bytes.end(), p, p + out.audio->GetDataSize());
      }
      // Each end unit must come out, even when no frame precedes it.
      ASSERT_EQ(framesBeforeEachEnd.size(), 3u);
      // The first run has frames exactly when samples were fed.
      EXPECT_EQ(framesBeforeEachEnd[0] > 0, samples);
      EXPECT_EQ(framesBeforeEachEnd[1], 0u);
      EXPECT_EQ(framesBeforeEachEnd[2], 0u);
    }
  }
}

TEST(AudioEncoderTest, UnconfiguredAndResetGiveNothing) {
  auto src = std::make_shared<media_testing::ScriptedSource>();
  const MediaStreamID id(L"x");
  src->units.push_back(
      media_testing::Pcm(AudioCodecPCM16Fixed, 44100, 2, std::vector<double>(2000, 0.1), 0, id));
  auto enc = CreateAudioStreamEncoder(AudioCodecMP3);
  enc->ConnectMediaSource(src);
  EXPECT_TRUE(enc->GetMediaData().IsEmpty());
  // The unit is still in the source: before a setup nothing is pulled, so no input is lost.
  EXPECT_EQ(src->units.size(), 1u);
  ASSERT_TRUE(enc->SetupAudioEncoder(Target(AudioCodecMP3, 44100, 2)));
  // Reset drops the source connection along with the target format, so both would have to be given
  // again.
  enc->Reset();
  EXPECT_FALSE(enc->QueryMediaSource());
  EXPECT_FALSE(enc->QueryEncoderAudioFormat());
  EXPECT_TRUE(enc->GetMediaData().IsEmpty());
  // The interface lookup must lead back to the same object, also after a reset.
  EXPECT_EQ(media::QueryInterface<IAudioStreamEncoder>(enc.get()), enc.get());
}

}  // namespace
