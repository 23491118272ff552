#include "media/file/lavx_media_file.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "media/element/media_metadata.h"
#include "media/file/media_file_factory.h"
#include "media/testing/lavx_media.h"

namespace {

using namespace media;
using media_testing::Ffmpeg;
using media_testing::LavxMedia;

std::string Jpeg() {
  return LavxMedia("pic.jpg", Ffmpeg("-f lavfi -i testsrc=size=64x48 -frames:v 1 -update 1 {}"));
}
std::string Mp3() {
  return LavxMedia("tone.mp3", "sox -n -r 44100 -c 2 -b 16 {dir}/tone.wav synth 2 sine 440 && lame --quiet -b 128 "
                               "{dir}/tone.wav {}");
}
std::string CoverMp3() {
  return LavxMedia("cover.mp3", Ffmpeg("-i " + Mp3() + " -i " + Jpeg() +
                                       " -map 0 -map 1 -c copy -disposition:v:0 attached_pic -id3v2_version 3"
                                       " -metadata artist=A -metadata performer=P -metadata genre=Jazz"
                                       " -metadata title=T {}"));
}
std::string AdpcmWav() {
  return LavxMedia("adpcm.wav", Ffmpeg("-f lavfi -i sine=f=440:sample_rate=22050:d=1 -c:a adpcm_ima_wav {}"));
}
std::string AvMp4() {
  return LavxMedia("av.mp4", Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=f=440:sample_rate=44100 "
                                    "-t 1.2 -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 64k {}"));
}

TEST(LavxMediaFileTest, OpensWhatTheOtherReadersLeave) {
  struct Case {
    std::string path;
    uint64_t audio, video;
    AudioCodecType audioType;
    VideoCodecType videoType;
    int64_t videoFrames;  // origin duration of video stream 0
    bool still;
  };
  const Case cases[] = {
      {AdpcmWav(), 1, 0, AudioCodecOther, VideoCodecUndefined, 0, false},
      {Jpeg(), 0, 1, AudioCodecUndefined, VideoCodecOther, 1, true},
      {CoverMp3(), 1, 1, AudioCodecMP3, VideoCodecOther, 1, true},
      {AvMp4(), 1, 1, AudioCodecAAC, VideoCodecH264AVC, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = media_testing::OpenLavx(c.path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->GetNumberOfStreams(MediaTypeAudio), c.audio);
    ASSERT_EQ(file->GetNumberOfStreams(MediaTypeVideo), c.video);
    if (c.audio) {
      EXPECT_EQ(file->GetOriginAudioFormat(0)->GetCodecType(), c.audioType);
      EXPECT_GT(file->GetOriginAudioDuration(0).GetSeconds(), 0.9);
    }
    if (c.video) {
      auto format = file->GetOriginVideoFormat(0);
      EXPECT_EQ(format->GetCodecType(), c.videoType);
      EXPECT_EQ(file->GetOriginVideoDuration(0).GetCount(), c.videoFrames);
      if (c.still) {
        EXPECT_EQ(format->GetFrameRate(), ratio::NaturalRatio32(1, 25));
      }
    }
  }
  EXPECT_EQ(media_testing::Lavx(media_testing::OpenLavx(Jpeg())).GetInputFormatName(), "jpeg_pipe");
}

// A stat that reports bytes the file then does not give.
class VanishingFile : public media_testing::MemoryFile {
 public:
  VanishingFile() : MemoryFile({}) {}
  bool GetSize(unsigned long& size) override {
    size = 1000;
    return true;
  }
};

TEST(LavxMediaFileTest, RefusalsLeaveTheHandleToTheCaller) {
  struct Case {
    const char* what;
    std::wstring path;
    std::vector<unsigned char> bytes;
  };
  const std::vector<uint8_t> jpeg = media_testing::ReadBytes(Jpeg());
  const Case cases[] = {
      {"unknown extension", L"/x/pic.xyz", {jpeg.begin(), jpeg.end()}},
      {"text", L"/x/a.mp3", std::vector<unsigned char>(5000, 'a')},
  };
  for (const Case& c : cases) {
    // Owned here: the reader closing or deleting it would show as a double free.
    auto f = std::make_unique<media_testing::MemoryFile>(c.bytes);
    auto file = LavxMediaFile::CheckFileAndCreateFileObject(f.get(), c.path, c.bytes.size(), {});
    EXPECT_FALSE(file) << c.what;
    if (file) f.release();
  }
  // No byte comes although the size said otherwise: nothing to probe.
  auto f = std::make_unique<VanishingFile>();
  EXPECT_FALSE(LavxMediaFile::CheckFileAndCreateFileObject(f.get(), L"/x/a.mp4", 1000, {}));
}

TEST(LavxMediaFileTest, ContainerMetadataTakesThePropertyNames) {
  auto file = media_testing::OpenLavx(CoverMp3());
  ASSERT_TRUE(file);
  auto meta = file->GetFileMetadata();
  EXPECT_EQ(meta->Get(L"Author"), L"A");
  EXPECT_EQ(meta->Get(L"Artist"), L"P");
  EXPECT_EQ(meta->Get(L"Title"), L"T");
  EXPECT_EQ(meta->Get(L"genre"), L"Jazz");
}

TEST(LavxMediaFileTest, ReadsOnlyThroughItsFile) {
  const std::vector<uint8_t> bytes = media_testing::ReadBytes(AvMp4());
  auto* counting = new media_testing::CountingFile({bytes.begin(), bytes.end()});
  // The path names nothing: every byte must come through the file object.
  auto file = LavxMediaFile::CheckFileAndCreateFileObject(counting, L"/nonexistent/folder/clip.mp4", bytes.size(), {});
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->SetupAudioStreaming(0, std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, 44100, 1, nullptr), L"a"));
  auto video = file->GetOriginVideoFormat(0)->Clone();
  video->SetCodecType(VideoCodecYUV420P);
  ASSERT_TRUE(file->SetupVideoStreaming(0, video, L"v"));
  EXPECT_GT(media_testing::PullAll(*file).size(), 30u);
  EXPECT_GE(counting->bytesRead, bytes.size());
}

// Opens seen in a folder while the body runs, other than of `own`.
std::set<std::string> OpensBesides(const std::string& dir, const std::string& own, const std::function<void()>& body) {
  const int fd = inotify_init1(IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0);
  body();
  std::set<std::string> names;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len && own != e->name) names.insert(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(fd);
  return names;
}

TEST(LavxMediaFileTest, OpensNothingButItsFile) {
  testing_fs::TempFolder tmp;
  namespace fsys = std::filesystem;
  for (const char* name : {"img%d.jpg", "img1.jpg", "img2.jpg"}) fsys::copy_file(Jpeg(), tmp.Path(name));
  // image2 would read img1.jpg, img2.jpg for the "%d" name; this file is one JPEG.
  const auto opens = OpensBesides(tmp.Root(), "img%d.jpg", [&] {
    auto file = media_testing::OpenLavx(tmp.Path("img%d.jpg"));
    ASSERT_TRUE(file);
    EXPECT_EQ(media_testing::Lavx(file).GetInputFormatName(), "jpeg_pipe");
    EXPECT_EQ(file->GetOriginVideoDuration(0).GetCount(), 1);
  });
  EXPECT_TRUE(opens.empty()) << *opens.begin();

  // A playlist naming a local file, by absolute and by relative path.
  fsys::copy_file(Mp3(), tmp.Path("seg.mp3"));
  const std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" +
                           tmp.Path("seg.mp3") + "\n#EXTINF:2.0,\nseg.mp3\n#EXT-X-ENDLIST\n";
  std::ofstream(tmp.Path("list.m3u8")) << list;
  const auto listOpens = OpensBesides(tmp.Root(), "list.m3u8", [&] {
    fs::IFile* f = fs::fsys->OpenFile(tmp.Path("list.m3u8").c_str(), fs::OpenRead, 0);
    ASSERT_TRUE(f);
    LavxMediaFile file(f, tmp.PathW("list.m3u8"), list.size());
    if (file.IsOpened()) {
      EXPECT_EQ(file.GetInputFormatName(), "hls");
      for (uint64_t i = 0; i < file.GetNumberOfStreams(MediaTypeAudio); ++i)
        file.SetupAudioStreaming(i, std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, 44100, 2, nullptr), L"a");
      EXPECT_TRUE(media_testing::PullAll(file).empty());
    }
  });
  EXPECT_TRUE(listOpens.empty()) << *listOpens.begin();
}

TEST(LavxMediaFileTest, RecalculatesCountsBetweenScales) {
  struct Case {
    AVRational from;
    ratio::NaturalRatio32 to;
    int64_t value;
    uint32_t alignment;
    int64_t want;
  };
  const Case cases[] = {
      {{1, 90000}, {1, 48000}, 90000, 1, 48000},          // to nearest: 48000 is no multiple of 90000
      {{1, 44100}, {1, 44100}, 12345, 1, 12345},          // same scale
      {{1, 14112000}, {1, 44100}, 14112000, 1, 44100},    // MP3's time base
      {{1, 25}, {1, 50}, 3, 1, 6},                        // a multiple: exact
      {{1, 1000}, {1, 3000}, 7, 1, 21},
      {{2, 25}, {3, 50}, 1, 1, 2},                        // 4/3 frames rounds up
      {{1, 1000}, {1, 44100}, 1000, 1024, 44032},         // aligned to blocks
      {{1, 1000}, {1, 44100}, 0, 1, 0},
      {{1, 1000}, {1, 44100}, -5, 1, 0},
      {{1, 1}, {1, 48000}, INT64_MAX / 2, 1, INT64_MAX},  // saturates instead of wrapping
  };
  for (const Case& c : cases) {
    int64_t v = c.value;
    RecalculatePosition(c.from, c.to, v, c.alignment);
    EXPECT_EQ(v, c.want) << c.from.num << "/" << c.from.den << " " << c.value;
  }
}

TEST(LavxMediaFileTest, AudioDurationFromFrameCountsAndContainer) {
  AVStream stream{};
  stream.codecpar = avcodec_parameters_alloc();
  stream.codecpar->codec_id = AV_CODEC_ID_MP3;
  stream.codecpar->frame_size = 1152;
  stream.time_base = {1, 14112000};
  stream.duration = AV_NOPTS_VALUE;
  stream.nb_frames = 100;
  // A frame count, not a count of 1/14112000 ticks (which would be 0.3 samples).
  EXPECT_EQ(LavxAudioDurationSamples(stream, 0, 44100), 115200);
  stream.duration = 14112000;
  EXPECT_EQ(LavxAudioDurationSamples(stream, 0, 44100), 44100);
  // 32-bit stereo PCM: 8-byte blocks are no count of samples.
  stream.codecpar->codec_id = AV_CODEC_ID_PCM_S32BE;
  stream.codecpar->block_align = 8;
  stream.time_base = {1, 44100};
  stream.duration = 3307;
  EXPECT_EQ(LavxAudioDurationSamples(stream, 0, 44100), 3307);
  stream.duration = 0;
  stream.codecpar->codec_id = AV_CODEC_ID_AAC;
  EXPECT_EQ(LavxAudioDurationSamples(stream, 2 * AV_TIME_BASE, 44100), 88200);
  EXPECT_EQ(LavxAudioDurationSamples(stream, 0, 44100), 0);
  avcodec_parameters_free(&stream.codecpar);
}

TEST(LavxMediaFileTest, SeeksOnTheSetUpVideoStreamElseAudio) {
  auto file = media_testing::OpenLavx(AvMp4());
  ASSERT_TRUE(file);
  auto& lavx = media_testing::Lavx(file);
  EXPECT_EQ(lavx.GetPositioningStream(), -1);
  EXPECT_FALSE(file->SetMediaPosition(0.5));
  ASSERT_TRUE(file->SetupAudioStreaming(0, std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, 44100, 1, nullptr), L"a"));
  const int32_t audio = lavx.GetPositioningStream();
  auto video = file->GetOriginVideoFormat(0)->Clone();
  video->SetCodecType(VideoCodecYUV420P);
  ASSERT_TRUE(file->SetupVideoStreaming(0, video, L"v"));
  const int32_t seeking = lavx.GetPositioningStream();
  EXPECT_NE(audio, seeking);
  EXPECT_GE(audio, 0);
  EXPECT_GE(seeking, 0);
  EXPECT_FALSE(LavxMediaFile::CheckFileAndCreateFileObject(nullptr, L"a.mp4", 0, {}));

  // After a seek every stream starts at the asked time, on the video frame grid (0.61 s → 0.6 s).
  ASSERT_TRUE(file->SetMediaPosition(AudioPosition(26901, 44100)));
  bool sawAudio = false, sawVideo = false;
  for (const MediaBuffer& unit : media_testing::PullAll(*file)) {
    if (unit.video && !sawVideo) {
      // The base arms the video preroller through seconds (0.6 × 25 = 14.999…): frame 14 or 15.
      EXPECT_NEAR(unit.video->GetVideoPositionSeconds(), 0.6, 0.041);
      sawVideo = true;
    }
    if (unit.audio && !sawAudio) {
      EXPECT_EQ(unit.audio->GetAudioPositionCounter(), 26460);  // 0.6 s
      sawAudio = true;
    }
  }
  EXPECT_TRUE(sawAudio && sawVideo);
}

// Two audio streams and a video stream interleave, the audio units of both streams at the same
// times; each stream's own positions rise, so no record is due, neither while streaming nor after
// a seek back.
TEST(LavxMediaFileTest, InterleavedStreamsAreCheckedEachInItsOwnOrder) {
  const std::string path = LavxMedia(
      "two.mp4", Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=f=440:sample_rate=44100 "
                        "-f lavfi -i sine=f=660:sample_rate=44100 -map 0 -map 1 -map 2 -t 1.2 -c:v libx264 "
                        "-pix_fmt yuv420p -c:a aac {}"));
  testing_log::ScopedProcessLog log;
  auto file = media_testing::OpenLavx(path);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->GetNumberOfStreams(MediaTypeAudio), 2u);
  for (uint64_t i = 0; i < 2; ++i)
    ASSERT_TRUE(file->SetupAudioStreaming(i, std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, 44100, 1, nullptr),
                                          i == 0 ? L"a" : L"b"));
  auto video = file->GetOriginVideoFormat(0)->Clone();
  video->SetCodecType(VideoCodecYUV420P);
  ASSERT_TRUE(file->SetupVideoStreaming(0, video, L"v"));
  for (int pass = 0; pass < 2; ++pass) {
    size_t switches = 0;
    std::wstring last;
    for (const MediaBuffer& unit : media_testing::PullAll(*file)) {
      if (!last.empty() && last != unit.streamId.GetStreamId()) ++switches;
      last = unit.streamId.GetStreamId();
    }
    EXPECT_GT(switches, 20u) << "the streams must interleave for the check to mean anything";
    ASSERT_TRUE(file->SetMediaPosition(0.2));
  }
  for (const std::wstring& record : log->Records())
    EXPECT_EQ(record.find(L"Non-monotonic"), std::wstring::npos) << std::string(record.begin(), record.end());
}

// A file of the file layer that counts the bytes read through it; owns the file it wraps.
class CountedFile : public fs::IFile {
 public:
  CountedFile(fs::IFile* file, std::shared_ptr<uint64_t> bytes) : _file(file), _bytes(std::move(bytes)) {}
  ~CountedFile() override { delete _file; }
  long GetLastError() const override { return _file->GetLastError(); }
  int Close() override { return _file->Close(); }
  bool Read(void* buffer, unsigned size, unsigned& got) override {
    const bool ok = _file->Read(buffer, size, got);
    *_bytes += got;
    return ok;
  }
  bool ReadAt(unsigned long offset, void* buffer, unsigned size, unsigned& got, bool keep) override {
    const bool ok = _file->ReadAt(offset, buffer, size, got, keep);
    *_bytes += got;
    return ok;
  }
  bool Write(const void*, unsigned, unsigned& written) override { written = 0; return false; }
  bool WriteAt(unsigned long, const void*, unsigned, unsigned& written, bool) override {
    written = 0;
    return false;
  }
  bool Flush() override { return true; }
  bool SetPointer(unsigned long offset, unsigned origin) override { return _file->SetPointer(offset, origin); }
  bool SetPointer(unsigned long offset, unsigned origin, unsigned long& at) override {
    return _file->SetPointer(offset, origin, at);
  }
  bool GetPointer(unsigned long& at) override { return _file->GetPointer(at); }
  bool GetSize(unsigned long& size) override { return _file->GetSize(size); }
  bool SetEnd() override { return false; }
  int Lock(bool wait) override { return _file->Lock(wait); }
  int TryLock(bool wait) override { return _file->TryLock(wait); }
  int Unlock() override { return _file->Unlock(); }
  TimeVal GetLastWriteTime() override { return _file->GetLastWriteTime(); }
  FileTimeVal GetLastWriteTime64() override { return _file->GetLastWriteTime64(); }
  bool GetFileTimes(TimeVal& c, TimeVal& a, TimeVal& m) override { return _file->GetFileTimes(c, a, m); }
  bool GetFileTimes64(FileTimeVal& c, FileTimeVal& a, FileTimeVal& m) override {
    return _file->GetFileTimes64(c, a, m);
  }

 private:
  fs::IFile* _file;
  std::shared_ptr<uint64_t> _bytes;
};

long MaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 2 GB with no frame, or with 2 s of frames at its start, named .mp3: the probe stops early.
// The files are sparse, so nothing of the 2 GB is written.
TEST(LavxMediaFileTest, LargeFileWithoutFramesIsAnsweredFromItsStart) {
  testing_fs::TempFolder tmp;
  const uint64_t size = 2ull << 30;
  const std::string zeros = tmp.Path("zeros.mp3"), padded = tmp.Path("padded.mp3");
  std::ofstream(zeros).close();
  std::filesystem::copy_file(Mp3(), padded);
  std::filesystem::resize_file(zeros, size);
  std::filesystem::resize_file(padded, size);
  [[maybe_unused]] const long rssBefore = MaxRssKb();
  struct Case {
    std::string path;
    bool lavxOnly;  // straight to the FFmpeg reader, not through the factory
    bool opens;
  };
  const Case cases[] = {{zeros, false, false}, {zeros, true, false}, {padded, false, true}, {padded, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.lavxOnly ? " (FFmpeg reader)" : " (factory)"));
    auto bytes = std::make_shared<uint64_t>(0);
    fs::IFile* raw = fs::fsys->OpenFile(c.path.c_str(), fs::OpenRead, 0);
    ASSERT_TRUE(raw);
    auto* counted = new CountedFile(raw, bytes);
    const std::wstring name(c.path.begin(), c.path.end());
    std::shared_ptr<IMediaFile> file;
    if (c.lavxOnly) {
      file = LavxMediaFile::CheckFileAndCreateFileObject(counted, name, size, {});
      if (!file) {
        counted->Close();
        delete counted;
      }
    } else {
      file = MediaFileFactory().BuildInterface(counted, name);
    }
    EXPECT_EQ(bool(file), c.opens);
    EXPECT_LT(*bytes, 64u << 20) << "bytes read to answer";
    // Through the factory the MPEG reader takes the padded file: it lasts as long as its frames.
    if (file && !c.lavxOnly) {
      EXPECT_NEAR(file->GetMediaDuration(), 2.0, 0.06);
    }
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's quarantine and shadow memory are resident too: only the bytes read bound there.
  EXPECT_LT(MaxRssKb() - rssBefore, 64 * 1024) << "kB of peak memory added";
#endif
}

// The length a file reports is the length its stream delivers: ADTS carries none (FFmpeg guesses
// from the bit rate), MP4 leaves the last frame's padding out of its own, Ogg's granules count
// Opus's pre-skip, and a Vorbis stream on a single page decodes to more or less than its granule
// says; 32-bit PCM was rounded to 8-byte blocks.
TEST(LavxMediaFileTest, ReportedDurationIsWhatIsDelivered) {
  const std::string sine = "-f lavfi -i sine=f=440:sample_rate=44100:d=20.04 -c:a aac ";
  const std::string cases[] = {
      LavxMedia("long.aac", Ffmpeg(sine + "{}")),
      LavxMedia("long.m4a", Ffmpeg(sine + "{}")),
      LavxMedia("id3.aac", Ffmpeg(sine + "-write_id3v2 1 -metadata title=T {}")),
      LavxMedia("dur_tone.opus", Ffmpeg("-f lavfi -i sine=f=440:sample_rate=48000:d=2 -c:a libopus {}")),
      LavxMedia("dur_page.ogg", "sox -n -r 44100 -c 1 {} synth 1.2345 sine 440"),  // 87 more than the granule
      LavxMedia("dur_cut.ogg", Ffmpeg("-f lavfi -i sine=d=1.1111 -c:a libvorbis -ss 0.3 {}")),  // 128 fewer
      LavxMedia("dur_s32.aiff", "sox -n -r 44100 -c 2 -b 32 {} synth 0.075 sine 440"),          // 3,307 frames
      LavxMedia("dur_s32.au", "sox -n -r 44100 -c 2 -b 32 {} synth 0.075 sine 440"),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    auto file = media_testing::OpenLavx(path);
    ASSERT_TRUE(file);
    const auto origin = file->GetOriginAudioFormat(0);
    auto pcm = std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, origin->GetSampleFrequency(),
                                             origin->GetNumberOfChannels(), nullptr);
    ASSERT_TRUE(file->SetupAudioStreaming(0, pcm, L"a"));
    int64_t delivered = 0;
    for (const MediaBuffer& unit : media_testing::PullAll(*file)) delivered += int64_t(unit.audio->GetNumPcmSamples());
    EXPECT_GE(delivered, origin->GetSampleFrequency() / 20);
    EXPECT_EQ(file->GetOriginAudioDuration(0).GetCount(), delivered);
  }
}

}  // namespace
