/*
 * Drives the recorder through a fake receiver, without network or threads: a test sets the
 * answer's values, calls start and then media, and the recorder's callbacks run synchronously
 * inside those calls. Changed values take effect at the next start. Results are read back as
 * queued buffers, the record format, the position and the clock. The fake's shared state lives
 * outside the receiver, since the recorder owns that, and has to outlive every recorder built on
 * it.
 */
#include "inet/inet_audio_recorder.h"

#include <gtest/gtest.h>

#include "base/testing/recording_debug_log.h"

namespace media {
namespace {

// A receiver whose callbacks the test drives by hand.
class FakeReceiver : public IInternetAudioReceiver {
 public:
  struct Shared {
    std::function<void(unsigned char*, unsigned long)> media;
    std::function<void()> start;
    MetaAudioInfo info;
    AudioCodecType type = AudioCodecMP3;
    int disconnects = 0;
  };
  explicit FakeReceiver(Shared& s) : _s(s) {}
  // Counts like Disconnect does, so destroying a recorder adds two: one from its own stop and one
  // from here.
  ~FakeReceiver() override { ++_s.disconnects; }
  // Fails on an empty description, which gives the tests a way to make Start report an error.
  bool Connect(const InetAudioConnectInfo& info) override { return !info.streams.empty(); }
  void Disconnect() override { ++_s.disconnects; }
  AudioCodecType GetStreamType() const override { return _s.type; }
  bool IsConnected() const override { return false; }
  const MetaAudioInfo& GetMetaAudioInfo() const override { return _s.info; }
  void SetMediaDataCallback(const std::function<void(unsigned char*, unsigned long)>& f) override {
    _s.media = f;
  }
  void SetMetaDataCallback(const std::function<void(unsigned char*, unsigned long)>&) override {}
  void SetConnectAndStartCallback(const std::function<void()>& f) override { _s.start = f; }
  void SetDisconnectAndStopCallback(const std::function<void()>&) override {}
  void SetErrorOccurredCallback(const std::function<void(const ErrInfo&)>&) override {}

 private:
  Shared& _s;
};

struct RecorderFixture : testing::Test {
  void SetUp() override {
    auto ep = std::make_shared<IcecastStreamConnectInfo>();
    ep->stream_name = "internet-stream-1";
    params.info.streams.push_back(ep);
    rec = CreateInetAudioDeviceRecorder(std::make_unique<FakeReceiver>(fake));
    ASSERT_TRUE(rec->Init(params).IsOk());
  }
  // Sends total bytes in pieces of run, the last one shorter if needed: 16000 by 7 makes 2285 full
  // pieces and one of 5. The run must not be zero, or the loop never ends.
  void Deliver(size_t total, size_t run) {
    std::string bytes(run, 'm');
    for (size_t done = 0; done < total; done += run) {
      fake.media(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(std::min(run, total - done)));
    }
  }
  // Declared before the recorder so that it is destroyed after it; the recorder's destructor still
  // reaches into it.
  FakeReceiver::Shared fake;
  InetAudioRecorderParams params;
  std::shared_ptr<IInternetAudioDeviceRecorder> rec;
};

TEST_F(RecorderFixture, PositionFollowsTotalBytes) {
  EXPECT_EQ(rec->QueryAudioRecordFormat()->GetCodecType(), AudioCodecMP3);
  EXPECT_EQ(rec->QueryAudioRecordFormat()->GetSampleFrequency(), 44100u);  // from the description
  fake.info = MetaAudioInfo{2, 128, 44100, 0};
  fake.start();
  std::vector<double> clocks;
  rec->SetClockCallback([&](double c) { clocks.push_back(c); });
  // 16000 bytes at 128 kbit/s are one second, in one run or in 1000-byte runs alike.
  Deliver(16000, 16000);
  EXPECT_EQ(rec->GetAudioRecordPosition().GetCount(), 44100);
  EXPECT_DOUBLE_EQ(rec->GetClock(), 1.0);
  EXPECT_DOUBLE_EQ(clocks.back(), 1.0);
  Deliver(16000, 1000);
  EXPECT_EQ(rec->GetAudioRecordPosition().GetCount(), 88200);
  // Runs whose own share rounds down must not lose samples in the sum.
  Deliver(16000, 7);
  // A 7-byte run is worth 19.29 samples. Rounding each run down would add 43428 for this second
  // instead of 44100.
  EXPECT_EQ(rec->GetAudioRecordPosition().GetCount(), 132300);

  // A header without a bit rate: the position cannot advance and nothing divides by zero.
  fake.info = MetaAudioInfo{2, 0, 44100, 0};
  // The restart folds the bytes so far into the position at the old bit rate before the zero takes
  // over. In the other order the position would fall back to 0.
  fake.start();
  Deliver(16000, 1000);
  EXPECT_EQ(rec->GetAudioRecordPosition().GetCount(), 132300);
}

TEST_F(RecorderFixture, BuffersCarryBytesStreamIdAndFormat) {
  fake.info = MetaAudioInfo{1, 64, 22050, 0};
  fake.type = AudioCodecAAC;
  fake.start();
  const auto format = rec->QueryAudioRecordFormat();
  EXPECT_EQ(format->GetCodecType(), AudioCodecAAC);  // an AAC stream is not called MP3
  EXPECT_EQ(format->GetSampleFrequency(), 22050u);
  EXPECT_EQ(format->GetNumberOfChannels(), 1u);
  std::string bytes = "abc";
  fake.media(reinterpret_cast<unsigned char*>(bytes.data()), 3);
  // Overwriting the string between deliveries shows that the recorder copied the first run; a kept
  // pointer would spoil the "abc" expected below.
  bytes = "de";
  fake.media(reinterpret_cast<unsigned char*>(bytes.data()), 2);
  rec->Stop();  // queued buffers outlive the stop
  MediaBuffer first = rec->GetMediaData();
  ASSERT_TRUE(first.audio);
  EXPECT_EQ(std::string((char*)first.audio->GetMemoryPtr(), first.audio->GetDataSize()), "abc");
  EXPECT_EQ(first.streamId.GetStreamId(), L"internet-stream-1");
  MediaBuffer second = rec->GetMediaData();
  ASSERT_TRUE(second.audio);
  EXPECT_EQ(second.audio->GetDataSize(), 2u);
  EXPECT_TRUE(rec->GetMediaData().IsEmpty());
}

TEST_F(RecorderFixture, QueueIsBoundedDroppingTheOldest) {
  testing_log::ScopedProcessLog records;
  fake.info = MetaAudioInfo{2, 128, 44100, 0};
  fake.start();
  const size_t mib = 1024 * 1024;
  std::string run(mib, 0);
  for (int i = 0; i < 20; ++i) {
    // Each run carries its number in the first byte, which tells later which ones were dropped.
    run[0] = static_cast<char>(i);
    fake.media(reinterpret_cast<unsigned char*>(run.data()), static_cast<unsigned long>(mib));
  }
  size_t buffers = 0;
  int firstMark = -1;
  for (MediaBuffer b = rec->GetMediaData(); !b.IsEmpty(); b = rec->GetMediaData()) {
    if (buffers++ == 0) firstMark = b.audio->GetMemoryPtr()[0];
  }
  // 20 runs of 1 MiB against a limit of 16 MiB: the 17th run pushes out the first, and numbers 0
  // to 3 are gone at the end.
  EXPECT_EQ(buffers, 16u);
  EXPECT_EQ(firstMark, 4);
  size_t logged = 0;
  for (const auto& r : records->Records()) logged += r.find(L"oldest are dropped") != std::wstring::npos;
  // Four drops give one record, because the flag is rearmed only when the consumer has drained the
  // queue to half its limit.
  EXPECT_EQ(logged, 1u);
}

// Frames of silence behind a 4-byte MPEG audio header; only the header matters here.
std::string Frames(const unsigned char (&header)[4], size_t frameBytes, int count) {
  std::string frame(frameBytes, '\0');
  // Replaces without changing the length, so the next header sits exactly frameBytes further on,
  // where the format search expects it.
  frame.replace(0, 4, reinterpret_cast<const char*>(header), 4);
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}

TEST_F(RecorderFixture, AnswerWithoutFormatTakesItFromTheFirstFrames) {
  struct Case {
    const char* name;
    unsigned char header[4];
    size_t frameBytes;
    unsigned rate, channels;
    int bitRate;
  };
  const Case cases[] = {
      {"MPEG-1 layer III stereo", {0xFF, 0xFB, 0x90, 0x44}, 417, 44100, 2, 128},
      {"MPEG-2 layer III mono", {0xFF, 0xF3, 0x40, 0xC4}, 72 * 32000 / 22050, 22050, 1, 32},
  };
  for (const auto& c : cases) {
    // A new recorder per case starts with an empty queue and position 0. Its constructor installs
    // its own callbacks in the shared state before the assignment releases the previous recorder.
    rec = CreateInetAudioDeviceRecorder(std::make_unique<FakeReceiver>(fake));
    ASSERT_TRUE(rec->Init(params).IsOk());
    fake.info = MetaAudioInfo{};  // the answer names nothing
    fake.start();
    // Junk with a stray sync before the frames: it is kept, but not taken for a frame.
    std::string stream = "\xFF\xFB\x90\x44";
    // The stray header promises a 417-byte frame, so the search waits for 424 bytes before
    // rejecting it. Real frames start at 104. In the mono case one starts at 416, so offset 417
    // just misses its sync byte.
    stream.append(100, 'j');
    stream += Frames(c.header, c.frameBytes, 20);
    for (size_t done = 0; done < stream.size(); done += 150) {
      std::string run = stream.substr(done, 150);
      fake.media(reinterpret_cast<unsigned char*>(run.data()), static_cast<unsigned long>(run.size()));
    }
    std::string recorded;
    for (MediaBuffer b = rec->GetMediaData(); !b.IsEmpty(); b = rec->GetMediaData()) {
      // The mono case is the telling one: its 22050 differs from the description's 44100, so a
      // buffer released before the headers were read would fail here.
      EXPECT_EQ(b.audio->GetAudioFormatPtr()->GetSampleFrequency(), c.rate) << c.name;
      recorded.append(reinterpret_cast<char*>(b.audio->GetMemoryPtr()), b.audio->GetDataSize());
    }
    EXPECT_EQ(recorded, stream) << c.name;  // every byte, in order
    const auto format = rec->QueryAudioRecordFormat();
    EXPECT_EQ(format->GetSampleFrequency(), c.rate) << c.name;
    EXPECT_EQ(format->GetNumberOfChannels(), c.channels) << c.name;
    // The position runs at the frame's bit rate.
    const double seconds = double(stream.size()) * 8 / (c.bitRate * 1000);
    // The held bytes count too, because the bit rate is set before they are queued. The tolerance
    // of two samples covers rounding down to whole samples.
    EXPECT_NEAR(rec->GetClock(), seconds, 2.0 / c.rate) << c.name;
  }
}

// ADTS headers name the rate and channels of an AAC stream as MPEG headers do.
TEST_F(RecorderFixture, AacAnswerWithoutFormatTakesItFromTheAdtsHeaders) {
  fake.info = MetaAudioInfo{};
  fake.type = AudioCodecAAC;
  fake.start();
  // 22.05 kHz (index 7), mono (configuration 1), 200-byte frames, no CRC.
  const uint32_t length = 200;
  const unsigned char header[7] = {
      0xFF, 0xF1, 0x40 | 7 << 2, 0x40 | (length >> 11), (length >> 3) & 0xFF, (length & 7) << 5 | 0x1F, 0xFC};
  std::string frame(length, '\x11');
  frame.replace(0, 7, reinterpret_cast<const char*>(header), 7);
  // These six bytes plus the next frame's first byte pass as an ADTS header with length 2931. That
  // offset holds filler, so the search moves on to the real header at 6. Fewer than 15 frames
  // would leave it waiting for more bytes.
  std::string stream = "\xFF\xF1junk";
  for (int i = 0; i < 20; ++i) stream += frame;
  fake.media(reinterpret_cast<unsigned char*>(stream.data()), static_cast<unsigned long>(stream.size()));
  MediaBuffer b = rec->GetMediaData();
  ASSERT_TRUE(b.audio);
  // The whole stream came in one run, so it leaves as one buffer, with the junk still in front.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.audio->GetMemoryPtr()), b.audio->GetDataSize()), stream);
  const auto format = rec->QueryAudioRecordFormat();
  EXPECT_EQ(format->GetCodecType(), AudioCodecAAC);
  EXPECT_EQ(format->GetSampleFrequency(), 22050u);
  EXPECT_EQ(format->GetNumberOfChannels(), 1u);
}

// Bytes whose headers cannot be read are recorded in the description's format rather than lost;
// a description of the stream's own coding also gives the bit rate the position runs at.
TEST_F(RecorderFixture, UnreadableStreamFallsBackToTheDescription) {
  struct Case {
    AudioCodecType stream, described;
    size_t bytes;
    double clock;
  };
  const Case cases[] = {{AudioCodecAAC, AudioCodecAAC, 64 * 1024, 65536 / 32000.0},  // headers looked for first
                        {AudioCodecAC3, AudioCodecMP3, 1000, 0.0}};
  for (const Case& c : cases) {
    // Set before Init, which takes its copy of the audio format from the description at that
    // moment.
    params.info.streams.front()->audio_format = StreamAudioFormat{c.described, 48000, 2, 256};
    rec = CreateInetAudioDeviceRecorder(std::make_unique<FakeReceiver>(fake));
    ASSERT_TRUE(rec->Init(params).IsOk());
    fake.type = c.stream;
    fake.info = MetaAudioInfo{};
    fake.start();
    // The AAC case is held until 33000 bytes, the first multiple of 1000 past half the probe
    // limit, and then released as one buffer. The AC3 case has no header parser and falls back on
    // its first run.
    Deliver(c.bytes, 1000);
    size_t recorded = 0;
    for (MediaBuffer b = rec->GetMediaData(); !b.IsEmpty(); b = rec->GetMediaData()) {
      EXPECT_EQ(b.audio->GetAudioCodecType(), c.stream);
      EXPECT_EQ(b.audio->GetSampleFrequency(), 48000u);
      recorded += b.audio->GetDataSize();
    }
    EXPECT_EQ(recorded, c.bytes) << "every byte, none held back";
    EXPECT_EQ(rec->QueryAudioRecordFormat()->GetNumberOfChannels(), 2u);
    // 256 kbit/s are 32000 bytes a second, so 65536 bytes give 2.048 s. The MP3 description's bit
    // rate is not applied to an AC3 stream, so that clock stays at 0.
    EXPECT_NEAR(rec->GetClock(), c.clock, 1e-3);
  }
}

TEST_F(RecorderFixture, NoFormatAnywhereIsLoggedOnce) {
  testing_log::ScopedProcessLog records;
  const auto logged = [&] {
    size_t n = 0;
    for (const auto& r : records->Records()) n += r.find(L"nothing is recorded") != std::wstring::npos;
    return n;
  };
  params.info.streams.front()->audio_format = StreamAudioFormat{};  // the description names none
  rec = CreateInetAudioDeviceRecorder(std::make_unique<FakeReceiver>(fake));
  ASSERT_TRUE(rec->Init(params).IsOk());
  fake.info = MetaAudioInfo{};
  fake.start();
  // Four times the probe limit, so the held bytes are also trimmed along the way, to the newest 32
  // KiB whenever they exceed 64 KiB.
  Deliver(256 * 1024, 1000);  // no frame header anywhere
  EXPECT_TRUE(rec->GetMediaData().IsEmpty());
  EXPECT_EQ(logged(), 1u);
  fake.type = AudioCodecAC3;  // nothing to look for in the bytes
  fake.start();
  Deliver(1000, 1000);
  EXPECT_TRUE(rec->GetMediaData().IsEmpty());
  // The flag behind the message belongs to the recorder and survives a new start, so the second
  // stream adds no record.
  EXPECT_EQ(logged(), 1u);
}

TEST(InetAudioRecorderTest, ErrorsAndCasts) {
  FakeReceiver::Shared fake;
  auto rec = CreateInetAudioDeviceRecorder(std::make_unique<FakeReceiver>(fake));
  BaseParamStruct other;
  const ErrInfo init = rec->Init(other);
  EXPECT_FALSE(init.IsOk());  // reported, not thrown
  InetAudioRecorderParams empty;
  // An empty stream list is accepted by Init and only fails in Start, where the receiver refuses
  // it.
  EXPECT_TRUE(rec->Init(empty).IsOk());
  const ErrInfo start = rec->Start();
  EXPECT_EQ(start.GetErrorStr(), L"Can`t connect to server");
  EXPECT_TRUE(rec->GetMediaData().IsEmpty());
  std::shared_ptr<IMediaSource> source = rec;
  EXPECT_TRUE(Cast<IInternetAudioDeviceRecorder>(source));
  EXPECT_TRUE(Cast<ISyncClock>(source));
  EXPECT_FALSE(Cast<IMediaFile>(source));
  const int before = fake.disconnects;
  rec.reset();
  // The cast pointer shares ownership, so the recorder is destroyed only when this one goes as
  // well.
  source.reset();
  EXPECT_GE(fake.disconnects, before + 2);  // stopped before the receiver went
}

}  // namespace
}  // namespace media
