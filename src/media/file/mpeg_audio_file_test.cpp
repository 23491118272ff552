#include "media/file/mpeg_audio_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/mpeg/mpeg_frame_parser.h"
#include "media/testing/file_reader.h"
#include "media/testing/media_tools.h"
#include "media/testing/memory_file.h"

namespace {

using media::MediaBuffer;
using media::MpegV1AudioFile;
using media_testing::ReadBytes;
using media_testing::Tool;
using Bytes = std::vector<uint8_t>;

class ClosingFile : public media_testing::MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  int Close() override {
    ++closes;
    return 0;
  }
  int closes = 0;
};

std::shared_ptr<media::IMediaFile> Open(Bytes bytes, const std::wstring& path = L"/m/a.mp3") {
  const uint64_t size = bytes.size();
  auto* file = new ClosingFile(std::move(bytes));
  auto media = MpegV1AudioFile::CheckFileAndCreateFileObject(file, path, size, {});
  if (!media) {
    EXPECT_EQ(file->closes, 0) << "a refused file was closed";
    delete file;
  }
  return media;
}

// The reader's own steps, for positioning checks.
struct MpegProbe : MpegV1AudioFile {
  using MpegV1AudioFile::MpegV1AudioFile;
  using MpegV1AudioFile::_TryReadFileAudioData;
};

std::unique_ptr<MpegProbe> MakeProbe(const Bytes& bytes) {
  return std::make_unique<MpegProbe>(new media_testing::MemoryFile(bytes), L"/m/p.mp3", bytes.size());
}

Bytes Id3v2(uint32_t body) {
  Bytes tag(10 + body, 0);
  std::memcpy(tag.data(), "ID3\x03\x00\x00", 6);
  for (int i = 0; i < 4; ++i) tag[6 + i] = uint8_t((body >> (7 * (3 - i))) & 0x7F);
  return tag;
}

Bytes Id3v1() {
  Bytes tag(128, ' ');
  std::memcpy(tag.data(), "TAG", 3);
  return tag;
}

// Layer I frames at 44.1 kHz, 128 kbit/s: 136 bytes each, silent.
Bytes LayerOneStream(int frames) {
  Bytes out;
  for (int i = 0; i < frames; ++i) {
    Bytes frame(136, 0);
    frame[0] = 0xFF, frame[1] = 0xFF, frame[2] = 0x40, frame[3] = 0x00;
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

class MpegAudioFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _tmp = new testing_fs::TempFolder();
    Tool("sox -R -n -r 44100 -c 2 -b 16 " + P("t.wav") + " synth 4 sine 440 sine 660 gain -3");
    Tool("lame --quiet -b 128 " + P("t.wav") + " " + P("b128.mp3"));
    Tool("ffmpeg -loglevel error -y -i " + P("t.wav") + " -c:a mp2 -b:a 192k -f mp2 " + P("t.mp2"));
    // 8 kHz at 16 kbit/s: MPEG-2.5 frames of 144 bytes, a reservoir reaching several frames back.
    Tool("sox -R -n -r 8000 -c 1 -b 16 " + P("low.wav") + " synth 6 pinknoise sine 200-3000 gain -6");
    Tool("lame --quiet -b 16 " + P("low.wav") + " " + P("low.mp3"));
    for (const char* v : {"3", "4"})
      Tool(std::string("ffmpeg -loglevel error -y -i ") + P("t.wav") + " -c:a libmp3lame -b:a 128k -id3v2_version " +
           v + " -write_id3v1 1 -metadata title=Tune -metadata artist=Someone " + P(std::string("id3v") + v + ".mp3"));
  }
  static void TearDownTestSuite() {
    delete _tmp;
    _tmp = nullptr;
  }
  static std::string P(const std::string& name) { return _tmp->Path(name); }
  static testing_fs::TempFolder* _tmp;
};
testing_fs::TempFolder* MpegAudioFileTest::_tmp = nullptr;

TEST_F(MpegAudioFileTest, OpensMpegFilesBetweenTheirTags) {
  const Bytes plain = ReadBytes(P("b128.mp3"));
  Bytes tagged = Id3v2(300);
  const Bytes second = Id3v2(40);
  tagged.insert(tagged.end(), second.begin(), second.end());
  tagged.insert(tagged.end(), plain.begin(), plain.end());
  const Bytes v1 = Id3v1();
  tagged.insert(tagged.end(), v1.begin(), v1.end());
  Bytes padded = plain;
  padded.insert(padded.end(), 1 << 20, 0);

  struct Case {
    const char* what;
    Bytes bytes;
    const wchar_t* path;
    media::AudioCodecType type;
    uint64_t offset;
  };
  const Case cases[] = {
      {"lame -b 128", plain, L"/m/a.mp3", media::AudioCodecMP3, 0},
      {"upper case extension", plain, L"/m/a.MP3", media::AudioCodecMP3, 0},
      {"two ID3v2 tags and ID3v1", tagged, L"/m/a.mp3", media::AudioCodecMP3, 310 + 50},
      {"ffmpeg ID3v2.3 + ID3v1", ReadBytes(P("id3v3.mp3")), L"/m/a.mp3", media::AudioCodecMP3, ~0ull},
      {"ffmpeg ID3v2.4 + ID3v1", ReadBytes(P("id3v4.mp3")), L"/m/a.mp3", media::AudioCodecMP3, ~0ull},
      {"layer II", ReadBytes(P("t.mp2")), L"/m/a.Mp2", media::AudioCodecMP2, 0},
      // Zeros end the stream; the file lasts as long as its frames.
      {"1 MiB of zeros after the frames", padded, L"/m/a.mp3", media::AudioCodecMP3, 0},
  };
  for (const Case& c : cases) {
    auto file = Open(c.bytes, c.path);
    ASSERT_TRUE(file) << c.what;
    auto* mpeg = dynamic_cast<MpegV1AudioFile*>(file.get());
    ASSERT_TRUE(mpeg) << c.what;
    if (c.offset != ~0ull) {
      EXPECT_EQ(mpeg->GetStreamRegion().offset, c.offset) << c.what;
    }
    if (std::string(c.what).find("ID3v1") != std::string::npos) {
      EXPECT_EQ(mpeg->GetStreamRegion().id3v1, 128u) << c.what;
    }
    const auto format = file->GetOriginAudioFormat(0);
    EXPECT_EQ(format->GetCodecType(), c.type) << c.what;
    EXPECT_EQ(format->GetSampleFrequency(), 44100u) << c.what;
    EXPECT_EQ(format->GetNumberOfChannels(), 2u) << c.what;
    const int64_t duration = file->GetOriginAudioDuration(0).GetCount();
    EXPECT_GE(duration, 4 * 44100) << c.what;
    EXPECT_LT(duration, 4 * 44100 + 4 * 1152) << c.what;
    EXPECT_TRUE(file->GetFileMetadata()) << c.what;

    // Decoded by the stream's chain: the whole duration comes out, in order.
    auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, 44100, 2, nullptr);
    ASSERT_TRUE(file->SetupAudioStreaming(0, pcm, L"a")) << c.what;
    int64_t frames = 0;
    for (MediaBuffer u = file->GetMediaData(); !u.IsEmpty(); u = file->GetMediaData()) {
      EXPECT_EQ(u.audio->GetAudioPositionCounter(), frames) << c.what;
      frames += int64_t(u.audio->GetNumPcmSamples());
    }
    EXPECT_GE(frames, duration - 2 * 1152) << c.what;
    EXPECT_LE(frames, duration) << c.what;
  }
}

TEST_F(MpegAudioFileTest, RefusesWhatIsNotABareLayerTwoOrThreeStream) {
  const Bytes mp3 = ReadBytes(P("b128.mp3"));
  Bytes tagsOnly = Id3v2(2000);
  const Bytes v1 = Id3v1();
  tagsOnly.insert(tagsOnly.end(), v1.begin(), v1.end());
  struct Case {
    const char* what;
    Bytes bytes;
    const wchar_t* path;
  };
  const Case cases[] = {
      {".mpa goes to the general reader", mp3, L"/m/a.mpa"},
      {"no dot", mp3, L"/m/amp3"},
      {"tags only", tagsOnly, L"/m/a.mp3"},
      {"layer I in .mp2", LayerOneStream(300), L"/m/a.mp2"},
      {"zeros", Bytes(50 * 16384, 0), L"/m/a.mp3"},
      {"a WAVE file", ReadBytes(P("t.wav")), L"/m/a.mp3"},
  };
  for (const Case& c : cases) EXPECT_FALSE(Open(c.bytes, c.path)) << c.what;

  // The layer I stream is a stream to the parser: the file refuses it for its codec type.
  media_testing::MemoryFile layerOne(LayerOneStream(300));
  media_testing::FileReader reader(&layerOne);
  auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, 300 * 136);
  ASSERT_TRUE(parser->Setup(media::IndexIfNeeded));
  EXPECT_EQ(parser->GetCodecType(), media::AudioCodecUndefined);
}

TEST_F(MpegAudioFileTest, PositionsOnTheFrameHoldingTheSample) {
  auto probe = MakeProbe(ReadBytes(P("b128.mp3")));
  ASSERT_TRUE(probe->IsOpened());
  ASSERT_TRUE(probe->_ImplSetMediaPosition(media::AudioPosition(5000, 44100)));
  auto frame = probe->_TryReadFileAudioData(0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->GetAudioPositionCounter(), 4608);  // frame 4
  EXPECT_EQ(frame->GetAudioCodecType(), media::AudioCodecMP3);
  media::AudioPosition at;
  ASSERT_TRUE(probe->_GetEffectiveFileMediaPosition(at));
  EXPECT_EQ(at, media::AudioPosition(5 * 1152, 44100));

  // Through the public side: the preroll is three layer III frames before the aligned time.
  auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, 44100, 2, nullptr);
  ASSERT_TRUE(probe->SetupAudioStreaming(0, pcm, L"a"));
  ASSERT_TRUE(probe->SetMediaPosition(2.0));
  MediaBuffer unit = probe->GetMediaData();
  ASSERT_TRUE(unit.audio);
  EXPECT_EQ(unit.audio->GetAudioPositionCounter(), 2 * 44100);  // the preroller drops the surplus
  // Past the end: positioned on the end, only the end unit comes.
  ASSERT_TRUE(probe->SetMediaPosition(100.0));
  EXPECT_TRUE(IsStreamEndUnit(probe->GetMediaData()));
  EXPECT_TRUE(probe->GetMediaData().IsEmpty());
}

// After a seek the decoder has had every byte the wanted frame draws on: what comes out is what a
// straight decode gives at that point.
TEST_F(MpegAudioFileTest, SeeksDecodeAsTheStraightDecodeAtLowRates) {
  for (const char* name : {"low.mp3", "b128.mp3"}) {
    SCOPED_TRACE(name);
    auto file = Open(ReadBytes(P(name)));
    ASSERT_TRUE(file);
    const auto origin = file->GetOriginAudioFormat(0);
    const unsigned rate = origin->GetSampleFrequency(), channels = origin->GetNumberOfChannels();
    auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, rate, channels, nullptr);
    ASSERT_TRUE(file->SetupAudioStreaming(0, pcm, L"a"));
    auto samples = [](const MediaBuffer& u) {
      const auto* p = reinterpret_cast<const int16_t*>(u.audio->GetMemoryPtr());
      return std::vector<int16_t>(p, p + u.audio->GetDataSize() / 2);
    };
    std::vector<int16_t> straight;
    for (MediaBuffer u = file->GetMediaData(); !u.IsEmpty(); u = file->GetMediaData()) {
      const std::vector<int16_t> s = samples(u);
      straight.insert(straight.end(), s.begin(), s.end());
    }
    const int64_t frames = int64_t(straight.size() / channels);
    ASSERT_GT(frames, 3 * int64_t(rate));
    int worst = 0;
    for (int64_t k = rate / 3; k + 2000 < frames; k += rate / 3 + 577) {
      ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(k, rate)));
      std::vector<int16_t> got;
      for (MediaBuffer u = file->GetMediaData(); !u.IsEmpty() && got.size() < 1200 * channels; u = file->GetMediaData()) {
        if (got.empty()) {
          ASSERT_EQ(u.audio->GetAudioPositionCounter(), k);
        }
        const std::vector<int16_t> s = samples(u);
        got.insert(got.end(), s.begin(), s.end());
      }
      ASSERT_GE(got.size(), 1200 * channels);
      for (size_t i = 0; i < 1200 * channels; ++i)
        worst = std::max(worst, std::abs(got[i] - straight[size_t(k) * channels + i]));
    }
    EXPECT_LE(worst, 1) << "largest difference from the straight decode, in LSB";
  }
}

}  // namespace
