// A file's stream ends with an end unit, so every stage after it gives its tail: a chain built
// on the file, and a coded target streamed by the file itself.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/temp_folder.h"
#include "media/file/media_file.h"
#include "media/file/media_file_factory.h"
#include "media/processing/processing_chain.h"
#include "media/testing/media_tools.h"

namespace {

using namespace media;

constexpr int64_t kMpegFrame = 1152;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::shared_ptr<const AudioFormat> Format(AudioCodecType type, unsigned rate, unsigned channels) {
  return std::make_shared<const AudioFormat>(type, rate, channels, nullptr);
}

struct Pulled {
  int64_t frames = 0;  // PCM samples per channel, or coded frames times their length
  int ends = 0;
  bool endLast = true;
};

// Pulls a source dry; the end unit must come once, after everything else.
Pulled PullAll(IMediaSource& source) {
  Pulled p;
  for (MediaBuffer u = source.GetMediaData(); !u.IsEmpty(); u = source.GetMediaData()) {
    if (!u.audio) continue;
    if (IsStreamEndUnit(u)) {
      ++p.ends;
      continue;
    }
    if (p.ends > 0) p.endLast = false;
    if (u.audio->IsPcmAudioBuffer())
      p.frames += int64_t(u.audio->GetNumPcmSamples());
    else
      p.frames += kMpegFrame;  // one coded frame per buffer
  }
  return p;
}

struct FileTailTest : testing::Test {
  std::shared_ptr<IMediaFile> Open(const std::string& make, const std::string& name) {
    EXPECT_TRUE(media_testing::Tool(make));
    auto file = OpenMediaFile(Wide(tmp.Path(name)));
    EXPECT_TRUE(file) << name;
    return file;
  }
  std::string Sine(unsigned rate, unsigned channels, const std::string& name) {
    return "sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " +
           tmp.Path(name) + " synth 1 sine 440";
  }
  testing_fs::TempFolder tmp;
};

// The file streams PCM at its own format; resampler and mixers built on it flush at its end.
TEST_F(FileTailTest, ChainBuiltOnTheFileGivesItsTail) {
  struct Case {
    const char* name;
    std::string make;
    std::string file;
    unsigned channels;
  };
  const Case cases[] = {
      {"6 channels to 48 kHz stereo", Sine(44100, 6, "six.wav"), "six.wav", 6},
      {"MP3 to 48 kHz", Sine(44100, 2, "st.wav") + " && lame --quiet -b 128 " + tmp.Path("st.wav") + " " +
                            tmp.Path("st.mp3"),
       "st.mp3", 2},
  };
  for (const auto& c : cases) {
    auto file = Open(c.make, c.file);
    ASSERT_TRUE(file) << c.name;
    const auto pcm = Format(AudioCodecPCM16Fixed, 44100, c.channels);
    ASSERT_TRUE(file->SetupAudioStreaming(0, pcm, L"a")) << c.name;
    const double seconds = file->GetOriginAudioDuration(0).GetSeconds();
    auto [head, ok] = CreateAudioProcessingChain(pcm, Format(AudioCodecPCM16Fixed, 48000, 2),
                                                 MediaStreamID(L"a"), file);
    ASSERT_TRUE(ok) << c.name;
    const Pulled out = PullAll(*head);
    EXPECT_EQ(out.ends, 1) << c.name;
    EXPECT_TRUE(out.endLast) << c.name;
    // PCM has no coded frame: every sample of the input's length comes out.
    EXPECT_NEAR(double(out.frames), seconds * 48000, 1.0) << c.name;
  }
}

// A coded target: the file's own chain ends in an encoder, which the end unit flushes.
TEST_F(FileTailTest, CodedTargetIsStreamedWithItsFlush) {
  auto file = Open(Sine(44100, 2, "st.wav") + " && lame --quiet -b 128 " + tmp.Path("st.wav") + " " +
                       tmp.Path("st.mp3"),
                   "st.mp3");
  ASSERT_TRUE(file);
  const double seconds = file->GetOriginAudioDuration(0).GetSeconds();
  auto mp3 = std::make_shared<AudioFormat>(AudioCodecMP3, 48000, 2, nullptr);
  ASSERT_TRUE(file->SetupAudioStreaming(0, mp3, L"a"));
  const Pulled out = PullAll(*file);
  EXPECT_EQ(out.ends, 1);
  EXPECT_TRUE(out.endLast);
  EXPECT_NEAR(double(out.frames), seconds * 48000, double(kMpegFrame));
}

}  // namespace
