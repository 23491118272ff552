/*
 * Exercises MediaFile's merging, positioning, set-up, raw reads and end of stream, mostly through
 * FakeMediaFile, which serves buffers built in memory. A typical test makes the streams, sets each
 * one up with a target format and a stream id, and then pulls GetMediaData until it returns an
 * empty unit. An audio stream's end unit is not empty, so it passes through such loops like any
 * other unit. The last tests use real MP3 data and real readers to check the decoder's tail and
 * sample-exact seeking.
 */
#include "media/file/media_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "media/file/media_file_factory.h"
#include "media/mpeg/mpeg_frame_parser.h"
#include "media/testing/fake_media_file.h"
#include "media/testing/media_tools.h"
#include "media/testing/memory_file.h"
#include "media/testing/scripted_source.h"

namespace {

using namespace media;
using media_testing::FakeMediaFile;

std::shared_ptr<AudioFormat> Pcm16(unsigned rate = 44100, unsigned channels = 1) {
  return std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, rate, channels, nullptr);
}

// Position and length count samples per channel, while the vector holds frames * channels
// interleaved values. Only the audio part is kept, so the id seen on a delivered unit comes from
// the set-up call.
AudioBufferPtr Block(int64_t position, int64_t frames, unsigned rate = 44100, unsigned channels = 1) {
  return media_testing::Pcm(AudioCodecPCM16Fixed, rate, channels,
                            std::vector<double>(frames * channels, 0.25), position, MediaStreamID())
      .audio;
}

// The blocks touch without gaps: with 10 blocks of 4410 the last one starts at 39690 and ends at
// 44100, one second at the default rate.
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

// At 25 frames a second frame n starts at n * 40 ms.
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
// One shared slot, through which the provider lambda finds the log without capturing anything.
std::shared_ptr<SwitchedLog>& CurrentLog() {
  static std::shared_ptr<SwitchedLog> log;
  return log;
}
// Installs a fresh log for one scope. Use one at a time: a nested object would replace the shared
// log and leave it empty on leaving.
class ScopedSwitchedLog {
 public:
  ScopedSwitchedLog() {
    CurrentLog() = std::make_shared<SwitchedLog>();
    CurrentLog()->SetLogLevel(5);
    _previous = cmn::SetProcessDebugLogProvider([]() -> std::shared_ptr<IDebugLog> { return CurrentLog(); });
  }
  ~ScopedSwitchedLog() {
    // The old provider goes back before the log is dropped, so the provider installed here never
    // hands out an empty pointer in between.
    cmn::SetProcessDebugLogProvider(_previous);
    CurrentLog().reset();
  }
  SwitchedLog* operator->() const { return CurrentLog().get(); }

 private:
  cmn::ProcessDebugLogProvider _previous = nullptr;
};

// The merge queue: by start, equal starts in arrival order, entries reused (also once the taken
// ones are in front of the free ones), and as many counted entries as the queue ever held.
TEST(MediaFileTest, MergeQueueOrdersAndReusesItsEntries) {
  using Queue = MediaFile::MediaQueue;
  // Entries may already be alive elsewhere in the process, so only the growth from this count is
  // compared.
  const int64_t counted = cmn::UsageCounter<MediaFile::MediaQueueElem>::Count();
  Queue queue;
  std::vector<uint64_t> out;
  auto take = [&queue, &out] {
    // The index is read first because TakeFirst releases the entry for reuse.
    out.push_back(queue.First().index);
    queue.TakeFirst();
  };
  struct Step { int64_t key; uint64_t index; };  // key < 0: take the first one instead
  const Step steps[] = {{20, 1}, {10, 2}, {20, 3}, {10, 4}, {-1, 0}, {-1, 0}, {30, 5},
                        {5, 6},  {-1, 0}, {-1, 0}, {20, 7}, {-1, 0}, {-1, 0}, {-1, 0}};
  for (const Step& s : steps) {
    if (s.key < 0)
      take();
    else
      queue.Add(s.key, s.index, MediaBuffer());
  }
  // After four additions the order is 2, 4, 1, 3. Two takes give 2 and 4; adding 30 and 5 leaves
  // 6, 1, 3, 5; two more give 6 and 1; the late 20 queues behind 3 and ahead of 5.
  EXPECT_EQ(out, (std::vector<uint64_t>{2, 4, 6, 1, 3, 7, 5}));
  EXPECT_TRUE(queue.IsEmpty());
  // Seven entries were added but at most four were held at once. They still count while the queue
  // is empty, since taken entries are kept for reuse.
  EXPECT_EQ(cmn::UsageCounter<MediaFile::MediaQueueElem>::Count() - counted, 4);
  queue.Add(1, 8, MediaBuffer());
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(MediaFileTest, WithoutStreams) {
  auto file = FakeMediaFile::Make({});
  EXPECT_TRUE(file->IsOpened());
  // A file without streams answers -9999, so a caller must not use the result as a length
  // unchecked.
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
  // Both requests are clamped to the start: -3.0 directly, and 0.2 because the 0.5 preroll is
  // taken off first, giving -0.3.
  EXPECT_EQ(file->positionedAt, (std::vector<double>{0.0, 0.0}));
  const MediaBuffer first = file->GetMediaData();
  ASSERT_TRUE(first.audio);
  // The reader was sent back to 0, so the blocks at 0 and 4410 are read but held back, and the
  // first unit out starts at 0.2 * 44100 = 8820.
  EXPECT_EQ(int64_t(first.audio->GetAudioPositionCounter()), 8820);  // exactly 0.2 s
  EXPECT_EQ(first.streamId.GetStreamId(), L"a");

  // Positioning leaves the streaming position at the last unit handed out.
  const double before = file->GetStreamingPosition();
  // The position is the end of the unit handed out: it starts at 0.2 s and lasts 4410 samples, or
  // 0.1 s.
  EXPECT_DOUBLE_EQ(before, 0.3);
  EXPECT_TRUE(file->SetMediaPosition(0.9));
  EXPECT_DOUBLE_EQ(file->GetStreamingPosition(), before);
  EXPECT_FALSE(file->SetMediaPosition(AudioPosition()));
}

TEST(MediaFileTest, RefusedSetUpsAreLogged) {
  ScopedSwitchedLog log;
  auto file = FakeMediaFile::Make({Blocks(1, 100)});
  auto none = std::make_shared<const AudioFormat>(AudioCodecUndefined, 44100, 1, nullptr);
  EXPECT_FALSE(file->SetupAudioStreaming(0, none, L"m"));
  EXPECT_FALSE(file->SetupAudioStreaming(0, nullptr, L"n"));
  EXPECT_FALSE(file->SetupAudioStreaming(1, Pcm16(), L"i"));
  // A planar target is refused as well; the search below looks only for the records of the first
  // three calls.
  EXPECT_FALSE(file->SetupAudioStreaming(
      0, std::make_shared<const AudioFormat>(AudioCodecPCM16FixedP, 44100, 2, nullptr), L"p"));
  // Records are looked up by presence, so other messages and their order do not matter.
  const auto records = log->Records();
  for (const wchar_t* expected :
       {L"MediaFile: setup audio#0 streaming Failure; id=\"m\": \"/fake/file.wav\"",
        L"MediaFile: setup audio#0 streaming Failure; id=\"n\": \"/fake/file.wav\"",
        L"MediaFile: setup audio#1 streaming Failure; id=\"i\": \"/fake/file.wav\""})
    EXPECT_NE(std::find(records.begin(), records.end(), expected), records.end()) << expected;
  // None of the refused calls left a format behind on stream 0.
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
  for (MediaBuffer u = file->GetMediaData(); !u.IsEmpty(); u = file->GetMediaData())
    got.emplace_back(u.GetPosMicroseconds(), IsStreamEndUnit(u) ? 'e' : u.video ? 'v' : 'a');
  // Ten audio blocks, five video frames and one end unit.
  ASSERT_EQ(got.size(), 16u);
  // Ten blocks of 882 samples end at 8820, which is 200000 microseconds at 44100 Hz.
  EXPECT_EQ(got.back(), std::make_pair(int64_t(200000), 'e'));  // the audio's end, last
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_LE(got[i - 1].first, got[i].first) << i;
    if (got[i - 1].first == got[i].first) {
      // The starts meet at 0, 40, 80, 120 and 160 ms. The queue keeps arrival order for equal
      // starts, so the stream read first comes out first.
      EXPECT_EQ(got[i - 1].second, 'v') << "video is pulled first";
    }
  }
  const int readsAtEnd = file->reads;
  EXPECT_TRUE(file->GetMediaData().IsEmpty());
  EXPECT_EQ(file->reads - readsAtEnd, 20);  // ten passes of two reads
}

TEST(MediaFileTest, ReaderThatWaitsForAnEmptyQueueGivesOneBufferPerCall) {
  auto file = FakeMediaFile::Make({Blocks(4, 100)});
  // With this set the fake reads nothing while a unit is still queued, so the file cannot read
  // ahead and each call must fetch its own buffer.
  file->readOnlyWhenQueueEmpty = true;
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  for (int64_t i = 0; i < 4; ++i) {
    const MediaBuffer u = file->GetMediaData();
    ASSERT_TRUE(u.audio) << i;
    EXPECT_EQ(int64_t(u.audio->GetAudioPositionCounter()), i * 100);
  }
  EXPECT_TRUE(IsStreamEndUnit(file->GetMediaData()));
  EXPECT_TRUE(file->GetMediaData().IsEmpty());
  // Asked twice, because the end unit comes once and the file must then stay empty.
  EXPECT_TRUE(file->GetMediaData().IsEmpty());
}

TEST(MediaFileTest, BufferSizeSuggestions) {
  FakeMediaFile::AudioStream mono = Blocks(2, 100);
  auto file = FakeMediaFile::Make({mono, Blocks(2, 100)});
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  // Mono to stereo: an up-mixer and a copier, both forwarding the call towards the channel.
  ASSERT_TRUE(file->SetupAudioStreaming(1, Pcm16(44100, 2), L"b"));
  // An id that was never set up, like the empty one, gets 0 instead of a size.
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(1000), MediaStreamID(L"x")), SampleCounter(0));
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(1000), MediaStreamID()), SampleCounter(0));
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(1000), MediaStreamID(L"b")),
            SampleCounter(1000));
  // Asking for 0 means the default, 4096 here; setting that default to 0 changes nothing, while
  // setting it to 100 takes effect.
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(0), MediaStreamID(L"a")), SampleCounter(4096));
  file->SetDefaultBufferSize(0);
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(0), MediaStreamID(L"a")), SampleCounter(4096));
  file->SetDefaultBufferSize(100);
  EXPECT_EQ(file->SuggestAudioBufferSampleSize(SampleCounter(0), MediaStreamID(L"a")), SampleCounter(100));
  // The answer is also stored on the stream.
  EXPECT_EQ(file->_audioStreams[0]->bufferSampleSize, 100u);
  EXPECT_EQ(file->SuggestAudioFormat(AudioCodecUndefined, MediaStreamID(L"b")), AudioCodecPCM16Fixed);
}

TEST(MediaFileTest, SilentStreamDoesNotHoldOthersBack) {
  // This stream has no buffers to give, so a merge that waited for a unit from each stream before
  // releasing one would never deliver the blocks of "a".
  FakeMediaFile::AudioStream silent{Pcm16(), {}, true};
  auto file = FakeMediaFile::Make({Blocks(3, 441), silent});
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  ASSERT_TRUE(file->SetupAudioStreaming(1, Pcm16(), L"s"));
  for (int i = 0; i < 3; ++i) {
    const int before = file->silentReads;
    EXPECT_TRUE(file->GetMediaData().audio) << i;
    // The count is taken per call, so the cost of a silent stream stays bounded each time and not
    // just on average.
    EXPECT_LE(file->silentReads - before, 20) << "at most ten fill passes, " << i;
  }
}

// A file whose reads fail after moving the pointer.
class FailingReadFile : public media_testing::MemoryFile {
 public:
  FailingReadFile() : MemoryFile(std::vector<unsigned char>(64, 1)) {}
  bool Read(void* buffer, unsigned size, unsigned& got) override {
    // The base read moves the pointer before the failure is reported, so the caller has to put it
    // back itself.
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
  // Starts at 9 so that the 0 below can only have been written by the call.
  uint32_t read = 9;
  EXPECT_TRUE(file->ReadRawFileBytes(nullptr, 0, read));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(file->GetFilePointer(), 2u);
  unsigned char bytes[8] = {};
  EXPECT_TRUE(file->ReadRawFileBytes(bytes, 8, read));
  // A short read at the end still succeeds: from offset 2 of 5 bytes, three are left of the eight
  // asked for.
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(bytes[0], 3);

  auto failing = FakeMediaFile::Make({}, {}, new FailingReadFile());
  ASSERT_TRUE(failing->SetFilePointer(10, 0, at));
  EXPECT_FALSE(failing->ReadRawFileBytes(bytes, 8, read));
  // The failed read had moved the pointer to 18; ReadRawFileBytes restores the 10 it started from.
  EXPECT_EQ(failing->GetFilePointer(), 10u);
  // Only the path's extension is folded to upper case, so the first argument must already be upper
  // case. The dot is required too: a bare "wav" has no extension.
  EXPECT_TRUE(MediaFile::IsFileExtEqual(L"WAV", L"/a/b.Wav"));
  EXPECT_TRUE(MediaFile::IsFileExtEqual(L"WAV", L".wav"));
  EXPECT_FALSE(MediaFile::IsFileExtEqual(L"WAV", L"wav"));
  EXPECT_FALSE(MediaFile::IsFileExtEqual(L"wav", L"a.wav"));
}

// A coded stream through the decoder stage: its tail comes out, then the end unit.
TEST(MediaFileTest, CodedStreamDeliversItsTail) {
  testing_fs::TempFolder tmp;
  ASSERT_TRUE(
      media_testing::Tool("sox -R -n -r 44100 -c 1 -b 16 " + tmp.Path("t.wav") + " synth 1 sine 440"));
  // With -t no informational header frame is written, so the frames counted below all carry sound.
  ASSERT_TRUE(media_testing::Tool("lame --quiet -t -b 64 " + tmp.Path("t.wav") + " " + tmp.Path("t.mp3")));
  const std::vector<uint8_t> bytes = media_testing::ReadBytes(tmp.Path("t.mp3"));
  auto mp3 = std::make_shared<AudioFormat>(AudioCodecMP3, 44100, 1, nullptr);
  FakeMediaFile::AudioStream coded{mp3, {}};
  size_t frames = 0;
  MPEG::FrameHeader h;
  // Each step advances by the length the header parser has just stored in h, and the walk stops at
  // the first place that is not a frame header.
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
  // An MPEG-1 Layer III frame holds 1152 samples per channel. An exact match means the samples the
  // decoder held back were flushed before the end unit.
  EXPECT_EQ(delivered, int64_t(frames * 1152));
}

// A mono 16-bit WAVE whose sample i holds i % 30000, so a sample tells where it was taken from.
std::vector<uint8_t> RampWave(unsigned rate, unsigned frames) {
  // A 44-byte header, then two bytes per sample.
  std::vector<uint8_t> b(44 + 2 * size_t(frames));
  // Writes the lowest bytes of v in little-endian order, as RIFF fields need.
  auto put = [&b](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  // The length is given explicitly because the literal contains zero bytes, which leave room for
  // the size filled in next.
  std::copy_n("RIFF\0\0\0\0WAVEfmt ", 16, b.begin());
  // The RIFF size leaves out the first eight bytes, the tag and the size field itself.
  put(4, uint32_t(b.size() - 8), 4);
  // In order: fmt chunk length 16, format 1 for PCM, one channel, the rate, rate * 2 bytes a
  // second, and 2 bytes per sample frame.
  put(16, 16, 4), put(20, 1, 2), put(22, 1, 2), put(24, rate, 4), put(28, rate * 2, 4), put(32, 2, 2);
  put(34, 16, 2);
  std::copy_n("data", 4, b.begin() + 36);
  put(40, 2 * frames, 4);
  // The values stop at 29999, inside the range of int16_t, so none turns negative when read back.
  for (unsigned i = 0; i < frames; ++i) put(44 + 2 * size_t(i), i % 30000, 2);
  return b;
}

// Sample k asked for as k / rate seconds starts the next unit, not a sample or two before it.
TEST(MediaFileTest, SeekBySecondsLandsOnTheSample) {
  testing_fs::TempFolder tmp;
  const MediaFileFactory factory;
  struct Case {
    unsigned rate;
    const char* kind;  // how the ramp is stored
  };
  const Case cases[] = {{8000, "wav"},  {11025, "wav"}, {16000, "wav"}, {22050, "wav"},  {24000, "wav"},
                        {32000, "wav"}, {44100, "wav"}, {48000, "wav"}, {88200, "wav"},  {96000, "wav"},
                        {44100, "mp3"}, {48000, "flac"}, {96000, "flac"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + c.kind);
    const unsigned frames = 2 * c.rate;
    const std::vector<uint8_t> wave = RampWave(c.rate, frames);
    std::shared_ptr<IMediaFile> file;
    if (std::string(c.kind) == "wav") {
      // There is no such file on disk; the path gives the readers a name and an extension to go
      // by.
      file = factory.BuildInterface(new media_testing::MemoryFile(wave), L"/m/ramp.wav");
    } else {
      const std::string name = tmp.Path(std::to_string(c.rate) + "." + c.kind);
      // The stream is a temporary that closes at the end of this statement, so the tool below
      // reads a complete file.
      std::ofstream(tmp.Path("ramp.wav"), std::ios::binary).write(reinterpret_cast<const char*>(wave.data()),
                                                                  std::streamsize(wave.size()));
      ASSERT_TRUE(media_testing::Tool(std::string(c.kind) == "mp3"
                                          ? "lame --quiet -t -b 128 " + tmp.Path("ramp.wav") + " " + name
                                          : "sox " + tmp.Path("ramp.wav") + " " + name));
      file = factory.BuildInterface(std::wstring(name.begin(), name.end()));
    }
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(c.rate), L"a"));
    int wrong = 0;
    for (unsigned j = 0; j < 200; ++j) {
      // Scatters the targets so that seeks go forwards and backwards, and keeps them half a second
      // short of the end. At 8000 Hz the modulus is 12000, so j = 2 gives 15851 % 12000 = 3851.
      const int64_t k = int64_t((uint64_t(j) * 7919 + 13) % (frames - c.rate / 2));
      // The quotient is rounded, so multiplied by the rate it can fall just below k; cutting off
      // the fraction would then land on k - 1.
      ASSERT_TRUE(file->SetMediaPosition(double(k) / c.rate)) << k;
      const MediaBuffer unit = file->GetMediaData();
      ASSERT_TRUE(unit.audio) << k;
      // The streams are mono, so the first 16-bit value in the unit is the sample at its start.
      const int16_t first = *reinterpret_cast<const int16_t*>(unit.audio->GetMemoryPtr());
      const bool exact = std::string(c.kind) != "mp3";  // a lossy copy keeps only the time
      if (unit.audio->GetAudioPosition() != AudioPosition(k, c.rate) || (exact && first != k % 30000)) {
        // All misses are counted, but only the first three are described, to keep a broken case
        // readable.
        if (++wrong <= 3)
          ADD_FAILURE() << "sample " << k << " came out as " << unit.audio->GetAudioPosition().GetCount()
                        << " holding " << first;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
