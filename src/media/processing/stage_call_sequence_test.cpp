// Random call sequences on the encoder stage, the prerollers, a chain head and the media file:
// nothing may crash (run under the sanitizers) and every PCM buffer handed out must hold
// exactly its frame count of data.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "media/processing/audio_encoder.h"
#include "media/processing/prerollers.h"
#include "media/processing/processing_chain.h"
#include "media/testing/fake_media_file.h"
#include "media/testing/scripted_source.h"

namespace {

using namespace media;

// Empty units and coded buffers are skipped, as only PCM has a fixed size per frame. For 16-bit
// stereo a frame takes 4 bytes, so 1000 frames must hold exactly 4000.
void ExpectWhole(const MediaBuffer& u) {
  if (!u.audio || !u.audio->IsPcmAudioBuffer()) return;
  EXPECT_EQ(u.audio->GetDataSize(),
            uint64_t(int64_t(u.audio->GetNumPcmSamples())) * u.audio->GetAudioFormatPtr()->GetPcmFrameSize());
}

// One unit in ten is an end unit. The rest hold 0 to 2999 frames, so empty buffers occur, with
// type, channel count and position changing at random from unit to unit.
MediaBuffer RandomUnit(std::mt19937& rng, const MediaStreamID& id) {
  const AudioCodecType types[] = {AudioCodecPCM16Fixed, AudioCodecPCM32Float, AudioCodecPCM64Float,
                                  AudioCodecPCM24Fixed};
  const unsigned channels = 1 + rng() % 2;
  const int64_t frames = rng() % 3000;
  if (rng() % 10 == 0)
    return MakeStreamEndUnit(std::make_shared<const AudioFormat>(types[rng() % 4], 44100, channels, nullptr),
                             id);
  // About one PCM unit in five belongs to a foreign stream, which a stage has to tell from its
  // own.
  return media_testing::Pcm(types[rng() % 4], 44100, channels,
                            std::vector<double>(size_t(frames * channels), 0.1), int64_t(rng() % 100000),
                            rng() % 5 ? id : MediaStreamID(L"other"));
}

// Makes random calls on a stage that the caller owns and must keep alive. The stage may be pulled
// before anything is connected, and again after a null source or `Reset` took its source away.
void Drive(IMediaProcessor& stage, std::mt19937& rng, int calls) {
  const MediaStreamID id(L"s");
  auto src = std::make_shared<media_testing::ScriptedSource>();
  // The empty owner makes a pointer that does not manage the stage, so a stage on the caller's
  // stack is not deleted here. The cast gives null for stages other than encoders, and case 5 then
  // does nothing.
  auto encoder =
      Cast<IAudioStreamEncoder>(std::shared_ptr<IMediaSource>(std::shared_ptr<IMediaSource>(), &stage));
  for (int i = 0; i < calls; ++i) {
    switch (rng() % 8) {
      case 0:
        stage.ConnectMediaSource(rng() % 4 ? src : nullptr);
        break;
      case 1:
        stage.SuggestAudioFormat(AudioCodecType(rng() % 29), rng() % 2 ? id : MediaStreamID(L"x"));
        break;
      case 2:
        // Sizes run from -10 to 9989, so negative ones and 0 are tried too.
        stage.SuggestAudioBufferSampleSize(SampleCounter(int64_t(rng() % 10000) - 10), id);
        break;
      case 3:
        stage.ClearProcessingState();
        break;
      case 4:
        stage.Reset();
        break;
      case 5:
        if (encoder)
          encoder->SetupAudioEncoder(std::make_shared<const AudioFormat>(
              rng() % 2 ? AudioCodecMP2 : AudioCodecMP3, rng() % 2 ? 44100 : 22050, 1 + rng() % 2, nullptr));
        break;
      default:
        // Three units are queued for each pull, even while the source is not connected, so a stage
        // that discards some still finds more.
        for (int k = 0; k < 3; ++k) src->units.push_back(RandomUnit(rng, id));
        ExpectWhole(stage.GetMediaData());
        break;
    }
  }
}

TEST(StageCallSequenceTest, EncoderAndPrerollers) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // A fresh encoder and preroller each round keep state from building up across rounds, while
    // the generator runs on and gives each round other calls.
    AudioEncoderMpeg1 encoder;
    Drive(encoder, rng, 60);
    auto pre = CreateAudioPcmPrerollProcessor();
    pre->ResetPreroll(SampleCounter(int64_t(rng() % 100000)));
    Drive(*pre, rng, 60);
  }
}

TEST(StageCallSequenceTest, ChainHead) {
  std::mt19937 rng(8);
  for (int round = 0; round < 20; ++round) {
    auto src = std::make_shared<media_testing::ScriptedSource>();
    const auto [head, ok] = CreateAudioProcessingChain(
        std::make_shared<const AudioFormat>(AudioCodecPCM16Fixed, 44100, 1 + rng() % 2, nullptr),
        std::make_shared<const AudioFormat>(AudioCodecPCM32Float, rng() % 2 ? 48000 : 44100, 1 + rng() % 2,
                                            nullptr),
        MediaStreamID(L"s"), src);
    // The pair differs at least in sample type, so a chain must always come about and its head is
    // a stage, never the source itself.
    ASSERT_TRUE(ok);
    // Once `Drive` connects its own source, the head is cut off from the stages below it and gets
    // units of types and channel counts the chain was not built for.
    if (auto processor = Cast<IMediaProcessor>(head)) Drive(*processor, rng, 60);
  }
}

TEST(StageCallSequenceTest, MediaFile) {
  std::mt19937 rng(9);
  for (int round = 0; round < 20; ++round) {
    media_testing::FakeMediaFile::AudioStream s{
        std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, 44100, 2, nullptr), {}};
    // Twenty blocks of 1000 frames; stereo needs 2000 values for each.
    for (int64_t at = 0; at < 20000; at += 1000)
      s.buffers.push_back(media_testing::Pcm(AudioCodecPCM16Fixed, 44100, 2, std::vector<double>(2000, 0.1),
                                             at, MediaStreamID())
                              .audio);
    auto file = media_testing::FakeMediaFile::Make({s, s});
    for (int i = 0; i < 80; ++i) {
      switch (rng() % 6) {
        case 0:
          // The file has two streams, so index 2 names none and must be survived. The two
          // identities are drawn apart from the index, so both streams may be given the same one.
          file->SetupAudioStreaming(
              rng() % 3,
              std::make_shared<const AudioFormat>(rng() % 2 ? AudioCodecPCM16Fixed : AudioCodecPCM64Float,
                                                  rng() % 2 ? 44100 : 48000, 1 + rng() % 2, nullptr),
              rng() % 2 ? L"a" : L"b");
          break;
        case 1:
          file->SuggestAudioBufferSampleSize(SampleCounter(int64_t(rng() % 5000)),
                                             MediaStreamID(rng() % 2 ? L"a" : L"b"));
          break;
        case 2:
          // Positions run from -0.2 to 0.799, so some lie before the start.
          file->SetMediaPosition(double(rng() % 1000) / 1000.0 - 0.2);
          break;
        case 3:
          file->preroll = double(rng() % 3) / 10.0;
          break;
        default:
          ExpectWhole(file->GetMediaData());
          break;
      }
    }
  }
}

}  // namespace
