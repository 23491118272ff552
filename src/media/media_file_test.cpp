/*
 * Exercises MediaFile through a fake whose streams are lists of prepared buffers. The usual path
 * is to build the buffers, make the file, set up each stream with a target format and an id, then
 * pull units with GetMediaData until an empty one arrives. The tests check the order and timing of
 * those units, how often the reader is asked, and what refused calls leave behind. One test also
 * feeds real MP3 frames through the decoder, using the sox and lame tools.
 */
#include "media/media_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "media/mpeg_frame_parser.h"
#include "media/testing/fake_media_file.h"
#include "media/testing/media_tools.h"
#include "media/testing/scripted_source.h"

namespace {

using namespace media;
using media_testing::FakeMediaFile;

std::shared_ptr<AudioFormat> Pcm16(unsigned rate = 44100, unsigned channels = 1) {
  return std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, rate, channels, nullptr);
}

// The position counts frames, not samples: a stereo block of 100 frames holds 200 samples but
// moves the position by 100.
AudioBufferPtr Block(int64_t position, int64_t frames, unsigned rate = 44100, unsigned channels = 1) {
  return media_testing::Pcm(AudioCodecPCM16Fixed, rate, channels,
                            std::vector<double>(frames * channels, 0.25), position, MediaStreamID())
      .audio;
}

// The blocks follow each other without gaps: block i starts at i * frames, so 10 blocks of 4410
// frames at 44100 Hz cover exactly one second.
FakeMediaFile::AudioStream Blocks(int count, int64_t frames, unsigned rate = 44100) {
  FakeMediaFile::AudioStream s{Pcm16(rate), {}};
  for (int i = 0; i < count; ++i) s.buffers.push_back(Block(i * frames, frames, rate));
  return s;
}

std::shared_ptr<VideoFormat> Video25() {
  auto f = std::make_shared<VideoFormat>();
  f->Setup(VideoCodecBGR24, {1, 25}, 16, 16, ColorSpaceRGB);
  return f;
}

VideoBufferPtr Frame(int64_t n) {
  auto b = VideoBuffer::Allocate(Video25(), VideoBuffer::RasterFrame);
  b->SetVideoPositionCounter(FrameCounter(n));
  return b;
}

// A process log with every switch on.
class SwitchedLog : public testing_log::RecordingDebugLog {
 public:
  bool IsLogEnabled(const std::wstring&) override { return true; }
};
// The log is kept in a static because the provider lambda captures nothing and has to find it from
// here.
std::shared_ptr<SwitchedLog>& CurrentLog() {
  static std::shared_ptr<SwitchedLog> log;
  return log;
}
class ScopedSwitchedLog {
 public:
  ScopedSwitchedLog() {
    CurrentLog() = std::make_shared<SwitchedLog>();
    CurrentLog()->SetLogLevel(5);
    _previous = cmn::SetProcessDebugLogProvider([]() -> std::shared_ptr<IDebugLog> { return CurrentLog(); });
  }
  ~ScopedSwitchedLog() {
    // The previous provider goes back before the log is released, so no caller can reach this
    // provider and be given an empty log.
    cmn::SetProcessDebugLogProvider(_previous);
    CurrentLog().reset();
  }
  SwitchedLog* operator->() const { return CurrentLog().get(); }

 private:
  cmn::ProcessDebugLogProvider _previous = nullptr;
};

TEST(MediaFileTest, WithoutStreams) {
  auto file = FakeMediaFile::Make({});
  EXPECT_TRUE(file->IsOpened());
  // With no stream to measure, the duration is the marker value -9999 and not 0.
  EXPECT_EQ(file->GetMediaDuration(), -9999);
  for (MediaType t : {MediaTypeUndefined, MediaTypeAudio, MediaTypeVideo})
    EXPECT_EQ(file->GetNumberOfStreams(t), 0u);
  EXPECT_FALSE(file->GetOriginAudioFormat(0));
  EXPECT_FALSE(file->GetOriginAudioDuration(0).IsValid());
  EXPECT_TRUE(file->GetFileMetadata());
  EXPECT_TRUE(file->GetMediaData().IsEmpty());
}

TEST(MediaFileTest, PositioningAsksTheReaderEarlyAndArmsThePrerollers) {
  auto file = FakeMediaFile::Make({Blocks(10, 4410)});
  EXPECT_DOUBLE_EQ(file->GetMediaDuration(), 1.0);
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  EXPECT_TRUE(file->SetMediaPosition(-3.0));
  file->preroll = 0.5;
  EXPECT_TRUE(file->SetMediaPosition(0.2));
  // Both requests reach the reader as 0: -3.0 is raised to 0, and 0.2 less the 0.5 preroll would
  // be -0.3, which is raised as well.
  EXPECT_EQ(file->positionedAt, (std::vector<double>{0.0, 0.0}));
  const MediaBuffer first = file->GetMediaData();
  ASSERT_TRUE(first.audio);
  // The reader restarted at 0, yet the first unit starts at 0.2 * 44100 = 8820, so the two blocks
  // before it were held back.
  EXPECT_EQ(int64_t(first.audio->GetAudioPositionCounter()), 8820);  // exactly 0.2 s
  EXPECT_EQ(first.streamId.GetStreamId(), L"a");

  // Positioning leaves the streaming position at the last unit handed out.
  const double before = file->GetStreamingPosition();
  // The streaming position is the end of the unit handed out: (8820 + 4410) / 44100 = 0.3.
  EXPECT_DOUBLE_EQ(before, 0.3);
  EXPECT_TRUE(file->SetMediaPosition(0.9));
  EXPECT_DOUBLE_EQ(file->GetStreamingPosition(), before);
  // A default-constructed position is not valid, so it is refused.
  EXPECT_FALSE(file->SetMediaPosition(AudioPosition()));
}

TEST(MediaFileTest, RefusedSetUpsAreLogged) {
  ScopedSwitchedLog log;
  auto file = FakeMediaFile::Make({Blocks(1, 100)});
  auto none = std::make_shared<const AudioFormat>(AudioCodecUndefined, 44100, 1, nullptr);
  EXPECT_FALSE(file->SetupAudioStreaming(0, none, L"m"));
  EXPECT_FALSE(file->SetupAudioStreaming(0, nullptr, L"n"));
  // The file has a single stream, so index 1 does not exist. The log line still carries the index
  // and id that were asked for.
  EXPECT_FALSE(file->SetupAudioStreaming(1, Pcm16(), L"i"));
  EXPECT_FALSE(file->SetupAudioStreaming(
      0, std::make_shared<const AudioFormat>(AudioCodecPCM16FixedP, 44100, 2, nullptr), L"p"));
  const auto records = log->Records();
  // Each line is looked for anywhere in the log, so other records do not disturb the test. The
  // fourth refusal is checked by its return value only.
  for (const wchar_t* expected :
       {L"MediaFile: setup audio#0 streaming Failure; id=\"m\": \"/fake/file.wav\"",
        L"MediaFile: setup audio#0 streaming Failure; id=\"n\": \"/fake/file.wav\"",
        L"MediaFile: setup audio#1 streaming Failure; id=\"i\": \"/fake/file.wav\""})
    EXPECT_NE(std::find(records.begin(), records.end(), expected), records.end()) << expected;
  // Refused set-ups leave stream 0 without a streaming format.
  EXPECT_FALSE(file->GetStreamAudioFormat(0));
}

TEST(MediaFileTest, StreamsComeOutInTimeOrderThenEmpty) {
  // Audio blocks of 0.02 s and video frames of 0.04 s: every other audio start equals a frame's.
  FakeMediaFile::AudioStream audio = Blocks(10, 882);
  FakeMediaFile::VideoStream video{Video25(), {}};
  for (int i = 0; i < 5; ++i) video.buffers.push_back(Frame(i));
  auto file = FakeMediaFile::Make({audio}, {video});
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  ASSERT_TRUE(file->SetupVideoStreaming(0, Video25(), L"v"));
  std::vector<std::pair<int64_t, char>> got;
  // An end unit is not empty, because it carries an audio buffer, so the loop records it and goes
  // on. It is tested for first, since it would otherwise be taken for ordinary audio.
  for (MediaBuffer u = file->GetMediaData(); !u.IsEmpty(); u = file->GetMediaData())
    got.emplace_back(u.GetPosMicroseconds(), IsStreamEndUnit(u) ? 'e' : u.video ? 'v' : 'a');
  // Ten audio blocks, five video frames and one end unit; the video stream sends no end unit.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.back(), std::make_pair(int64_t(200000), 'e'));  // the audio's end, last
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_LE(got[i - 1].first, got[i].first) << i;
    // At 40000 microseconds, for example, frame 1 has to come before audio block 2, which starts
    // at 1764 / 44100 s.
    if (got[i - 1].first == got[i].first) EXPECT_EQ(got[i - 1].second, 'v') << "video is pulled first";
  }
  const int readsAtEnd = file->reads;
  EXPECT_TRUE(file->GetMediaData().IsEmpty());
  // A call after the end still polls both streams, and gives up after a fixed number of passes.
  EXPECT_EQ(file->reads - readsAtEnd, 20);  // ten passes of two reads
}

TEST(MediaFileTest, ReaderThatWaitsForAnEmptyQueueGivesOneBufferPerCall) {
  auto file = FakeMediaFile::Make({Blocks(4, 100)});
  file->readOnlyWhenQueueEmpty = true;
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  for (int64_t i = 0; i < 4; ++i) {
    const MediaBuffer u = file->GetMediaData();
    ASSERT_TRUE(u.audio) << i;
    // Positions 0, 100, 200 and 300 show that no buffer is skipped or repeated when the reader
    // supplies one at a time.
    EXPECT_EQ(int64_t(u.audio->GetAudioPositionCounter()), i * 100);
  }
  EXPECT_TRUE(IsStreamEndUnit(file->GetMediaData()));
  // The end unit comes once; later calls keep returning empty units.
  EXPECT_TRUE(file->GetMediaData().IsEmpty());
  EXPECT_TRUE(file->GetMediaData().IsEmpty());
}

TEST(MediaFileTest, BufferSizeSuggestions) {
  FakeMediaFile::AudioStream mono = Blocks(2, 100);
  auto file = FakeMediaFile::Make({mono, Blocks(2, 100)});
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  // Mono to stereo: an up-mixer and a copier, both forwarding the call towards the channel.
  ASSERT_TRUE(file->SetupAudioStreaming(1, Pcm16(44100, 2), L"b"));
  // An unknown id and a default one both get 0, meaning that the stream is not this file's.
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(1000), MediaStreamID(L"x")), SampleCounter(0));
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(1000), MediaStreamID()), SampleCounter(0));
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(1000), MediaStreamID(L"b")),
            SampleCounter(1000));
  // A request for 0 frames asks for the default, which is 4096 until it is changed. Setting the
  // default to 0 leaves it at 4096, while 100 replaces it.
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(0), MediaStreamID(L"a")), SampleCounter(4096));
  file->SetDefaultBufferSize(0);
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(0), MediaStreamID(L"a")), SampleCounter(4096));
  file->SetDefaultBufferSize(100);
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(0), MediaStreamID(L"a")), SampleCounter(100));
  EXPECT_EQ(file->_audioStreams[0]->bufferSampleSize, 100u);
  EXPECT_EQ(file->SuggestAudioFormat(AudioCodecUndefined, MediaStreamID(L"b")), AudioCodecPCM16Fixed);
}

TEST(MediaFileTest, SilentStreamDoesNotHoldOthersBack) {
  FakeMediaFile::AudioStream silent{Pcm16(), {}, true};
  auto file = FakeMediaFile::Make({Blocks(3, 441), silent});
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  ASSERT_TRUE(file->SetupAudioStreaming(1, Pcm16(), L"s"));
  for (int i = 0; i < 3; ++i) {
    const int before = file->silentReads;
    // The silent stream has no buffer whose time could be compared, so the file has to stop
    // waiting for it and hand out the block it already has.
    EXPECT_TRUE(file->GetMediaData().audio) << i;
    EXPECT_LE(file->silentReads - before, 20) << "at most ten fill passes, " << i;
  }
}

// A file whose reads fail after moving the pointer.
class FailingReadFile : public media_testing::MemoryFile {
 public:
  FailingReadFile() : MemoryFile(std::vector<unsigned char>(64, 1)) {}
  bool Read(void* buffer, unsigned size, unsigned& got) override {
    // The base call really moves the pointer; only the reported count and result are then turned
    // into a failure.
    MemoryFile::Read(buffer, size, got);
    got = 0;
    return false;
  }
};

TEST(MediaFileTest, RawReads) {
  auto* memory = new media_testing::MemoryFile(std::vector<unsigned char>{1, 2, 3, 4, 5});
  auto file = FakeMediaFile::Make({}, {}, memory);
  uint64_t at = 0;
  ASSERT_TRUE(file->SetFilePointer(2, 0, at));
  // Starts at 9 so that the check below proves the call wrote the 0 itself.
  uint32_t read = 9;
  EXPECT_TRUE(file->ReadRawFileBytes(nullptr, 0, read));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(file->GetFilePointer(), 2u);
  unsigned char bytes[8] = {};
  EXPECT_TRUE(file->ReadRawFileBytes(bytes, 8, read));
  // Five bytes less the offset of 2 leave 3. A read cut short by the end of the file still counts
  // as success.
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(bytes[0], 3);

  auto failing = FakeMediaFile::Make({}, {}, new FailingReadFile());
  ASSERT_TRUE(failing->SetFilePointer(10, 0, at));
  EXPECT_FALSE(failing->ReadRawFileBytes(bytes, 8, read));
  // The failed read had moved the pointer past 10, so ReadRawFileBytes has to put it back.
  EXPECT_EQ(failing->GetFilePointer(), 10u);
  EXPECT_TRUE(MediaFile::IsFileExtEqual(L"WAV", L"/a/b.Wav"));
  EXPECT_TRUE(MediaFile::IsFileExtEqual(L"WAV", L".wav"));
  EXPECT_FALSE(MediaFile::IsFileExtEqual(L"WAV", L"wav"));
  // The case of the path's extension is ignored, but the extension asked for has to be in upper
  // case: "wav" does not match even "a.wav".
  EXPECT_FALSE(MediaFile::IsFileExtEqual(L"wav", L"a.wav"));
}

// A coded stream through the decoder stage: its tail comes out, then the end unit.
TEST(MediaFileTest, CodedStreamDeliversItsTail) {
  testing_fs::TempFolder tmp;
  ASSERT_TRUE(
      media_testing::Tool("sox -R -n -r 44100 -c 1 -b 16 " + tmp.Path("t.wav") + " synth 1 sine 440"));
  // The -t switch keeps lame from writing its info frame, so every frame in the file is audio and
  // the sample count at the end works out.
  ASSERT_TRUE(media_testing::Tool("lame --quiet -t -b 64 " + tmp.Path("t.wav") + " " + tmp.Path("t.mp3")));
  const std::vector<uint8_t> bytes = media_testing::ReadBytes(tmp.Path("t.mp3"));
  auto mp3 = std::make_shared<AudioFormat>(AudioCodecMP3, 44100, 1, nullptr);
  FakeMediaFile::AudioStream coded{mp3, {}};
  size_t frames = 0;
  MPEG::FrameHeader h;
  // The parser needs four bytes of header, hence at + 4. Each step jumps a whole frame, and the
  // loop ends at the first place that holds no header.
  for (size_t at = 0; at + 4 <= bytes.size() && MPEG::ParseFrameHeader(&bytes[at], h); at += h.frameBytes) {
    auto b = AudioBuffer::Allocate(std::shared_ptr<const AudioFormat>(mp3),
                                   static_cast<unsigned long>(h.frameBytes));
    std::copy_n(&bytes[at], h.frameBytes, b->GetMemoryPtr());
    coded.buffers.push_back(b);
    ++frames;
  }
  auto file = FakeMediaFile::Make({coded});
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  int64_t delivered = 0;
  for (MediaBuffer u = file->GetMediaData(); !u.IsEmpty(); u = file->GetMediaData()) {
    ASSERT_TRUE(u.audio);
    if (IsStreamEndUnit(u)) {
      EXPECT_TRUE(file->GetMediaData().IsEmpty());  // the last unit
      break;
    }
    EXPECT_EQ(u.audio->GetAudioCodecType(), AudioCodecPCM16Fixed);
    delivered += int64_t(u.audio->GetNumPcmSamples());
  }
  // An MPEG-1 Layer III frame decodes to 1152 samples per channel, so 40 frames would give 46080.
  // Losing what the decoder still holds at the end would make the sum smaller.
  EXPECT_EQ(delivered, int64_t(frames * 1152));
}

}  // namespace
