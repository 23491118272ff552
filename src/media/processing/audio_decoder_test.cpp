/*
 * Checks MP3 decoding end to end on a tone that command-line tools encode once for the suite.
 * FeedFile cuts the file's bytes into coded units and queues them in the scripted source, Drain
 * pulls from the decoder until an empty unit comes, and the tests compare buffer sizes, positions
 * and sample totals with what the file's own frame headers give. A probe between the base class
 * and the codec shows which sample type the codec was asked for, which the output alone cannot
 * tell once a conversion has taken place.
 */
#include "media/processing/audio_decoder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/testing/temp_folder.h"
#include "media/testing/media_tools.h"
#include "media/testing/scripted_source.h"

namespace media {
namespace {

using media_testing::ScriptedSource;

// Records the sample type the base asks the codec for.
class ProbeDecoder : public AudioDecoderMpeg1 {
 public:
  AudioCodecType asked = AudioCodecUndefined;

 protected:
  SampleCounter _AddSamplesToBuffer(AudioBuffer& b, const SampleCounter& o, const SampleCounter& c,
                                    AudioCodecType type) override {
    asked = type;
    return AudioDecoderMpeg1::_AddSamplesToBuffer(b, o, c, type);
  }
};

// The encoded file is static and shared by the suite, while the source and the decoder are members
// and so new for each test: no queued unit or negotiated type carries over.
class AudioDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _tmp = new testing_fs::TempFolder();
    media_testing::Tool("sox -R -n -r 44100 -c 2 -b 16 " + _tmp->Path("t.wav") + " synth 2.5 sine 440");
    media_testing::Tool("lame --quiet -b 128 " + _tmp->Path("t.wav") + " " + _tmp->Path("t.mp3"));
    _mp3 = new std::vector<uint8_t>(media_testing::ReadBytes(_tmp->Path("t.mp3")));
  }
  static void TearDownTestSuite() {
    delete _mp3;
    delete _tmp;
  }
  void SetUp() override {
    dec->ConnectMediaSource(source);
    dec->SelectStreamToProcess(id, MediaTypeAudio);
  }

  // The file as coded units of `portion` bytes; the first at position `first`, later ones at
  // positions the decoder must ignore.
  void FeedFile(size_t portion, int64_t first, bool end) {
    auto format = std::make_shared<const AudioFormat>(AudioCodecMP3, 44100, 2, nullptr);
    for (size_t at = 0; at < _mp3->size(); at += portion) {
      const size_t n = std::min(portion, _mp3->size() - at);
      MediaBuffer unit;
      unit.audio = AudioBuffer::Allocate(format, static_cast<unsigned long>(n));
      std::memcpy(unit.audio->GetMemoryPtr(), _mp3->data() + at, n);
      // The 5 is a decoy: a decoder that took positions from later units would break the sequence
      // the tests expect.
      unit.audio->SetAudioPositionCounter(SampleCounter(at == 0 ? first : 5));
      unit.streamId = id;
      source->units.push_back(unit);
    }
    if (end) source->units.push_back(MakeStreamEndUnit(format, id));
  }
  // Audio frames of the file: every frame but the leading Info tag.
  static int64_t AudioFrames() {
    int64_t frames = 0;
    MPEG::FrameHeader h;
    // A header takes four bytes, hence the bound. A hit jumps over the whole frame so that its
    // contents are not searched for headers; a miss moves on by one byte.
    for (size_t at = 0; at + 4 <= _mp3->size();)
      if (MPEG::ParseFrameHeader(_mp3->data() + at, h)) ++frames, at += h.frameBytes; else ++at;
    return frames - 1;
  }
  std::vector<MediaBuffer> Drain() {
    std::vector<MediaBuffer> out;
    // An end unit is not empty, so it is kept as an entry of its own; the empty unit of a source
    // run dry ends the loop.
    for (MediaBuffer u = dec->GetMediaData(); !u.IsEmpty(); u = dec->GetMediaData()) out.push_back(u);
    return out;
  }

  static testing_fs::TempFolder* _tmp;
  static std::vector<uint8_t>* _mp3;
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<ProbeDecoder> dec = std::make_shared<ProbeDecoder>();
  MediaStreamID id{L"dec"};
};
testing_fs::TempFolder* AudioDecoderTest::_tmp = nullptr;
std::vector<uint8_t>* AudioDecoderTest::_mp3 = nullptr;

TEST(AudioDecoderFactoryTest, OnlyMpegTypes) {
  for (AudioCodecType t : {AudioCodecAAC, AudioCodecAC3, AudioCodecPCM16Fixed, AudioCodecPCM64Float, AudioCodecOther})
    EXPECT_FALSE(CreateAudioStreamDecoder(t)) << t;
  EXPECT_TRUE(CreateAudioStreamDecoder(AudioCodecMP2));
  EXPECT_TRUE(CreateAudioStreamDecoder(AudioCodecMP3));
}

TEST_F(AudioDecoderTest, FixedBuffersContinueFromTheFirstCodedUnit) {
  ASSERT_EQ(dec->SuggestAudioFormat(AudioCodecPCM16Fixed, id), AudioCodecPCM16Fixed);
  FeedFile(1000, 1000, false);
  const auto out = Drain();
  // 2.5 s at 44100 Hz are 110250 frames, about 23.9 buffers of 4608, so 20 leaves room. No end
  // unit was fed, so a partly filled buffer stays inside and every entry must be full.
  ASSERT_GE(out.size(), 20u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].audio->GetNumPcmSamples(), SampleCounter(4608));
    // With the first unit at 1000, the buffers start at 1000, 5608, 10216 and so on.
    EXPECT_EQ(out[i].audio->GetAudioPositionCounter(), SampleCounter(1000 + 4608 * int64_t(i)));
    EXPECT_EQ(out[i].audio->GetAudioCodecType(), AudioCodecPCM16Fixed);
    EXPECT_TRUE(out[i].streamId == id);
  }
  EXPECT_EQ(dec->asked, AudioCodecPCM16Fixed);
  // A change is refused once decoding has begun; asking with AudioCodecUndefined just reads the
  // type in force.
  EXPECT_EQ(dec->SuggestAudioFormat(AudioCodecPCM32Float, id), AudioCodecUndefined);  // decoding
  EXPECT_EQ(dec->SuggestAudioFormat(AudioCodecUndefined, id), AudioCodecPCM16Fixed);
}

TEST_F(AudioDecoderTest, WholeFileWithEndUnitGivesEverySample) {
  // A frame takes about 418 bytes at 128 kbit/s, so 777-byte units begin and end inside frames.
  FeedFile(777, 0, true);
  const auto out = Drain();
  ASSERT_GE(out.size(), 2u);
  ASSERT_TRUE(IsStreamEndUnit(out.back()));
  int64_t frames = 0;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_EQ(out[i].audio->GetAudioPositionCounter(), SampleCounter(frames));
    frames += int64_t(out[i].audio->GetNumPcmSamples());
  }
  EXPECT_EQ(frames, AudioFrames() * 1152);
  // Holds while the file's audio frame count is no multiple of four, as 4608 is four frames of
  // 1152. Another tone length could remove the partial buffer.
  EXPECT_LT(int64_t(out[out.size() - 2].audio->GetNumPcmSamples()), 4608);  // the partial one
  EXPECT_EQ(out.back().audio->GetAudioPositionCounter(), SampleCounter(frames));
  EXPECT_EQ(out.back().audio->GetAudioCodecType(), AudioCodecPCM32Float);
}

TEST_F(AudioDecoderTest, SampleTypeChoice) {
  // answer is what the negotiation returns, codec is the type the probe then sees requested.
  struct Case { AudioCodecType asked, answer, codec; };
  const Case cases[] = {
      {AudioCodecPCM8FixedU, AudioCodecPCM8FixedU, AudioCodecPCM16Fixed},
      {AudioCodecPCM24Fixed, AudioCodecPCM24Fixed, AudioCodecPCM32Fixed},
      {AudioCodecPCM32Float, AudioCodecPCM32Float, AudioCodecPCM32Float},
      {AudioCodecPCM64Float, AudioCodecPCM64Float, AudioCodecPCM64Float},
      // Planar and MSB-first output cannot be made from the codec's types: refused.
      {AudioCodecPCM32FixedM, AudioCodecUndefined, AudioCodecPCM32Float},
      {AudioCodecPCM16FixedP, AudioCodecUndefined, AudioCodecPCM32Float},
      {AudioCodecMP3, AudioCodecUndefined, AudioCodecPCM32Float},
  };
  for (const auto& c : cases) {
    // A new decoder for each case, because a type can be negotiated only before decoding starts.
    auto probe = std::make_shared<ProbeDecoder>();
    probe->ConnectMediaSource(source);
    EXPECT_EQ(probe->SuggestAudioFormat(c.asked, id), c.answer) << c.asked;
    // One GetMediaData call leaves units of the previous case queued; they must not reach the new
    // decoder.
    source->units.clear();
    FeedFile(4000, 0, false);
    const MediaBuffer out = probe->GetMediaData();
    ASSERT_TRUE(out.audio) << c.asked;
    EXPECT_EQ(probe->asked, c.codec) << c.asked;
    // A refused request gives AudioCodecUndefined, which is 0, and leaves the default 32-bit float
    // output in place.
    EXPECT_EQ(out.audio->GetAudioCodecType(), c.answer ? c.answer : AudioCodecPCM32Float) << c.asked;
  }
}

TEST_F(AudioDecoderTest, OtherStreamEndsTheCallAndPartialBufferStays) {
  ASSERT_EQ(dec->SuggestAudioBufferSampleSize(SampleCounter(0), id), SampleCounter(4608));  // refused
  ASSERT_EQ(dec->SuggestAudioBufferSampleSize(SampleCounter(-1), id), SampleCounter(4608));
  ASSERT_EQ(dec->SuggestAudioBufferSampleSize(SampleCounter((1 << 20) + 1), id), SampleCounter(4608));
  // 2000 is a valid size, so here it is the stream id that causes the refusal.
  ASSERT_EQ(dec->SuggestAudioBufferSampleSize(SampleCounter(2000), MediaStreamID()), SampleCounter(4608));
  FeedFile(600, 0, false);
  const MediaBuffer other = media_testing::Pcm(AudioCodecPCM16Fixed, 8000, 1, {0.5}, 0, MediaStreamID(L"x"));
  // Two units are 1200 bytes, under three frames of about 418 bytes, so at most 3456 samples can
  // be waiting when the other stream's unit arrives.
  source->units.insert(source->units.begin() + 2, other);
  // Two units hold under 4608 frames of audio: the other stream's unit comes back first.
  EXPECT_EQ(dec->GetMediaData().audio.get(), other.audio.get());
  const MediaBuffer first = dec->GetMediaData();
  ASSERT_TRUE(first.audio);
  // Position 0 shows that samples decoded before the interruption were kept and open this buffer.
  EXPECT_EQ(first.audio->GetAudioPositionCounter(), SampleCounter(0));
  EXPECT_EQ(first.audio->GetNumPcmSamples(), SampleCounter(4608));
}

}  // namespace
}  // namespace media
