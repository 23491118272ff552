/*
 * Checks the encoder from the settings record up to the decoded sound. The first tests pin how bit
 * rates are rounded and which parameter sets are accepted, then which of them open a codec, and
 * how the calls answer when the stream is closed, the input is empty or the output has no room.
 * The last, parameterized test pushes a sine through Convert and EncodeAll, walks the coded frames
 * with the project's own header parser, and lets ffmpeg decode the bytes so that the result is
 * judged by an independent decoder.
 */
#include "media/mpeg/mpeg_encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/mpeg/internal/mpeg_encoders.h"
#include "media/mpeg/mpeg_frame_parser.h"
#include "media/testing/media_tools.h"
#include "media/testing/tone_check.h"

namespace {

using MPEG::EncoderSettings;

// SetDefaults runs first so that the three assignments override whatever it chose for the layer.
EncoderSettings Settings(unsigned layer, uint32_t rate, uint16_t mode, uint32_t kbps) {
  EncoderSettings s;
  s.SetDefaults(layer);
  s.inputRate = rate;
  s.mode = mode;
  s.bitRate = kbps;
  return s;
}

// A request between two table entries goes up, so 200 becomes 224; one above the table gets its
// last entry. At 22050 Hz the lower-rate layer III table applies, which ends at 160, so 192 comes
// down to 160.
TEST(MpegEncoderSettingsTest, RoundsAndChecksBitRates) {
  EXPECT_EQ(Settings(3, 44100, 1, 0).CheckSelectBitRate(200), 224u);
  EXPECT_EQ(Settings(3, 44100, 1, 0).CheckSelectBitRate(500), 320u);
  EXPECT_EQ(Settings(3, 22050, 1, 0).CheckSelectBitRate(192), 160u);
  EncoderSettings layer4 = Settings(2, 44100, 1, 0);
  layer4.layer = 4;
  EXPECT_EQ(layer4.CheckSelectBitRate(192), 0u);

  struct Case {
    unsigned layer;
    uint32_t rate;
    uint16_t mode;
    uint32_t kbps;
    uint32_t flags;
    bool ok;
    uint32_t bitRate;
  };
  // The flags are written as bits: 0x10 is constant, 0x40 average bit rate. The last row asks for
  // 0 kbit/s with no flags and expects the check to fill in both, 192 and a rate mode.
  const Case cases[] = {
      {2, 44100, 0, 48, 0x10, false, 0},  // layer II forbids 48 kbit/s in two-channel modes
      {2, 44100, 3, 48, 0x10, true, 48},  {2, 24000, 0, 48, 0x10, true, 48},
      {2, 44100, 3, 256, 0x10, false, 0},  // and 256 in mono
      {2, 44100, 1, 192, 0x40, false, 0},  // no average bit rate for layer II
      {2, 8000, 1, 64, 0x10, true, 64},   {3, 44100, 1, 192, 0x40, true, 192},
      {3, 44100, 2, 192, 0x10, false, 0},  // layer III has no dual channel
      {3, 44100, 1, 0, 0, true, 192},
  };
  for (const auto& c : cases) {
    EncoderSettings s = Settings(c.layer, c.rate, c.mode, c.kbps);
    s.flags = c.flags;
    // The channel count is set together with the mode so that a mono row does not contradict
    // itself.
    if (c.mode == 3) s.channels = 1;
    EXPECT_EQ(s.CheckSelectEncodingParameters(), c.ok) << c.layer << " " << c.rate << " " << c.kbps;
    if (c.ok) {
      EXPECT_EQ(s.bitRate, c.bitRate) << c.layer << " " << c.rate << " " << c.kbps;
      // 0x70 covers the constant, variable and average bits; an accepted record must have at least
      // one of them.
      EXPECT_NE(s.flags & 0x70, 0u);
    }
  }
}

TEST(MpegEncoderTest, CreateOpensOnlyWhatTheCodecCanEncode) {
  struct Case {
    EncoderSettings s;
    bool made;
    const char* what;
  };
  EncoderSettings resampled = Settings(2, 44100, 1, 192);
  resampled.outputRate = 22050;
  EncoderSettings abr2 = Settings(2, 44100, 1, 192);
  abr2.flags = 0x40;
  EncoderSettings abr3 = Settings(3, 44100, 1, 128);
  abr3.flags = 0x40;
  EncoderSettings layer1 = Settings(2, 44100, 1, 192);
  layer1.layer = 1;
  // A value our checks let through but twolame refuses: it must not open.
  EncoderSettings oddRate2 = Settings(2, 44100, 1, 33);
  const Case cases[] = {
      {Settings(2, 8000, 1, 64), false, "layer II at 8000"},
      {Settings(3, 8000, 1, 32), true, "layer III at 8000"},
      {resampled, false, "layer II resampling"},
      {abr2, false, "layer II average bit rate"},
      {abr3, true, "layer III average bit rate"},
      {layer1, false, "layer I"},
      {oddRate2, false, "bit rate twolame refuses"},
  };
  for (const auto& c : cases) EXPECT_EQ(MPEG::Encoder::Create(c.s) != nullptr, c.made) << c.what;

  // 400 lies above the layer II table, so the encoder opens at 384. GetSettings shows the adjusted
  // copy, not the record that was passed in.
  auto clamped = MPEG::Encoder::Create(Settings(2, 48000, 1, 400));
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->GetSettings().bitRate, 384u);
}

// LAME takes every parameter set our checks pass, so its refusal is played by a stand-in.
class RefusingLayer3 : public MPEG::impl::implEncoderLayer3 {
 public:
  using implEncoderLayer3::implEncoderLayer3;

 protected:
  // A negative result is how LAME itself reports that it refuses its parameters.
  int _InitParams() override { return -1; }
};

// The object is built directly, since Create would not make the overriding class. After the failed
// InitStream, Encode must report an error as well.
TEST(MpegEncoderTest, ParametersTheLibraryRefusesLeaveTheStreamClosed) {
  RefusingLayer3 enc(Settings(3, 44100, 1, 128));
  EXPECT_EQ(enc.InitStream(), MPEG::kEncodeError);
  const short pcm[2304] = {};
  std::vector<unsigned char> out(8000);
  // Starts at a value other than 0, so the last check proves that a failing Encode clears it.
  unsigned written = 1;
  EXPECT_EQ(enc.Encode(pcm, 1152, out.data(), unsigned(out.size()), written), MPEG::kEncodeError);
  EXPECT_EQ(written, 0u);
}

TEST(MpegEncoderTest, CallsWithoutSamplesAndBufferSizes) {
  auto enc = MPEG::Encoder::Create(Settings(3, 44100, 1, 128));
  ASSERT_TRUE(enc);
  // The two sizes differ by 417, the unpadded length of one 128 kbit/s frame at 44.1 kHz: 144 *
  // 128000 / 44100, rounded down.
  EXPECT_EQ(enc->GetOutputBufferSize(1152), 7617u);
  EXPECT_EQ(enc->GetOutputBufferSize(0), 7200u);
  unsigned char out[16];
  unsigned written = 99;
  const short pcm[4] = {};
  // No frames is a valid call: it succeeds and writes nothing, even into a buffer as small as this
  // one.
  EXPECT_EQ(enc->Encode(pcm, 0, out, sizeof out, written), MPEG::kEncodeOk);
  EXPECT_EQ(written, 0u);
  // LAME reads a size of 0 as "unlimited": refused instead.
  EXPECT_EQ(enc->Encode(pcm, 2, out, 0, written), MPEG::kEncodeNoSpace);
  EXPECT_EQ(written, 0u);

  auto two = MPEG::Encoder::Create(Settings(2, 44100, 1, 192));
  ASSERT_TRUE(two);
  // 192 kbit/s at 44.1 kHz: 626-byte frames; 1152 samples need 5 of them.
  EXPECT_EQ(two->GetOutputBufferSize(1152), 5u * 626u);
  // Closing keeps the object usable, but further encoding is answered with an error.
  two->CloseStream();
  EXPECT_EQ(two->Encode(pcm, 2, out, sizeof out, written), MPEG::kEncodeError);
}

// A 3 s tone through every input form and both layers decodes to the same tone.
class MpegEncoderToneTest : public ::testing::TestWithParam<std::tuple<unsigned, int, bool>> {};

// Scales by the largest positive value of each integer type, so that a sample of 1.0 does not
// overflow: it becomes 32767 or 2147483647. Float and double keep the nominal range.
template <class T>
std::vector<T> Convert(const std::vector<double>& in) {
  std::vector<T> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if constexpr (std::is_same_v<T, short>)
      out[i] = static_cast<short>(std::lround(in[i] * 32767));
    else if constexpr (std::is_same_v<T, int>)
      out[i] = static_cast<int>(std::llround(in[i] * 2147483647.0));
    else
      out[i] = static_cast<T>(in[i]);
  }
  return out;
}

// Feeds 1000 frames at a time, which is deliberately no divisor of the 1152-sample coded frame, so
// samples must carry over between calls. T selects the Encode or Encode2 overload. For 132300
// frames this makes 133 calls, the last with 300.
template <class T>
std::vector<uint8_t> EncodeAll(MPEG::Encoder& enc, const std::vector<double>& tone, bool planar) {
  const std::vector<T> all = Convert<T>(tone);
  std::vector<T> left(all.size() / 2), right(all.size() / 2);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = all[2 * i];
    right[i] = all[2 * i + 1];
  }
  std::vector<uint8_t> bytes;
  // One buffer serves the calls and the flush, so the size for 1000 samples must also hold what
  // the codec gives up at the end.
  std::vector<uint8_t> out(enc.GetOutputBufferSize(1000));
  unsigned written = 0;
  for (size_t at = 0; at < left.size(); at += 1000) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(1000, left.size() - at));
    // at counts frames, so the interleaved pointer advances by twice as much as the plane
    // pointers.
    const int code = planar ? enc.Encode2(&left[at], &right[at], n, out.data(), unsigned(out.size()), written)
                            : enc.Encode(&all[2 * at], n, out.data(), unsigned(out.size()), written);
    EXPECT_EQ(code, MPEG::kEncodeOk);
    bytes.insert(bytes.end(), out.begin(), out.begin() + written);
  }
  EXPECT_EQ(enc.Flush(out.data(), unsigned(out.size()), written), MPEG::kEncodeOk);
  bytes.insert(bytes.end(), out.begin(), out.begin() + written);
  return bytes;
}

// Steps from header to header by frameBytes and stops at the first place that holds none, so stray
// bytes between frames would lower the count. The size test comes first to keep the four-byte read
// inside the vector.
size_t CodedFrames(const std::vector<uint8_t>& bytes) {
  size_t frames = 0;
  MPEG::FrameHeader h;
  for (size_t at = 0; at + 4 <= bytes.size() && MPEG::ParseFrameHeader(&bytes[at], h); at += h.frameBytes)
    ++frames;
  return frames;
}

TEST_P(MpegEncoderToneTest, DecodesToTheTone) {
  const auto [layer, form, planar] = GetParam();
  auto enc = MPEG::Encoder::Create(Settings(layer, 44100, 1, 192));
  ASSERT_TRUE(enc);
  const std::vector<double> tone = media_testing::Sine(440, 44100, 2, 3.0);
  std::vector<uint8_t> bytes;
  switch (form) {
    case 0:
      bytes = EncodeAll<short>(*enc, tone, planar);
      break;
    case 1:
      bytes = EncodeAll<int>(*enc, tone, planar);
      break;
    case 2:
      bytes = EncodeAll<float>(*enc, tone, planar);
      break;
    default:
      bytes = EncodeAll<double>(*enc, tone, planar);
      break;
  }
  testing_fs::TempFolder tmp;
  const std::string coded = tmp.Path(layer == 2 ? "t.mp2" : "t.mp3"), raw = tmp.Path("t.raw");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffmpeg opens it.
  std::ofstream(coded, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ASSERT_TRUE(media_testing::Tool("ffmpeg -loglevel error -y -i " + coded + " -f s16le -ac 2 " + raw));
  const std::vector<int16_t> pcm = media_testing::ReadPcm16(raw);
  // Every input sample is in a coded frame (the flush gave the tail); ffmpeg's demuxer may take
  // the first frame of a bare stream for junk, so the decode is allowed one frame less.
  EXPECT_GE(CodedFrames(bytes) * 1152, tone.size() / 2);
  EXPECT_GE(pcm.size() / 2 + 1152, tone.size() / 2);
  // The amplitude is not compared, just the pitch, to within 1 Hz.
  EXPECT_NEAR(media_testing::ToneFrequency(pcm, 44100, 2), 440.0, 1.0);
}

// Two layers, four sample types and two layouts make 16 cases; form 3 is the double input under
// the switch's default.
INSTANTIATE_TEST_SUITE_P(Forms, MpegEncoderToneTest,
                         ::testing::Combine(::testing::Values(2u, 3u), ::testing::Range(0, 4),
                                            ::testing::Bool()));

}  // namespace
