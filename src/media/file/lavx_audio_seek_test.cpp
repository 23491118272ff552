#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/file/lavx_media_file.h"
#include "media/testing/lavx_media.h"
#include "media/testing/seek_compare.h"

namespace {

using namespace media;
using media_testing::Ffmpeg;
using media_testing::LavxMedia;

// Two tones on two channels, so that audio from another place never matches.
std::string Tones(unsigned rate, double seconds) {
  const std::string d = ":sample_rate=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
  return "-f lavfi -i sine=f=440" + d + " -f lavfi -i sine=f=1234.5" + d + " -filter_complex amerge ";
}
std::string FfmpegVorbis() { return LavxMedia("seek_ff.ogg", Ffmpeg(Tones(44100, 3) + "-c:a libvorbis {}")); }
// libvorbis through sox, as most Vorbis files are made: short pages, short blocks at the start.
std::string SoxVorbis() { return LavxMedia("seek_sox.ogg", "sox -n -r 44100 -c 2 {} synth 3 sine 440 sine 1234.5"); }
// All of it on one page: FFmpeg reads neither the start nor the end from its granule.
std::string OnePageVorbis() {
  return LavxMedia("seek_one.oga", "sox -n -r 44100 -c 2 -t ogg {} synth 1.2345 sine 440 sine 1234.5");
}
// A fifth of a second: all of it on the page that ends the stream, where FFmpeg stamps only the
// first packet, whose frame the decoder keeps to itself after a seek.
std::string ShortVorbis() {
  return LavxMedia("seek_short.oga", "sox -n -r 44100 -c 2 -t ogg {} synth 0.2 sine 440 sine 1234.5");
}
// Tones cut in and out: each onset puts short blocks after long ones, and FFmpeg stamps a short block
// that follows a long one late; a seek whose decode began on one was labelled from it.
std::string GatedVorbis() {
  const std::string gate = "*gt(mod(t\\,0.3)\\,0.15)";
  return LavxMedia("seek_gated.ogg", Ffmpeg("-f lavfi -i \"aevalsrc='sin(2*PI*440*t)" + gate + "|sin(2*PI*1234.5*t)" +
                                            gate + "':s=44100:d=3\" -c:a libvorbis {}"));
}
std::string Opus() { return LavxMedia("seek_ff.opus", Ffmpeg(Tones(48000, 3) + "-c:a libopus {}")); }
std::string Flac() { return LavxMedia("seek_ff.flac", Ffmpeg(Tones(44100, 3) + "-c:a flac {}")); }  // no seek table
std::string TinyFlac() { return LavxMedia("seek_tiny.flac", Ffmpeg(Tones(44100, 0.1) + "-c:a flac {}")); }
std::string Adts() { return LavxMedia("seek_ff.aac", Ffmpeg(Tones(44100, 3) + "-c:a aac {}")); }
std::string M4a() { return LavxMedia("seek_ff.m4a", Ffmpeg(Tones(44100, 3) + "-c:a aac {}")); }
std::string Mp4Video() {
  return LavxMedia("seek_av.mp4", Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 " + Tones(44100, 2) +
                                         "-c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac -shortest {}"));
}
std::string Aiff32() {
  return LavxMedia("seek_s32.aiff", "sox -n -r 44100 -c 2 -b 32 {} synth 0.075 sine 440 sine 1234.5");
}

std::shared_ptr<IMediaFile> OpenStraight(const std::string& path, media_testing::Pcm32& straight) {
  auto file = media_testing::OpenLavx(path);
  if (!file || !media_testing::SetupPcm32(*file)) {
    ADD_FAILURE() << "cannot stream " << path;
    return nullptr;
  }
  straight = media_testing::Read(*file);
  EXPECT_EQ(straight.firstLabel, 0) << path;
  EXPECT_TRUE(straight.contiguous) << path;
  return file;
}

// The first and the last frames, 30 spread over the stream and 10 in its last 8,000.
std::vector<int64_t> SeekPoints(int64_t frames) {
  std::vector<int64_t> at = {0, 1, frames / 2, frames - 1, std::max<int64_t>(frames - 4097, 0)};
  for (int j = 1; j <= 30; ++j) at.push_back(int64_t(uint64_t(j) * 102953 % uint64_t(frames)));
  for (int j = 1; j <= 10; ++j) at.push_back(std::max<int64_t>(frames - 1 - j * 787, 0));
  return at;
}

// Each seek of the table against the straight decode; the first few that miss are named.
void ExpectEverySeekExact(IMediaFile& file, const media_testing::Pcm32& straight) {
  int wrong = 0;
  for (int64_t at : SeekPoints(straight.Frames())) {
    const auto seek = media_testing::SeekAndCompare(file, straight, at, 4096);
    if (!seek.Exact() && ++wrong <= 3) ADD_FAILURE() << seek.Describe();
  }
  EXPECT_EQ(wrong, 0);
}

// Every seek, after the stream was read through once, gives the straight decode's samples from the
// asked frame on, labelled from it. Ogg lands on pages that start after the point, Opus needs
// decoding before it, and a page a seek lands on was labelled from the seek's estimate.
TEST(LavxAudioSeekTest, OggSeeksDeliverTheStraightDecode) {
  for (const std::string& path : {FfmpegVorbis(), SoxVorbis(), OnePageVorbis(), ShortVorbis(), GatedVorbis(), Opus()}) {
    SCOPED_TRACE(path);
    media_testing::Pcm32 straight;
    auto file = OpenStraight(path, straight);
    ASSERT_TRUE(file);
    ExpectEverySeekExact(*file, straight);
    // Two seeks close together, then the rest of the stream: every later unit is labelled right.
    const int64_t second = straight.Frames() * 2 / 5;
    ASSERT_TRUE(media_testing::SeekAndCompare(*file, straight, second - 1420, 100).accepted);
    const auto rest = media_testing::SeekAndCompare(*file, straight, second, straight.Frames());
    EXPECT_TRUE(rest.Exact()) << rest.Describe();
  }
}

// A FLAC without a seek table that was read through once refused seeks into its last frames; on a
// file shorter than one FLAC frame it refused all but 0.
TEST(LavxAudioSeekTest, FlacWithoutSeekTableTakesEverySeek) {
  for (const std::string& path : {Flac(), TinyFlac()}) {
    SCOPED_TRACE(path);
    media_testing::Pcm32 straight;
    auto file = OpenStraight(path, straight);
    ASSERT_TRUE(file);
    ExpectEverySeekExact(*file, straight);
  }
}

// A seek to 0 started after the encoder's priming frame (M4A, MP4) or on a decoder that had seen
// other frames (ADTS): silence, then samples off the straight decode.
TEST(LavxAudioSeekTest, AacSeekToTheStartIsTheStraightDecode) {
  for (const std::string& path : {Adts(), M4a(), Mp4Video()}) {
    SCOPED_TRACE(path);
    media_testing::Pcm32 straight;
    auto file = OpenStraight(path, straight);
    ASSERT_TRUE(file);
    for (int64_t at : {int64_t(0), straight.Frames() / 2, int64_t(0)}) {
      const auto seek = media_testing::SeekAndCompare(*file, straight, at, 8192);
      // Elsewhere AAC keeps to the decode within a step: its noise bands differ on every decode.
      EXPECT_TRUE(at == 0 ? seek.Exact() : seek.Within(4)) << seek.Describe();
    }
  }
}

// A seek at or past the end is refused, as on a WAVE file, and the stream goes on where it was
// (it used to be taken and followed by an end unit labelled where the stream had been).
TEST(LavxAudioSeekTest, SeeksPastTheEndAreRefused) {
  for (const std::string& path : {Flac(), FfmpegVorbis(), Opus(), Adts(), Aiff32()}) {
    SCOPED_TRACE(path);
    media_testing::Pcm32 straight;
    auto file = OpenStraight(path, straight);
    ASSERT_TRUE(file);
    const int64_t end = straight.Frames();
    ASSERT_TRUE(file->SetMediaPosition(AudioPosition(0, file->GetOriginAudioFormat(0)->GetSampleFrequency())));
    const int64_t at = media_testing::Read(*file, end / 3).Frames();
    for (int64_t past : {end, end + 1, end + 100000}) {
      EXPECT_FALSE(file->SetMediaPosition(AudioPosition(past, file->GetOriginAudioFormat(0)->GetSampleFrequency())))
          << past;
    }
    const media_testing::Pcm32 after = media_testing::Read(*file);
    EXPECT_EQ(after.firstLabel, at);
    EXPECT_EQ(media_testing::WorstDifference(after, straight, at, end - at), 0);
  }
}

}  // namespace
