/*
 * Runs the FFmpeg-backed reader over media made with ffmpeg and sox, and checks the result against
 * ffmpeg's own decode or against counts that follow from how each input was made. Helpers build
 * the inputs and turn pulled units into plain samples. A test opens a file, sets up the streams it
 * wants and then pulls units; set-up comes first because the reader drops packets of streams that
 * have no decoder. Further tests watch side effects: bytes read, packets left queued, log records,
 * positions after a seek, and survival on damaged input.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/testing/recording_debug_log.h"
#include "media/file/lavx_media_file.h"
#include "media/testing/lavx_media.h"

namespace {

using namespace media;
using media_testing::Ffmpeg;
using media_testing::LavxMedia;

// The two sines differ in pitch, so swapped or merged channels would show in a sample comparison.
// The encode text lands just before the output name, where ffmpeg expects output options.
std::string Tone(const std::string& name, const std::string& encode, int seconds = 3) {
  return LavxMedia(name, Ffmpeg("-f lavfi -i sine=f=440:sample_rate=44100:d=" + std::to_string(seconds) +
                                " -f lavfi -i sine=f=660:sample_rate=44100:d=" + std::to_string(seconds) +
                                " -filter_complex amerge " + encode + " {}"));
}
std::string Mp3Long() { return Tone("long.mp3", "-c:a libmp3lame -b:a 128k", 20); }  // over the 256 KiB probe
std::string M4a() { return Tone("tone.m4a", "-c:a aac -b:a 96k"); }
std::string Flac() { return Tone("tone.flac", "-c:a flac"); }
// An Ogg stream on one page, which the reader reads through once at opening to measure it.
std::string OnePageOgg() { return LavxMedia("dec_page.ogg", "sox -n -r 44100 -c 2 {} synth 1.2345 sine 440 sine 660"); }
std::string Opus() {
  return LavxMedia("dec.opus", Ffmpeg("-f lavfi -i sine=f=440:sample_rate=48000:d=1 -c:a libopus {}"));
}
// 1.2 seconds at 25 fps make 30 pictures, the count EveryVideoFrameComesOutInOrder expects. The
// B-frames (-bf 2) make decoding order differ from display order.
std::string H264() {
  return LavxMedia("h264.mp4", Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=44100 "
                                      "-t 1.2 -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p -c:a aac {}"));
}
std::string Big() {
  return LavxMedia("big.mp4", Ffmpeg("-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 2 -c:v libx264 "
                                     "-preset ultrafast -pix_fmt yuv420p {}"));
}
// The picture is muxed as an attached_pic stream, so the file has one video stream holding a
// single picture beside one second of audio. Both streams are copied, not encoded again.
std::string Cover() {
  const std::string jpg = LavxMedia("c.jpg", Ffmpeg("-f lavfi -i testsrc=size=64x48 -frames:v 1 -update 1 {}"));
  return LavxMedia("c.mp3", Ffmpeg("-i " + Tone("c0.mp3", "-c:a libmp3lame", 1) + " -i " + jpg +
                                   " -map 0 -map 1 -c copy -disposition:v:0 attached_pic {}"));
}

std::shared_ptr<AudioFormat> Pcm16(unsigned rate = 44100, unsigned channels = 2) {
  return std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, rate, channels, nullptr);
}

// Joins the audio of all units in order, skipping units without audio. The bytes are read as
// 16-bit values, hence the division by 2, so the streams must have been set up with Pcm16.
// Channels stay interleaved.
std::vector<int16_t> Samples(const std::vector<MediaBuffer>& units) {
  std::vector<int16_t> out;
  for (const MediaBuffer& u : units) {
    if (!u.audio) continue;
    const auto* p = reinterpret_cast<const int16_t*>(u.audio->GetMemoryPtr());
    out.insert(out.end(), p, p + u.audio->GetDataSize() / 2);
  }
  return out;
}

// What ffmpeg itself decodes, as 16-bit stereo.
std::vector<int16_t> FfmpegPcm(const std::string& path) {
  // The -ac 2 matches the default channel count of Pcm16, so both sides have the same interleaving
  // and can be compared index by index.
  const std::string raw = path + ".s16";
  media_testing::Tool(Ffmpeg("-i " + path + " -f s16le -acodec pcm_s16le -ac 2 " + raw));
  return media_testing::ReadPcm16(raw);
}

// The expected prerolls follow PrerollSamples: three frames for MP3 (3 * 1152 = 3456) and AAC (3 *
// 1024 = 3072), none for FLAC, and a full second for Opus. The reader reduces its ratios,
// 3456/44100 to 96/1225 for instance, so the table relies on equal ratios comparing equal. The 12
// for video is the decoder's gop_size, or the reader's fallback of 12 when that is not positive.
TEST(LavxDecodingTest, PrerollsAndDecoderOutput) {
  struct Case {
    std::string path;
    MediaType type;
    ratio::NaturalRatio32 preroll;
    AudioCodecType source;
  };
  const Case cases[] = {
      {Mp3Long(), MediaTypeAudio, {3456, 44100}, AudioCodecPCM32Float},  // FLTP comes out interleaved
      {M4a(), MediaTypeAudio, {3072, 44100}, AudioCodecPCM32Float},
      {Flac(), MediaTypeAudio, {0, 1}, AudioCodecPCM16Fixed},   // frames stand alone
      {Opus(), MediaTypeAudio, {1, 1}, AudioCodecPCM32Float},   // more than its 80 ms
      {H264(), MediaTypeVideo, {12, 25}, AudioCodecUndefined},  // one GOP of 12 at 25 fps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = media_testing::OpenLavx(c.path);
    ASSERT_TRUE(file);
    if (c.type == MediaTypeAudio) {
      ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
    } else {
      // The clone keeps the file's own origin format unchanged while the request asks for raw
      // pictures instead of H.264.
      auto video = file->GetOriginVideoFormat(0)->Clone();
      video->SetCodecType(VideoCodecYUV420P);
      ASSERT_TRUE(file->SetupVideoStreaming(0, video, L"v"));
      // The request has the decoder's own pixel type and size, so CheckAndCreateResampler returns
      // before making a converter and pictures are copied plane by plane.
      EXPECT_FALSE(media_testing::Lavx(file).HasVideoConverter(0));
    }
    const ratio::NaturalRatio32 preroll = media_testing::Lavx(file).GetStreamPreroll(c.type, 0);
    EXPECT_EQ(preroll, c.preroll) << preroll.numerator << "/" << preroll.denominator;
    if (c.type == MediaTypeAudio) {
      // The source format is the packed form of the decoder's sample format, not the requested
      // 16-bit: planar float counts as PCM32Float here.
      EXPECT_EQ(media_testing::Lavx(file).GetAudioSourceFormat(0)->GetCodecType(), c.source);
      // The reader hands out what the decoder gives; the chain makes the 16-bit.
      auto units = media_testing::PullAll(*file);
      ASSERT_FALSE(units.empty());
      EXPECT_EQ(file->GetStreamAudioFormat(0)->GetCodecType(), AudioCodecPCM16Fixed);
    }
  }
}

TEST(LavxDecodingTest, AudioEqualsWhatFfmpegDecodes) {
  for (const std::string& path : {Mp3Long(), M4a(), Flac(), OnePageOgg()}) {
    SCOPED_TRACE(path);
    auto file = media_testing::OpenLavx(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
    const auto units = media_testing::PullAll(*file);
    // Every buffer starts where the last ended.
    for (size_t i = 1; i < units.size(); ++i)
      ASSERT_EQ(units[i].audio->GetAudioPosition(), units[i - 1].audio->GetEndingAudioPosition()) << i;
    // Equal sizes are asserted before the loop because it indexes both vectors by the length of
    // ours.
    const std::vector<int16_t> ours = Samples(units), theirs = FfmpegPcm(path);
    // The decoders' last frames too: they come only when drained at the end.
    ASSERT_EQ(ours.size(), theirs.size());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    EXPECT_LE(worst, 1);  // float to 16-bit may round the other way
  }
}

TEST(LavxDecodingTest, EveryVideoFrameComesOutInOrder) {
  auto file = media_testing::OpenLavx(H264());
  ASSERT_TRUE(file);
  auto video = file->GetOriginVideoFormat(0)->Clone();
  video->SetCodecType(VideoCodecYUV420P);
  ASSERT_TRUE(file->SetupVideoStreaming(0, video, L"v"));
  // With both streams set up, reading for one of them queues the packets of the other, so this
  // also exercises the per-stream queues. The sine source is mono, hence one channel.
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(44100, 1), L"a"));
  int64_t frames = 0;
  for (const MediaBuffer& unit : media_testing::PullAll(*file))
    if (unit.video) {
      // The counter goes up once per picture. The reader takes a position from the timestamp of
      // the first picture after set-up and adds one for each later one, so a lost picture shows in
      // the total of 30 rather than as a gap here.
      EXPECT_EQ(unit.video->GetVideoPositionCounter(), frames++);
    }
  // B-frames and frame threads hold pictures back until the decoder is drained.
  EXPECT_EQ(frames, 30);
}

TEST(LavxDecodingTest, ConvertsToTheAskedPicture) {
  auto file = media_testing::OpenLavx(Big());
  ASSERT_TRUE(file);
  auto want = file->GetOriginVideoFormat(0)->Clone();
  // Both the pixel type and the size differ from the decoded 1920x1080 YUV420P; either difference
  // alone would already call for a converter.
  want->SetCodecType(VideoCodecBGRA32);
  want->SetWidth(1280);
  want->SetHeight(720);
  ASSERT_TRUE(file->SetupVideoStreaming(0, want, L"v"));
  EXPECT_TRUE(media_testing::Lavx(file).HasVideoConverter(0));
  const auto units = media_testing::PullAll(*file);
  // Two pictures were encoded and video has no end unit, so the number of units is the number of
  // pictures.
  ASSERT_EQ(units.size(), 2u);
  for (const MediaBuffer& unit : units) {
    ASSERT_TRUE(unit.video);
    EXPECT_EQ(unit.video->GetVideoCodecType(), VideoCodecBGRA32);
    EXPECT_EQ(unit.video->GetPixelWidth(), 1280u);
    EXPECT_EQ(unit.video->GetPixelHeight(), 720u);
    // The test pattern's bars, not a black frame.
    const unsigned char* p = unit.video->GetPlaneMemoryPtr(0);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < unit.video->GetPlaneSize(0); i += 97) sum += p[i];
    EXPECT_GT(sum, 100000u);
  }
}

TEST(LavxDecodingTest, CoverPictureIsOneStillFrameBesideTheAudio) {
  auto file = media_testing::OpenLavx(Cover());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->GetNumberOfStreams(MediaTypeVideo), 1u);
  auto want = file->GetOriginVideoFormat(0)->Clone();
  want->SetCodecType(VideoCodecBGRA32);
  ASSERT_TRUE(file->SetupVideoStreaming(0, want, L"v"));
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  int pictures = 0;
  int64_t samples = 0;
  for (const MediaBuffer& unit : media_testing::PullAll(*file)) {
    if (unit.video) {
      // The one picture must stand at position 0; a second would be caught by the count below.
      EXPECT_EQ(unit.video->GetVideoPositionCounter(), pictures++);
    }
    if (unit.audio) samples += unit.audio->GetNumPcmSamples();
  }
  EXPECT_EQ(pictures, 1);
  // The tolerance of 2000 is less than two MP3 frames of 1152 samples and leaves room for encoder
  // delay and padding.
  EXPECT_NEAR(samples, 44100, 2000);
}

// After the still picture the reader marks its video stream ended, so the merge stops waiting for
// it. Without that mark, looking for a second picture would read on to the end of the file and
// queue all the audio on the way.
TEST(LavxDecodingTest, AStillPictureDoesNotMakeTheFileReadAhead) {
  const std::string jpg = LavxMedia("c.jpg", Ffmpeg("-f lavfi -i testsrc=size=64x48 -frames:v 1 -update 1 {}"));
  const std::string path = LavxMedia("long_cover.mp3", Ffmpeg("-f lavfi -i sine=sample_rate=44100:d=120 -i " + jpg +
                                                              " -map 0 -map 1 -c:a libmp3lame -b:a 128k -c:v copy"
                                                              " -disposition:v:0 attached_pic {}"));
  const std::vector<uint8_t> bytes = media_testing::ReadBytes(path);
  // Once the file object has been created it owns this reader, so the test does not delete it. The
  // raw pointer is kept for the byte count and is used only while the file is alive.
  auto* counting = new media_testing::CountingFile({bytes.begin(), bytes.end()});
  auto file = LavxMediaFile::CheckFileAndCreateFileObject(counting, L"/m/long_cover.mp3", bytes.size(), {});
  ASSERT_TRUE(file);
  auto want = file->GetOriginVideoFormat(0)->Clone();
  want->SetCodecType(VideoCodecBGRA32);
  ASSERT_TRUE(file->SetupVideoStreaming(0, want, L"v"));
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(44100, 1), L"a"));
  int pictures = 0;
  // Forty units, one of them the picture, leave 39 MP3 frames: 39 * 1152 = 44928 samples, about 16
  // KB at 128 kbit/s. The whole file is near 1.9 MB, so a third of it leaves ample room for
  // probing at opening.
  for (int call = 0; call < 40; ++call) {
    MediaBuffer unit = file->GetMediaData();
    ASSERT_FALSE(unit.IsEmpty());
    pictures += unit.video ? 1 : 0;
  }
  EXPECT_EQ(pictures, 1);
  // Forty units are about a second of the two minutes; the rest stays unread.
  EXPECT_LT(counting->bytesRead, bytes.size() / 3);
}

TEST(LavxDecodingTest, AudioOnlyPlayKeepsNoVideoPackets) {
  // Ten minutes of small pictures beside 8 kHz audio.
  const std::string path =
      LavxMedia("long.avi", Ffmpeg("-f lavfi -i color=size=16x16:rate=5 -f lavfi -i sine=sample_rate=8000 -t 600 "
                                   "-c:v mjpeg -c:a pcm_s16le {}"));
  auto file = media_testing::OpenLavx(path);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->GetNumberOfStreams(MediaTypeVideo), 1u);
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(8000, 1), L"a"));
  auto& lavx = media_testing::Lavx(file);
  int64_t samples = 0;
  size_t mostQueued = 0;
  for (MediaBuffer unit; !(unit = file->GetMediaData()).IsEmpty();) {
    samples += unit.audio->GetNumPcmSamples();
    // Sampled after each unit, since a queue that grew and drained again would not show at the
    // end. Video packets are dropped for want of a decoder, and audio packets go straight to a
    // decoder that _ReceiveFrame has already emptied.
    mostQueued = std::max(mostQueued, lavx.GetQueuedPackets(MediaTypeVideo, 0) + lavx.GetQueuedPackets(MediaTypeAudio, 0));
  }
  EXPECT_EQ(samples, 600 * 8000);
  // Keeping the unplayed pictures would leave up to 600 * 5 = 3000 packets in the queue.
  EXPECT_EQ(mostQueued, 0u);
}

TEST(LavxDecodingTest, FramesOfAnotherShapeAreDroppedOnce) {
  // ADTS frames carry their own channel layout: stereo, then mono, in one stream.
  const std::string stereo = Tone("st.aac", "-c:a aac", 1);
  const std::string mono = LavxMedia("mo.aac", Ffmpeg("-f lavfi -i sine=sample_rate=44100:d=1 -c:a aac {}"));
  // ADTS has no file header and each frame describes itself, so plain concatenation gives one
  // readable stream whose layout changes halfway.
  const std::string both = LavxMedia("both.aac", "cat " + stereo + " " + mono + " > {} && true");
  testing_log::ScopedProcessLog log;
  // CopyFrame records the dropped shape at level 1, so the log must be in place and let that level
  // through before the file is opened and read.
  log->SetLogLevel(1);
  auto file = media_testing::OpenLavx(both);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->GetOriginAudioFormat(0)->GetNumberOfChannels(), 2u);
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  const auto units = media_testing::PullAll(*file);
  int64_t samples = 0;
  for (const MediaBuffer& unit : units) samples += unit.audio->GetNumPcmSamples();
  // The mono frames yield no buffer, and the reader goes on to the next frame until the stream
  // ends. The tolerance of 3000 is just under three AAC frames of 1024 samples.
  EXPECT_NEAR(samples, 44100, 3000);  // the stereo second only
  int dropped = 0;
  // Each matching record adds one. Many mono frames are dropped, but shapeChangeLogged lets the
  // message through once per set-up.
  for (const std::wstring& r : log->Records()) dropped += r.find(L"another sample format") != std::wstring::npos;
  EXPECT_EQ(dropped, 1);
}

TEST(LavxDecodingTest, SeekStartsAtTheAskedSample) {
  const std::vector<int16_t> reference = FfmpegPcm(Mp3Long());
  auto file = media_testing::OpenLavx(Mp3Long());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->SetupAudioStreaming(0, Pcm16(), L"a"));
  // The points go forward and then back. At 1000 the preroll of 3456 samples would begin before
  // the stream does, so this also covers a seek whose lead-in is cut short by the start.
  for (int64_t at : {220500, 44100 * 12 + 17, 1000}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(file->SetMediaPosition(AudioPosition(at, 44100)));
    MediaBuffer unit = file->GetMediaData();
    ASSERT_TRUE(unit.audio);
    EXPECT_EQ(unit.audio->GetAudioPositionCounter(), at);
    // The preroll lets the decoder settle before the asked sample.
    const auto* p = reinterpret_cast<const int16_t*>(unit.audio->GetMemoryPtr());
    int worst = 0;
    // Compares up to 500 sample frames of two channels. Interleaved stereo puts frame 1000 at
    // index 2000 of the reference, hence 2 * at.
    for (int64_t i = 0; i < 2 * std::min<int64_t>(unit.audio->GetNumPcmSamples(), 500); ++i)
      worst = std::max(worst, std::abs(p[i] - reference[size_t(2 * at + i)]));
    EXPECT_LE(worst, 1);
  }
}

// Cut and flipped files are refused or end early; never crash, hang or read astray.
TEST(LavxDecodingTest, DamagedFilesAreRefusedOrEnd) {
  // The fixed seed repeats the same damage on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(7);
  const std::string jpg = LavxMedia("c.jpg", Ffmpeg("-f lavfi -i testsrc=size=64x48 -frames:v 1 -update 1 {}"));
  for (const std::string& path :
       {Tone("short.mp3", "-c:a libmp3lame", 1), Tone("short.m4a", "-c:a aac", 1), Tone("short.flac", "-c:a flac", 1),
        Tone("short.ogg", "-c:a libvorbis", 2), Tone("short.opus", "-c:a libopus -ar 48000", 2), OnePageOgg(), H264(),
        jpg, Cover()}) {
    const std::vector<uint8_t> whole = media_testing::ReadBytes(path);
    ASSERT_GT(whole.size(), 200u) << path;
    for (int round = 0; round < 8; ++round) {
      std::vector<unsigned char> bytes(whole.begin(), whole.end());
      if (round % 2 == 0) {
        // The new length runs from 1 to one less than the whole, so a cut file is never empty and
        // always loses at least a byte.
        bytes.resize(std::uniform_int_distribution<size_t>(1, bytes.size() - 1)(random));
      } else {
        // Inverts the byte at 20 random places; a place drawn twice gets its old value back.
        for (int k = 0; k < 20; ++k) bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random)] ^= 0xFF;
      }
      auto* memory = new media_testing::MemoryFile(bytes);
      const std::wstring name(path.begin(), path.end());
      auto file = LavxMediaFile::CheckFileAndCreateFileObject(memory, name, bytes.size(), {});
      if (!file) {
        // A refused file leaves its reader with the caller, so it is freed here. After success the
        // file object owns it, and deleting it as well would free it twice.
        delete memory;
        continue;
      }
      // Set-up results are ignored in both loops: a damaged stream may be refused, and the pulls
      // and seeks below must cope with whatever was set up.
      for (uint64_t i = 0; i < file->GetNumberOfStreams(MediaTypeAudio); ++i)
        file->SetupAudioStreaming(i, Pcm16(), L"a" + std::to_wstring(i));
      for (uint64_t i = 0; i < file->GetNumberOfStreams(MediaTypeVideo); ++i) {
        auto want = std::make_shared<VideoFormat>();
        // CreateSourceFormat takes only the pixel type and size from this request; frame rate and
        // colour space come from the decoded stream. Damage that alters the picture size therefore
        // leads through the converter.
        want->Setup(VideoCodecBGRA32, {1, 25}, 64, 48, ColorSpaceRGB);
        file->SetupVideoStreaming(i, want, L"v" + std::to_wstring(i));
      }
      media_testing::PullAll(*file, 5000);
      // Seeks find what they can: the start, a point inside, one past the end.
      for (double seconds : {0.0, 0.4, 5.0}) {
        // The result is ignored, since a seek may be refused. The longest undamaged input lasts
        // two seconds, so 5.0 lies past the end of them all.
        file->SetMediaPosition(seconds);
        media_testing::PullAll(*file, 5000);
      }
    }
  }
}

}  // namespace
