/*
 * Tests LavxMediaFile on sample files described by ffmpeg, sox and lame command lines, and its two
 * arithmetic helpers on plain numbers. The file tests open a sample, check what the reader
 * reports, and in some cases set up streams and pull all units. Others watch what the reader
 * touches: who owns the file handle after a refusal, whether the bytes come through the given file
 * object, and which other files in the folder get opened. Several expected values follow from the
 * sample commands, so a changed command needs changed numbers in the tests.
 */
#include "media/lavx_media_file.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/testing/temp_folder.h"
#include "media/media_metadata.h"
#include "media/testing/lavx_media.h"

namespace {

using namespace media;
using media_testing::Ffmpeg;
using media_testing::LavxMedia;

std::string Jpeg() {
  // The -update option lets ffmpeg's image writer put a single picture under a name without a
  // number pattern.
  return LavxMedia("pic.jpg", Ffmpeg("-f lavfi -i testsrc=size=64x48 -frames:v 1 -update 1 {}"));
}
std::string Mp3() {
  // Two steps: sox writes a two-second stereo WAV, which lame then encodes.
  return LavxMedia("tone.mp3", "sox -n -r 44100 -c 2 -b 16 {dir}/tone.wav synth 2 sine 440 && lame --quiet -b 128 "
                               "{dir}/tone.wav {}");
}
std::string CoverMp3() {
  // Both inputs are copied, not encoded again, and the picture is marked as cover art. Artist and
  // performer get different values so that the metadata test can tell which tag lands under which
  // property.
  return LavxMedia("cover.mp3", Ffmpeg("-i " + Mp3() + " -i " + Jpeg() +
                                       " -map 0 -map 1 -c copy -disposition:v:0 attached_pic -id3v2_version 3"
                                       " -metadata artist=A -metadata performer=P -metadata genre=Jazz"
                                       " -metadata title=T {}"));
}
std::string AdpcmWav() {
  return LavxMedia("adpcm.wav", Ffmpeg("-f lavfi -i sine=f=440:sample_rate=22050:d=1 -c:a adpcm_ima_wav {}"));
}
std::string AvMp4() {
  // 1.2 s at 25 frames per second gives the 30 frames the tests expect. Key frames are at most 12
  // frames apart and B-frames are allowed, so a seek target can lie between key frames.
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
  // Cover art counts as a video stream with one frame, just like the lone picture. ADPCM and the
  // pictures are reported with the Other codec types.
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
    // Fatal checks, because the calls below index stream 0 and rely on these counts.
    ASSERT_EQ(file->GetNumberOfStreams(MediaTypeAudio), c.audio);
    ASSERT_EQ(file->GetNumberOfStreams(MediaTypeVideo), c.video);
    if (c.audio) {
      EXPECT_EQ(file->GetOriginAudioFormat(0)->GetCodecType(), c.audioType);
      // Only a lower bound: the shortest sample lasts 1 s, and the exact length depends on the
      // encoder.
      EXPECT_GT(file->GetOriginAudioDuration(0).GetSeconds(), 0.9);
    }
    if (c.video) {
      auto format = file->GetOriginVideoFormat(0);
      EXPECT_EQ(format->GetCodecType(), c.videoType);
      EXPECT_EQ(file->GetOriginVideoDuration(0).GetCount(), c.videoFrames);
      if (c.still) {
        // The value is a period in seconds per frame, so a still is shown as one frame of 1/25 s.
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
  // Genuine picture bytes, so in the first case only the extension can be the reason to refuse.
  // The second case turns this round: a known extension over bytes that hold no audio.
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
    // An accepted file belongs to the reader, so the unique_ptr must let go or a failing test
    // would also delete it twice.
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
  // The names shift: the container's artist becomes Author, and its performer becomes Artist.
  EXPECT_EQ(meta->Get(L"Author"), L"A");
  EXPECT_EQ(meta->Get(L"Artist"), L"P");
  EXPECT_EQ(meta->Get(L"Title"), L"T");
  EXPECT_EQ(meta->Get(L"genre"), L"Jazz");
}

TEST(LavxMediaFileTest, ReadsOnlyThroughItsFile) {
  const std::vector<uint8_t> bytes = media_testing::ReadBytes(AvMp4());
  // A raw pointer, because the reader takes the file over when it accepts it. The counter is read
  // below while the reader is still alive.
  auto* counting = new media_testing::CountingFile({bytes.begin(), bytes.end()});
  // The path names nothing: every byte must come through the file object.
  auto file = LavxMediaFile::CheckFileAndCreateFileObject(counting, L"/nonexistent/folder/clip.mp4", bytes.size(), {});
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->SetupAudioStreaming(0, std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, 44100, 1, nullptr), L"a"));
  auto video = file->GetOriginVideoFormat(0)->Clone();
  video->SetCodecType(VideoCodecYUV420P);
  ASSERT_TRUE(file->SetupVideoStreaming(0, video, L"v"));
  EXPECT_GT(media_testing::PullAll(*file).size(), 30u);
  // At least the file size, not exactly, since a reader may fetch some bytes more than once.
  EXPECT_GE(counting->bytesRead, bytes.size());
}

// Opens seen in a folder while the body runs, other than of `own`.
std::set<std::string> OpensBesides(const std::string& dir, const std::string& own, const std::function<void()>& body) {
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // another event. The watch is set before the body runs; the kernel queues the events until they
  // are drained.
  const int fd = inotify_init1(IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0);
  body();
  std::set<std::string> names;
  // Aligned because the bytes are read in place as inotify_event records.
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len && own != e->name) names.insert(e->name);
      // Records vary in size: each header is followed by len bytes of name, padding included.
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(fd);
  return names;
}

TEST(LavxMediaFileTest, OpensNothingButItsFile) {
  testing_fs::TempFolder tmp;
  namespace fsys = std::filesystem;
  // Copied before the watch starts, so these opens are not counted.
  for (const char* name : {"img%d.jpg", "img1.jpg", "img2.jpg"}) fsys::copy_file(Jpeg(), tmp.Path(name));
  // image2 would read img1.jpg, img2.jpg for the "%d" name; this file is one JPEG.
  const auto opens = OpensBesides(tmp.Root(), "img%d.jpg", [&] {
    auto file = media_testing::OpenLavx(tmp.Path("img%d.jpg"));
    // Inside a lambda a failed ASSERT leaves only the lambda; the test itself goes on.
    ASSERT_TRUE(file);
    EXPECT_EQ(media_testing::Lavx(file).GetInputFormatName(), "jpeg_pipe");
    EXPECT_EQ(file->GetOriginVideoDuration(0).GetCount(), 1);
  });
  // The message is evaluated only on failure, when the set has an element, so begin() is not
  // dereferenced on an empty set.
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
    // Two outcomes pass: the reader refuses the playlist, or it opens it as HLS but delivers no
    // unit. In both cases the segment must stay unopened.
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
  // The result is value × from ÷ to. For {2,25} to {3,50}, one tick is 0.08 s, or 1.33 ticks of
  // 0.06 s, and gives 2. In the aligned row 1000 ms is 44100 samples, or 43.07 blocks of 1024, and
  // gives 43 × 1024 = 44032. A negative count gives 0.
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
    // Copied because RecalculatePosition changes its argument in place.
    int64_t v = c.value;
    RecalculatePosition(c.from, c.to, v, c.alignment);
    EXPECT_EQ(v, c.want) << c.from.num << "/" << c.from.den << " " << c.value;
  }
}

TEST(LavxMediaFileTest, AudioDurationFromFrameCountsAndContainer) {
  // A bare stream without a demuxer; the zeroed struct owns only codecpar, which is freed at the
  // end.
  AVStream stream{};
  stream.codecpar = avcodec_parameters_alloc();
  stream.codecpar->codec_id = AV_CODEC_ID_MP3;
  stream.codecpar->frame_size = 1152;
  stream.time_base = {1, 14112000};
  // With no stream duration the MP3 length comes from the frames: 100 × 1152 = 115200 samples.
  stream.duration = AV_NOPTS_VALUE;
  stream.nb_frames = 100;
  // A frame count, not a count of 1/14112000 ticks (which would be 0.3 samples).
  EXPECT_EQ(LavxAudioDurationSamples(stream, 0, 44100), 115200);
  // A stated duration wins over the frame count: 14112000 ticks are 1 s, so 44100 samples.
  stream.duration = 14112000;
  EXPECT_EQ(LavxAudioDurationSamples(stream, 0, 44100), 44100);
  // Now the container's duration decides: 2 s × 44100 = 88200. nb_frames is still 100 but does not
  // count for AAC, so a container duration of 0 gives 0.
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
  // Until a stream is set up there is none to seek on, and SetMediaPosition refuses.
  EXPECT_EQ(lavx.GetPositioningStream(), -1);
  EXPECT_FALSE(file->SetMediaPosition(0.5));
  ASSERT_TRUE(file->SetupAudioStreaming(0, std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, 44100, 1, nullptr), L"a"));
  // Noted while only audio is set up; adding video must then move positioning to another stream.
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
    // Only the first unit of each kind is checked. The tolerance is just over one 0.04 s frame,
    // which lets frame 14 pass.
    if (unit.video && !sawVideo) {
      // The base arms the video preroller through seconds (0.6 × 25 = 14.999…): frame 14 or 15.
      EXPECT_NEAR(unit.video->GetVideoPositionSeconds(), 0.6, 0.041);
      sawVideo = true;
    }
    if (unit.audio && !sawAudio) {
      // Audio must follow the video grid exactly: 0.6 × 44100 = 26460, not the 26901 asked for.
      EXPECT_EQ(unit.audio->GetAudioPositionCounter(), 26460);  // 0.6 s
      sawAudio = true;
    }
  }
  // Without this the test would pass when no unit came at all.
  EXPECT_TRUE(sawAudio && sawVideo);
}

}  // namespace
